// The snapshot the image screens render: the list's counts kept row by row, the summary line,
// and the flags of the controls.
import type { ImageBatchCounts, ImageBatchFile, ImageBatchView } from "./types";

/** The runner's own state, from which each snapshot is made. */
export interface ImageBatchState {
  files: ReadonlyArray<ImageBatchFile>;
  isLoadingFiles: boolean;
  isCheckingQuota: boolean;
  isProcessing: boolean;
  isStopping: boolean;
  /** A run was asked for without an output format. */
  formatFlag: boolean;
  /** A run was asked for with an empty list. */
  listFlag: boolean;
  outputFormat: string;
  canProcess: boolean;
  /** Clearing the list waits for the user to confirm dropping kept paid answers. */
  confirmReset: boolean;
  /** The row whose removal waits for the user to confirm dropping its kept paid answer. */
  confirmRemovePath: string | null;
}

export function countImageFiles(files: ReadonlyArray<ImageBatchFile>): ImageBatchCounts {
  const n = { pending: 0, processing: 0, done: 0, error: 0, skipped: 0 };
  for (const f of files) n[f.status] += 1;
  return { pending: n.pending, processing: n.processing, completed: n.done, failed: n.error, skipped: n.skipped };
}

type Translate = (key: string, values?: Record<string, string | number>) => string;

/**
 * The status bar's summary line: progress or readiness, then the counts that
 * are not zero, joined by " · ". Empty for an empty list.
 */
export function imageBatchSummary(
  view: Pick<ImageBatchView, "files" | "counts" | "isProcessing" | "isComplete">,
  t: Translate,
): string {
  if (view.files.length === 0) return "";
  const { pending, processing, completed, failed, skipped } = view.counts;
  const total = pending + processing + completed + failed;
  const processed = completed + failed;
  const parts: string[] = [];
  if (view.isProcessing || (!view.isComplete && processed > 0 && pending > 0)) {
    parts.push(t("imageBatch.batchProgress", { processed, total }));
  } else if (view.isComplete) {
    parts.push(t("imageBatch.batchSummary"));
  } else {
    parts.push(t("imageBatch.batchReadySummary", { total: view.files.length, count: view.files.length }));
  }
  if (completed > 0) parts.push(t("imageBatch.batchSuccessCount", { count: completed }));
  if (failed > 0) parts.push(t("imageBatch.batchFailedCount", { count: failed }));
  if (!view.isProcessing && processed > 0 && pending > 0) parts.push(t("imageBatch.batchPendingCount", { count: pending }));
  if (skipped > 0) parts.push(t("imageBatch.batchSkipped", { count: skipped }));
  return parts.join(" \u00b7 ");
}

/**
 * The counts of the list, kept up to date row by row: a worker's change of one row then costs
 * no pass over a list of thousands.
 */
export class RowStats {
  pending = 0;
  processing = 0;
  done = 0;
  error = 0;
  skipped = 0;
  /** Failed rows that a retry takes. */
  retryable = 0;
  /** Failed rows holding a paid answer that is not saved yet. */
  kept = 0;
  private readonly processingAt = new Set<number>();

  static of(files: ReadonlyArray<ImageBatchFile>): RowStats {
    const stats = new RowStats();
    for (let i = 0; i < files.length; i++) stats.count(files[i], i, 1);
    return stats;
  }

  /** Adds (1) or takes away (-1) the row at index. */
  count(f: ImageBatchFile, index: number, sign: 1 | -1): void {
    switch (f.status) {
      case "pending":
        this.pending += sign;
        break;
      case "processing":
        this.processing += sign;
        if (sign > 0) this.processingAt.add(index);
        else this.processingAt.delete(index);
        break;
      case "done":
        this.done += sign;
        break;
      case "error":
        this.error += sign;
        if (f.retry !== "none") this.retryable += sign;
        if (f.retry === "save") this.kept += sign;
        break;
      case "skipped":
        this.skipped += sign;
        break;
    }
  }

  /** Index of the last row being processed (at most one per worker), -1 when none. */
  lastProcessingIndex(): number {
    let last = -1;
    for (const i of this.processingAt) if (i > last) last = i;
    return last;
  }
}

export function viewOf(s: ImageBatchState, stats: RowStats, t: Translate): ImageBatchView {
  const files = s.files;
  const counts = {
    pending: stats.pending,
    processing: stats.processing,
    completed: stats.done,
    failed: stats.error,
    skipped: stats.skipped,
  };
  const retryable = stats.retryable;
  const lastProcessingIndex = stats.lastProcessingIndex();
  const isComplete =
    counts.pending + counts.processing + counts.completed + counts.failed > 0 &&
    counts.pending === 0 &&
    counts.processing === 0 &&
    !s.isProcessing;
  const base = { files, counts, isProcessing: s.isProcessing, isComplete };
  return {
    ...base,
    outputFormat: s.outputFormat,
    isLoadingFiles: s.isLoadingFiles,
    isCheckingQuota: s.isCheckingQuota,
    controlsDisabled: s.isLoadingFiles || s.isCheckingQuota || s.isProcessing || isComplete,
    failureCount: retryable,
    isStopping: s.isStopping,
    outputFormatError: s.formatFlag && s.outputFormat === "",
    fileSelectionError: s.listFlag && s.files.length === 0,
    canProcess: s.canProcess,
    summary: imageBatchSummary(base, t),
    lastProcessingIndex,
    keptCount: stats.kept,
    confirmReset: s.confirmReset,
    confirmRemovePath: s.confirmRemovePath,
  };
}
