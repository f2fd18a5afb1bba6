import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Gate, Pacer, Wake } from "./pacing";

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("pacer", () => {
  it("spaces starts of every caller at least the interval apart, in the order they came", async () => {
    const pacer = new Pacer(200);
    const t0 = Date.now();
    const starts: Array<[string, number]> = [];
    const go = (name: string) => pacer.next().then(() => void starts.push([name, Date.now() - t0]));
    void go("a");
    void go("b");
    void go("c");
    await vi.advanceTimersByTimeAsync(1000);
    expect(starts).toEqual([
      ["a", 0],
      ["b", 200],
      ["c", 400],
    ]);
    // A caller long after the last start goes at once.
    void go("d");
    await vi.advanceTimersByTimeAsync(0);
    expect(starts.at(-1)).toEqual(["d", 1000]);
  });

  it("counts from when the previous caller really went, so a late caller never comes closer", async () => {
    let clock = 0;
    const pacer = new Pacer(200, () => clock);
    await pacer.next();
    clock = 150;
    const second = pacer.next();
    await vi.advanceTimersByTimeAsync(0);
    clock = 260; // its 50 ms timer fires late
    await vi.advanceTimersByTimeAsync(50);
    await second;
    clock = 300;
    let third = false;
    void pacer.next().then(() => (third = true));
    await vi.advanceTimersByTimeAsync(150);
    expect(third).toBe(false);
    clock = 460;
    await vi.advanceTimersByTimeAsync(10);
    expect(third).toBe(true);
  });

  it("a caller cancelled while waiting gives its turn on, and fails with its reason", async () => {
    const pacer = new Pacer(200);
    const t0 = Date.now();
    await pacer.next();
    const cancel = new AbortController();
    const cancelled = pacer.next(cancel.signal).then(
      () => "went",
      (e: Error) => e.message,
    );
    let thirdAt = -1;
    void pacer.next().then(() => (thirdAt = Date.now() - t0));
    await vi.advanceTimersByTimeAsync(50);
    cancel.abort(new Error("stopped"));
    expect(await cancelled).toBe("stopped");
    await vi.advanceTimersByTimeAsync(500);
    expect(thirdAt).toBe(200);
  });

  it("never waits more than one interval, even when the clock was set back", async () => {
    let clock = 10_000;
    const pacer = new Pacer(200, () => clock);
    await pacer.next();
    clock = 0;
    let went = false;
    void pacer.next().then(() => (went = true));
    await vi.advanceTimersByTimeAsync(200);
    expect(went).toBe(true);
  });
});

describe("gate", () => {
  it("runs one task at a time in the order given, and a failure does not hold the next", async () => {
    const gate = new Gate();
    const log: string[] = [];
    const task = (name: string, ms: number, fail = false) =>
      gate.run(async () => {
        log.push(`start ${name}`);
        await new Promise((r) => setTimeout(r, ms));
        log.push(`end ${name}`);
        if (fail) throw new Error(name);
        return name;
      });
    const a = task("a", 100, true);
    const b = task("b", 50);
    await vi.advanceTimersByTimeAsync(200);
    await expect(a).rejects.toThrow("a");
    expect(await b).toBe("b");
    expect(log).toEqual(["start a", "end a", "start b", "end b"]);
  });
});

describe("wake", () => {
  it("ends a wait at its time, when notified, or with the signal's reason", async () => {
    const wake = new Wake();
    const signal = new AbortController();
    const t0 = Date.now();
    const at = (p: Promise<void>) => p.then(() => Date.now() - t0, (e: Error) => e.message);
    const timed = at(wake.wait(300, signal.signal));
    const forever = at(wake.wait(undefined, signal.signal));
    await vi.advanceTimersByTimeAsync(100);
    wake.notify();
    expect(await timed).toBe(100);
    expect(await forever).toBe(100);
    const again = at(wake.wait(300, signal.signal));
    await vi.advanceTimersByTimeAsync(300);
    expect(await again).toBe(400);
    const cancelled = at(wake.wait(undefined, signal.signal));
    signal.abort(new Error("gone"));
    expect(await cancelled).toBe("gone");
    expect(vi.getTimerCount()).toBe(0);
  });
});
