// The page's view of the account: the sign-in session, the profile row with the
// credit balance, and the operations that sign a user in, up and out. React
// components reach it through AuthProvider; workflows call requireAccessToken.
import type { Session } from "@supabase/supabase-js";
import { AppLog, AppService, AuthService, ErrorKind, onNativeEvent } from "../bridge";
import { relayJson } from "../net/relay";
import { apiUrl } from "../net/settings";
import { backend, type BackendClient } from "./backend";
import { redact } from "./redact";

/** The user's row of table `users`; the program reads credits, subscription_credits and email. */
interface Profile {
  id?: string;
  email?: string | null;
  credits?: number | null;
  subscription_credits?: number | null;
  [column: string]: unknown;
}

export interface AccountSnapshot {
  session: Session | null;
  user: Profile | null;
  /** True from start until the first answer about the session. */
  loading: boolean;
  /** The last session was ended by the service (its refresh refused), not by signing out. */
  sessionEnded: boolean;
}

/** Redirect address of the Google sign-in; the desktop side swaps in its own one-time loopback callback. */
const GOOGLE_REDIRECT_URL = "http://127.0.0.1:0/callback";

/** Credits plus subscription credits, each counting 0 when missing or null. */
export function balanceOf(user: Profile | null | undefined): number {
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return user ? n(user.credits) + n(user.subscription_credits) : 0;
}

/** The current access token; fails with "Unauthorized" when nobody is signed in. */
export async function requireAccessToken(client: BackendClient = backend): Promise<string> {
  let token: string | undefined;
  try {
    const { data } = await client.auth.getSession();
    token = data.session?.access_token;
  } catch {
    token = undefined;
  }
  if (!token) throw new Error(ErrorKind.Unauthorized);
  return token;
}

/**
 * Why a backend call failed, as far as the screen needs to explain it: the
 * service's message, its HTTP status (0 when no answer arrived at all) and its
 * error code when it gave one.
 */
export interface AuthFailure {
  message: string;
  status?: number;
  code?: string;
}

function failureOf(error: unknown): AuthFailure {
  const e = (error ?? {}) as { message?: unknown; status?: unknown; code?: unknown };
  const out: AuthFailure = { message: typeof e.message === "string" ? e.message : "" };
  if (typeof e.status === "number") out.status = e.status;
  if (typeof e.code === "string") out.code = e.code;
  return out;
}

/** Password sign-in; the outcome (an error with its message, or none) is the caller's to show. */
export async function signInWithPassword(
  email: string,
  password: string,
  client: BackendClient = backend,
): Promise<{ error: AuthFailure | null }> {
  let error: unknown;
  try {
    ({ error } = await client.auth.signInWithPassword({ email, password }));
  } catch (e) {
    error = e;
  }
  return { error: error ? failureOf(error) : null };
}

/** Sets the session from a token pair (a sign-up answer); the session watch follows. */
export async function setSessionFromTokens(
  tokens: { access_token: string; refresh_token: string },
  client: BackendClient = backend,
): Promise<{ error: AuthFailure | null }> {
  const { error } = await client.auth.setSession({ access_token: tokens.access_token, refresh_token: tokens.refresh_token });
  if (!error) return { error: null };
  return { error: failureOf(redact(error, [tokens.access_token, tokens.refresh_token])) };
}

export interface SignUpSession {
  access_token: string;
  refresh_token: string;
  [field: string]: unknown;
}

interface SignUpData {
  session?: SignUpSession | null;
  [field: string]: unknown;
}

export type SignUpResult = { data: SignUpData | null; error?: undefined } | { error: string; data?: undefined };

const SIGNUP_FAILED = "Signup failed";

/**
 * Signs up through the service with this installation's id. Never fails: every
 * problem comes back as { error }.
 */
export async function signUpWithInstallation(email: string, password: string): Promise<SignUpResult> {
  let installationId: string;
  try {
    installationId = await AppService.GetInstallationID();
  } catch (e) {
    AppLog.error("[Auth] Could not read the installation id:", e);
    return { error: SIGNUP_FAILED };
  }
  if (!installationId || installationId.trim() === "") return { error: "Unable to identify this installation" };

  try {
    const res = await relayJson("POST", apiUrl("/auth/signup"), {}, { email, password, browserFingerprint: installationId });
    const body = (await res.json()) as Record<string, unknown> | null;
    if (res.ok) {
      const data = body && typeof body === "object" ? body.data : undefined;
      return { data: data && typeof data === "object" ? (data as SignUpData) : null };
    }
    const err = body && typeof body === "object" ? body.error : undefined;
    return { error: typeof err === "string" && err !== "" ? err : SIGNUP_FAILED };
  } catch (e) {
    AppLog.error("[Auth] Sign-up request failed:", e);
    return { error: SIGNUP_FAILED };
  }
}

