import { useTranslation } from "../../i18n";
import { SummaryLine } from "../../ui/batch";
import { Button } from "../../ui/Button";
import { Spinner } from "../../ui/Spinner";
import { imageBatchSummary } from "../runner";
import type { ImageBatchProps } from "./batchProps";

export interface ImageBatchStatusBarProps extends ImageBatchProps {
  actionLabel: string;
  canProcess: boolean;
}

/** The summary line on the left; retry, reset and the mode's action on the right. */
export function ImageBatchStatusBar({ batch, actions, actionLabel, canProcess }: ImageBatchStatusBarProps) {
  const { t } = useTranslation();
  const busy = batch.isLoadingFiles || batch.isCheckingQuota || batch.isProcessing;
  const empty = batch.files.length === 0;
  const checking = (
    <>
      <Spinner />
      {t("imageBatch.checkingQuota")}
    </>
  );
  return (
    <div className="flex flex-wrap items-center justify-between gap-3" data-testid="image-batch-status">
      {/* Worked out here too, so a change of language shows at once. */}
      <SummaryLine parts={[imageBatchSummary(batch, t)]} />
      <div className="flex flex-wrap items-center gap-2">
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
          onClick={() => void actions.start()}
          data-testid="image-start"
        >
          {batch.isCheckingQuota ? checking : actionLabel}
        </Button>
      </div>
    </div>
  );
}
