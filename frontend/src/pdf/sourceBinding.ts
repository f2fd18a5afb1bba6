// A paused PDF is bound to the document its job was made for. The job keeps
// pages by their number only: continuing it after the file was replaced (a
// scanner writing scan.pdf again) would join pages of two documents into one
// output. The host reports a fingerprint of the file when it opens it (its
// size, modification time and a digest of its first and last 64 KiB); the
// page count comes with every open.

export interface PdfSourceFingerprint {
  readonly size: number;
  readonly modifiedMs: number;
  readonly digest: string;
}

/** What a job's source looked like when the job was made. */
export interface PdfSourceBinding {
  readonly pageCount: number;
  /** Absent where the host gave none (then only the page count is compared). */
  readonly fingerprint?: PdfSourceFingerprint;
}

/** Continuing was refused: the source is not the document the job holds pages of. */
export class SourceChangedError extends Error {
  constructor() {
    super("The PDF changed since its job was made");
    this.name = "SourceChangedError";
  }
}

const isCount = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n) && n >= 0;

/** A fingerprint as the host (or a kept record) gives it, or undefined when it is not one. */
export function readFingerprint(value: unknown): PdfSourceFingerprint | undefined {
  if (!value || typeof value !== "object") return undefined;
  const v = value as Record<string, unknown>;
  if (!isCount(v.size) || !isCount(v.modifiedMs) || typeof v.digest !== "string" || v.digest === "") return undefined;
  return { size: v.size, modifiedMs: v.modifiedMs, digest: v.digest };
}

/** A binding kept with a paused file, or undefined when it is not one. */
export function readBinding(value: unknown): PdfSourceBinding | undefined {
  if (!value || typeof value !== "object") return undefined;
  const v = value as Record<string, unknown>;
  if (!isCount(v.pageCount) || v.pageCount === 0) return undefined;
  const fingerprint = readFingerprint(v.fingerprint);
  return fingerprint ? { pageCount: v.pageCount, fingerprint } : { pageCount: v.pageCount };
}

/** The binding of a document as it was just opened. */
export function bindingOf(opened: { pageCount: number; fingerprint?: unknown }): PdfSourceBinding {
  const fingerprint = readFingerprint(opened.fingerprint);
  return fingerprint ? { pageCount: opened.pageCount, fingerprint } : { pageCount: opened.pageCount };
}

/**
 * Whether the document now at the path is another one than the job's. What
 * either side does not know is not held against it; anything both know that
 * differs is (a rewritten file keeps its name, seldom its size, time and ends).
 */
export function sourceChanged(bound: PdfSourceBinding, now: PdfSourceBinding): boolean {
  if (bound.pageCount !== now.pageCount) return true;
  const a = bound.fingerprint;
  const b = now.fingerprint;
  if (!a || !b) return false;
  return a.size !== b.size || a.modifiedMs !== b.modifiedMs || a.digest !== b.digest;
}
