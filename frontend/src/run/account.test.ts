// A run account follows the session of the user who started the run: that user's token while
// the session is theirs (refreshed tokens too), and an end for good once it is not.
import { describe, expect, it } from "vitest";
import { ErrorKind } from "../bridge";
import { sessionRunAccount, type SessionSource } from "./account";

class Auth implements SessionSource {
  session: { access_token: string; user: { id: string } } | null = { access_token: "a-1", user: { id: "ann" } };
  private listeners = new Set<(event: string, s: { user?: { id?: string } } | null) => void>();
  async getSession() {
    return { data: { session: this.session } };
  }
  onAuthStateChange(cb: (event: string, s: { user?: { id?: string } } | null) => void) {
    this.listeners.add(cb);
    cb("INITIAL_SESSION", this.session);
    return { data: { subscription: { unsubscribe: () => this.listeners.delete(cb) } } };
  }
  set(event: string, session: Auth["session"]) {
    this.session = session;
    for (const l of this.listeners) l(event, session);
  }
}

describe("a run account", () => {
  it.each([
    { name: "the same user's refreshed token is sent", event: "TOKEN_REFRESHED", next: { access_token: "a-2", user: { id: "ann" } }, token: "a-2" },
    { name: "another user signing in ends it: their token is never sent", event: "SIGNED_IN", next: { access_token: "b-1", user: { id: "bob" } }, token: null },
    { name: "signing out ends it", event: "SIGNED_OUT", next: null, token: null },
  ])("$name", async ({ event, next, token }) => {
    const auth = new Auth();
    const account = sessionRunAccount(auth, "ann");
    expect(await account.accessToken()).toBe("a-1");
    auth.set(event, next);
    if (token) {
      expect(await account.accessToken()).toBe(token);
      expect(account.ended.aborted).toBe(false);
    } else {
      await expect(account.accessToken()).rejects.toThrow(ErrorKind.Unauthorized);
      expect(account.ended.aborted).toBe(true);
      // Ended for good: the same user signing in again starts new runs, not this one.
      auth.set("SIGNED_IN", { access_token: "a-3", user: { id: "ann" } });
      await expect(account.accessToken()).rejects.toThrow(ErrorKind.Unauthorized);
    }
    account.dispose();
  });

  it("a token read that finds another user's session ends it without a change event", async () => {
    const auth = new Auth();
    const account = sessionRunAccount(auth, "ann");
    auth.session = { access_token: "b-1", user: { id: "bob" } };
    await expect(account.accessToken()).rejects.toThrow(ErrorKind.Unauthorized);
    expect(account.ended.aborted).toBe(true);
  });
});
