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
      // Tokens come back in the fragment of the redirect address; the desktop
      // side hands that fragment to us through the "oauth-callback" event.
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

export const backend: BackendClient = createBackendClient();
