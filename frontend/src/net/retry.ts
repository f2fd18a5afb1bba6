import { AppLog } from "../bridge";
import { linkSignals, reasonOf, delay as wait } from "./signals";

export interface RetryOptions {
  /** Attempts after the first: at most retries + 1 attempts are made. */
  retries: number;
  /** Wait in ms between a failed attempt and the next. */
  delay: number;
  /** Limit in ms of each single attempt, counted from its start. */
  timeout: number;
  /** Name of the operation in log lines. */
  label: string;
  /** The caller's signal; cancelling it ends the whole run. */
  signal?: AbortSignal | null;
  /** Told before each further attempt: its number (from 2) and how many attempts there are at most. */
  onRetry?: (attempt: number, attempts: number) => void;
  /** When given and false for an error, that error ends the run at once. */
  shouldRetry?: (error: unknown) => boolean;
}

/**
 * Runs operation until an attempt succeeds, at most retries + 1 times. Each
 * attempt gets its own signal, cancelled by the caller's signal or after
 * `timeout` ms ("TimeoutError" "Timed out"). An operation that ignores its
 * signal is not waited for: its late outcome is dropped.
 */
export async function withRetry<T>(operation: (signal: AbortSignal) => Promise<T>, options: RetryOptions): Promise<T> {
  const { retries, delay, timeout, label, signal, shouldRetry, onRetry } = options;
  const attempts = retries + 1;
  for (let n = 0; ; n++) {
    if (signal?.aborted) throw reasonOf(signal);

    let error: unknown;
    try {
      return await runAttempt(operation, timeout, signal);
    } catch (e) {
      error = e;
    }

    if (signal?.aborted) throw error;
    if (shouldRetry && !shouldRetry(error)) throw error;
    if (n < retries) {
      AppLog.warn(`[${label}] Attempt ${n + 1}/${attempts} failed \u2014 retrying in ${Math.round(delay)}ms`, error);
      await wait(delay, signal);
      onRetry?.(n + 2, attempts);
    } else {
      AppLog.error(`[${label}] All ${attempts} attempts failed. Last error:`, error);
      throw error;
    }
  }
}

function runAttempt<T>(
  operation: (signal: AbortSignal) => Promise<T>,
  timeout: number,
  callerSignal: AbortSignal | null | undefined,
): Promise<T> {
  const link = linkSignals([callerSignal], timeout);
  const attemptSignal = link.signal;
  return new Promise<T>((resolve, reject) => {
    let settled = false;
    const finish = (fn: () => void) => {
      if (settled) return;
      settled = true;
      attemptSignal.removeEventListener("abort", onAbort);
      link.dispose();
      fn();
    };
    const onAbort = () => finish(() => reject(reasonOf(attemptSignal)));
    if (attemptSignal.aborted) {
      onAbort();
      return;
    }
    attemptSignal.addEventListener("abort", onAbort);
    let started: Promise<T>;
    try {
      started = Promise.resolve(operation(attemptSignal));
    } catch (e) {
      started = Promise.reject(e);
    }
    started.then(
      (v) => finish(() => resolve(v)),
      (e) => finish(() => reject(e)),
    );
  });
}

/**
 * A retry filter that ends the run on the given failure texts (by default the
 * three error kinds "Unauthorized", "Insufficient credits", "PDF job not found")
 * and lets every other failure be retried.
 */
export function shouldRetry(...noRetryAfter: string[]): (error: unknown) => boolean {
  const stop = new Set(
    noRetryAfter.length > 0 ? noRetryAfter : ["Unauthorized", "Insufficient credits", "PDF job not found"],
  );
  return (error: unknown) => !(error instanceof Error && stop.has(error.message));
}
