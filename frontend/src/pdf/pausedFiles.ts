// Files whose recognised pages are held by a service job, kept per signed-in
// user in the page's storage. A paused file holds pages the user has paid for:
// leaving the screen, closing the window or a crash must not lose the job id,
// or those pages could never be continued or exported.
import { AppLog, type HostPausedList } from "../bridge";
import type { PdfBatchStorage } from "./deps";
import { readFailure, readRowText, type PdfFailure, type RowText } from "./rowState";
import { readBinding, type PdfSourceBinding } from "./sourceBinding";
import { isPdfOutputFormat, type PdfBatchFile, type PdfOutputFormat } from "./types";

export const PAUSED_FILES_KEY_PREFIX = "quillan_pdf_paused_files:";

/** What is kept of a file that holds a job. */
export interface PausedFile {
  path: string;
  name: string;
  pageCount: number;
  pdfId: string;
  completedPagesCount: number;
  /** Pages of the job sent and paid for, recognised or not (absent in records kept before it was). */
  paidPagesCount?: number;
  /** What the row said, as a key and values: read again in the language chosen then. */
  error?: RowText;
  /** Why the row stopped (a pause by the user, a failure), which sets how it is shown. */
  failure?: PdfFailure;
  outputFormat?: PdfOutputFormat;
  /** The document the job was made for (absent in records kept before it was). */
  source?: PdfSourceBinding;
  /** When the record was last written (ms), to pick the most recent format. */
  savedAt: number;
}

function keyOf(userId: string): string {
  return PAUSED_FILES_KEY_PREFIX + userId;
}

function parse(value: unknown): PausedFile | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.path !== "string" || v.path === "" || typeof v.pdfId !== "string" || v.pdfId === "") return null;
  const count = (n: unknown) => (typeof n === "number" && Number.isInteger(n) && n >= 0 ? n : 0);
  const pageCount = count(v.pageCount);
  return {
    path: v.path,
    name: typeof v.name === "string" && v.name !== "" ? v.name : v.path,
    pageCount,
    pdfId: v.pdfId,
    completedPagesCount: Math.min(count(v.completedPagesCount), pageCount),
    ...(typeof v.paidPagesCount === "number" && Number.isInteger(v.paidPagesCount) && v.paidPagesCount > 0
      ? { paidPagesCount: Math.min(v.paidPagesCount, pageCount) }
      : {}),
    error: readRowText(v.error),
    failure: readFailure(v.failure),
    outputFormat: isPdfOutputFormat(v.outputFormat) ? v.outputFormat : undefined,
    source: readBinding(v.source),
    savedAt: typeof v.savedAt === "number" && Number.isFinite(v.savedAt) ? v.savedAt : 0,
  };
}

/** The paused files kept for a user, in the order they were first kept; unreadable entries are skipped. */
export function readPausedFiles(storage: PdfBatchStorage, userId: string): PausedFile[] {
  let text: string | null;
  try {
    text = storage.getItem(keyOf(userId));
  } catch (e) {
    AppLog.warn("[PDF OCR] Failed to read paused files:", e);
    return [];
  }
  if (!text) return [];
  let list: unknown;
  try {
    list = JSON.parse(text);
  } catch {
    AppLog.warn("[PDF OCR] Ignoring unreadable paused files");
    return [];
  }
  if (!Array.isArray(list)) return [];
  const out: PausedFile[] = [];
  const seen = new Set<string>();
  for (const item of list) {
    const record = parse(item);
    if (record && !seen.has(record.path)) {
      seen.add(record.path);
      out.push(record);
    }
  }
  return out;
}

/**
 * Applies changes to a user's kept files: records given by path are written
 * (or replaced), paths mapped to null are removed. Entries this batch did not
 * touch (kept by another screen of the same user) stay as they are.
 */
export function writePausedFiles(storage: PdfBatchStorage, userId: string, changes: ReadonlyMap<string, PausedFile | null>): void {
  if (changes.size === 0) return;
  const records = readPausedFiles(storage, userId);
  const byPath = new Map(records.map((r) => [r.path, r] as const));
  for (const [path, record] of changes) {
    if (record) byPath.set(path, record);
    else byPath.delete(path);
  }
  try {
    if (byPath.size === 0) storage.removeItem(keyOf(userId));
    else storage.setItem(keyOf(userId), JSON.stringify([...byPath.values()]));
  } catch (e) {
    AppLog.warn("[PDF OCR] Failed to keep paused files:", e);
  }
}

/** The record kept for a file, or null when the file holds no job. */
export function pausedRecordOf(file: PdfBatchFile, outputFormat: PdfOutputFormat | "", savedAt: number): PausedFile | null {
  if (!file.pdfId) return null;
  return {
    path: file.path,
    name: file.name,
    pageCount: file.pageCount,
    pdfId: file.pdfId,
    completedPagesCount: Math.min(file.completedPagesCount ?? 0, file.pageCount),
    ...(file.paidPagesCount ? { paidPagesCount: Math.min(file.paidPagesCount, file.pageCount) } : {}),
    error: file.error,
    failure: file.failure,
    outputFormat: outputFormat === "" ? undefined : outputFormat,
    source: file.source,
    savedAt,
  };
}

