// The account flows against the bundled local service with the real backend
// client: sign-in, a stored session across a reload, the profile and balance,
// the Google callback cases, sign-up answers; and no token in any log line.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { joinLogMessage, MethodId, setTransport } from "../bridge";
import { installFakeBridge, type FakeBridge } from "../net/test-support/fakeBridge";
import { startDevService, type RunningDevService } from "./test-support/devservice";
import { browserSignIn, MemoryStorage, relayOverHttp } from "./test-support/nativeStandIns";

type AccountModule = typeof import("./account");
type BackendModule = typeof import("./backend");
type Client = ReturnType<BackendModule["createBackendClient"]>;

let svc: RunningDevService;
let acct: AccountModule;
let backendMod: BackendModule;

let bridge: FakeBridge;
let consoleText: string[];
const secrets = new Set<string>();
const cleanups: Array<() => void> = [];

beforeAll(async () => {
  svc = await startDevService();
  vi.stubEnv("QUILLAN_API_BASE_URL", `${svc.url}/api/v1`);
  vi.stubEnv("QUILLAN_BACKEND_URL", svc.url);
  vi.stubEnv("QUILLAN_BACKEND_ANON_KEY", svc.anonKey);
  acct = await import("./account");
  backendMod = await import("./backend");
}, 60000);

afterAll(async () => {
  vi.unstubAllEnvs();
  await svc?.stop();
});

beforeEach(() => {
  bridge = installFakeBridge();
  relayOverHttp(bridge);
  bridge.on(MethodId.AppService_GetInstallationID, () => `install-${Math.random().toString(36).slice(2)}`);
  consoleText = [];
  secrets.clear();
  for (const level of ["log", "info", "warn", "error", "debug"] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      consoleText.push(joinLogMessage(args));
    });
  }
});

afterEach(() => {
  // Whatever a test did, no token may have reached the log or the console.
  const logged = bridge.logText() + "\n" + consoleText.join("\n");
  for (const s of secrets) expect(logged.includes(s), "a token reached a log line").toBe(false);
  for (const c of cleanups.splice(0)) c();
  vi.restoreAllMocks();
  setTransport(null);
});

let clientCount = 0;
function newClient(storage = new MemoryStorage(), storageKey = `test-${++clientCount}`): Client {
  const client = backendMod.createBackendClient({ url: svc.url, anonKey: svc.anonKey, storage, storageKey });
  cleanups.push(() => void client.auth.stopAutoRefresh());
  return client;
}

function newStore(client: Client) {
  const store = new acct.AccountStore(client);
  store.start();
  cleanups.push(() => store.stop());
  return store;
}

