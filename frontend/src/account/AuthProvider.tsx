import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { backend, type BackendClient } from "./backend";
import {
  AccountStore,
  balanceOf,
  setSessionFromTokens,
  signInWithGoogle as startGoogleSignIn,
  signInWithPassword as passwordSignIn,
  signOut as backendSignOut,
  type AccountSnapshot,
} from "./account";

export {
  requireAccessToken,
  signUpWithInstallation,
  setSessionFromTokens,
  handleOAuthCallback,
  balanceOf,
  GOOGLE_REDIRECT_URL,
} from "./account";
export type { Profile, Session, SignUpResult, SignUpData, SignUpSession, AccountSnapshot } from "./account";

/** What AuthProvider offers to every screen. */
export interface AccountState extends AccountSnapshot {
  /** Re-reads the profile; never fails. */
  refreshUser: () => Promise<void>;
  /** credits + subscription_credits of the profile, 0 before it has been read. */
  balance: number;
  signInWithPassword: (email: string, password: string) => Promise<{ error: { message: string } | null }>;
  signInWithGoogle: (signal?: AbortSignal) => Promise<void>;
  signOut: () => Promise<{ error: { message: string } | null }>;
}

const AccountContext = createContext<AccountState | null>(null);

export interface AuthProviderProps {
  children?: ReactNode;
  /** The backend client to follow; the page's one client by default. */
  client?: BackendClient;
}

/** Wraps the application and offers the account state for the life of the page. */
export function AuthProvider({ children, client = backend }: AuthProviderProps) {
  const [store] = useState(() => new AccountStore(client));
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
      signInWithPassword: (email, password) => passwordSignIn(email, password, client),
      signInWithGoogle: (signal) => startGoogleSignIn(client, signal),
      signOut: () => backendSignOut(client),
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

/** Alias of useAccount. */
export const useAuth = useAccount;

/** Google sign-in with the page's backend client. */
export function signInWithGoogle(signal?: AbortSignal): Promise<void> {
  return startGoogleSignIn(backend, signal);
}

/** Password sign-in with the page's backend client. */
export function signInWithPassword(email: string, password: string): Promise<{ error: { message: string } | null }> {
  return passwordSignIn(email, password, backend);
}

/** Sign-out with the page's backend client. */
export function signOut(): Promise<{ error: { message: string } | null }> {
  return backendSignOut(backend);
}

/** Sets the session from a sign-up answer's token pair; the error message is safe to show. */
export function setSessionTokens(accessToken: string, refreshToken: string): Promise<{ error: { message: string } | null }> {
  return setSessionFromTokens({ access_token: accessToken, refresh_token: refreshToken }, backend);
}
