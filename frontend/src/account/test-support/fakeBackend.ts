// A backend client stand-in for unit tests of the account state: sessions are
// set by the test, profile reads are answered (or held) by the test.
import type { Session } from "@supabase/supabase-js";
import type { BackendClient } from "../backend";

type Watch = (event: string, session: Session | null) => void;

export interface ProfileRead {
  userId: string;
  resolve(row: Record<string, unknown> | null, error?: { message: string }): void;
}

export class FakeBackend {
  session: Session | null = null;
  watches = new Set<Watch>();
  reads: ProfileRead[] = [];
  /** When set, profile reads answer at once with this row. */
  autoRow: ((userId: string) => Record<string, unknown>) | null = (id) => ({ id, email: `${id}@example.com`, credits: 1, subscription_credits: 2 });
  getSessionError: Error | null = null;
  /** What the OAuth start answers; the addresses asked for are kept in oauthCalls. */
  oauthAnswer: { data: { url?: string } | null; error: Error | null } = { data: { url: "http://svc/auth/v1/authorize?provider=google" }, error: null };
  oauthCalls: unknown[] = [];
  /** The error setSession answers with, or null to accept the tokens. */
  setSessionError: { message: string } | null = null;

  makeSession(userId: string, token = `access-${userId}-${Math.random().toString(36).slice(2)}`): Session {
    return { access_token: token, refresh_token: `refresh-${token}`, token_type: "bearer", expires_in: 3600, user: { id: userId } } as unknown as Session;
  }

  /** Changes the session as the backend would, firing the watch. */
  change(session: Session | null, event = session ? "SIGNED_IN" : "SIGNED_OUT"): void {
    this.session = session;
    for (const w of [...this.watches]) w(event, session);
  }

  readonly client = {
    auth: {
      getSession: async () => {
        if (this.getSessionError) throw this.getSessionError;
        return { data: { session: this.session }, error: null };
      },
      onAuthStateChange: (cb: Watch) => {
        this.watches.add(cb);
        return { data: { subscription: { unsubscribe: () => this.watches.delete(cb) } } };
      },
      setSession: async () => ({ data: {}, error: this.setSessionError }),
      signInWithOAuth: async (args: unknown) => {
        this.oauthCalls.push(args);
        return this.oauthAnswer;
      },
      signOut: async () => {
        this.change(null);
        return { error: null };
      },
    },
    from: (table: string) => {
      if (table !== "users") throw new Error(`unexpected table ${table}`);
      return {
        select: () => ({
          eq: (_col: string, userId: string) =>
            new Promise((resolve) => {
              const read: ProfileRead = {
                userId,
                resolve: (row, error) => resolve(error ? { data: null, error } : { data: row ? [row] : [], error: null }),
              };
              if (this.autoRow) read.resolve(this.autoRow(userId));
              else this.reads.push(read);
            }),
        }),
      };
    },
  } as unknown as BackendClient;
}
