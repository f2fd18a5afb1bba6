import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { backend, backendHadStoredSession, type BackendClient } from "./backend";
import {
  AccountStore,
  balanceOf,
  setSessionFromTokens,
  signInWithPassword,
  signUpWithInstallation,
  type AccountSnapshot,
  type AuthFailure,
  type GoogleOutcome,
  type SignUpResult,
} from "./account";

/** What AuthProvider offers to every screen. */
export interface AccountState extends AccountSnapshot {
  /** Re-reads the profile; never fails. */
  refreshUser: () => Promise<void>;
  /** credits + subscription_credits of the profile, 0 before it has been read. */
  balance: number;
  signInWithPassword: (email: string, password: string) => Promise<{ error: AuthFailure | null }>;
  /** Sign-up through the service with this installation's id; never fails. */
  signUp: (email: string, password: string) => Promise<SignUpResult>;
  /** Sets the session from a sign-up answer's token pair; the error message is safe to show. */
  setSession: (tokens: { access_token: string; refresh_token: string }) => Promise<{ error: AuthFailure | null }>;
  /**
   * Google sign-in through the system browser; answers how the browser's return ended.
   * Aborting the signal ends the wait for the browser.
   */
  signInWithGoogle: (signal?: AbortSignal) => Promise<GoogleOutcome>;
  signOut: () => Promise<{ error: AuthFailure | null }>;
  /** Whether a session is set right now, read from the store itself rather than from the last render. */
  hasSessionNow: () => boolean;
}

const AccountContext = createContext<AccountState | null>(null);

interface AuthProviderProps {
  children?: ReactNode;
  /** The backend client to follow; the page's one client by default. */
  client?: BackendClient;
}

/** Wraps the application and offers the account state for the life of the page. */
export function AuthProvider({ children, client = backend }: AuthProviderProps) {
  const [store] = useState(() => new AccountStore(client, { hadStoredSession: client === backend && backendHadStoredSession }));
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot, store.getSnapshot);
  const value = useMemo<AccountState>(
    () => ({
      ...snapshot,
      refreshUser: store.refreshUser,
      balance: balanceOf(snapshot.user),
      signInWithPassword: (email, password) => signInWithPassword(email, password, client),
      signUp: signUpWithInstallation,
      setSession: (tokens) => setSessionFromTokens(tokens, client),
      signInWithGoogle: store.signInWithGoogle,
      signOut: store.signOut,
      hasSessionNow: () => store.getSnapshot().session !== null,
    }),
    [snapshot, store, client],
  );
  return <AccountContext.Provider value={value}>{children}</AccountContext.Provider>;
}

/** The account state; must be used inside AuthProvider. */
export function useAccount(): AccountState {
  const v = useContext(AccountContext);
  if (!v) throw new Error("useAccount must be used inside AuthProvider");
  return v;
}
