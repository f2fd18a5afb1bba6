// The account a run works for. A run takes it when it starts and keeps it to its end: each of
// its requests carries that account's token (refreshed as the session refreshes), never the
// token of whoever is signed in when the request goes out, and the run ends when that account's
// session ends (signed out, ended by the service, or another account signed in).
import { ErrorKind } from "../bridge";

export interface RunAccount {
  readonly userId: string;
  /** The account's current access token; fails with "Unauthorized" once its session ended. */
  accessToken(): Promise<string>;
  /** Cancelled, with an "Unauthorized" reason, when the account's session ends. */
  readonly ended: AbortSignal;
}

/** The part of the backend's auth client a run account follows. */
export interface SessionSource {
  getSession(): Promise<{ data: { session: { access_token?: string; user?: { id?: string } } | null } }>;
  onAuthStateChange(callback: (event: string, session: { user?: { id?: string } } | null) => void): {
    data: { subscription: { unsubscribe(): void } };
  };
}

function signedOut(): Error {
  return new Error(ErrorKind.Unauthorized);
}

/**
 * A run account for `userId` that follows `auth`'s session: its token is the session's while the
 * session is that user's. Once another user's session (or none) is seen, the account has ended for
 * good, even when the user signs in again: a new run takes a new account. `dispose` stops the
 * following (the run's end).
 */
export function sessionRunAccount(auth: SessionSource, userId: string): RunAccount & { dispose(): void } {
  const ending = new AbortController();
  const end = () => {
    if (!ending.signal.aborted) ending.abort(signedOut());
  };
  const {
    data: { subscription },
  } = auth.onAuthStateChange((event, session) => {
    // The first call only tells the session stored when the watch began; the token read says
    // whether it is this user's.
    if (event === "INITIAL_SESSION") return;
    if (session?.user?.id !== userId) end();
  });
  return {
    userId,
    ended: ending.signal,
    async accessToken() {
      if (ending.signal.aborted) throw signedOut();
      let session;
      try {
        ({
          data: { session },
        } = await auth.getSession());
      } catch {
        session = null;
      }
      if (!session || session.user?.id !== userId || !session.access_token) {
        end();
        throw signedOut();
      }
      // The session may have changed hands while it was read.
      if (ending.signal.aborted) throw signedOut();
      return session.access_token;
    },
    dispose() {
      subscription.unsubscribe();
    },
  };
}
