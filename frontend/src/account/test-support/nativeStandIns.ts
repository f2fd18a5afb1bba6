// What the native half does for the account flows, done in-process for tests:
// the HTTP relay (DoJSON over real HTTP) and the browser round trip of the
// Google sign-in (the local service's consent page, then the loopback callback).
import { MethodId } from "../../bridge";
import type { FakeBridge } from "../../net/test-support/fakeBridge";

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

/**
 * Answers LoginWithGoogle like the desktop side with a user at the browser:
 * swap in a loopback callback address, walk the consent page, and emit
 * "oauth-callback" with what reached the callback (query plus fragment).
 */
export function browserSignIn(bridge: FakeBridge, choice: () => BrowserChoice): { authUrls: string[] } {
  const seen = { authUrls: [] as string[] };
  bridge.on(MethodId.AuthService_LoginWithGoogle, async (args) => {
    const authUrl = new URL(String(args[0]));
    seen.authUrls.push(authUrl.toString());
    authUrl.searchParams.set("redirect_to", "http://127.0.0.1:49152/callback");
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
    bridge.emit("oauth-callback", back.search + back.hash);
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
