// What the image batch runner needs from outside itself. The screen wires the
// real native services, account and toasts; tests pass stand-ins.
import type { ImageSelectionResult } from "../bridge";
import type { ImageBatchFile, PreparedImage } from "./types";

/** The native calls the runner makes (AppService). */
export interface ImageBatchNative {
  SelectImageFiles(): Promise<string[]>;
  SelectImageFolder(): Promise<ImageSelectionResult | null>;
  SaveFileUnique(path: string, contentBase64: string): Promise<string>;
  RevealInFinder(path: string): Promise<void>;
}

/** The close guard registry of the page (navigation guard provider). */
export interface ImageBatchGuard {
  register(key: string, record: { message?: string }): void;
  unregister(key: string): void;
}

/** Turns one prepared image into the output file's content, as standard Base64 text. */
export type ProcessImage = (image: PreparedImage, file: ImageBatchFile) => Promise<string>;

/** How the user is told about refusals: error toasts and the insufficient-credits dialog. */
export interface ImageBatchNotices {
  /** Shows an error toast; a toast with the same id replaces the earlier one. */
  notifyError(message: string, options?: { id?: string }): void;
  /** Opens the insufficient-credits dialog. */
  openCreditsDialog(): void;
  /** The text of a string-table key with its placeholders filled. */
  t(key: string, values?: Record<string, string | number>): string;
}

export interface ImageBatchDeps extends ImageBatchNotices {
  /** Re-reads the user's row (and so the credit balance); may fail. */
  refreshUser(): Promise<void>;
  guard: ImageBatchGuard;
  /** Native calls; the real bridge when absent. */
  native?: ImageBatchNative;
  /** Image preparation; the real one-at-a-time preparation when absent. */
  prepareImage?: (path: string) => Promise<PreparedImage>;
  /** The credit pre-check; the real service check (telling the user through these deps) when absent. */
  checkImageQuota?: (count: number) => Promise<boolean>;
  /** Images in flight at once; IMAGE_WORKER_LIMIT when absent (the benchmark compares fewer). */
  workerLimit?: number;
}

/** What the screen passes in; it may change between renders. */
export interface ImageBatchInputs {
  /** The chosen output format value, "" while none is chosen. */
  outputFormat: string;
  processImage: ProcessImage;
  /** False when the screen's own rule forbids a run (extraction without fields). Default true. */
  canProcess?: boolean;
  /** Called when a run is asked for while canProcess is false. */
  onInvalidProcess?: () => void;
  /** Called after the list was cleared (the screen clears its format choice). */
  onReset?: () => void;
}
