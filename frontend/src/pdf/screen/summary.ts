import { isPausedByUser } from "../rowState";
import type { PdfBatchFile, PdfBatchView } from "../types";

type Translate = (key: string, values?: Record<string, string | number>) => string;

/** A file saved with pages missing (its completed pages exported): done, but only in part. */
export function isPartial(file: PdfBatchFile): boolean {
  return file.status === "done" && file.pageCount > 0 && (file.completedPagesCount ?? file.pageCount) < file.pageCount;
}

/** The parts of the batch's summary line, in order; the empty ones are dropped when joined. */
export function pdfSummaryParts(view: PdfBatchView, t: Translate): string[] {
  const { counts, phase } = view;
  if (view.files.length === 0) return [];
  const parts: string[] = [];
  // Files the user stopped are paused: neither processed nor in need of attention.
  const stopped = view.files.filter(isPausedByUser).length;
  const progress = () => t("pdfOcr.batchProgress", { processed: counts.settled - stopped, total: counts.processable });
  if (phase === "setup") {
    parts.push(
      counts.totalPages > 0
        ? t("pdfOcr.batchReadySummary", { total: view.files.length, count: view.files.length, pages: counts.totalPages })
        : t("pdfOcr.totalFiles", { count: view.files.length }),
    );
  } else if (phase === "processing") {
    parts.push(progress());
  } else {
    parts.push(view.isComplete ? t("pdfOcr.batchSummary") : progress());
  }
  // Files exported in part are counted on their own, not as succeeded.
  const partial = view.files.filter(isPartial).length;
  const succeeded = counts.completed - partial;
  if (succeeded > 0) parts.push(t("pdfOcr.batchSuccessCount", { count: succeeded }));
  if (partial > 0) parts.push(t("pdfRun.partialCount", { count: partial }));
  if (stopped > 0) parts.push(t("pdfRun.stoppedCount", { count: stopped }));
  if (counts.attention - stopped > 0) parts.push(t("pdfOcr.batchAttentionCount", { count: counts.attention - stopped }));
  if (phase !== "processing" && counts.settled > 0 && counts.pending > 0) {
    parts.push(t("pdfOcr.batchPendingCount", { count: counts.pending }));
  }
  if (counts.skipped > 0) parts.push(t("pdfOcr.batchSkipped", { count: counts.skipped }));
  return parts;
}
