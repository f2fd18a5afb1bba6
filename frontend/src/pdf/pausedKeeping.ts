// What a PDF list keeps of its files that hold a job: the page's records (per user, in the
// page's storage) and the host's list of paused PDFs, which keeps the right to open them (and
// save their outputs) across restarts. The list tells it its files after every change; it
// writes what changed and tells the host, one call after another, in the order made.
import { AppLog } from "../bridge";
import type { PdfBatchNative, PdfBatchStorage } from "./deps";
import { hostDetailsOf, pausedRecordOf, writePausedFiles, type PausedFile } from "./pausedFiles";
import type { PdfBatchFile, PdfOutputFormat } from "./types";

/** What of a record the host keeps: a change of job or of the source's binding is told again. */
export function hostKeyOf(record: PausedFile): string {
  return JSON.stringify([record.pdfId, record.source ?? null]);
}

/** The job a host key names (the host forgets an entry only for the job it holds). */
function jobOfHostKey(key: string): string {
  return (JSON.parse(key) as [string, unknown])[0];
}

/** A record's content without its time, to tell whether it changed. */
function textOf(record: PausedFile | null): string {
  if (!record) return "";
  const { savedAt: _savedAt, ...rest } = record;
  return JSON.stringify(rest);
}

export class PausedKeeping {
  /** What was last kept for each file path holding a job (identity of the record and its text). */
  private readonly kept = new Map<string, { file: PdfBatchFile; format: PdfOutputFormat | ""; text: string }>();
  /** What the host was last told to keep for each path (the job and the binding of its source). */
  private readonly hostKept = new Map<string, string>();
  /** Keeps the host refused, by path, until a later keep of the path succeeds. */
  private readonly hostKeepFailures = new Map<string, { pdfId: string; error: unknown }>();
  /** Keep and forget calls go to the host one after another, so they arrive in the order made. */
  private hostKeeping: Promise<void> = Promise.resolve();

  constructor(
    private readonly userId: string | null,
    private readonly storage: PdfBatchStorage | null,
    private readonly native: Pick<PdfBatchNative, "KeepPausedPDF" | "ForgetPausedPDF">,
    private readonly now: () => number,
    /** The scanned folder whose tree a file's outputs mirror, or "". */
    private readonly rootOf: (path: string) => string = () => "",
  ) {}

  /** Whether anything is kept at all (a signed-in user and a storage). */
  get active(): boolean {
    return !!this.userId && !!this.storage;
  }

  /** Files shown again from kept records: already kept, by the page and by the host. */
  restored(files: readonly PdfBatchFile[], format: PdfOutputFormat | ""): void {
    for (const file of files) this.restoredOne(file, format);
  }

  restoredOne(file: PdfBatchFile, format: PdfOutputFormat | ""): void {
    const record = pausedRecordOf(file, format, 0);
    this.kept.set(file.path, { file, format, text: textOf(record) });
    if (record) this.hostKept.set(file.path, hostKeyOf(record));
  }

  /** The host keeps this record already (brought back from its list). */
  hostKnows(record: PausedFile): void {
    this.hostKept.set(record.path, hostKeyOf(record));
  }

  /** Whether `file` is the very record kept for its path (untouched since). */
  isKept(file: PdfBatchFile): boolean {
    return this.kept.get(file.path)?.file === file;
  }

  /** The host holds nothing for this path any more: nothing to forget there. */
  goneFromHost(path: string): void {
    this.hostKept.delete(path);
  }

  /** Writes the changed records of files that hold a job, and forgets those that no longer do. */
  follow(files: readonly PdfBatchFile[], format: PdfOutputFormat | ""): void {
    if (!this.userId || !this.storage) return;
    const changes = new Map<string, PausedFile | null>();
    const present = new Set<string>();
    for (const file of files) {
      present.add(file.path);
      const previous = this.kept.get(file.path);
      if (previous && previous.file === file && previous.format === format) continue;
      const record = pausedRecordOf(file, format, this.now());
      const text = textOf(record);
      if (record) {
        if (previous?.text !== text) changes.set(file.path, record);
        this.kept.set(file.path, { file, format, text });
      } else if (previous) {
        changes.set(file.path, null);
        this.kept.delete(file.path);
      }
    }
    for (const path of [...this.kept.keys()]) {
      if (present.has(path)) continue;
      changes.set(path, null);
      this.kept.delete(path);
    }
    writePausedFiles(this.storage, this.userId, changes);
    this.keepHostGrants(changes);
  }

  /**
   * Tells the host which PDFs hold a job, so that it keeps the right to open them
   * (and save their outputs) across restarts: from the moment a file's job is made,
   * so that a run cut short by a crash can be continued, until the file is saved,
   * discarded, started afresh or taken off the list, with what shows its row again.
   * Failures are logged and remembered: a run sends no page of a job the host refused
   * (keptByHost).
   */
  private keepHostGrants(changes: ReadonlyMap<string, PausedFile | null>): void {
    const userId = this.userId ?? "";
    for (const [path, record] of changes) {
      const known = this.hostKept.get(path);
      if (record) {
        const key = hostKeyOf(record);
        if (known === key) continue;
        this.hostKept.set(path, key);
        const pdfId = record.pdfId;
        const details = hostDetailsOf(record);
        this.toHost(async () => {
          try {
            await this.native.KeepPausedPDF(userId, path, pdfId, { ...details }, this.rootOf(path));
            this.hostKeepFailures.delete(path);
          } catch (e) {
            this.hostKeepFailures.set(path, { pdfId, error: e });
            // Told again at the file's next run.
            if (this.hostKept.get(path) === key) this.hostKept.delete(path);
            throw e;
          }
        }, `[PDF OCR] Failed to keep ${path} for its paused job:`);
      } else if (known !== undefined) {
        this.hostKept.delete(path);
        const pdfId = jobOfHostKey(known);
        this.toHost(() => this.native.ForgetPausedPDF(userId, path, pdfId), `[PDF OCR] Failed to forget ${path}:`);
      }
    }
  }

  /**
   * Waits until the host keeps job `pdfId` of `file` (telling it again when an earlier keep
   * failed); fails when the host refuses.
   */
  async keptByHost(file: PdfBatchFile | undefined, format: PdfOutputFormat | "", pdfId: string): Promise<void> {
    if (!this.userId || !this.storage || !file) return;
    const record = pausedRecordOf(file, format, this.now());
    if (record && record.pdfId === pdfId && this.hostKept.get(file.path) !== hostKeyOf(record)) {
      this.keepHostGrants(new Map([[file.path, record]]));
    }
    await this.hostKeeping;
    const failure = this.hostKeepFailures.get(file.path);
    if (failure && failure.pdfId === pdfId) throw failure.error;
  }

  /** The output that finishes the file's job was saved: forgotten by forgetSaved once the job is gone, not when the row lets go of it. */
  saved(path: string): void {
    this.hostKept.delete(path);
  }

  /** Has the host forget a saved file whose job is gone, unless it was kept again for a new job meanwhile. */
  forgetSaved(path: string, pdfId: string): void {
    this.toHost(async () => {
      if (this.hostKept.has(path)) return;
      await this.native.ForgetPausedPDF(this.userId ?? "", path, pdfId);
    }, `[PDF OCR] Failed to forget ${path}:`);
  }

  /** Settles once every keep and forget asked for so far has been answered. */
  settled(): Promise<void> {
    return this.hostKeeping;
  }

  private toHost(call: () => Promise<void>, failureLine: string): void {
    this.hostKeeping = this.hostKeeping.then(call).catch((e: unknown) => AppLog.warn(failureLine, e));
  }
}
