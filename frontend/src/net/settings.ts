// Build settings of the page. They reach the page as QUILLAN_* variables at build
// time and default to the bundled local service, so an unconfigured build works
// out of the box. The native half gets the same values from the same build.

const LOCAL_ORIGIN = "http://127.0.0.1:8787";

type Env = Record<string, string | boolean | undefined>;

function pick(env: Env, name: string, fallback: string): string {
  const v = env[name];
  return typeof v === "string" && v.trim() !== "" ? v.trim() : fallback;
}

/** Drops trailing slashes so paths can be appended with a leading one. */
function trimSlash(url: string): string {
  return url.replace(/\/+$/, "");
}

// Spelled out so Vite replaces each one at build time.
const env: Env = {
  QUILLAN_API_BASE_URL: import.meta.env.QUILLAN_API_BASE_URL,
  QUILLAN_WEBSITE_URL: import.meta.env.QUILLAN_WEBSITE_URL,
  QUILLAN_SUPPORT_EMAIL: import.meta.env.QUILLAN_SUPPORT_EMAIL,
  QUILLAN_BACKEND_URL: import.meta.env.QUILLAN_BACKEND_URL,
  QUILLAN_BACKEND_ANON_KEY: import.meta.env.QUILLAN_BACKEND_ANON_KEY,
  QUILLAN_ANALYTICS_TOKEN: import.meta.env.QUILLAN_ANALYTICS_TOKEN,
  QUILLAN_ANALYTICS_ENDPOINT: import.meta.env.QUILLAN_ANALYTICS_ENDPOINT,
  QUILLAN_CLIENT_VERSION: import.meta.env.QUILLAN_CLIENT_VERSION,
};

export interface Settings {
  /** Base of the service API, ending in /api/v1. */
  apiBaseUrl: string;
  /** The service's website; /pricing, /app/profile, /app and /desktop live under it. */
  websiteUrl: string;
  supportEmail: string;
  /** Project URL of the hosted backend (sign-in and database). */
  backendUrl: string;
  /** Public anonymous key of the hosted backend. */
  backendAnonKey: string;
  /** Analytics project token; empty turns analytics off. */
  analyticsToken: string;
  analyticsEndpoint: string;
  clientVersion: string;
}

export const settings: Readonly<Settings> = Object.freeze({
  apiBaseUrl: trimSlash(pick(env, "QUILLAN_API_BASE_URL", `${LOCAL_ORIGIN}/api/v1`)),
  websiteUrl: trimSlash(pick(env, "QUILLAN_WEBSITE_URL", LOCAL_ORIGIN)),
  supportEmail: pick(env, "QUILLAN_SUPPORT_EMAIL", "support@quillan.app"),
  backendUrl: trimSlash(pick(env, "QUILLAN_BACKEND_URL", LOCAL_ORIGIN)),
  backendAnonKey: pick(env, "QUILLAN_BACKEND_ANON_KEY", "quillan-local-anon-key"),
  analyticsToken: pick(env, "QUILLAN_ANALYTICS_TOKEN", ""),
  analyticsEndpoint: pick(env, "QUILLAN_ANALYTICS_ENDPOINT", ""),
  clientVersion: pick(env, "QUILLAN_CLIENT_VERSION", "0.5.0"),
});

/** Absolute address of a service API path, e.g. apiUrl("/auth/signup"). */
export function apiUrl(path: string): string {
  return settings.apiBaseUrl + (path.startsWith("/") ? path : `/${path}`);
}

/** Absolute address of a page of the service's website, e.g. websitePage("/pricing"). */
export function websitePage(path: string): string {
  return settings.websiteUrl + (path.startsWith("/") ? path : `/${path}`);
}

/** The support address as a link for the system's mail program. */
export function supportMailto(): string {
  return `mailto:${settings.supportEmail}`;
}
