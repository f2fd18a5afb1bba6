// Runner snapshots for rendering the screens' parts in a chosen state.
import type { ImageBatchFile, ImageBatchView, ImageFileStatus } from "../../types";
import type { ImageBatchActions } from "../batchProps";

export function rows(...statuses: ImageFileStatus[]): ImageBatchFile[] {
  return statuses.map((status, i) => {
    const path = `/scans/img${i + 1}.jpg`;
    return {
      path,
      name: `img${i + 1}.jpg`,
      status,
      ...(status === "done" ? { outputPath: `${path}.md` } : {}),
      ...(status === "error" ? { error: "Image processing failed" } : {}),
      ...(status === "skipped" ? { error: "Unsupported image format" } : {}),
    };
  });
}

/** A snapshot with counts and derived flags worked out from the rows and the given flags. */
export function view(files: ImageBatchFile[], flags: Partial<ImageBatchView> = {}): ImageBatchView {
  const count = (s: ImageFileStatus) => files.filter((f) => f.status === s).length;
  const counts = {
    pending: count("pending"),
    processing: count("processing"),
    completed: count("done"),
    failed: count("error"),
    skipped: count("skipped"),
  };
  const isLoadingFiles = flags.isLoadingFiles ?? false;
  const isCheckingQuota = flags.isCheckingQuota ?? false;
  const isProcessing = flags.isProcessing ?? false;
  const isComplete =
    counts.pending + counts.processing + counts.completed + counts.failed > 0 &&
    counts.pending === 0 &&
    counts.processing === 0 &&
    !isProcessing;
  let lastProcessingIndex = -1;
  files.forEach((f, i) => {
    if (f.status === "processing") lastProcessingIndex = i;
  });
  return {
    files,
    counts,
    outputFormat: "",
    isLoadingFiles,
    isCheckingQuota,
    isProcessing,
    isComplete,
    controlsDisabled: isLoadingFiles || isCheckingQuota || isProcessing || isComplete,
    failureCount: counts.failed,
    isStopping: false,
    outputFormatError: false,
    fileSelectionError: false,
    canProcess: true,
    summary: files.length === 0 ? "" : `${files.length} images ready`,
    lastProcessingIndex,
    keptCount: files.filter((f) => f.status === "error" && f.retry === "save").length,
    confirmReset: false,
    confirmRemovePath: null,
    ...flags,
  };
}

export type RecordedCall = [keyof ImageBatchActions, ...unknown[]];

/** Operations that only record how they were called. */
export function recordingActions(calls: RecordedCall[]): ImageBatchActions {
  const record =
    (name: keyof ImageBatchActions) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
      return Promise.resolve();
    };
  return {
    selectFiles: record("selectFiles"),
    selectFolder: record("selectFolder"),
    removeFile: record("removeFile") as ImageBatchActions["removeFile"],
    revealOutputFile: record("revealOutputFile"),
    start: record("start"),
    retryFailed: record("retryFailed"),
    reset: record("reset") as ImageBatchActions["reset"],
    requestReset: record("requestReset") as ImageBatchActions["requestReset"],
    cancelReset: record("cancelReset") as ImageBatchActions["cancelReset"],
    requestRemove: record("requestRemove") as ImageBatchActions["requestRemove"],
    cancelRemove: record("cancelRemove") as ImageBatchActions["cancelRemove"],
    stop: record("stop") as ImageBatchActions["stop"],
  };
}
