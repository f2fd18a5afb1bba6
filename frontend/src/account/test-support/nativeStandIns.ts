// What the native half does for the account flows, done in-process for tests:
// the HTTP relay (DoJSON over real HTTP) and the browser round trip of the
// Google sign-in (the local service's consent page, then the code exchange).
import { Buffer } from "node:buffer";
import { MethodId } from "../../bridge";
import type { FakeBridge } from "../../net/test-support/fakeBridge";
import { DEVSERVICE_ANON_KEY } from "./devservice";

/** Answers DoJSON by performing the request, as the native relay would. */
export function relayOverHttp(bridge: FakeBridge): void {
  bridge.on(MethodId.APIService_DoJSON, async (args) => {
    const [method, url, headers, body] = args as [string, string, Record<string, string>, string, number];
    const h: Record<string, string> = { ...headers };
    if (body !== "") h["Content-Type"] = "application/json";
    const res = await fetch(url, { method, headers: h, body: body === "" ? undefined : body });
    return { status: res.status, body: await res.text() };
  });
}

export interface BrowserChoice {
  /** "allow" signs in as email; "deny" cancels on the consent page. */
  action: "allow" | "deny";
  email?: string;
}

function base64Url(bytes: Uint8Array): string {
  return Buffer.from(bytes).toString("base64url");
}

/**
 * Answers LoginWithGoogle like the desktop side with a user at the browser: a
 * PKCE verifier kept here, the authorize address with its challenge and a
 * loopback callback, the consent page walked, the code that came back traded
 * at the token endpoint with the verifier, and "oauth-callback" emitted with
 * the session's tokens in fragment form (or the refusal).
 */
export function browserSignIn(bridge: FakeBridge, choice: () => BrowserChoice, anonKey = DEVSERVICE_ANON_KEY): { authUrls: string[] } {
  const seen = { authUrls: [] as string[] };
  bridge.on(MethodId.AuthService_LoginWithGoogle, async (args) => {
    const authUrl = new URL(String(args[0]));
    seen.authUrls.push(authUrl.toString());
    const verifier = base64Url(crypto.getRandomValues(new Uint8Array(32)));
    const challenge = base64Url(new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier))));
    authUrl.searchParams.delete("skip_http_redirect");
    authUrl.searchParams.set("redirect_to", "http://127.0.0.1:49152/cb-0123456789abcdef0123456789abcdef");
    authUrl.searchParams.set("code_challenge", challenge);
    authUrl.searchParams.set("code_challenge_method", "s256");
    const page = await (await fetch(authUrl)).text();
    const state = /name="state" value="([^"]+)"/.exec(page)?.[1];
    if (!state) throw new Error("consent page without state");
    const c = choice();
    const form = new URLSearchParams({ state, action: c.action, email: c.email ?? "" });
    const res = await fetch(new URL("/auth/v1/callback", authUrl), {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: form.toString(),
      redirect: "manual",
    });
    const location = res.headers.get("location");
    if (!location) throw new Error(`consent answered ${res.status} without a redirect`);
    const back = new URL(location);
    const code = back.searchParams.get("code");
    if (!code) {
      const refusal = new URLSearchParams();
      for (const k of ["error", "error_code", "error_description"]) {
        const v = back.searchParams.get(k);
        if (v !== null) refusal.set(k, v);
      }
      bridge.emit("oauth-callback", `#${refusal.toString()}`);
      return null;
    }
    const token = await fetch(new URL("/auth/v1/token?grant_type=pkce", authUrl), {
      method: "POST",
      headers: { apikey: anonKey, Authorization: `Bearer ${anonKey}`, "Content-Type": "application/json" },
      body: JSON.stringify({ auth_code: code, code_verifier: verifier }),
    });
    const session = (await token.json()) as Record<string, unknown>;
    if (token.status !== 200) {
      bridge.emit("oauth-callback", `#${new URLSearchParams({ error: "server_error", error_description: String(session.msg ?? token.status) })}`);
      return null;
    }
    const tokens = new URLSearchParams();
    for (const k of ["access_token", "expires_at", "expires_in", "refresh_token", "token_type"]) {
      if (session[k] !== undefined) tokens.set(k, String(session[k]));
    }
    bridge.emit("oauth-callback", `#${tokens.toString()}`);
    return null;
  });
  return seen;
}

/** A Storage kept in memory: stands for the page's local storage across reloads. */
export class MemoryStorage {
  private map = new Map<string, string>();
  getItem(k: string): string | null {
    return this.map.has(k) ? (this.map.get(k) as string) : null;
  }
  setItem(k: string, v: string): void {
    this.map.set(k, String(v));
  }
  removeItem(k: string): void {
    this.map.delete(k);
  }
  values(): string[] {
    return [...this.map.values()];
  }
}
