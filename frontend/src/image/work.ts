// What happens to one image of a batch: it is prepared, sent (paid for), its answer converted
// into the output file and saved next to it. The list that holds the image, the credits and the
// places in flight are the caller's; this module reports each step of the row through `onRow`
// and ends with the row as it stays, what to keep of a paid answer, and how the run goes on.
//
// A request is paid for. Its answer is handed back to be kept until the output file is saved,
// so that when converting or saving fails a retry only converts and saves again: no second
// request, no second charge. An answer that was paid for but cannot be used (a 2xx body that is
// not the expected JSON) fails its row as charged and is never offered as a retry.
import { AppLog, appendExtension, ErrorKind } from "../bridge";
import { classifyNativeError, withNativeCause } from "../i18n/nativeErrors";
import type { ImageOutput, ImageProcessingSteps, ProcessImage } from "./deps";
import { NoTableForXlsxError } from "./process";
import { UnusableAnswerError, type AccessTokenSource, type UnusableReason } from "./protocol";
import type { ImageBatchFile, ImageFileOutcome, PreparedImage } from "./types";

/**
 * The relay reports no upload progress, so a row says it waits for the service once its
 * upload would have ended at a common uplink (about 8 Mbit/s), and at the earliest after this.
 */
const MIN_SENDING_MS = 500;
const ASSUMED_UPLOAD_BYTES_PER_MS = 1024;

type Translate = (key: string, values?: Record<string, string | number>) => string;

/** A failure while reading, converting or compressing an image (its message kept). */
export class ImagePreparationError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ImagePreparationError";
  }
}

/** What one image is worked with; fixed for a run, shared by its images. */
export interface ImageWorkContext {
  steps: ImageProcessingSteps;
  outputFormat: string;
  t: Translate;
  prepareImage(path: string): Promise<PreparedImage>;
  /** Gives back what the host holds for a prepared image. */
  releaseImage(image: PreparedImage): Promise<void>;
  /** Saves the output under the first free name; the name written. */
  saveFile(path: string, contentBase64: string): Promise<string>;
  /** Stop was asked for: an image not sent yet is handed back untouched. */
  stopped(): boolean;
  /** The token of the account the run works for. */
  accessToken: AccessTokenSource;
  /** Waits for the image's turn to upload (the program's shared pacer); fails when stopped. */
  beforeSend(): Promise<void>;
}

/**
 * How one image ended. `returned`: stopped before it was sent, the row back to pending.
 * `aborted`: the service refused for a reason that holds for the whole run (`abort` says which).
 */
export interface ImageWorkResult {
  outcome: ImageFileOutcome | "returned";
  /** A request went out (whatever its answer): the balance may have changed. */
  sent: boolean;
  /** The paid answer to keep for a retry; undefined when nothing is to be kept any more. */
  keep?: { answer: unknown };
  abort?: "credits" | "signedOut";
}

/** The request and conversion halves of a screen's processImage. */
export function stepsOf(processImage: ProcessImage): ImageProcessingSteps {
  if (processImage.request && processImage.convert) {
    return { request: processImage.request, convert: processImage.convert };
  }
  // Without halves the whole call is the request, and its result is the file to save.
  return {
    request: (image, file) => processImage(image, file),
    convert: async (answer) => ({ content: String(answer) }),
  };
}

const UNUSABLE_KEYS: Readonly<Record<UnusableReason, string>> = {
  notJson: "imageRun.unusable.notJson",
  noTables: "imageRun.unusable.noTables",
  noData: "imageRun.unusable.noData",
};

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : String(e);
}

function preparedSize(image: PreparedImage): number {
  return typeof image.size === "number" && Number.isFinite(image.size) ? Math.max(0, image.size) : 0;
}

/**
 * Works one row through to its end. `kept` is the paid answer of an earlier attempt: the image
 * is then neither prepared nor sent again. `onRow` receives the row at each step.
 */
export async function workImage(
  row: ImageBatchFile,
  kept: { answer: unknown } | undefined,
  ctx: ImageWorkContext,
  onRow: (row: ImageBatchFile) => void,
): Promise<ImageWorkResult> {
  const base = { path: row.path, name: row.name };
  const t = ctx.t;
  if (kept) return saveOutput(kept.answer, row, ctx, onRow, false);

  onRow({ ...base, status: "processing", stage: "preparing" });
  let image: PreparedImage;
  try {
    try {
      image = await ctx.prepareImage(row.path);
    } catch (e) {
      throw new ImagePreparationError(messageOf(e));
    }
  } catch (e) {
    AppLog.error("[Image] Failed to process an image", e);
    onRow({ ...base, status: "error", error: withKnownCause(t("imageBatch.errorLoadingFile"), e, t) });
    return { outcome: "failed", sent: false };
  }
  let turn = !ctx.stopped();
  if (turn) {
    try {
      await ctx.beforeSend();
    } catch {
      turn = false;
    }
  }
  if (!turn || ctx.stopped()) {
    // Stopped while this image was being prepared or waited to be sent: it is not sent.
    release(ctx, image);
    onRow({ ...base, status: "pending" });
    return { outcome: "returned", sent: false };
  }
  let answer: unknown;
  try {
    answer = await send(ctx, image, row, onRow);
  } catch (e) {
    if (e instanceof UnusableAnswerError) {
      // A screen whose processImage has no halves: the paid answer fails here, not at conversion.
      onRow(unusableRow(base, e, t));
      return { outcome: "failed", sent: true };
    }
    return { ...requestFailed(e, base, t, onRow), sent: true };
  } finally {
    release(ctx, image);
  }
  return saveOutput(answer, row, ctx, onRow, true);
}

