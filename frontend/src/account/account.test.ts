import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MethodId, setTransport } from "../bridge";
import { installFakeBridge, type FakeBridge } from "../net/test-support/fakeBridge";
import { AccountStore, balanceOf, requireAccessToken, signUpWithInstallation } from "./account";
import { createBackendClient, hasStoredSession } from "./backend";
import { redact } from "./redact";
import { FakeBackend } from "./test-support/fakeBackend";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  for (const level of ["log", "info", "warn", "error", "debug"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("balanceOf", () => {
  it.each([
    [{ credits: 5, subscription_credits: null }, 5],
    [{ credits: 5, subscription_credits: 7 }, 12],
    [{ credits: null, subscription_credits: 3 }, 3],
    [{}, 0],
    [null, 0],
  ])("%j → %d", (user, balance) => {
    expect(balanceOf(user)).toBe(balance);
  });
});

describe("signUpWithInstallation answers", () => {
  const cases: Array<{ name: string; answer: () => unknown; result: unknown }> = [
    { name: "success with session", answer: () => ({ status: 200, body: '{"data":{"session":{"access_token":"a","refresh_token":"r"}}}' }), result: { data: { session: { access_token: "a", refresh_token: "r" } } } },
    { name: "success without session", answer: () => ({ status: 201, body: '{"data":{"user":{"id":"u"}}}' }), result: { data: { user: { id: "u" } } } },
    { name: "success without data", answer: () => ({ status: 200, body: "{}" }), result: { data: null } },
    { name: "registered", answer: () => ({ status: 400, body: '{"error":"User already registered"}' }), result: { error: "User already registered" } },
    { name: "400 without JSON", answer: () => ({ status: 400, body: "<html>Bad Request</html>" }), result: { error: "Signup failed" } },
    { name: "500 with empty error", answer: () => ({ status: 500, body: '{"error":""}' }), result: { error: "Signup failed" } },
    { name: "422 without error", answer: () => ({ status: 422, body: '{"message":"x"}' }), result: { error: "Signup failed" } },
    { name: "2xx without JSON", answer: () => ({ status: 200, body: "" }), result: { error: "Signup failed" } },
    { name: "relay failure", answer: () => { throw new Error("POST http://x: connection refused"); }, result: { error: "Signup failed" } },
  ];

  it.each(cases)("$name", async ({ answer, result }) => {
    bridge.on(MethodId.AppService_GetInstallationID, () => "install-1");
    bridge.on(MethodId.APIService_DoJSON, answer);
    expect(await signUpWithInstallation("a@b.c", "pw")).toEqual(result);
    const [method, url, headers, body, timeout] = bridge.callsOf(MethodId.APIService_DoJSON)[0];
    expect([method, url, headers, timeout]).toEqual(["POST", "http://127.0.0.1:8787/api/v1/auth/signup", {}, 30000]);
    expect(JSON.parse(body as string)).toEqual({ email: "a@b.c", password: "pw", browserFingerprint: "install-1" });
    expect(bridge.calls.filter((c) => c.id === MethodId.APIService_DoJSON)).toHaveLength(1);
  });

  it.each([
    { name: "blank id", id: () => " \t ", result: { error: "Unable to identify this installation" } },
    { name: "empty id", id: () => "", result: { error: "Unable to identify this installation" } },
    { name: "null id", id: () => null, result: { error: "Unable to identify this installation" } },
    { name: "failing id call", id: () => { throw new Error("cannot write installation-id"); }, result: { error: "Signup failed" } },
  ])("$name sends nothing", async ({ id, result }) => {
    bridge.on(MethodId.AppService_GetInstallationID, id);
    expect(await signUpWithInstallation("a@b.c", "pw")).toEqual(result);
    expect(bridge.callsOf(MethodId.APIService_DoJSON)).toHaveLength(0);
  });
});

describe("requireAccessToken", () => {
  it("fails with Unauthorized without a session, or when the session cannot be read", async () => {
    const fake = new FakeBackend();
    await expect(requireAccessToken(fake.client)).rejects.toThrow(/^Unauthorized$/);
    fake.getSessionError = new Error("storage broken");
    await expect(requireAccessToken(fake.client)).rejects.toThrow(/^Unauthorized$/);
  });
  it("answers the current access token", async () => {
    const fake = new FakeBackend();
    fake.session = fake.makeSession("u1", "tok-1");
    expect(await requireAccessToken(fake.client)).toBe("tok-1");
  });
});

describe("AccountStore", () => {
  function started(fake: FakeBackend) {
    const store = new AccountStore(fake.client);
    store.start();
    return store;
  }

  it("the last profile answer to arrive wins", async () => {
    const fake = new FakeBackend();
    fake.autoRow = null;
    fake.session = fake.makeSession("u1");
    const store = started(fake);
    await tick();
    await tick();
    // The session change triggered one read; two more overlap.
    const p1 = store.refreshUser();
    const p2 = store.refreshUser();
    expect(fake.reads).toHaveLength(3);
    fake.reads[2].resolve({ id: "u1", credits: 2 });
    fake.reads[1].resolve({ id: "u1", credits: 1 });
    fake.reads[0].resolve({ id: "u1", credits: 0 });
    await Promise.all([p1, p2]);
    await tick();
    expect(store.getSnapshot().user?.credits).toBe(0);
  });

  it("drops a profile read that finishes after sign-out", async () => {
    const fake = new FakeBackend();
    fake.autoRow = null;
    const store = started(fake);
    await tick();
    fake.change(fake.makeSession("u1"));
    await tick();
    expect(fake.reads).toHaveLength(1);
    fake.change(null);
    fake.reads[0].resolve({ id: "u1", credits: 9 });
    await tick();
    expect(store.getSnapshot()).toMatchObject({ session: null, user: null, loading: false });
  });

  it("re-reads on every session change, not on a repeat of the same session", async () => {
    const fake = new FakeBackend();
    const reads = vi.spyOn(fake.client, "from");
    const s1 = fake.makeSession("u1", "t1");
    fake.session = s1;
    const store = started(fake);
    await tick();
    fake.change(s1, "INITIAL_SESSION");
    await tick();
    expect(reads).toHaveBeenCalledTimes(1);
    fake.change(fake.makeSession("u1", "t2"), "TOKEN_REFRESHED");
    await tick();
    expect(reads).toHaveBeenCalledTimes(2);
    expect(store.getSnapshot().user?.id).toBe("u1");
  });

  it("a different user's session clears the old profile at once", async () => {
    const fake = new FakeBackend();
    fake.session = fake.makeSession("u1");
    const store = started(fake);
    await tick();
    await tick();
    expect(store.getSnapshot().user?.id).toBe("u1");
    fake.autoRow = null;
    fake.change(fake.makeSession("u2"));
    expect(store.getSnapshot().user).toBeNull();
  });

  it("logs a failing read and keeps the previous profile", async () => {
    const fake = new FakeBackend();
    fake.session = fake.makeSession("u1");
    const store = started(fake);
    await tick();
    await tick();
    const before = store.getSnapshot().user;
    fake.autoRow = null;
    const p = store.refreshUser();
    fake.reads[0].resolve(null, { message: "permission denied" });
    await p;
    expect(store.getSnapshot().user).toBe(before);
    expect(bridge.logs.filter((l) => l.level === "error").map((l) => l.message)[0]).toMatch(/^\[Auth\] Error refreshing user: \{.*permission denied/);
  });

  it("starts signed out when the stored session cannot be read", async () => {
    const fake = new FakeBackend();
    fake.getSessionError = new Error("bad storage");
    const store = started(fake);
    await tick();
    expect(store.getSnapshot()).toMatchObject({ loading: false, session: null });
  });

  it("stops watching and listening when stopped", async () => {
    const fake = new FakeBackend();
    const store = started(fake);
    expect(fake.watches.size).toBe(1);
    expect(bridge.listenerCount("oauth-callback")).toBe(1);
    store.stop();
    expect(fake.watches.size).toBe(0);
    expect(bridge.listenerCount("oauth-callback")).toBe(0);
  });
});

describe("Google sign-in", () => {
  function started(fake = new FakeBackend()) {
    const store = new AccountStore(fake.client);
    store.start();
    return { fake, store };
  }

  it("asks for the address with the loopback redirect and no browser, then hands it to the desktop side", async () => {
    const { fake, store } = started();
    bridge.on(MethodId.AuthService_LoginWithGoogle, () => {
      bridge.emit("oauth-callback", "#access_token=a&refresh_token=r&token_type=bearer");
      return null;
    });
    expect(await store.signInWithGoogle()).toBe("signedIn");
    expect(fake.oauthCalls).toEqual([{ provider: "google", options: { redirectTo: "http://127.0.0.1:0/callback", skipBrowserRedirect: true } }]);
    expect(bridge.callsOf(MethodId.AuthService_LoginWithGoogle)).toEqual([["http://svc/auth/v1/authorize?provider=google"]]);
  });

  it.each([
    { name: "refused on the consent page", data: "?error=access_denied&error_description=denied#error=access_denied&error_code=access_denied", outcome: "cancelled" },
    { name: "refused, in the query only", data: "?error=access_denied", outcome: "cancelled" },
    { name: "a provider error", data: "#error=server_error&error_description=boom", outcome: "failed" },
    { name: "a code and no fragment", data: "?code=abc", outcome: "failed" },
    { name: "an access token without a refresh token", data: "#access_token=a", outcome: "failed" },
    { name: "empty data", data: "", outcome: "failed" },
  ])("answers $outcome for $name, setting no session", async ({ data, outcome }) => {
    const { fake, store } = started();
    const setSession = vi.spyOn(fake.client.auth, "setSession");
    bridge.on(MethodId.AuthService_LoginWithGoogle, () => {
      bridge.emit("oauth-callback", data);
      return null;
    });
    expect(await store.signInWithGoogle()).toBe(outcome);
    expect(setSession).not.toHaveBeenCalled();
  });

  it("answers failed when the service rejects the returned tokens, and never logs them", async () => {
    const { fake, store } = started();
    fake.setSessionError = { message: "Invalid Refresh Token: secret-refresh" };
    bridge.on(MethodId.AuthService_LoginWithGoogle, () => {
      bridge.emit("oauth-callback", "#access_token=secret-access&refresh_token=secret-refresh");
      return null;
    });
    expect(await store.signInWithGoogle()).toBe("failed");
    expect(JSON.stringify(bridge.logs)).not.toMatch(/secret-(access|refresh)/);
  });

  it("fails with the service's error and calls nothing", async () => {
    const fake = new FakeBackend();
    fake.oauthAnswer = { data: null, error: new Error("Unsupported provider: provider is not enabled") };
    const { store } = started(fake);
    await expect(store.signInWithGoogle()).rejects.toThrow("Unsupported provider: provider is not enabled");
    expect(bridge.calls).toHaveLength(0);
  });

  it("fails with the desktop side's error", async () => {
    const { store } = started();
    bridge.on(MethodId.AuthService_LoginWithGoogle, () => {
      throw new Error("failed to open browser: no handler");
    });
    await expect(store.signInWithGoogle()).rejects.toThrow("failed to open browser: no handler");
  });

  it("on cancel ends the desktop side's wait, and settles only once that has ended", async () => {
    const { store } = started();
    let endWait!: (e: Error) => void;
    bridge.on(MethodId.AuthService_LoginWithGoogle, () => new Promise((_, reject) => (endWait = reject)));
    let cancelled!: () => void;
    bridge.on(MethodId.AuthService_CancelLoginWithGoogle, () => {
      endWait(new Error("sign-in cancelled"));
      return new Promise((resolve) => (cancelled = () => resolve(null)));
    });
    const c = new AbortController();
    let settled: unknown = "pending";
    const p = store.signInWithGoogle(c.signal).catch((e: unknown) => (settled = e));
    await tick();
    c.abort(new Error("cancelled by the user"));
    await tick();
    expect(bridge.callsOf(MethodId.AuthService_CancelLoginWithGoogle)).toHaveLength(1);
    expect(settled).toBe("pending");
    cancelled();
    await p;
    expect(settled).toEqual(new Error("cancelled by the user"));
  });
});

describe("ended sessions", () => {
  it("marks a session that goes away by itself as ended, not one the user signed out of", async () => {
    const fake = new FakeBackend();
    fake.session = fake.makeSession("u1");
    const store = new AccountStore(fake.client);
    store.start();
    await tick();
    await store.signOut();
    expect(store.getSnapshot()).toMatchObject({ session: null, sessionEnded: false });

    fake.change(fake.makeSession("u1"));
    expect(store.getSnapshot().sessionEnded).toBe(false);
    // The refresh was refused: the backend client drops the session by itself.
    fake.change(null);
    expect(store.getSnapshot()).toMatchObject({ session: null, user: null, sessionEnded: true });
    // The mark stays while signed out and goes with the next sign-in.
    fake.change(null);
    expect(store.getSnapshot().sessionEnded).toBe(true);
    fake.change(fake.makeSession("u1"));
    expect(store.getSnapshot().sessionEnded).toBe(false);
  });
});

describe("a stored session the service refused before the page started", () => {
  it("is noticed in the client's own storage under its own key", () => {
    const items = new Map<string, string>();
    const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), removeItem: (k: string) => void items.delete(k) };
    const client = createBackendClient({ url: "http://127.0.0.1:9/", anonKey: "anon", storage, storageKey: "stored-session-test" });
    client.auth.stopAutoRefresh();
    expect(hasStoredSession(client, storage)).toBe(false);
    items.set("other-key", "{}");
    expect(hasStoredSession(client, storage)).toBe(false);
    items.set("stored-session-test", '{"access_token":"a"}');
    expect(hasStoredSession(client, storage)).toBe(true);
  });


  it.each([
    { name: "gone at the first answer", stored: true, first: null, failing: false, ended: true },
    { name: "still there", stored: true, first: "u1", failing: false, ended: false },
    { name: "unreadable (the service could not be reached)", stored: true, first: null, failing: true, ended: false },
    { name: "never stored", stored: false, first: null, failing: false, ended: false },
  ])("$name: ended = $ended", async ({ stored, first, failing, ended }) => {
    const fake = new FakeBackend();
    if (first) fake.session = fake.makeSession(first);
    if (failing) fake.getSessionError = new Error("Failed to fetch");
    const store = new AccountStore(fake.client, { hadStoredSession: stored });
    store.start();
    await tick();
    expect(store.getSnapshot()).toMatchObject({ loading: false, sessionEnded: ended });
    // Signing in clears the mark; signing out afterwards does not set it.
    fake.change(fake.makeSession("u2"));
    await store.signOut();
    expect(store.getSnapshot().sessionEnded).toBe(false);
    store.stop();
  });
});

describe("redact", () => {
  const access = "eyJhbGciOiJIUzI1NiJ9.payload.signature";
  const refresh = "refresh-abcdefgh-1234";

  it("leaves a value without secrets untouched", () => {
    const e = new Error("Invalid Refresh Token");
    expect(redact(e, [access, refresh])).toBe(e);
  });

  it("masks secrets in message, stack and extra fields, keeping an Error", () => {
    const e = Object.assign(new Error(`bad token ${access}`), { status: 401, detail: { token: refresh } });
    const out = redact(e, [access, refresh]) as Error & { status: number; detail: { token: string } };
    expect(out).toBeInstanceOf(Error);
    expect(out.message).toBe("bad token [redacted]");
    expect(out.status).toBe(401);
    expect(out.detail.token).toBe("[redacted]");
    expect(String(out.stack)).not.toContain(access);
  });

  it("masks texts and plain objects", () => {
    expect(redact(`x ${refresh} y`, [refresh])).toBe("x [redacted] y");
    expect(redact({ a: access }, [access])).toEqual({ a: "[redacted]" });
  });
});
