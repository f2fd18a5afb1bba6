// Small pieces that coordinate the PDF run's tasks: the pacer every upload
// start goes through, a gate that lets one render run at a time, and a wake-up
// that lets a waiting task be called early.
import { delay, reasonOf } from "../net/signals";

/** Waits for `p`, or fails with the signal's reason as soon as it is cancelled. */
function untilCancelled<T>(p: Promise<T>, signal?: AbortSignal | null): Promise<T> {
  if (!signal) return p;
  if (signal.aborted) return Promise.reject(reasonOf(signal));
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(reasonOf(signal));
    signal.addEventListener("abort", onAbort, { once: true });
    p.then(
      (v) => {
        signal.removeEventListener("abort", onAbort);
        resolve(v);
      },
      (e: unknown) => {
        signal.removeEventListener("abort", onAbort);
        reject(e);
      },
    );
  });
}

/**
 * Spaces starts at least `intervalMs` apart for everyone who shares it, first
 * come first served. The spacing counts from when the previous caller really
 * went ahead, so a late timer never lets two starts come closer.
 */
export class Pacer {
  /** When the last caller in line went ahead (or would have, had it not been cancelled). */
  private tail: Promise<number> = Promise.resolve(-Infinity);

  constructor(
    private readonly intervalMs: number,
    private readonly now: () => number = () => Date.now(),
  ) {}

  /** Resolves when this caller may start. A cancelled caller gives its turn on to the next one. */
  async next(signal?: AbortSignal | null): Promise<void> {
    if (signal?.aborted) throw reasonOf(signal);
    const previous = this.tail;
    let wentAhead!: (at: number) => void;
    this.tail = new Promise<number>((resolve) => (wentAhead = resolve));
    let previousStart: number;
    try {
      previousStart = await untilCancelled(previous, signal);
    } catch (e) {
      void previous.then(wentAhead);
      throw e;
    }
    // Never more than one interval, even when the clock was set back.
    const wait = Math.min(this.intervalMs, previousStart + this.intervalMs - this.now());
    if (wait > 0) {
      try {
        await delay(wait, signal);
      } catch (e) {
        wentAhead(previousStart);
        throw e;
      }
    }
    wentAhead(this.now());
  }
}

/** Runs the tasks given to it one at a time, in the order given. */
export class Gate {
  private tail: Promise<void> = Promise.resolve();

  run<T>(task: () => Promise<T>): Promise<T> {
    const result = this.tail.then(task);
    this.tail = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  }
}

/** Lets a task wait for a time or until someone calls it, whichever comes first. */
export class Wake {
  private waiters = new Set<() => void>();

  /** Wakes every task waiting now. */
  notify(): void {
    const waiting = [...this.waiters];
    this.waiters.clear();
    for (const w of waiting) w();
  }

  /** Waits `ms` (for ever when undefined) or until notified; cancelling the signal fails the wait with its reason. */
  wait(ms: number | undefined, signal: AbortSignal): Promise<void> {
    if (signal.aborted) return Promise.reject(reasonOf(signal));
    return new Promise<void>((resolve, reject) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const settle = (finish: () => void) => {
        if (timer !== undefined) clearTimeout(timer);
        signal.removeEventListener("abort", onAbort);
        this.waiters.delete(wake);
        finish();
      };
      const onAbort = () => settle(() => reject(reasonOf(signal)));
      const wake = () => settle(resolve);
      this.waiters.add(wake);
      signal.addEventListener("abort", onAbort, { once: true });
      if (ms !== undefined) timer = setTimeout(wake, Math.max(0, ms));
    });
  }
}
