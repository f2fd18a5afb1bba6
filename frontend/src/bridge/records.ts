// Result records rebuilt from JSON: missing fields take defaults, every field present
// (known or not) is copied as it is, and a null `paths` becomes an empty list.

export interface APIResponse {
  status: number;
  body: string;
  [extra: string]: unknown;
}

export interface PDFOpenResult {
  documentId: string;
  pageCount: number;
  [extra: string]: unknown;
}

export interface PDFSelectionResult {
  paths: string[];
  cancelled: boolean;
  [extra: string]: unknown;
}

export interface ImageSelectionResult {
  paths: string[];
  cancelled: boolean;
  [extra: string]: unknown;
}

/**
 * One multipart file part: its bytes either as Base64 text or, for bytes the host already holds
 * (a rendered page, a prepared image), as that holder's handle. A non-empty `handle` wins.
 */
export interface APIFile {
  fieldName: string;
  fileName: string;
  dataBase64: string;
  handle?: string;
}

/** Bytes kept by the host under an opaque handle (released with ImageService.ReleaseHandle). */
export interface HostBytes {
  handle: string;
  size: number;
  [extra: string]: unknown;
}

/** An image prepared by the host for upload; its bytes stay in the host under `handle`. */
export interface HostPreparedImage extends HostBytes {
  name: string;
  type: string;
  width: number;
  height: number;
}

/** The answer of the "Save as…" dialog; `format` is "txt", "md" or "docx". */
export interface SaveFileChoice {
  path: string;
  format: string;
  cancelled: boolean;
  [extra: string]: unknown;
}

/** The capture shortcut as the host holds it. */
/** The PDFs the host keeps for paused jobs (AppService.ListPausedPDFs). */
export interface HostPausedList {
  /** False when the host keeps them for this session only (no profile to keep them in). */
  acrossSessions: boolean;
  /**
   * The signed-in account's entries only. `savedAs` marks a job whose output was saved (there) and
   * that is kept only until the job is deleted on the service; `sourceRoot` is the scanned folder
   * whose tree the file's outputs mirror below an output folder.
   */
  files: Array<{ path: string; pdfId: string; keptAt: number; details: unknown; savedAs?: string; sourceRoot?: string }>;
}

/** Where the host saves a PDF's output: beside a path, or below a picked output folder. */
export type PdfOutputTarget = { path: string } | { folder: string; relativePath: string };

export interface CaptureShortcutState {
  /** The combination asked for, in canonical form ("Ctrl+Alt+Q"). */
  shortcut: string;
  defaultShortcut: string;
  /** Whether this system lets a program take a global shortcut at all. */
  supported: boolean;
  /** Whether the combination is held now. */
  active: boolean;
  /** Why it could not be taken ("" when it was, or when none was asked for). */
  error: string;
  [extra: string]: unknown;
}

function toObject(source: unknown): Record<string, unknown> {
  if (typeof source === "string") {
    try {
      source = JSON.parse(source);
    } catch {
      return {};
    }
  }
  if (source && typeof source === "object" && !Array.isArray(source)) return source as Record<string, unknown>;
  return {};
}

function rebuild<T>(source: unknown, defaults: Record<string, unknown>): T {
  const out: Record<string, unknown> = { ...defaults, ...toObject(source) };
  if ("paths" in defaults && (out.paths === null || out.paths === undefined)) out.paths = [];
  return out as T;
}

export const APIResponse = {
  createFrom: (source: unknown): APIResponse => rebuild<APIResponse>(source, { status: 0, body: "" }),
};
export const PDFOpenResult = {
  createFrom: (source: unknown): PDFOpenResult => rebuild<PDFOpenResult>(source, { documentId: "", pageCount: 0 }),
};
export const HostBytes = {
  createFrom: (source: unknown): HostBytes => rebuild<HostBytes>(source, { handle: "", size: 0 }),
};
export const HostPreparedImage = {
  createFrom: (source: unknown): HostPreparedImage =>
    rebuild<HostPreparedImage>(source, { handle: "", size: 0, name: "", type: "", width: 0, height: 0 }),
};
export const SaveFileChoice = {
  createFrom: (source: unknown): SaveFileChoice => rebuild<SaveFileChoice>(source, { path: "", format: "", cancelled: true }),
};
export const CaptureShortcutState = {
  createFrom: (source: unknown): CaptureShortcutState =>
    rebuild<CaptureShortcutState>(source, { shortcut: "", defaultShortcut: "", supported: false, active: false, error: "" }),
};
export const PDFSelectionResult = {
  createFrom: (source: unknown): PDFSelectionResult =>
    rebuild<PDFSelectionResult>(source, { paths: [], cancelled: false }),
};
export const ImageSelectionResult = {
  createFrom: (source: unknown): ImageSelectionResult =>
    rebuild<ImageSelectionResult>(source, { paths: [], cancelled: false }),
};
