import { Square } from "lucide-react";
import { useId, type RefObject } from "react";
import { useTranslation } from "../../i18n";
import { StartHint, SummaryLine } from "../../ui/batch";
import { Button } from "../../ui/Button";
import { Spinner } from "../../ui/Spinner";
import { imageBatchSummary } from "../runner";
import type { ImageBatchProps } from "./batchProps";

export interface ImageBatchStatusBarProps extends ImageBatchProps {
  actionLabel: string;
  canProcess: boolean;
  /** The chosen format, to tell why Start did not begin. */
  outputFormat?: string;
  summaryRef?: RefObject<HTMLParagraphElement | null>;
  /** The action button pressed; the screen's own start when given (it also moves the focus). */
  onStart?: () => void;
}

/** The summary line on the left; retry, reset and the mode's action (or, during a run, stop) on the right. */
export function ImageBatchStatusBar({ batch, actions, actionLabel, canProcess, outputFormat, summaryRef, onStart }: ImageBatchStatusBarProps) {
  const { t } = useTranslation();
  const stopHintId = useId();
  const busy = batch.isLoadingFiles || batch.isCheckingQuota || batch.isProcessing;
  const empty = batch.files.length === 0;
  const missing: string[] = [];
  if (batch.fileSelectionError) missing.push(t("workflow.addFilesFirst"));
  if (batch.outputFormatError && !outputFormat) missing.push(t("workflow.chooseFormatFirst"));
  const checking = (
    <>
      <Spinner />
      {t("imageBatch.checkingQuota")}
    </>
  );
  return (
    <div className="flex flex-wrap items-center justify-between gap-3" data-testid="image-batch-status">
      {/* Worked out here too, so a change of language shows at once. */}
      <SummaryLine ref={summaryRef} parts={[imageBatchSummary(batch, t)]} />
      <div className="flex flex-wrap items-center justify-end gap-2">
        <StartHint messages={missing} />
        {batch.isProcessing && actions.stop && (
          <>
            <Button
              variant="outline"
              disabled={batch.isStopping}
              aria-describedby={stopHintId}
              onClick={() => actions.stop?.()}
              data-testid="image-stop"
            >
              {batch.isStopping ? <Spinner /> : <Square className="h-3.5 w-3.5" aria-hidden="true" />}
              {batch.isStopping ? t("workflow.stopping") : t("workflow.stop")}
            </Button>
            <span id={stopHintId} className="sr-only">
              {t("workflow.stopImagesHint")}
            </span>
          </>
        )}
        {batch.failureCount > 0 && (
          <Button
            variant="outline"
            disabled={busy || !canProcess}
            onClick={() => void actions.retryFailed()}
            data-testid="image-retry"
          >
            {batch.isCheckingQuota ? checking : t("imageBatch.retryFailed")}
          </Button>
        )}
        <Button variant="outline" disabled={busy || empty} onClick={() => actions.reset()} data-testid="image-reset">
          {batch.isComplete ? t("imageBatch.processAnotherBatch") : t("imageBatch.clearList")}
        </Button>
        <Button
          // An empty list keeps the button usable: pressing it marks what is missing.
          disabled={busy || !canProcess || (!empty && batch.counts.pending === 0)}
          onClick={() => (onStart ? onStart() : void actions.start())}
          data-testid="image-start"
        >
          {batch.isCheckingQuota ? checking : actionLabel}
        </Button>
      </div>
    </div>
  );
}
