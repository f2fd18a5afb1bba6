import * as Dialog from "@radix-ui/react-dialog";
import { Square } from "lucide-react";
import { useId, type RefObject } from "react";
import { useTranslation } from "../../i18n";
import { Button } from "../../ui/Button";
import { cn } from "../../ui/cn";
import { Spinner } from "../../ui/Spinner";
import { StartHint, SummaryLine } from "../../ui/batch";
import type { PdfBatchView } from "../types";
import type { PdfBatchActions } from "./actions";
import { pdfSummaryParts } from "./summary";

export interface SummaryBarProps {
  view: PdfBatchView;
  actions: PdfBatchActions;
  summaryRef: RefObject<HTMLParagraphElement | null>;
  /** Start pressed: the screen starts the run and moves the focus after it. */
  onStart: () => void;
}

/** Summary line and attention filter on the left; reset and start (or, during a run, stop) on the right. */
export function SummaryBar({ view, actions, summaryRef, onStart }: SummaryBarProps) {
  const { t } = useTranslation();
  const stopHintId = useId();
  const { counts } = view;
  const open = counts.pending + counts.attention;
  const listEmpty = view.files.length === 0;
  const showStart = view.phase === "setup" || open > 0;
  const stopping = Boolean(view.isStopping);
  // Why Start did not begin, next to it.
  const missing: string[] = [];
  if (view.fileSelectionError) missing.push(t("workflow.addFilesFirst"));
  if (view.outputFormatError) missing.push(t("workflow.chooseFormatFirst"));
  return (
    <div className="flex flex-wrap items-center justify-between gap-3" data-testid="pdf-summary-bar">
      <div className="flex min-w-0 flex-wrap items-center gap-3">
        <SummaryLine ref={summaryRef} parts={pdfSummaryParts(view, t)} />
        {counts.attention > 0 && (
          <button
            type="button"
            aria-pressed={view.onlyAttention}
            onClick={() => actions.setOnlyAttention(!view.onlyAttention)}
            data-testid="pdf-attention-filter"
            className={cn(
              "inline-flex h-7 items-center rounded-full border px-3 text-xs font-medium transition-colors",
              "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
              view.onlyAttention
                ? "border-destructive bg-destructive/10 text-destructive"
                : "border-input bg-card text-foreground hover:bg-accent",
            )}
          >
            {`${t("pdfOcr.onlyAttention")} (${counts.attention})`}
          </button>
        )}
      </div>
      {view.phase === "processing" && actions.stop && (
        <div className="flex items-center gap-2">
          <Button
            variant="outline"
            disabled={stopping}
            aria-describedby={stopHintId}
            onClick={() => actions.stop?.()}
            data-testid="pdf-stop"
          >
            {stopping ? <Spinner /> : <Square className="h-3.5 w-3.5" aria-hidden="true" />}
            {stopping ? t("workflow.stopping") : t("workflow.stop")}
          </Button>
          <span id={stopHintId} className="sr-only">
            {t("workflow.stopPdfHint")}
          </span>
        </div>
      )}
      {view.phase !== "processing" && (
        <div className="flex flex-wrap items-center justify-end gap-2">
          <StartHint messages={missing} />
          <Button
            variant="outline"
            disabled={view.isBusy || listEmpty}
            onClick={() => actions.requestReset()}
            data-testid="pdf-reset"
          >
            {view.isComplete ? t("pdfOcr.processAnotherBatch") : t("pdfOcr.clearList")}
          </Button>
          {showStart && (
            <Button
              disabled={view.isBusy || (!listEmpty && open === 0)}
              onClick={onStart}
              data-testid="pdf-start"
            >
              {view.phase === "setup" ? t("pdfOcr.startOcr") : t("pdfOcr.continueProcessing")}
            </Button>
          )}
        </div>
      )}
      <ResetDialog view={view} actions={actions} />
    </div>
  );
}

function ResetDialog({ view, actions }: { view: PdfBatchView; actions: PdfBatchActions }) {
  const { t } = useTranslation();
  const paused = view.files.filter((f) => f.pdfId).length;
  return (
    <Dialog.Root
      open={view.confirmReset}
      onOpenChange={(o) => {
        if (!o) actions.cancelReset();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50 animate-fade-in" />
        <Dialog.Content
          className="fixed left-1/2 top-1/2 z-50 grid w-[calc(100%-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border border-border bg-card p-6 text-card-foreground shadow-lg"
          data-testid="pdf-reset-dialog"
        >
          <div className="flex flex-col gap-2 text-center sm:text-left">
            <Dialog.Title className="font-serif text-lg font-semibold leading-none">{t("pdfOcr.resetConfirmTitle")}</Dialog.Title>
            <Dialog.Description className="text-sm text-muted-foreground">
              {t("pdfOcr.resetConfirmDescription", { count: paused })}
            </Dialog.Description>
          </div>
          <div className="flex flex-col-reverse gap-2 sm:flex-row sm:justify-end">
            <Button variant="outline" disabled={view.isBusy} onClick={() => actions.cancelReset()} data-testid="pdf-reset-cancel">
              {t("pdfOcr.cancelReset")}
            </Button>
            <Button variant="destructive" disabled={view.isBusy} onClick={() => actions.reset()} data-testid="pdf-reset-confirm">
              {t("pdfOcr.confirmReset")}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
