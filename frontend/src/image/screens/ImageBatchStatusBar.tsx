import * as Dialog from "@radix-ui/react-dialog";
import { Square } from "lucide-react";
import { useId, useSyncExternalStore, type RefObject } from "react";
import { useTranslation } from "../../i18n";
import { StartHint, SummaryLine } from "../../ui/batch";
import { Button } from "../../ui/Button";
import { Spinner } from "../../ui/Spinner";
import { rowTexts } from "../recognised/rowTexts";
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
  // Fields the service found no value for, on the rows done: an extraction that "succeeded"
  // with blanks says so.
  useSyncExternalStore(rowTexts.subscribe, rowTexts.getVersion);
  let emptyFields = 0;
  for (const f of batch.files) if (f.status === "done") emptyFields += rowTexts.emptyFields(f.path) ?? 0;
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
      <SummaryLine ref={summaryRef} parts={[imageBatchSummary(batch, t), ...(emptyFields > 0 ? [t("imageRun.emptyFields", { count: emptyFields })] : [])]} />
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
        <Button variant="outline" disabled={busy || empty} onClick={() => actions.requestReset()} data-testid="image-reset">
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
      <ResetDialog batch={batch} actions={actions} />
    </div>
  );
}

/** Asks before a cleared list drops paid answers whose outputs are not saved yet. */
function ResetDialog({ batch, actions }: ImageBatchProps) {
  const { t } = useTranslation();
  const busy = batch.isLoadingFiles || batch.isCheckingQuota || batch.isProcessing;
  return (
    <Dialog.Root
      open={batch.confirmReset}
      onOpenChange={(o) => {
        if (!o) actions.cancelReset();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50 animate-fade-in" />
        <Dialog.Content
          className="fixed left-1/2 top-1/2 z-50 grid w-[calc(100%-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border border-border bg-card p-6 text-card-foreground shadow-lg"
          data-testid="image-reset-dialog"
        >
          <div className="flex flex-col gap-2 text-center sm:text-left">
            <Dialog.Title className="font-serif text-lg font-semibold leading-none">{t("imageRun.resetConfirmTitle")}</Dialog.Title>
            <Dialog.Description className="text-sm text-muted-foreground">{t("imageRun.resetConfirmDescription")}</Dialog.Description>
          </div>
          <div className="flex flex-col-reverse gap-2 sm:flex-row sm:justify-end">
            <Button variant="outline" disabled={busy} onClick={() => actions.cancelReset()} data-testid="image-reset-cancel">
              {t("imageRun.cancelReset")}
            </Button>
            <Button variant="destructive" disabled={busy} onClick={() => actions.reset()} data-testid="image-reset-confirm">
              {t("imageRun.confirmReset")}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