/** A kept file as a list record: it needs attention and can be continued, exported or discarded. */
export function restoredFile(record: PausedFile): PdfBatchFile {
  return {
    path: record.path,
    name: record.name,
    pageCount: record.pageCount,
    status: "attention",
    error: record.error,
    ...(record.failure ? { failure: record.failure } : {}),
    pdfId: record.pdfId,
    completedPagesCount: record.completedPagesCount,
    ...(record.paidPagesCount ? { paidPagesCount: record.paidPagesCount } : {}),
    ...(record.source ? { source: record.source } : {}),
  };
}

/** The output format of the most recently kept file that names one, or "". */
export function restoredFormat(records: readonly PausedFile[]): PdfOutputFormat | "" {
  let best: PausedFile | null = null;
  for (const r of records) if (r.outputFormat && (!best || r.savedAt >= best.savedAt)) best = r;
  return best?.outputFormat ?? "";
}

// ---- the host's list ----
//
// The page's storage is written to disk by the web engine a few seconds after a change, so a
// killed program can come back without the record of a job whose pages were already paid for,
// or with the record of a file that was saved since. The host writes its list of paused PDFs
// to disk before a job's first page is sent and forgets a file once its output is saved, so
// its list is the one to trust; the page's records add what the host does not keep (pages
// done, the last error). The host keeps each account's entries apart (every call names the
// signed-in user), so the list it gives is this user's alone, even where another user paused
// the same PDF.

/** What the host keeps with a paused PDF so that its row can be shown again. */
export interface HostPausedDetails {
  name: string;
  pageCount: number;
  outputFormat?: PdfOutputFormat;
  source?: PdfSourceBinding;
}

export function hostDetailsOf(record: PausedFile): HostPausedDetails {
  return {
    name: record.name,
    pageCount: record.pageCount,
    ...(record.outputFormat ? { outputFormat: record.outputFormat } : {}),
    ...(record.source ? { source: record.source } : {}),
  };
}

/** The host's details of an entry, or null when it has none this page can read. */
export function readHostDetails(value: unknown): HostPausedDetails | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  const pageCount = typeof v.pageCount === "number" && Number.isInteger(v.pageCount) && v.pageCount > 0 ? v.pageCount : 0;
  if (pageCount === 0) return null;
  const source = readBinding(v.source);
  return {
    name: typeof v.name === "string" && v.name !== "" ? v.name : "",
    pageCount,
    ...(isPdfOutputFormat(v.outputFormat) ? { outputFormat: v.outputFormat } : {}),
    ...(source ? { source } : {}),
  };
}

function nameFromPath(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1) || path;
}

/**
 * The paused files to show, given the user's records in the page and the host's list for the
 * same user: a record the host no longer keeps is dropped (its output was saved, or it was
 * discarded, before the page's storage caught up); a job the host keeps with no record here
 * comes back from the host's details; where both know the path with different jobs, the
 * host's (written first) wins. With a host that keeps nothing beyond the session, the page's
 * records stand as they are.
 */
export function reconcilePausedFiles(local: readonly PausedFile[], host: HostPausedList): { records: PausedFile[]; dropped: string[] } {
  if (!host.acrossSessions) return { records: [...local], dropped: [] };
  const byPath = new Map(host.files.map((f) => [f.path, f] as const));
  const records: PausedFile[] = [];
  const dropped: string[] = [];
  const fromHost = (entry: HostPausedList["files"][number], details: HostPausedDetails): PausedFile => ({
    path: entry.path,
    name: details.name || nameFromPath(entry.path),
    pageCount: details.pageCount,
    pdfId: entry.pdfId,
    completedPagesCount: 0,
    outputFormat: details.outputFormat,
    source: details.source,
    savedAt: entry.keptAt,
  });
  const seen = new Set<string>();
  for (const record of local) {
    seen.add(record.path);
    const entry = byPath.get(record.path);
    if (!entry) {
      dropped.push(record.path);
      continue;
    }
    if (entry.pdfId === record.pdfId) {
      records.push(record);
      continue;
    }
    const details = readHostDetails(entry.details);
    if (details) records.push(fromHost(entry, details));
    // Kept by a version that gave the host no details: the host's job, known by its path.
    else records.push({ ...record, pdfId: entry.pdfId, completedPagesCount: 0, paidPagesCount: undefined, error: undefined, failure: undefined });
  }
  // Oldest first, as the page's records are.
  for (const entry of [...host.files].reverse()) {
    if (seen.has(entry.path)) continue;
    const details = readHostDetails(entry.details);
    if (!details) continue;
    seen.add(entry.path);
    records.push(fromHost(entry, details));
  }
  return { records, dropped };
}
