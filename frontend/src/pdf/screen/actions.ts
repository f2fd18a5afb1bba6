import type { PdfBatch } from "../batch";

/** The batch operations the screen calls. */
export type PdfBatchActions = Pick<
  PdfBatch,
  | "selectFiles"
  | "selectFolder"
  | "setOutputFormat"
  | "start"
  | "continueFile"
  | "startAfresh"
  | "exportPartial"
  | "discardFile"
  | "removeFile"
  | "revealOutputFile"
  | "requestReset"
  | "cancelReset"
  | "reset"
  | "setOnlyAttention"
  | "setConfirmDiscardPath"
> & {
  /** Pauses the files in flight with their jobs and leaves the rest pending. */
  stop?: () => void;
};
