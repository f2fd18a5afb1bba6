import type { PdfBatch } from "../batch";

/** The batch operations the screen calls. */
export type PdfBatchActions = Pick<
  PdfBatch,
  | "selectFiles"
  | "selectFolder"
  | "setOutputFormat"
  | "start"
  | "continueFile"
  | "exportPartial"
  | "discardFile"
  | "removeFile"
  | "revealOutputFile"
  | "requestReset"
  | "cancelReset"
  | "reset"
  | "setOnlyAttention"
  | "setConfirmDiscardPath"
>;
