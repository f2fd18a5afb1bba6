// The one client of the hosted backend (accounts, sessions, credits, PDF page
// results), made once from the build's project URL and anonymous key.
import { createClient, type SupabaseClient, type SupportedStorage } from "@supabase/supabase-js";
import { settings } from "../net/settings";

export type BackendClient = SupabaseClient;

interface BackendOptions {
  url?: string;
  anonKey?: string;
  /** Where the session is kept; the page's local storage by default. */
  storage?: SupportedStorage;
  /** Storage key of the session (tests use their own to keep clients apart). */
  storageKey?: string;
  /** WebSocket constructor for the realtime channel, which the program never opens (Node tests lack one). */
  realtimeTransport?: unknown;
}

function pageStorage(): SupportedStorage | undefined {
  try {
    return typeof localStorage !== "undefined" ? localStorage : undefined;
  } catch {
    return undefined;
  }
}

/**
 * Stands in for WebSocket where the host has none (Node before 22, in tests):
 * the program never opens the backend's realtime channel, and the client
 * refuses to be created without some transport.
 */
class NoRealtimeSocket {
  constructor() {
    throw new Error("the realtime channel is not available here");
  }
}

function realtimeTransport(options: BackendOptions): unknown {
  if (options.realtimeTransport) return options.realtimeTransport;
  return typeof (globalThis as { WebSocket?: unknown }).WebSocket === "undefined" ? NoRealtimeSocket : undefined;
}

export function createBackendClient(options: BackendOptions = {}): BackendClient {
  return createClient(options.url ?? settings.backendUrl, options.anonKey ?? settings.backendAnonKey, {
    auth: {
      // The client only builds the Google authorize address. The browser sign-in
      // itself is the authorization-code flow with PKCE, run by the desktop side:
      // it adds its own challenge, keeps the verifier, trades the returned code at
      // the token endpoint and hands the session over through "oauth-callback".
      // The client's own PKCE mode would make and keep a verifier in the page
      // that nothing uses, so it stays off.
      flowType: "implicit",
      persistSession: true,
      autoRefreshToken: true,
      // The page's own address fragment is the router's; sign-in results never arrive there.
      detectSessionInUrl: false,
      storage: options.storage ?? pageStorage(),
      ...(options.storageKey ? { storageKey: options.storageKey } : {}),
    },
    ...(realtimeTransport(options) ? { realtime: { transport: realtimeTransport(options) as never } } : {}),
  });
}

/**
 * Whether the client's storage holds a session. Read for the page's client as soon
 * as it is made, before it can refresh the session or drop one the service refuses.
 */
export function hasStoredSession(client: BackendClient, storage: SupportedStorage | undefined = pageStorage()): boolean {
  const key = (client.auth as unknown as { storageKey?: unknown }).storageKey;
  if (!storage || typeof key !== "string") return false;
  try {
    const value = storage.getItem(key);
    return typeof value === "string" && value !== "";
  } catch {
    return false;
  }
}

/**
 * A client for data reads whose every request carries `accessToken()`'s token (a run's own
 * account's) instead of the page's current session's. It has no sign-in of its own.
 */
export function tokenBackendClient(accessToken: () => Promise<string>, options: BackendOptions = {}): BackendClient {
  return createClient(options.url ?? settings.backendUrl, options.anonKey ?? settings.backendAnonKey, {
    accessToken,
    ...(realtimeTransport(options) ? { realtime: { transport: realtimeTransport(options) as never } } : {}),
  });
}

export const backend: BackendClient = createBackendClient();

/** A session was stored by an earlier run; if the page then starts signed out, the service ended it. */
export const backendHadStoredSession = hasStoredSession(backend);
