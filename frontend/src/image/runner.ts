// The image batch: the list of picked images and the run that sends up to ten
// of them to the service at once. Plain state and operations; the screen
// subscribes and renders getState().
import type { ImageBatchDeps, ImageBatchInputs } from "./deps";
import type { ImageBatchCounts, ImageBatchFile, ImageBatchView } from "./types";

/** The most images processed at the same time in one run. */
export const IMAGE_WORKER_LIMIT = 10;

export class ImageBatchRunner {
  private view: ImageBatchView;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly deps: ImageBatchDeps,
    private inputs: ImageBatchInputs,
  ) {
    this.view = emptyView();
  }

  /** The current snapshot; the same object until something changes. */
  getState = (): ImageBatchView => this.view;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** Takes the screen's current inputs (call from an effect, not during render). */
  setInputs = (_inputs: ImageBatchInputs): void => {};

  /**
   * Marks the screen as shown; the returned function marks it gone (drops the
   * guard, stops a run from starting after a pending pre-check).
   */
  mount = (): (() => void) => () => undefined;

  selectFiles = async (): Promise<void> => {};
  selectFolder = async (): Promise<void> => {};
  /** Adds paths as the pickers do (also used for dropped files). */
  addPaths = (_paths: ReadonlyArray<string>): void => {};
  removeFile = (_index: number): void => {};
  revealOutputFile = async (_path: string): Promise<void> => {};
  start = async (): Promise<void> => {};
  retryFailed = async (): Promise<void> => {};
  reset = (): void => {};
}

function emptyView(): ImageBatchView {
  const counts: ImageBatchCounts = { pending: 0, processing: 0, completed: 0, failed: 0, skipped: 0 };
  const files: ImageBatchFile[] = [];
  return {
    files,
    counts,
    outputFormat: "",
    isLoadingFiles: false,
    isCheckingQuota: false,
    isProcessing: false,
    isComplete: false,
    controlsDisabled: false,
    failureCount: 0,
    outputFormatError: false,
    fileSelectionError: false,
    canProcess: true,
    summary: "",
    lastProcessingIndex: -1,
  };
}

/** Makes the runner of one screen. */
export function createImageBatchRunner(deps: ImageBatchDeps, inputs: ImageBatchInputs): ImageBatchRunner {
  return new ImageBatchRunner(deps, inputs);
}
