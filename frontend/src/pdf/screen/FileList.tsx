import { useTranslation } from "../../i18n";
import { Button } from "../../ui/Button";
import { cn } from "../../ui/cn";
import { PRIVATE_CONTENT } from "../../ui/privacy";
import {
  BatchEmptyState,
  FileRow,
  PageProgress,
  RevealOutputButton,
  TruncatedText,
  type FollowRow,
  type StatusTone,
} from "../../ui/batch";
import type { PdfBatchFile, PdfBatchView, PdfFileStatus } from "../types";
import type { PdfBatchActions } from "./actions";

const TONES: Record<PdfFileStatus, StatusTone> = {
  pending: "none",
  processing: "working",
  done: "success",
  attention: "problem",
  skipped: "inactive",
  discarded: "inactive",
};

interface ListProps {
  view: PdfBatchView;
  actions: PdfBatchActions;
  follow: FollowRow;
}

/** The list area: the empty state, the filter's empty state, or one row per shown file. It scrolls on its own. */
export function FileList({ view, actions, follow }: ListProps) {
  const { t } = useTranslation();
  return (
    <div
      className={cn("min-h-0 flex-1 overflow-y-auto rounded-lg border bg-card", PRIVATE_CONTENT)}
      data-testid="pdf-file-list"
      {...follow.listHandlers}
    >
      {view.files.length === 0 ? (
        <BatchEmptyState title={t("pdfOcr.emptyTitle")}>
          <p className="max-w-md text-sm text-muted-foreground">{t("pdfOcr.uploadSubtitle")}</p>
        </BatchEmptyState>
      ) : view.filteredFiles.length === 0 ? (
        <div className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center" data-testid="pdf-no-attention">
          <p className="text-sm text-muted-foreground">{t("pdfOcr.noAttentionFiles")}</p>
          <Button variant="link" size="sm" onClick={() => actions.setOnlyAttention(false)} data-testid="pdf-view-all">
            {t("pdfOcr.viewAllFiles")}
          </Button>
        </div>
      ) : (
        <ul className="divide-y divide-border">
          {view.filteredFiles.map(({ file, originalIndex }) => (
            <FileRow
              key={file.path}
              ref={follow.rowRef(originalIndex)}
              tone={TONES[file.status]}
              status={file.status}
              path={file.path}
              name={file.name}
              nameMuted={file.status === "discarded"}
              onRemove={view.isBusy ? undefined : () => actions.removeFile(originalIndex)}
              removeLabel={t("pdfOcr.removeFile", { name: file.name })}
            >
              <RowDetails view={view} actions={actions} file={file} index={originalIndex} />
            </FileRow>
          ))}
        </ul>
      )}
    </div>
  );
}

function RowDetails({ view, actions, file, index }: { view: PdfBatchView; actions: PdfBatchActions; file: PdfBatchFile; index: number }) {
  const { t } = useTranslation();
  switch (file.status) {
    case "processing":
      return <PageProgress completed={file.completedPagesCount ?? 0} total={file.pageCount} />;
    case "done":
      return file.outputPath ? (
        <RevealOutputButton
          path={file.outputPath}
          label={t("pdfOcr.revealOutputFile", { path: file.outputPath })}
          onReveal={() => void actions.revealOutputFile(file.outputPath as string)}
        />
      ) : null;
    case "skipped":
      return file.error ? <TruncatedText text={file.error} className="text-destructive" /> : null;
    case "discarded":
      return <span className="text-xs text-muted-foreground">{t("pdfOcr.discarded")}</span>;
    case "attention":
      return <AttentionRegion view={view} actions={actions} file={file} index={index} />;
    default:
      return null;
  }
}

/** What a failed file offers: its reason and progress, and continuing, exporting or discarding it. */
function AttentionRegion({ view, actions, file, index }: { view: PdfBatchView; actions: PdfBatchActions; file: PdfBatchFile; index: number }) {
  const { t } = useTranslation();
  const busy = view.isBusy;
  if (view.confirmDiscardPath === file.path) {
    return (
      <div role="group" className="flex flex-wrap items-center gap-2" data-testid="pdf-discard-confirm">
        <span className="text-xs font-medium">{t("pdfOcr.discardConfirm")}</span>
        <Button variant="destructive" size="sm" disabled={busy} onClick={() => void actions.discardFile(file, index)} data-testid="pdf-discard-yes">
          {t("pdfOcr.confirmDiscard")}
        </Button>
        <Button variant="outline" size="sm" disabled={busy} onClick={() => actions.setConfirmDiscardPath(null)} data-testid="pdf-discard-keep">
          {t("pdfOcr.cancelDiscard")}
        </Button>
      </div>
    );
  }
  const completed = file.completedPagesCount ?? 0;
  const paused = Boolean(file.pdfId);
  return (
    <div role="group" className="flex flex-col gap-2" data-testid="pdf-attention">
      <span className="text-xs text-destructive" data-testid="pdf-attention-error">
        {file.error || t("pdfOcr.errorProcessing")}
      </span>
      {completed > 0 && (
        <span className="font-mono text-xs text-muted-foreground" data-testid="pdf-attention-progress">
          {t("pdfOcr.pausedProgress", { completed: Math.min(completed, file.pageCount || completed), total: file.pageCount })}
        </span>
      )}
      <div className="flex flex-wrap items-center gap-2">
        <Button variant="outline" size="sm" disabled={busy} onClick={() => void actions.continueFile(index)} data-testid="pdf-continue-file">
          {paused ? t("pdfOcr.continueProcessing") : t("pdfOcr.retryFromScratch")}
        </Button>
        {paused && (
          <>
            <Button variant="outline" size="sm" disabled={busy} onClick={() => void actions.exportPartial(file, index)} data-testid="pdf-export-partial">
              {t("pdfOcr.exportPartial")}
            </Button>
            <Button
              variant="ghost"
              size="sm"
              disabled={busy}
              onClick={() => actions.setConfirmDiscardPath(file.path)}
              className="text-muted-foreground hover:bg-destructive/10 hover:text-destructive"
              data-testid="pdf-discard"
            >
              {t("pdfOcr.discard")}
            </Button>
          </>
        )}
      </div>
    </div>
  );
}
