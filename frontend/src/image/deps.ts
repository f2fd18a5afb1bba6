// What the image batch runner needs from outside itself. The screen wires the
// real native services, account and toasts; tests pass stand-ins.
import type { ImageSelectionResult } from "../bridge";
import type { RunAccount, RunScheduler } from "../run/scheduler";
import type { AccessTokenSource } from "./protocol";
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

/** The output file of one image: its content as standard Base64 text, and whether the answer was empty. */
export interface ImageOutput {
  content: string;
  /** The answer held no text (ocr) or no table (table mode); the file is written all the same. */
  empty?: "text" | "table";
}

/**
 * The two halves of turning an image into its output file. The request is paid for; its answer
 * is kept until the output is saved, so a failed conversion or save is retried from the answer,
 * without a second request.
 */
export interface ImageProcessingSteps {
  /** Sends the image with the run account's token (the session's when absent); the service's answer. */
  request(image: PreparedImage, file: ImageBatchFile, accessToken?: AccessTokenSource): Promise<unknown>;
  /** Turns an answer of `request` into the output file. */
  convert(answer: unknown, file: ImageBatchFile): Promise<ImageOutput>;
}

/**
 * Turns one prepared image into the output file's content, as standard Base64 text. With
 * `request` and `convert` the runner takes the two halves apart (see ImageProcessingSteps);
 * without them the whole call counts as the request and its result is what is saved.
 */
export type ProcessImage = ((image: PreparedImage, file: ImageBatchFile) => Promise<string>) & Partial<ImageProcessingSteps>;

/** How the user is told about refusals: error toasts and the insufficient-credits dialog. */
export interface ImageBatchNotices {
  /** Shows an error toast; a toast with the same id replaces the earlier one. */
  notifyError(message: string, options?: { id?: string }): void;
  /** Opens the insufficient-credits dialog. */
  openCreditsDialog(): void;
  /** The text of a string-table key with its placeholders filled. */
  t(key: string, values?: Record<string, string | number>): string;
  /** Shows an information toast; nothing when absent. */
  notifyInfo?(message: string): void;
}

export interface ImageBatchDeps extends ImageBatchNotices {
  /** Re-reads the user's row (and so the credit balance); may fail. */
  refreshUser(): Promise<void>;
  guard: ImageBatchGuard;
  /** Native calls; the real bridge when absent. */
  native?: ImageBatchNative;
  /** Image preparation; the real one-at-a-time preparation when absent. */
  prepareImage?: (path: string) => Promise<PreparedImage>;
  /**
   * Whether the balance covers `total` credits, asked with the account's token; fails with
   * "Insufficient credits" (or another reason) when not. The service's check when absent.
   */
  checkCredits?: (total: number, account: RunAccount) => Promise<void>;
  /** The program's run scheduler when absent. */
  scheduler?: RunScheduler;
  /**
   * The account a run works for, made when it starts and disposed of at its end; one that sends
   * the page session's token and never ends when absent.
   */
  runAccount?: () => RunAccount & { dispose?(): void };
  /** Images in flight at once; IMAGE_WORKER_LIMIT when absent (the benchmark compares fewer). */
  workerLimit?: number;
  /**
   * Fails, with the system's reason, when nothing can be written in a folder; the host's probe
   * (AppService.ProbeFolderWritable) when absent.
   */
  probeFolder?: (folder: string) => Promise<void>;
  /** Gives back what the host holds for a prepared image; the host's handle release when absent. */
  releaseImage?: (image: PreparedImage) => Promise<void>;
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