async function waitFor(cond: () => boolean, what: string, ms = 5000): Promise<void> {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

function remember(session: { access_token?: string; refresh_token?: string } | null | undefined): void {
  if (session?.access_token) secrets.add(session.access_token);
  if (session?.refresh_token) secrets.add(session.refresh_token);
}

async function signedIn(store: InstanceType<AccountModule["AccountStore"]>): Promise<void> {
  await waitFor(() => store.getSnapshot().session !== null && store.getSnapshot().user !== null, "signed-in state with profile");
  remember(store.getSnapshot().session);
}

describe("password sign-in and the stored session", () => {
  it("starts signed out, signs in, reads the profile and balance", async () => {
    const client = newClient();
    const store = newStore(client);
    expect(store.getSnapshot().loading).toBe(true);
    await waitFor(() => !store.getSnapshot().loading, "first answer");
    expect(store.getSnapshot().session).toBeNull();
    await expect(acct.requireAccessToken(client)).rejects.toThrow(/^Unauthorized$/);

    const { error } = await acct.signInWithPassword(svc.demoEmail, svc.demoPassword, client);
    expect(error).toBeNull();
    await signedIn(store);
    const { session, user } = store.getSnapshot();
    expect(user?.email).toBe(svc.demoEmail);
    expect(user?.id).toBe(session?.user.id);
    expect(acct.balanceOf(user)).toBe(500);
    expect(await acct.requireAccessToken(client)).toBe(session?.access_token);
  });

  it("answers wrong credentials with the service's message", async () => {
    const client = newClient();
    const { error } = await acct.signInWithPassword(svc.demoEmail, "not-the-password", client);
    expect(error?.message).toBe("Invalid login credentials");
  });

  it("a stored session from an earlier run signs in without any sign-in", async () => {
    const storage = new MemoryStorage();
    const first = newClient(storage, "reload");
    await acct.signInWithPassword(svc.demoEmail, svc.demoPassword, first);
    first.auth.stopAutoRefresh();
    for (const v of storage.values()) {
      const parsed = JSON.parse(v) as { access_token?: string; refresh_token?: string };
      remember(parsed);
    }

    // A reload: a new client over the same storage, a new provider.
    const second = newClient(storage, "reload");
    const store = newStore(second);
    expect(store.getSnapshot()).toMatchObject({ loading: true, session: null, user: null });
    await signedIn(store);
    expect(store.getSnapshot().loading).toBe(false);
    expect(store.getSnapshot().user?.email).toBe(svc.demoEmail);
  });

  it("signing out clears session and profile", async () => {
    const client = newClient();
    const store = newStore(client);
    await acct.signInWithPassword(svc.demoEmail, svc.demoPassword, client);
    await signedIn(store);
    await store.signOut();
    await waitFor(() => store.getSnapshot().session === null, "signed out");
    expect(store.getSnapshot()).toMatchObject({ user: null, sessionEnded: false });
    await expect(acct.requireAccessToken(client)).rejects.toThrow("Unauthorized");
  });

  it("a session whose refresh the service refuses ends, and is marked as ended by the service", async () => {
    // A short-lived access token, so that the refused refresh leaves no usable credential.
    await svc.admin("PATCH", "/__admin/config", { accessTokenTtl: 1 });
    try {
      const client = newClient();
      const store = newStore(client);
      await acct.signInWithPassword(svc.demoEmail, svc.demoPassword, client);
      await signedIn(store);
      await svc.admin("DELETE", `/__admin/users/${encodeURIComponent(svc.demoEmail)}/sessions`);
      await new Promise((r) => setTimeout(r, 1500));
      await client.auth.refreshSession();
      await waitFor(() => store.getSnapshot().session === null, "session ended");
      expect(store.getSnapshot()).toMatchObject({ user: null, sessionEnded: true });
    } finally {
      await svc.admin("PATCH", "/__admin/config", { accessTokenTtl: 3600 });
    }
  });

  it.each([
    { name: "a server error", fault: { status: 500, body: { message: "" } }, failure: { status: 500 } },
    { name: "a dropped connection", fault: { drop: true }, failure: { status: 0 } },
    { name: "a rate limit", fault: { status: 429, body: { error_code: "over_request_rate_limit", msg: "Request rate limit reached" } }, failure: { status: 429, code: "over_request_rate_limit", message: "Request rate limit reached" } },
  ])("a password sign-in refused by $name reports its status", async ({ fault, failure }) => {
    await svc.admin("POST", "/__admin/faults", { method: "POST", path: "/auth/v1/token", ...fault });
    const { error } = await acct.signInWithPassword(svc.demoEmail, svc.demoPassword, newClient());
    expect(error).toMatchObject(failure);
    await svc.admin("DELETE", "/__admin/faults");
  });
});

describe("refreshUser", () => {
  it("reads the balance again; null subscription credits count as 0", async () => {
    const email = `refresh-${Date.now()}@example.com`;
    await svc.admin("POST", "/__admin/users", { email, password: "secret-pass", credits: 7, subscription_credits: 3 });
    const client = newClient();
    const store = newStore(client);
    await acct.signInWithPassword(email, "secret-pass", client);
    await signedIn(store);
    expect(acct.balanceOf(store.getSnapshot().user)).toBe(10);

    await svc.admin("PATCH", `/__admin/users/${encodeURIComponent(email)}`, { credits: 5, subscription_credits: null });
    await store.refreshUser();
    expect(store.getSnapshot().user?.subscription_credits).toBeNull();
    expect(acct.balanceOf(store.getSnapshot().user)).toBe(5);
  });

  it("keeps the previous profile when the read fails, and logs it", async () => {
    const client = newClient();
    const store = newStore(client);
    await acct.signInWithPassword(svc.demoEmail, svc.demoPassword, client);
    await signedIn(store);
    const before = store.getSnapshot().user;
    await svc.admin("POST", "/__admin/faults", { method: "GET", path: "/rest/v1/users", status: 500, body: { message: "database unavailable" } });
    await store.refreshUser();
    expect(store.getSnapshot().user).toBe(before);
    expect(bridge.logs.some((l) => l.level === "error" && l.message.startsWith("[Auth] Error refreshing user:"))).toBe(true);
    await svc.admin("DELETE", "/__admin/faults");
  });
});

describe("Google sign-in", () => {
  it("signs in through the browser round trip and logs no token", async () => {
    const client = newClient();
    const store = newStore(client);
    await waitFor(() => !store.getSnapshot().loading, "first answer");
    const seen = browserSignIn(bridge, () => ({ action: "allow", email: svc.demoEmail }));

    expect(await store.signInWithGoogle()).toBe("signedIn");
    await signedIn(store);

    const authUrl = new URL(seen.authUrls[0]);
    expect(authUrl.pathname).toBe("/auth/v1/authorize");
    expect(authUrl.searchParams.get("provider")).toBe("google");
    expect(authUrl.searchParams.get("redirect_to")).toBe("http://127.0.0.1:0/callback");
    expect(store.getSnapshot().user?.email).toBe(svc.demoEmail);
    const info = bridge.logs.filter((l) => l.message.startsWith("[Auth]")).map((l) => `${l.level}: ${l.message}`);
    expect(info).toEqual([
      "info: [Auth] OAuth callback data received:",
      "info: [Auth] Found tokens in hash, setting session...",
      "info: [Auth] Successfully set session from tokens",
    ]);
  });

  it("a cancelled consent leaves the user signed out", async () => {
    const client = newClient();
    const store = newStore(client);
    browserSignIn(bridge, () => ({ action: "deny" }));
    expect(await store.signInWithGoogle()).toBe("cancelled");
    await waitFor(() => bridge.logs.some((l) => l.message === "[Auth] No tokens found in callback URL hash"), "the warning");
    expect(store.getSnapshot().session).toBeNull();
  });

  it("fails with the native error when the browser cannot be opened", async () => {
    const store = newStore(newClient());
    bridge.on(MethodId.AuthService_LoginWithGoogle, () => {
      throw new Error("failed to open browser: no handler");
    });
    await expect(store.signInWithGoogle()).rejects.toThrow("failed to open browser: no handler");
  });
});

describe("oauth-callback data", () => {
  async function deliver(data: unknown) {
    const client = newClient();
    const store = newStore(client);
    await waitFor(() => !store.getSnapshot().loading, "first answer");
    bridge.emit("oauth-callback", data);
    return { client, store };
  }

  const authLines = () => bridge.logs.filter((l) => l.message.startsWith("[Auth]")).map((l) => `${l.level}: ${l.message}`);

  it.each([
    { name: "empty", data: "", lines: ["info: [Auth] OAuth callback data received:", "warning: [Auth] Received empty callback data"] },
    { name: "null", data: null, lines: ["info: [Auth] OAuth callback data received:", "warning: [Auth] Received empty callback data"] },
    { name: "only a code in the query", data: "?code=abc123", lines: ["info: [Auth] OAuth callback data received:", "warning: [Auth] No tokens found in callback URL hash"] },
    { name: "access token without refresh token", data: "#access_token=aaaaaaaaaaaaaaaa&token_type=bearer", lines: ["info: [Auth] OAuth callback data received:", "warning: [Auth] No tokens found in callback URL hash"] },
    { name: "tokens in the query only", data: "?access_token=aaaaaaaaaaaaaaaa&refresh_token=bbbbbbbbbbbbbbbb", lines: ["info: [Auth] OAuth callback data received:", "warning: [Auth] No tokens found in callback URL hash"] },
  ])("$name: only logged, nothing else happens", async ({ data, lines }) => {
    const { store } = await deliver(data);
    await waitFor(() => authLines().length >= 2, "log lines");
    await new Promise((r) => setTimeout(r, 50));
    expect(authLines()).toEqual(lines);
    expect(store.getSnapshot().session).toBeNull();
    secrets.add("aaaaaaaaaaaaaaaa");
    secrets.add("bbbbbbbbbbbbbbbb");
  });

  it("tokens that the service rejects are logged as an error without the tokens", async () => {
    const access = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJub2JvZHkifQ.not-a-valid-signature-xyz";
    const refresh = "refresh-token-that-does-not-exist-123456";
    secrets.add(access);
    secrets.add(refresh);
    const { store } = await deliver(`?x=1#access_token=${encodeURIComponent(access)}&refresh_token=${refresh}&expires_in=3600`);
    await waitFor(() => authLines().length >= 3, "log lines");
    expect(authLines()[1]).toBe("info: [Auth] Found tokens in hash, setting session...");
    expect(authLines()[2]).toMatch(/^error: \[Auth\] Error setting session from OAuth hash: /);
    expect(store.getSnapshot().session).toBeNull();
  });
});

describe("signUpWithInstallation against the service", () => {
  it("answers data with a session, then the service's text for a registered address", async () => {
    const email = `new-${Date.now()}@example.com`;
    const first = await acct.signUpWithInstallation(email, "good-password");
    expect(first.error).toBeUndefined();
    const session = first.data?.session;
    expect(session?.access_token).toBeTruthy();
    remember(session);

    const client = newClient();
    const store = newStore(client);
    const set = await acct.setSessionFromTokens(session!, client);
    expect(set.error).toBeNull();
    await signedIn(store);
    expect(store.getSnapshot().user?.email).toBe(email);

    expect(await acct.signUpWithInstallation(email, "good-password")).toEqual({ error: "User already registered" });
    const req = bridge.callsOf(MethodId.APIService_DoJSON)[0];
    expect(req[0]).toBe("POST");
    expect(req[1]).toBe(`${svc.url}/api/v1/auth/signup`);
    expect(req[2]).toEqual({});
    expect(JSON.parse(req[3] as string)).toMatchObject({ email, password: "good-password", browserFingerprint: expect.stringMatching(/^install-/) });
    expect(req[4]).toBe(30000);
    expect(bridge.logText()).not.toContain("good-password");
  });

  it("passes the service's own refusal text", async () => {
    expect(await acct.signUpWithInstallation(`short-${Date.now()}@example.com`, "123")).toEqual({
      error: "Password should be at least 6 characters.",
    });
  });

  it("answers without any request when the installation id is blank", async () => {
    bridge.on(MethodId.AppService_GetInstallationID, () => "   ");
    expect(await acct.signUpWithInstallation("x@example.com", "good-password")).toEqual({ error: "Unable to identify this installation" });
    expect(bridge.callsOf(MethodId.APIService_DoJSON)).toHaveLength(0);
  });
});
