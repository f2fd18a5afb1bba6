import type { ImageBatchRunner } from "../runner";
import type { ImageBatchView } from "../types";

/** The runner's operations the screen's parts call. */
export type ImageBatchActions = Pick<
  ImageBatchRunner,
  | "selectFiles"
  | "selectFolder"
  | "removeFile"
  | "requestRemove"
  | "cancelRemove"
  | "revealOutputFile"
  | "start"
  | "retryFailed"
  | "reset"
  | "requestReset"
  | "cancelReset"
> & {
  /** Lets the images already sent finish and starts no more. */
  stop?: () => void;
};

/** What every part of an image screen reads: the batch's state and its operations. */
export interface ImageBatchProps {
  batch: ImageBatchView;
  actions: ImageBatchActions;
}
