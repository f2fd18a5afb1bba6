// What a PDF row says beyond its status: the stage of a file in flight, and
// for a failed file the reason in plain words and whether anything was paid
// for. The batch records them; the screen turns them into text.
import { ErrorKind, isErrorKind } from "../bridge";
import { classifyNativeError } from "../i18n/nativeErrors";

/** Where a file in flight is: opening and checking, uploading pages, waiting for results, writing the output. */
export type PdfFileStage = "preparing" | "sending" | "waiting" | "saving";

/** Why a file failed, in the few words a user can act on. */
export type PdfFailureReason =
  | "service"
  | "connection"
  | "timeout"
  | "fileRead"
  | "fileSave"
  | "credits"
  | "signedOut"
  | "jobLost"
  | "stopped"
  | "sourceChanged"
  | "unknown";

export interface PdfFailure {
  readonly reason: PdfFailureReason;
  /** The failure came before any job existed for the file: nothing was sent, nothing charged. */
  readonly beforeJob: boolean;
}

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : "";
}

/**
 * The reason of a file's failure. `local` tells a failure of the local side
 * (reading the PDF, writing the output) from one of the service, whose error
 * text alone cannot.
 */
export function classifyPdfFailure(e: unknown, local: "read" | "save" | null, beforeJob: boolean): PdfFailure {
  const name = e !== null && typeof e === "object" ? (e as { name?: unknown }).name : undefined;
  const message = messageOf(e);
  let reason: PdfFailureReason;
  if (name === "StoppedError") reason = "stopped";
  else if (name === "SourceChangedError") reason = "sourceChanged";
  else if (isErrorKind(e, ErrorKind.Unauthorized)) reason = "signedOut";
  else if (isErrorKind(e, ErrorKind.InsufficientCredits)) reason = "credits";
  else if (isErrorKind(e, ErrorKind.PdfJobNotFound)) reason = "jobLost";
  else if (local === "read") reason = "fileRead";
  else if (local === "save") reason = "fileSave";
  else {
    // The same reading of native and request failures as the image rows'.
    const kind = classifyNativeError(e);
    if (kind === "serviceTimeout" || kind === "timeout") reason = "timeout";
    else if (kind === "noConnection") reason = "connection";
    else if (message !== "") reason = "service";
    else reason = "unknown";
  }
  return { reason, beforeJob };
}

/** The string-table key of a reason worth a line under the row's error, or null. */
export function reasonKey(reason: PdfFailureReason): string | null {
  switch (reason) {
    case "service":
      return "workflow.reasons.service";
    case "connection":
      return "workflow.reasons.connection";
    case "timeout":
      return "workflow.reasons.timeout";
    case "fileRead":
      return "workflow.reasons.fileRead";
    case "fileSave":
      return "workflow.reasons.fileSave";
    default:
      // The row's own text already says it (credits, sign-in, an expired job, a stop).
      return null;
  }
}
