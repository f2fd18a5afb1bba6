// Records and state of the PDF batch, shared by the batch and the screen that renders it.
import type { PdfFailure, PdfFileStage, RowText } from "./rowState";
import type { PdfSourceBinding } from "./sourceBinding";

export type PdfOutputFormat = "txt" | "md" | "docx";

/** The output formats in the order they are offered, each with the string-table key of its label. */
export const PDF_OUTPUT_FORMATS: ReadonlyArray<{ value: PdfOutputFormat; labelKey: string }> = [
  { value: "txt", labelKey: "workflow.formats.txt" },
  { value: "md", labelKey: "workflow.formats.md" },
  { value: "docx", labelKey: "workflow.formats.docx" },
];

export function isPdfOutputFormat(v: unknown): v is PdfOutputFormat {
  return v === "txt" || v === "md" || v === "docx";
}

export type PdfFileStatus = "pending" | "processing" | "done" | "attention" | "skipped" | "discarded";

export type PdfBatchPhase = "setup" | "processing" | "settled";

export type PdfFileOutcome = "success" | "failed" | "aborted";

export interface PdfBatchFile {
  readonly path: string;
  readonly name: string;
  readonly pageCount: number;
  readonly status: PdfFileStatus;
  /** What the row says of its last failure, as a key and values: rendered in the current language. */
  readonly error?: RowText;
  /** Path of the saved output, as the native side wrote it. */
  readonly outputPath?: string;
  /** The service job holding this file's progress, while the client means to reuse it. */
  readonly pdfId?: string;
  /** Pages recognised so far; never above pageCount. */
  readonly completedPagesCount?: number;
  /**
   * Pages of this file's job sent to the service, and so paid for, recognised or not; a
   * continued job does not charge them again. Absent while nothing is known to be sent.
   */
  readonly paidPagesCount?: number;
  /** A row brought back from a previous session whose job's progress is still being asked for. */
  readonly completedPagesUnknown?: boolean;
  /** Where a file in flight is (opening, uploading, waiting for results, saving). */
  readonly stage?: PdfFileStage;
  /** A page's upload failed and is being tried again: which page, and attempt n of m. */
  readonly retry?: { readonly page: number; readonly attempt: number; readonly attempts: number };
  /** Why the last attempt failed, and whether it came before any job (nothing charged). */
  readonly failure?: PdfFailure;
  /** What the source looked like when its job was made; continuing needs the same document. */
  readonly source?: PdfSourceBinding;
  /** The source is not the job's document any more: only export or a fresh start are offered. */
  readonly sourceChanged?: boolean;
}

export interface PdfBatchCounts {
  readonly total: number;
  readonly totalPages: number;
  readonly pending: number;
  readonly processing: number;
  readonly completed: number;
  readonly attention: number;
  readonly skipped: number;
  readonly discarded: number;
  /** pending + processing + completed + attention + discarded */
  readonly processable: number;
  /** completed + attention + discarded */
  readonly settled: number;
}

export interface PdfFilteredFile {
  readonly file: PdfBatchFile;
  readonly originalIndex: number;
}

/**
 * One immutable snapshot of the batch: a new object after every change and
 * the same object while nothing changed (for useSyncExternalStore).
 */
export interface PdfBatchView {
  readonly phase: PdfBatchPhase;
  readonly files: ReadonlyArray<PdfBatchFile>;
  readonly filteredFiles: ReadonlyArray<PdfFilteredFile>;
  /** The chosen format, or "" while none is chosen. */
  readonly outputFormat: PdfOutputFormat | "";
  readonly outputFormatError: boolean;
  readonly fileSelectionError: boolean;
  readonly isLoadingFiles: boolean;
  readonly isProcessing: boolean;
  readonly isFinalizing: boolean;
  /** Stop was asked for and the files in flight are being paused (absent reads as false). */
  readonly isStopping?: boolean;
  readonly isBusy: boolean;
  readonly isComplete: boolean;
  readonly controlsDisabled: boolean;
  readonly counts: PdfBatchCounts;
  /**
   * Index of the file being processed, -1 when none. Several files may be in
   * flight at once: this is the one started last of those still processing.
   */
  readonly currentFileIndex: number;
  readonly onlyAttention: boolean;
  readonly confirmDiscardPath: string | null;
  readonly confirmReset: boolean;
}

/** What a window title or a progress indicator needs while a run goes on. */
export interface PdfBatchProgress {
  /** Files settled in this run so far and files the run can reach. */
  readonly filesDone: number;
  readonly filesTotal: number;
  /** The file being processed (the one started last, when several are), if any, and its page progress. */
  readonly currentName: string | null;
  readonly currentPagesDone: number;
  readonly currentPageCount: number;
}
