// The program's scheduler: credits reserved across PDF and image items of one account, items
// that wait for room or are refused when nothing else runs, Stop and a session's end while
// waiting, and the engine document kept for interactive use.
import { describe, expect, it } from "vitest";
import { ErrorKind } from "../bridge";
import { RunScheduler, type Admission, type RunAccount, type WorkItem, type WorkSource } from "./scheduler";

function account(userId: string): RunAccount & { end(): void } {
  const c = new AbortController();
  return {
    userId,
    ended: c.signal,
    accessToken: async () => `token-${userId}`,
    end: () => c.abort(new Error(ErrorKind.Unauthorized)),
  };
}

/** A service balance per account, checked like the quota route: `total` must not exceed it. */
class Balances {
  readonly asked: Array<[string, number]> = [];
  constructor(readonly balance: Map<string, number>) {}
  check(userId: string) {
    return async (total: number) => {
      this.asked.push([userId, total]);
      if ((this.balance.get(userId) ?? 0) < total) throw new Error(ErrorKind.InsufficientCredits);
    };
  }
  charge(userId: string, n: number, admission: Admission) {
    this.balance.set(userId, (this.balance.get(userId) ?? 0) - n);
    admission.paid(n);
  }
}

function item(
  balances: Balances,
  who: RunAccount,
  source: WorkSource,
  credits: number,
  signal: AbortSignal = new AbortController().signal,
): WorkItem {
  return { source, label: `${source}-${credits}`, account: who, credits, checkCredits: balances.check(who.userId), signal };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

/** What became of an admission asked for: admitted, refused (with why) or still waiting. */
function follow(p: Promise<Admission>) {
  const state: { admission?: Admission; error?: string } = {};
  p.then(
    (a) => (state.admission = a),
    (e: unknown) => (state.error = e instanceof Error ? e.message : String(e)),
  );
  return state;
}

describe("credits across everything in flight", () => {
  // Each case admits items of one account in order with a balance; a "paid" step charges an
  // admitted item's credits and releases it, "stop" ends one without spending.
  const cases: Array<{
    name: string;
    balance: number;
    items: Array<[WorkSource, number]>;
    steps: Array<["pay" | "drop", number]>;
    expected: Array<"admitted" | "waiting" | "refused">;
  }> = [
    {
      name: "four 5-page PDFs with 12 credits: two run, the third waits, then none fits and it is refused",
      balance: 12,
      items: [["pdf", 5], ["pdf", 5], ["pdf", 5]],
      steps: [["pay", 0], ["pay", 1]],
      expected: ["admitted", "admitted", "refused"],
    },
    {
      name: "a PDF and images share the balance: the image that does not fit waits",
      balance: 6,
      items: [["pdf", 5], ["image", 1], ["image", 1]],
      steps: [],
      expected: ["admitted", "admitted", "waiting"],
    },
    {
      name: "an item that ends without spending makes room for the one waiting",
      balance: 8,
      items: [["pdf", 5], ["image", 1], ["pdf", 3]],
      steps: [["drop", 0]],
      expected: ["admitted", "admitted", "admitted"],
    },
    {
      name: "a file whose pages are all done needs no check and no room",
      balance: 0,
      items: [["pdf", 0]],
      steps: [],
      expected: ["admitted"],
    },
    {
      name: "nothing else runs and the file does not fit: refused before anything is made",
      balance: 4,
      items: [["pdf", 5]],
      steps: [],
      expected: ["refused"],
    },
  ];

  it.each(cases)("$name", async ({ balance, items, steps, expected }) => {
    const scheduler = new RunScheduler();
    const balances = new Balances(new Map([["u1", balance]]));
    const who = account("u1");
    const states = items.map(([source, credits]) => follow(scheduler.admit(item(balances, who, source, credits))));
    await settle();
    for (const [what, index] of steps) {
      const a = states[index].admission!;
      if (what === "pay") balances.charge("u1", items[index][1], a);
      a.release();
      await settle();
    }
    const outcome = states.map((s) => (s.admission ? "admitted" : s.error ? "refused" : "waiting"));
    expect(outcome).toEqual(expected);
    for (const s of states) if (s.error) expect(s.error).toBe(ErrorKind.InsufficientCredits);
  });

  it("checks each item against its own credits plus what the admitted ones still need", async () => {
    const scheduler = new RunScheduler();
    const balances = new Balances(new Map([["u1", 100]]));
    const who = account("u1");
    const first = await scheduler.admit(item(balances, who, "pdf", 10));
    balances.charge("u1", 4, first);
    await scheduler.admit(item(balances, who, "image", 1));
    await scheduler.admit(item(balances, who, "pdf", 7));
    expect(balances.asked).toEqual([
      ["u1", 10],
      ["u1", 1 + 6],
      ["u1", 7 + 6 + 1],
    ]);
    expect(scheduler.reservedFor("u1")).toBe(14);
  });

  it("keeps accounts apart: one account's reservations never hold back another's", async () => {
    const scheduler = new RunScheduler();
    const balances = new Balances(
      new Map([
        ["u1", 5],
        ["u2", 5],
      ]),
    );
    await scheduler.admit(item(balances, account("u1"), "pdf", 5));
    await expect(scheduler.admit(item(balances, account("u2"), "pdf", 5))).resolves.toBeDefined();
  });

  it("a waiting item gives up when its run is stopped or its account's session ends", async () => {
    const scheduler = new RunScheduler();
    const balances = new Balances(new Map([["u1", 5]]));
    const who = account("u1");
    await scheduler.admit(item(balances, who, "pdf", 5));
    const stop = new AbortController();
    const stopped = follow(scheduler.admit(item(balances, who, "pdf", 3, stop.signal)));
    const behind = follow(scheduler.admit(item(balances, who, "image", 1)));
    await settle();
    expect([stopped.admission, stopped.error, behind.error]).toEqual([undefined, undefined, undefined]);
    stop.abort(new Error("Stopped"));
    await settle();
    expect(stopped.error).toBe("Stopped");
    // The one behind it had its turn, did not fit either, and waits while the first holds its credits.
    expect(behind.admission).toBeUndefined();
    who.end();
    await settle();
    expect(behind.error).toBe(ErrorKind.Unauthorized);
  });

  it("a failure of the check itself ends the admission with it", async () => {
    const scheduler = new RunScheduler();
    const who = account("u1");
    const failing: WorkItem = {
      source: "pdf",
      label: "x",
      account: who,
      credits: 2,
      checkCredits: async () => {
        throw new Error("HTTP 500");
      },
      signal: new AbortController().signal,
    };
    await expect(scheduler.admit(failing)).rejects.toThrow("HTTP 500");
    expect(scheduler.admittedFor("u1")).toBe(0);
  });
});

describe("places", () => {
  it("batch work never takes the engine's last document: an interactive use gets it at once", async () => {
    const scheduler = new RunScheduler({ engineSlots: 5 });
    const held = await Promise.all([0, 1, 2, 3].map(() => scheduler.engine("batch")));
    const fifth = follow(scheduler.engine("batch") as unknown as Promise<Admission>);
    await settle();
    expect(fifth.admission).toBeUndefined();
    const review = await scheduler.engine("interactive");
    review();
    held[0]();
    await settle();
    expect(fifth.admission).toBeDefined();
  });

  it("a wait for a place gives up on Stop and leaves the line", async () => {
    const scheduler = new RunScheduler({ inFlight: 1 });
    const first = await scheduler.inFlight();
    const stop = new AbortController();
    const waiting = follow(scheduler.inFlight(stop.signal) as unknown as Promise<Admission>);
    stop.abort(new Error("Stopped"));
    await settle();
    expect(waiting.error).toBe("Stopped");
    first();
    // The place went back, not to the waiter that gave up.
    const next = await scheduler.inFlight();
    expect(next).toBeTypeOf("function");
  });
});
