import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../bridge";
import { installFakeBridge, FakeBridge } from "./test-support/fakeBridge";
import { shouldRetry, withRetry } from "./retry";
import { delay as cancellableDelay, linkSignals } from "./signals";

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  for (const level of ["log", "info", "warn", "error", "debug"] as const) {
    vi.spyOn(console, level).mockImplementation(() => undefined);
  }
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  setTransport(null);
});

/** Settles p while fake time runs; returns its outcome without letting it escape. */
async function settle<T>(p: Promise<T>, ms = 1_000_000): Promise<{ ok: true; value: T } | { ok: false; error: unknown }> {
  const out = p.then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error }),
  );
  await vi.advanceTimersByTimeAsync(ms);
  return out;
}

const failing = (msg = "boom") => vi.fn(async (_s: AbortSignal) => Promise.reject(new Error(msg)));
const hanging = () => vi.fn((_s: AbortSignal) => new Promise<never>(() => undefined));

describe("withRetry attempts and log lines", () => {
  it.each([
    { retries: 5, delay: 1000, attempts: 6 },
    { retries: 1, delay: 250, attempts: 2 },
    { retries: 0, delay: 0, attempts: 1 },
  ])("retries $retries: $attempts attempts, numbered warnings, one final error line", async ({ retries, delay, attempts }) => {
    const op = failing("always");
    const start = Date.now();
    let endedAt = 0;
    const r = await settle(
      withRetry(op, { retries, delay, timeout: 30000, label: "Op" }).finally(() => {
        endedAt = Date.now();
      }),
    );
    expect(r.ok).toBe(false);
    expect((r as { error: Error }).error.message).toBe("always");
    expect(op).toHaveBeenCalledTimes(attempts);
    expect(endedAt - start).toBeGreaterThanOrEqual(retries * delay);

    const warnings = bridge.logs.filter((l) => l.level === "warning");
    const errors = bridge.logs.filter((l) => l.level === "error");
    expect(warnings).toHaveLength(retries);
    warnings.forEach((w, i) => {
      expect(w.message.startsWith(`[Op] Attempt ${i + 1}/${attempts} failed \u2014 retrying in ${delay}ms `)).toBe(true);
      expect(w.message).toContain('"message":"always"');
    });
    expect(errors).toHaveLength(1);
    expect(errors[0].message.startsWith(`[Op] All ${attempts} attempts failed. Last error: `)).toBe(true);
    expect(bridge.logs).toHaveLength(retries + 1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("writes exactly one line for a single failed attempt", async () => {
    const r = await settle(withRetry(failing("bad"), { retries: 0, delay: 0, timeout: 300000, label: "Image OCR" }));
    expect(r.ok).toBe(false);
    expect(bridge.logs.map((l) => l.level)).toEqual(["error"]);
    expect(bridge.logs[0].message).toMatch(/^\[Image OCR\] All 1 attempts failed\. Last error: \{.*"message":"bad"/);
  });

  it("returns the first success, leaving no timer or listener behind", async () => {
    const caller = new AbortController();
    const add = vi.spyOn(caller.signal, "addEventListener");
    const remove = vi.spyOn(caller.signal, "removeEventListener");
    let n = 0;
    const op = vi.fn(async () => {
      n++;
      if (n < 3) throw new Error(`fail ${n}`);
      return "done";
    });
    const r = await settle(withRetry(op, { retries: 5, delay: 100, timeout: 1000, label: "L", signal: caller.signal }));
    expect(r).toEqual({ ok: true, value: "done" });
    expect(op).toHaveBeenCalledTimes(3);
    expect(bridge.logs.map((l) => l.level)).toEqual(["warning", "warning"]);
    expect(vi.getTimerCount()).toBe(0);
    // Every listener put on the caller's signal was taken off again.
    const added = add.mock.calls.filter((c) => c[0] === "abort").map((c) => c[1]);
    const removed = remove.mock.calls.filter((c) => c[0] === "abort").map((c) => c[1]);
    expect(added.length).toBeGreaterThan(0);
    for (const l of added) expect(removed).toContain(l);
  });

  it("gives every attempt a fresh signal", async () => {
    const seen: AbortSignal[] = [];
    const op = vi.fn(async (s: AbortSignal) => {
      seen.push(s);
      throw new Error("x");
    });
    await settle(withRetry(op, { retries: 2, delay: 10, timeout: 1000, label: "L" }));
    expect(new Set(seen).size).toBe(3);
  });
});

describe("withRetry time-outs", () => {
  it("ends a hanging attempt after timeout with TimeoutError and retries delay ms later", async () => {
    const starts: number[] = [];
    const op = vi.fn((s: AbortSignal) => {
      starts.push(Date.now());
      expect(s.aborted).toBe(false);
      return new Promise<never>(() => undefined);
    });
    const filter = vi.fn((_e: unknown) => true);
    const t0 = Date.now();
    const r = await settle(withRetry(op, { retries: 2, delay: 500, timeout: 2000, label: "Hang", shouldRetry: filter }));
    expect(r.ok).toBe(false);
    const err = (r as { error: DOMException }).error;
    expect(err.name).toBe("TimeoutError");
    expect(err.message).toBe("Timed out");
    expect(starts.map((s) => s - t0)).toEqual([0, 2500, 5000]);
    // Time-outs are put to the filter like any other error.
    expect(filter).toHaveBeenCalledTimes(3);
    expect(filter.mock.calls[2][0]).toBe(err);
  });

  it("cancels the attempt signal on time-out and drops the late outcome", async () => {
    let attemptSignal: AbortSignal | undefined;
    let lateResolve: (v: string) => void = () => undefined;
    const op = vi.fn(
      (s: AbortSignal) =>
        new Promise<string>((resolve) => {
          attemptSignal = s;
          lateResolve = resolve;
        }),
    );
    const r = await settle(withRetry(op, { retries: 0, delay: 0, timeout: 100, label: "Late" }), 150);
    expect(r.ok).toBe(false);
    expect(attemptSignal?.aborted).toBe(true);
    expect((attemptSignal as AbortSignal & { reason: Error }).reason.name).toBe("TimeoutError");
    lateResolve("too late");
    await vi.advanceTimersByTimeAsync(10);
    expect(bridge.logs).toHaveLength(1);
  });

  it("a timed-out attempt rejected by shouldRetry ends the run without a log line", async () => {
    const r = await settle(
      withRetry(hanging(), { retries: 3, delay: 10, timeout: 50, label: "T", shouldRetry: () => false }),
    );
    expect((r as { error: Error }).error.name).toBe("TimeoutError");
    expect(bridge.logs).toHaveLength(0);
  });
});

describe("withRetry cancellation", () => {
  const cases: Array<{ name: string; reason: unknown; expectName: string; expectMessage: string }> = [
    { name: "own reason", reason: new Error("user stopped"), expectName: "Error", expectMessage: "user stopped" },
    { name: "no reason", reason: undefined, expectName: "AbortError", expectMessage: "Aborted" },
  ];

  it.each(cases)("cancelling during an attempt ends the run at once ($name), no log line", async ({ reason, expectName, expectMessage }) => {
    const caller = new AbortController();
    let attemptSignal: AbortSignal | undefined;
    const op = vi.fn((s: AbortSignal) => {
      attemptSignal = s;
      return new Promise<never>(() => undefined);
    });
    const p = withRetry(op, { retries: 5, delay: 1000, timeout: 30000, label: "C", signal: caller.signal });
    const out = p.then(
      () => null,
      (e: Error) => e,
    );
    await vi.advanceTimersByTimeAsync(100);
    caller.abort(reason);
    await Promise.resolve();
    const err = (await out) as Error;
    expect(err.name).toBe(expectName);
    expect(err.message).toBe(expectMessage);
    if (reason !== undefined) expect(err).toBe(reason);
    expect(op).toHaveBeenCalledTimes(1);
    expect(attemptSignal?.aborted).toBe(true);
    expect(bridge.logs).toHaveLength(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each(cases)("cancelling during the wait ends the run at once ($name), no further log line", async ({ reason, expectName, expectMessage }) => {
    const caller = new AbortController();
    const op = failing("first");
    const out = withRetry(op, { retries: 5, delay: 10000, timeout: 30000, label: "W", signal: caller.signal }).then(
      () => null,
      (e: Error) => e,
    );
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.logs).toHaveLength(1); // the warning of attempt 1
    caller.abort(reason);
    const err = (await out) as Error;
    expect(err.name).toBe(expectName);
    expect(err.message).toBe(expectMessage);
    expect(op).toHaveBeenCalledTimes(1);
    expect(bridge.logs).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("makes no attempt when the caller's signal is already cancelled", async () => {
    const caller = new AbortController();
    caller.abort();
    const op = failing();
    const r = await settle(withRetry(op, { retries: 3, delay: 1, timeout: 10, label: "Pre", signal: caller.signal }));
    expect((r as { error: Error }).error.message).toBe("Aborted");
    expect(op).not.toHaveBeenCalled();
    expect(bridge.logs).toHaveLength(0);
  });

  it("an operation failing after the caller cancelled keeps the caller's reason", async () => {
    const caller = new AbortController();
    const op = vi.fn(
      (s: AbortSignal) =>
        new Promise<never>((_, reject) => {
          s.addEventListener("abort", () => reject(new Error("fetch aborted")));
        }),
    );
    const out = withRetry(op, { retries: 2, delay: 1, timeout: 1000, label: "X", signal: caller.signal }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(1);
    const reason = new Error("stop");
    caller.abort(reason);
    expect(await out).toBe(reason);
  });
});

describe("shouldRetry filter", () => {
  it("ends the run after the first failing attempt without a log line", async () => {
    const op = failing("Unauthorized");
    const r = await settle(withRetry(op, { retries: 5, delay: 100, timeout: 100, label: "S", shouldRetry: shouldRetry() }));
    expect((r as { error: Error }).error.message).toBe("Unauthorized");
    expect(op).toHaveBeenCalledTimes(1);
    expect(bridge.logs).toHaveLength(0);
  });

  it.each([
    { kinds: [], message: "Unauthorized", retry: false },
    { kinds: [], message: "Insufficient credits", retry: false },
    { kinds: [], message: "PDF job not found", retry: false },
    { kinds: [], message: "HTTP 500", retry: true },
    { kinds: ["Unauthorized"], message: "PDF job not found", retry: true },
    { kinds: ["Unauthorized"], message: "unauthorized", retry: true },
    { kinds: ["Unauthorized", "PDF job not found"], message: "PDF job not found", retry: false },
  ])("shouldRetry($kinds) for $message → $retry", ({ kinds, message, retry }) => {
    expect(shouldRetry(...kinds)(new Error(message))).toBe(retry);
  });
});

describe("signal helpers", () => {
  it("linkSignals follows any parent and detaches on dispose", async () => {
    const a = new AbortController();
    const b = new AbortController();
    const l = linkSignals([a.signal, null, b.signal]);
    b.abort(new Error("b"));
    expect(l.signal.aborted).toBe(true);
    expect((l.signal as AbortSignal & { reason: Error }).reason.message).toBe("b");
    l.dispose();
    const l2 = linkSignals([a.signal], 50);
    l2.dispose();
    await vi.advanceTimersByTimeAsync(100);
    expect(l2.signal.aborted).toBe(false);
  });

  it("delay rejects at once with the signal's reason", async () => {
    const c = new AbortController();
    const out = cancellableDelay(1000, c.signal).catch((e) => e);
    c.abort();
    expect(((await out) as Error).message).toBe("Aborted");
    expect(vi.getTimerCount()).toBe(0);
  });
});