/** Sends a prepared image; the row says "Sending", then "Waiting for the service". */
async function send(
  ctx: ImageWorkContext,
  image: PreparedImage,
  row: ImageBatchFile,
  onRow: (row: ImageBatchFile) => void,
): Promise<unknown> {
  const base = { path: row.path, name: row.name, status: "processing" as const };
  onRow({ ...base, stage: "sending" });
  const uploaded = Math.max(MIN_SENDING_MS, preparedSize(image) / ASSUMED_UPLOAD_BYTES_PER_MS);
  const timer = setTimeout(() => onRow({ ...base, stage: "waiting" }), uploaded);
  try {
    return await ctx.steps.request(image, row, ctx.accessToken);
  } finally {
    clearTimeout(timer);
  }
}

/** The row and outcome of a failed request (nothing is kept: there is no answer). */
function requestFailed(
  e: unknown,
  base: { path: string; name: string },
  t: Translate,
  onRow: (row: ImageBatchFile) => void,
): Omit<ImageWorkResult, "sent"> {
  AppLog.error("[Image] Failed to process an image", e);
  const message = messageOf(e);
  let text: string;
  if (message === ErrorKind.Unauthorized) text = t("imageBatch.errorNotLoggedIn");
  else if (message === ErrorKind.InsufficientCredits) text = t("imageBatch.errorInsufficientCredits");
  else text = withKnownCause(t("imageBatch.errorProcessing"), e, t);
  onRow({ ...base, status: "error", error: text });
  if (message === ErrorKind.InsufficientCredits) return { outcome: "aborted", abort: "credits" };
  if (message === ErrorKind.Unauthorized) return { outcome: "aborted", abort: "signedOut" };
  return { outcome: "failed" };
}

/** What the user is told of a paid answer that cannot be used: that it was charged, and why. */
export function unusableAnswerText(e: UnusableAnswerError, t: Translate): string {
  return t("nativeErrors.withCause", { message: t("imageRun.answerUnusable"), cause: t(UNUSABLE_KEYS[e.reason]) });
}

/** A paid answer that cannot be used: charged, and not retried (a retry would pay again). */
function unusableRow(base: { path: string; name: string }, e: UnusableAnswerError, t: Translate): ImageBatchFile {
  AppLog.error("[Image] The service's answer cannot be used", e);
  return {
    ...base,
    status: "error",
    error: unusableAnswerText(e, t),
    note: t("imageRun.chargedNotRetried"),
    retry: "none",
  };
}

/**
 * Converts a paid answer and saves it. On a failure that a retry can mend the answer is handed
 * back to be kept, so the retry costs nothing; `sent` says whether the answer is new.
 */
async function saveOutput(
  answer: unknown,
  row: ImageBatchFile,
  ctx: ImageWorkContext,
  onRow: (row: ImageBatchFile) => void,
  sent: boolean,
): Promise<ImageWorkResult> {
  const t = ctx.t;
  const base = { path: row.path, name: row.name };
  const keep = { answer };
  onRow({ ...base, status: "processing", stage: "saving" });
  let output: ImageOutput;
  try {
    output = await ctx.steps.convert(answer, row);
  } catch (e) {
    if (e instanceof UnusableAnswerError) {
      onRow(unusableRow(base, e, t));
      return { outcome: "failed", sent };
    }
    if (e instanceof NoTableForXlsxError) {
      // Converting this answer again would fail the same way: not offered for a retry.
      onRow({ ...base, status: "error", error: t("imageRun.noTableForXlsx"), retry: "none" });
      return { outcome: "failed", sent };
    }
    AppLog.error("[Image] Failed to convert a result", e);
    onRow({ ...base, status: "error", error: t("imageRun.couldNotConvert"), note: t("imageRun.resultKept"), retry: "save" });
    return { outcome: "failed", sent, keep };
  }
  let outputPath: string;
  try {
    outputPath = await ctx.saveFile(appendExtension(row.path, ctx.outputFormat), output.content);
  } catch (e) {
    AppLog.error("[Image] Failed to save a local result", e);
    onRow({
      ...base,
      status: "error",
      error: withNativeCause(t("imageRun.couldNotSave"), e, t),
      note: t("imageRun.resultKept"),
      retry: "save",
    });
    return { outcome: "failed", sent, keep };
  }
  const note =
    output.empty === "text" ? t("imageRun.noTextFound") : output.empty === "table" ? t("imageRun.noTableFound") : undefined;
  onRow({ ...base, status: "done", outputPath, ...(note ? { note } : {}) });
  return { outcome: "success", sent };
}

/** The message with the failure's cause when it is a common one the user can act on. */
function withKnownCause(message: string, e: unknown, t: Translate): string {
  return classifyNativeError(e) ? withNativeCause(message, e, t) : message;
}

function release(ctx: ImageWorkContext, image: PreparedImage): void {
  ctx.releaseImage(image).catch((e: unknown) => AppLog.warn("[Image] Failed to release a prepared image", e));
}
