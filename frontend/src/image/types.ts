// Records and state of the image batch, shared by the runner, the request layer
// and the screens that render them.

/** The three image workflows; each screen is bound to one. */
export type ImageMode = "ocr" | "table" | "extraction";

/**
 * An image ready to send: read, converted from HEIC/HEIF when needed and recompressed to WebP by
 * the host, which keeps the bytes. The page holds only their handle; the relay sends the bytes
 * from it, and the handle is released once the request that used it has ended.
 */
export interface PreparedImage {
  /** The source's base name; a HEIC/HEIF name ends in ".jpg" instead. The content is WebP regardless. */
  readonly name: string;
  /** The MIME type of the prepared bytes ("image/webp"). */
  readonly type: string;
  /** The host's handle of the prepared bytes (ImageService.ReleaseHandle gives them back). */
  readonly handle: string;
  /** The size of the prepared bytes. */
  readonly size: number;
}

export type ImageOutputFormat = "txt" | "md" | "docx" | "csv" | "xlsx";

export interface ImageFormatOption {
  readonly value: ImageOutputFormat;
  /** The string-table key of its label (Text, Texte, テキスト...). */
  readonly labelKey: string;
}

/** The output formats of each mode, in the order they are offered. */
export const IMAGE_OUTPUT_FORMATS: Readonly<Record<ImageMode, ReadonlyArray<ImageFormatOption>>> = {
  ocr: [
    { value: "txt", labelKey: "workflow.formats.txt" },
    { value: "md", labelKey: "workflow.formats.md" },
    { value: "docx", labelKey: "workflow.formats.docx" },
  ],
  table: [
    { value: "csv", labelKey: "workflow.formats.csv" },
    { value: "xlsx", labelKey: "workflow.formats.xlsx" },
  ],
  extraction: [
    { value: "csv", labelKey: "workflow.formats.csv" },
    { value: "xlsx", labelKey: "workflow.formats.xlsx" },
  ],
};

export type ImageFileStatus = "pending" | "processing" | "done" | "error" | "skipped";

/** How one row's processing ended; "aborted" stops the run from taking further rows. */
export type ImageFileOutcome = "success" | "failed" | "aborted";

export interface ImageBatchFile {
  /** Absolute path of the source image; unique in the list (exact comparison). */
  readonly path: string;
  /** The base name of the path, shown in the row. */
  readonly name: string;
  readonly status: ImageFileStatus;
  /** Translated reason shown under an error or skipped row. */
  readonly error?: string;
  /** The path actually written for a done row. */
  readonly outputPath?: string;
  /** What the row is doing in a run: queued while it waits, then its current step. */
  readonly stage?: ImageRowStage;
  /** A further, muted line of explanation: "No text found", that a result is kept... */
  readonly note?: string;
  /**
   * How a failed row is retried: "save" converts and saves the service's answer that is kept
   * (no request, no charge); "none" is not retried, as it would fail the same way again.
   * Absent: the image is sent again.
   */
  readonly retry?: "save" | "none";
}

/** The steps of one image in a run, as its row shows them. */
export type ImageRowStage = "queued" | "preparing" | "sending" | "waiting" | "saving";

export interface ImageBatchCounts {
  readonly pending: number;
  readonly processing: number;
  /** Rows with status done. */
  readonly completed: number;
  /** Rows with status error. */
  readonly failed: number;
  readonly skipped: number;
}

/**
 * One immutable snapshot of the runner: a new object after every change and the
 * same object while nothing changed (for useSyncExternalStore).
 */
export interface ImageBatchView {
  readonly files: ReadonlyArray<ImageBatchFile>;
  readonly counts: ImageBatchCounts;
  /** The output format in force, "" while none is chosen. */
  readonly outputFormat: string;
  /** A native picker is open. */
  readonly isLoadingFiles: boolean;
  /** The credit pre-check runs. */
  readonly isCheckingQuota: boolean;
  /** Workers are running. */
  readonly isProcessing: boolean;
  readonly isComplete: boolean;
  /** Selection buttons, format choice and field editor are locked. */
  readonly controlsDisabled: boolean;
  /** Failed rows that "Retry failed files" takes (not those that would fail the same way again). */
  readonly failureCount: number;
  /** Stop was asked for: rows in hand finish, nothing new starts. */
  readonly isStopping: boolean;
  readonly outputFormatError: boolean;
  readonly fileSelectionError: boolean;
  /** Whether the screen's own rule allows a run (extraction: at least one field). */
  readonly canProcess: boolean;
  /** The status bar's summary line, already translated; "" for an empty list. */
  readonly summary: string;
  /** Index of the last row being processed, -1 when none (the list follows it). */
  readonly lastProcessingIndex: number;
  /** Rows holding a paid answer whose output is not saved yet (clearing or removing drops it). */
  readonly keptCount: number;
  /** "Clear list" asks first: the list holds paid answers not saved yet. */
  readonly confirmReset: boolean;
  /** The row whose × asks first, as it holds a paid answer not saved yet; null when none. */
  readonly confirmRemovePath: string | null;
}