/** How a Google sign-in that came back from the browser ended. */
export type GoogleOutcome = "signedIn" | "cancelled" | "failed";

/** How long a returned browser sign-in may take to become a session before it counts as failed. */
const SESSION_FROM_CALLBACK_MS = 30_000;

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("Aborted", "AbortError");
}

/**
 * Turns the data of an "oauth-callback" event into a session. The desktop side
 * has already traded the browser's code for the session (PKCE) and sends its
 * tokens in fragment form ("#access_token=…&refresh_token=…"), or a refusal
 * ("#error=…"). Only the fragment's tokens are used; the data and the tokens
 * are never logged. Answers how it ended: a sign-in refused in the browser (an
 * `error` parameter, access_denied) is "cancelled".
 */
async function handleOAuthCallback(data: unknown, client: BackendClient): Promise<GoogleOutcome> {
  AppLog.info("[Auth] OAuth callback data received:");
  const text = typeof data === "string" ? data : "";
  if (text === "") {
    AppLog.warn("[Auth] Received empty callback data");
    return "failed";
  }
  let url: URL | null = null;
  try {
    url = new URL(text, "http://localhost/");
  } catch {
    url = null;
  }
  const params = new URLSearchParams(url ? url.hash.replace(/^#/, "") : "");
  const accessToken = params.get("access_token");
  const refreshToken = params.get("refresh_token");
  if (!accessToken || !refreshToken) {
    AppLog.warn("[Auth] No tokens found in callback URL hash");
    const refusal = params.get("error") ?? url?.searchParams.get("error") ?? "";
    return refusal === "access_denied" ? "cancelled" : "failed";
  }
  AppLog.info("[Auth] Found tokens in hash, setting session...");
  let error: unknown = null;
  try {
    error = (await client.auth.setSession({ access_token: accessToken, refresh_token: refreshToken })).error;
  } catch (e) {
    error = e;
  }
  if (error) {
    AppLog.error("[Auth] Error setting session from OAuth hash:", redact(error, [accessToken, refreshToken]));
    return "failed";
  }
  AppLog.info("[Auth] Successfully set session from tokens");
  return "signedIn";
}

function sessionKey(s: Session | null): string {
  return s ? `${s.user?.id ?? ""}\u0000${s.access_token ?? ""}` : "";
}

/**
 * Holds the account state for the life of the page: follows the backend's
 * session, re-reads the profile on every session change and answers the Google
 * callback event.
 */
export class AccountStore {
  private state: AccountSnapshot = { session: null, user: null, loading: true, sessionEnded: false };
  private readonly listeners = new Set<() => void>();
  private stops: Array<() => void> = [];
  private running = false;
  /** Sign-outs asked for by the user; a session that ends otherwise was ended by the service. */
  private signOutsAsked = 0;
  /** Google sign-ins waiting for the browser's callback to become an outcome. */
  private readonly callbackWaiters = new Set<(outcome: GoogleOutcome) => void>();

  /** A session was stored when the page started; finding none at the first answer means the service ended it. */
  private hadStoredSession: boolean;

  constructor(
    private readonly client: BackendClient = backend,
    options: { hadStoredSession?: boolean } = {},
  ) {
    this.hadStoredSession = options.hadStoredSession ?? false;
  }

  getSnapshot = (): AccountSnapshot => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  start(): void {
    if (this.running) return;
    this.running = true;
    const client = this.client;
    client.auth
      .getSession()
      .then(({ data, error }) => {
        if (error) AppLog.error("[Auth] Error reading the stored session:", error);
        if (!this.running) return;
        const session = data?.session ?? null;
        // The stored session is gone without a failure to reach the service: its refresh was refused.
        const endedBeforeStart = !session && !error && this.hadStoredSession && !this.state.session;
        this.hadStoredSession = false;
        this.setSession(session);
        if (endedBeforeStart) this.update({ sessionEnded: true });
      })
      .catch((e: unknown) => {
        AppLog.error("[Auth] Error reading the stored session:", e);
        if (this.running) this.setSession(null);
      });
    const {
      data: { subscription },
    } = client.auth.onAuthStateChange((_event, session) => {
      if (this.running) this.setSession(session ?? null);
    });
    this.stops.push(() => subscription.unsubscribe());
    this.stops.push(
      onNativeEvent("oauth-callback", (data) => {
        void handleOAuthCallback(data, client).then((outcome) => {
          for (const w of [...this.callbackWaiters]) w(outcome);
        });
      }),
    );
  }

  stop(): void {
    this.running = false;
    for (const s of this.stops.splice(0)) {
      try {
        s();
      } catch {
        // Stopping a watch cannot usefully fail; nothing to report.
      }
    }
  }

  /** Re-reads the profile row; never fails (errors are logged, the previous profile kept). */
  refreshUser = async (): Promise<void> => {
    const userId = this.state.session?.user?.id;
    if (!userId) return;
    let row: Profile | null = null;
    try {
      const { data, error } = await this.client.from("users").select("*").eq("id", userId);
      if (error) throw error;
      const rows = (data ?? []) as Profile[];
      if (rows.length !== 1) throw new Error(`expected one profile row, found ${rows.length}`);
      row = rows[0];
    } catch (e) {
      AppLog.error("[Auth] Error refreshing user:", e);
      return;
    }
    // A read that finishes after sign-out (or after another user signed in) is dropped.
    if (this.state.session?.user?.id !== userId) return;
    this.update({ user: row });
  };

  /** Signs out; the session watch then reports no session, which is not an ended session. */
  signOut = async (): Promise<{ error: AuthFailure | null }> => {
    this.signOutsAsked++;
    try {
      const { error } = await this.client.auth.signOut();
      if (error) AppLog.error("[Auth] Error signing out:", error);
      return { error: error ? failureOf(error) : null };
    } catch (e) {
      AppLog.error("[Auth] Error signing out:", e);
      return { error: failureOf(e) };
    } finally {
      this.signOutsAsked--;
    }
  };

  /**
   * The Google sign-in: asks the backend for the authorisation address and
   * hands it to the desktop side, which opens the browser, takes the code the
   * browser brings back, exchanges it and returns; then answers how the
   * callback ended. Cancelling the
   * signal ends the desktop side's wait at once (and fails with the signal's
   * reason once it has ended, so a new attempt never overlaps it).
   */
  signInWithGoogle = async (signal?: AbortSignal): Promise<GoogleOutcome> => {
    const { data, error } = await this.client.auth.signInWithOAuth({
      provider: "google",
      options: { redirectTo: GOOGLE_REDIRECT_URL, skipBrowserRedirect: true },
    });
    if (error) throw error;
    if (!data?.url) throw new Error("the sign-in service gave no authorization address");
    if (signal?.aborted) throw abortError(signal);

    // Registered before the browser opens: the callback event comes before the call returns.
    let settle!: (o: GoogleOutcome) => void;
    const outcome = new Promise<GoogleOutcome>((resolve) => (settle = resolve));
    const waiter = (o: GoogleOutcome) => settle(o);
    this.callbackWaiters.add(waiter);
    let onAbort: (() => void) | undefined;
    try {
      const call = AuthService.LoginWithGoogle(data.url);
      if (signal) {
        await new Promise<void>((resolve, reject) => {
          onAbort = () => {
            AuthService.CancelLoginWithGoogle()
              .catch((e: unknown) => AppLog.warn("[Auth] Could not end the browser sign-in:", e))
              .finally(() => reject(abortError(signal)));
          };
          signal.addEventListener("abort", onAbort, { once: true });
          // Once cancelled, the call's own failure (its wait was ended) is not the answer.
          call.then(resolve, (e: unknown) => {
            if (!signal.aborted) reject(e);
          });
        });
      } else {
        await call;
      }
      let timer: ReturnType<typeof setTimeout> | undefined;
      const late = new Promise<GoogleOutcome>((resolve) => (timer = setTimeout(() => resolve("failed"), SESSION_FROM_CALLBACK_MS)));
      try {
        return await Promise.race([outcome, late]);
      } finally {
        clearTimeout(timer);
      }
    } finally {
      this.callbackWaiters.delete(waiter);
      if (signal && onAbort) signal.removeEventListener("abort", onAbort);
    }
  };

  private setSession(session: Session | null): void {
    const before = this.state;
    const changed = sessionKey(before.session) !== sessionKey(session);
    const sameUser = !!session && before.session?.user?.id === session.user?.id;
    // A session that goes away without the user signing out was ended by the service
    // (its refresh was refused); the sign-in screen says so.
    const ended = !session && !!before.session && this.signOutsAsked === 0;
    this.update({
      session,
      loading: false,
      user: session && sameUser ? before.user : null,
      sessionEnded: session ? false : ended || (before.sessionEnded && !before.session),
    });
    // Deferred: the backend client runs this callback under its session lock,
    // and reading the profile needs that lock again.
    if (changed && session) setTimeout(() => void this.refreshUser(), 0);
  }

  private update(patch: Partial<AccountSnapshot>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }
}
