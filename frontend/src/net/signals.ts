// Cancellation helpers that run on the page's web engine (Chromium 102), which
// lacks AbortSignal.any and AbortSignal.timeout. They rely only on
// AbortController, abort(reason) and signal.reason.

/** A platform exception object with the given name and message. */
export function makeDomError(message: string, name: string): Error {
  if (typeof DOMException !== "undefined") {
    return new DOMException(message, name) as unknown as Error;
  }
  const e = new Error(message);
  e.name = name;
  return e;
}

export function abortedError(): Error {
  return makeDomError("Aborted", "AbortError");
}

export function timedOutError(): Error {
  return makeDomError("Timed out", "TimeoutError");
}

// The reason the engine fills in when abort() is called without one. Knowing it
// lets us tell "cancelled with no reason of its own" from a caller's own reason.
const platformDefaultReason: { name?: string; message?: string } | undefined = (() => {
  try {
    const c = new AbortController();
    c.abort();
    const r = (c.signal as AbortSignal & { reason?: unknown }).reason as { name?: string; message?: string } | undefined;
    return r && typeof r === "object" ? { name: r.name, message: r.message } : undefined;
  } catch {
    return undefined;
  }
})();

/**
 * The error a cancelled signal stands for: its own reason, or "AbortError"
 * "Aborted" when it was cancelled without one.
 */
export function reasonOf(signal: AbortSignal): unknown {
  const r = (signal as AbortSignal & { reason?: unknown }).reason;
  if (r === undefined || r === null) return abortedError();
  if (
    platformDefaultReason &&
    typeof r === "object" &&
    (r as { name?: unknown }).name === platformDefaultReason.name &&
    (r as { message?: unknown }).message === platformDefaultReason.message
  ) {
    return abortedError();
  }
  return r;
}

export function isAbortError(e: unknown): boolean {
  return typeof e === "object" && e !== null && (e as { name?: unknown }).name === "AbortError";
}

export function isTimeoutError(e: unknown): boolean {
  return typeof e === "object" && e !== null && (e as { name?: unknown }).name === "TimeoutError";
}

export interface LinkedSignal {
  signal: AbortSignal;
  /** Cancels the linked signal with the given reason (if not yet cancelled). */
  abort(reason?: unknown): void;
  /** Detaches from every parent signal and clears any timer. */
  dispose(): void;
}

/**
 * A signal that is cancelled as soon as any of the parents is (with that
 * parent's reason), or after timeoutMs with "TimeoutError" "Timed out" when a
 * time-out is given. Call dispose() when done so no listener or timer is left.
 */
export function linkSignals(parents: Array<AbortSignal | undefined | null>, timeoutMs?: number): LinkedSignal {
  const controller = new AbortController();
  const detach: Array<() => void> = [];
  let timer: ReturnType<typeof setTimeout> | undefined;

  const abort = (reason?: unknown) => {
    if (!controller.signal.aborted) controller.abort(reason === undefined ? abortedError() : reason);
  };
  const dispose = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    for (const d of detach.splice(0)) d();
  };

  for (const p of parents) {
    if (!p) continue;
    if (p.aborted) {
      abort(reasonOf(p));
      break;
    }
    const onAbort = () => abort(reasonOf(p));
    p.addEventListener("abort", onAbort, { once: true });
    detach.push(() => p.removeEventListener("abort", onAbort));
  }
  if (timeoutMs !== undefined && !controller.signal.aborted) {
    timer = setTimeout(() => abort(timedOutError()), Math.max(0, timeoutMs));
  }
  return { signal: controller.signal, abort, dispose };
}

/** Waits ms milliseconds; cancelling the signal ends the wait at once with its reason. */
export function delay(ms: number, signal?: AbortSignal | null): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    if (signal?.aborted) {
      reject(reasonOf(signal));
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(reasonOf(signal as AbortSignal));
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, Math.max(0, ms));
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}
