import { useRef, useState } from "react";
import { useTranslation } from "../../i18n";
import { Button } from "../../ui/Button";
import { cn } from "../../ui/cn";
import { PRIVATE_CONTENT } from "../../ui/privacy";
import { Tooltip } from "../../ui/Tooltip";
import {
  BatchEmptyState,
  FileRow,
  focusWhenReady,
  PageProgress,
  RevealOutputButton,
  RowNote,
  TruncatedText,
  type FollowRow,
  type StatusTone,
} from "../../ui/batch";
import { OpenOutputButton } from "../../results/OpenOutputButton";
import { isPausedByUser, reasonKey, renderRowText } from "../rowState";
import type { PdfBatchFile, PdfBatchView, PdfFileStatus } from "../types";
import type { PdfBatchActions } from "./actions";
import { isPartial } from "./summary";

const TONES: Record<PdfFileStatus, StatusTone> = {
  pending: "none",
  processing: "working",
  done: "success",
  attention: "problem",
  skipped: "inactive",
  discarded: "inactive",
};

/** A question asked inside one row before something that cannot be undone. */
interface RowQuestion {
  path: string;
  kind: "export" | "remove";
}

interface ListProps {
  view: PdfBatchView;
  actions: PdfBatchActions;
  follow: FollowRow;
}

/** The list area: the empty state, the filter's empty state, or one row per shown file. It scrolls on its own. */
export function FileList({ view, actions, follow }: ListProps) {
  const { t } = useTranslation();
  const [question, setQuestion] = useState<RowQuestion | null>(null);
  // Where the focus returns when a question is answered with "keep".
  const askedFrom = useRef<HTMLElement | null>(null);
  const ask = (q: RowQuestion | null) => {
    if (q) askedFrom.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    setQuestion(q);
  };
  const dismiss = () => {
    const back = askedFrom.current;
    setQuestion(null);
    if (back) void focusWhenReady(() => (back.isConnected ? back : null));
  };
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
          {view.filteredFiles.map(({ file, originalIndex }) => {
            const asked = question?.path === file.path ? question.kind : null;
            return (
              <FileRow
                key={file.path}
                ref={follow.rowRef(originalIndex)}
                tone={isPartial(file) ? "partial" : isPausedByUser(file) ? "paused" : TONES[file.status]}
                status={file.status}
                partial={isPartial(file)}
                path={file.path}
                name={file.name}
                nameMuted={file.status === "discarded"}
                // Removing a file that holds paid progress asks first, as Discard does.
                onRemove={
                  view.isBusy
                    ? undefined
                    : () => (file.pdfId ? ask({ path: file.path, kind: "remove" }) : actions.removeFile(originalIndex))
                }
                removeLabel={t("pdfOcr.removeFile", { name: file.name })}
              >
                {asked === "remove" ? (
                  <RemoveQuestion
                    busy={view.isBusy}
                    onRemove={() => {
                      setQuestion(null);
                      actions.removeFile(originalIndex, { discardProgress: true });
                    }}
                    onKeep={dismiss}
                  />
                ) : (
                  <RowDetails
                    view={view}
                    actions={actions}
                    file={file}
                    index={originalIndex}
                    askingExport={asked === "export"}
                    onAskExport={() => ask({ path: file.path, kind: "export" })}
                    onDismiss={dismiss}
                    onAnswered={() => setQuestion(null)}
                  />
                )}
              </FileRow>
            );
          })}
        </ul>
      )}
    </div>
  );
}

interface DetailProps {
  view: PdfBatchView;
  actions: PdfBatchActions;
  file: PdfBatchFile;
  index: number;
  askingExport: boolean;
  onAskExport: () => void;
  onDismiss: () => void;
  onAnswered: () => void;
}

function RowDetails(props: DetailProps) {
  const { t } = useTranslation();
  const { view, actions, file } = props;
  switch (file.status) {
    case "pending":
      // In a run, a waiting file says so; before it, nothing needs saying.
      return view.phase === "processing" ? <RowNote testId="batch-row-stage">{t("workflow.stages.queued")}</RowNote> : null;
    case "processing":
      return (
        <div className="flex flex-col gap-1">
          {file.retry ? (
            <RowNote testId="batch-row-stage">{t("pdfRun.retrying", { ...file.retry })}</RowNote>
          ) : (
            file.stage && <RowNote testId="batch-row-stage">{t(`workflow.stages.${file.stage}`)}</RowNote>
          )}
          <PageProgress completed={file.completedPagesCount ?? 0} total={file.pageCount} />
        </div>
      );
    case "done":
      return (
        <div className="flex min-w-0 flex-col gap-1">
          {isPartial(file) && (
            <span className="text-xs font-medium text-warning" data-testid="pdf-partial">
              {t("pdfRun.exported", { completed: file.completedPagesCount ?? 0, total: file.pageCount })}
            </span>
          )}
          {file.outputPath ? (
            <div className="flex min-w-0 items-center gap-2">
              <RevealOutputButton
                path={file.outputPath}
                label={t("pdfOcr.revealOutputFile", { path: file.outputPath })}
                onReveal={() => void actions.revealOutputFile(file.outputPath as string)}
              />
              <OpenOutputButton path={file.outputPath} />
            </div>
          ) : null}
        </div>
      );
    case "skipped":
      return file.error ? <TruncatedText text={renderRowText(file.error, t)} className="text-destructive" /> : null;
    case "discarded":
      return <span className="text-xs text-muted-foreground">{t("pdfOcr.discarded")}</span>;
    case "attention":
      return <AttentionRegion {...props} />;
    default:
      return null;
  }
}

/** Why a failed file failed, in the user's words, and what of it was kept or charged. */
function failureNotes(file: PdfBatchFile, t: (key: string, values?: Record<string, string | number>) => string): string[] {
  const notes: string[] = [];
  const key = file.failure ? reasonKey(file.failure.reason) : null;
  if (key) notes.push(t(key));
  const kept = file.completedPagesUnknown ? 0 : Math.min(file.completedPagesCount ?? 0, file.pageCount || Infinity);
  // Pages sent are paid for whether or not their results came back; the job keeps them.
  const paid = Math.min(Math.max(file.paidPagesCount ?? 0, kept), file.pageCount || Infinity);
  if (file.pdfId && paid > kept) notes.push(t("pdfRun.paidPages", { paid, completed: kept }));
  else if (file.pdfId && kept > 0) notes.push(kept === 1 ? t("pdfRun.keptOnePage") : t("pdfRun.keptPages", { count: kept }));
  else if (!file.pdfId && file.failure?.beforeJob) notes.push(t("workflow.charges.nothing"));
  return notes;
}

/** What a failed file offers: its reason and progress, and continuing, exporting or discarding it. */
function AttentionRegion({ view, actions, file, index, askingExport, onAskExport, onDismiss, onAnswered }: DetailProps) {
  const { t } = useTranslation();
  const busy = view.isBusy;
  if (view.confirmDiscardPath === file.path) {
    return (
      <div role="group" className="flex flex-wrap items-center gap-2" data-testid="pdf-discard-confirm">
        <span className="text-xs font-medium">{t("pdfOcr.discardConfirm")}</span>
        <Button variant="destructive" size="sm" disabled={busy} onClick={() => void actions.discardFile(file, index)} data-testid="pdf-discard-yes">
          {t("pdfOcr.confirmDiscard")}
        </Button>
        <Button autoFocus variant="outline" size="sm" disabled={busy} onClick={() => actions.setConfirmDiscardPath(null)} data-testid="pdf-discard-keep">
          {t("pdfOcr.cancelDiscard")}
        </Button>
      </div>
    );
  }
  const completed = Math.min(file.completedPagesCount ?? 0, file.pageCount || Infinity);
  const paused = Boolean(file.pdfId);
  if (askingExport && paused) {
    return (
      <div role="group" className="flex flex-col gap-2" data-testid="pdf-export-confirm">
        <span className="text-xs font-medium">{t("pdfRun.exportConfirm", { completed, total: file.pageCount })}</span>
        <div className="flex flex-wrap items-center gap-2">
          <Button
            size="sm"
            disabled={busy}
            onClick={() => {
              onAnswered();
              void actions.exportPartial(file, index);
            }}
            data-testid="pdf-export-yes"
          >
            {t("pdfRun.exportConfirmYes")}
          </Button>
          <Button autoFocus variant="outline" size="sm" disabled={busy} onClick={onDismiss} data-testid="pdf-export-no">
            {t("pdfRun.exportConfirmNo")}
          </Button>
        </div>
      </div>
    );
  }
  const notes = failureNotes(file, t);
  return (
    <div role="group" className="flex flex-col gap-2" data-testid="pdf-attention">
      <div className="flex flex-col gap-0.5">
        {/* A file the user stopped is paused, not failed: said without the colour of an error. */}
        <span
          className={cn("text-xs", file.failure?.reason === "stopped" ? "text-foreground" : "text-destructive")}
          data-testid="pdf-attention-error"
        >
          {file.error ? renderRowText(file.error, t) : t("pdfOcr.errorProcessing")}
        </span>
        {notes.map((note) => (
          <RowNote key={note}>{note}</RowNote>
        ))}
      </div>
      {(completed > 0 || paused) && (
        <span className="font-mono text-xs text-muted-foreground" data-testid="pdf-attention-progress">
          {/* A row brought back from an earlier session, while the service is asked what its job holds. */}
          {paused && file.completedPagesUnknown
            ? t("pdfOcr.pausedProgressUnknown", { total: file.pageCount })
            : t("pdfOcr.pausedProgress", { completed, total: file.pageCount })}
        </span>
      )}
      <div className="flex flex-wrap items-center gap-2">
        {file.sourceChanged && paused ? (
          // Continuing would join two documents: start over with a new job instead.
          <Button variant="outline" size="sm" disabled={busy} onClick={() => void actions.startAfresh(index)} data-testid="pdf-start-afresh">
            {t("pdfRun.startAfresh")}
          </Button>
        ) : (
          <Button variant="outline" size="sm" disabled={busy} onClick={() => void actions.continueFile(index)} data-testid="pdf-continue-file">
            {paused ? t("pdfOcr.continueProcessing") : t("pdfOcr.retryFromScratch")}
          </Button>
        )}
        {paused && (
          <>
            <ExportButton busy={busy} nothingYet={completed === 0 && !file.completedPagesUnknown} onExport={onAskExport} />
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

/**
 * "Export completed pages": while no page is done it is unavailable, and says
 * why in its tooltip; it stays focusable (a disabled button shows no tooltip).
 */
function ExportButton({ busy, nothingYet, onExport }: { busy: boolean; nothingYet: boolean; onExport: () => void }) {
  const { t } = useTranslation();
  const button = (
    <Button
      variant="outline"
      size="sm"
      disabled={busy}
      aria-disabled={nothingYet || undefined}
      onClick={() => {
        if (!nothingYet) onExport();
      }}
      className={cn(nothingYet && "cursor-not-allowed opacity-50 hover:bg-card")}
      data-testid="pdf-export-partial"
    >
      {t("pdfOcr.exportPartial")}
    </Button>
  );
  return nothingYet && !busy ? (
    <Tooltip content={t("pdfRun.exportNothingYet")} side="top">
      {button}
    </Tooltip>
  ) : (
    button
  );
}

function RemoveQuestion({ busy, onRemove, onKeep }: { busy: boolean; onRemove: () => void; onKeep: () => void }) {
  const { t } = useTranslation();
  return (
    <div role="group" className="flex flex-wrap items-center gap-2" data-testid="pdf-remove-confirm">
      <span className="text-xs font-medium">{t("pdfRun.removeConfirm")}</span>
      <Button variant="destructive" size="sm" disabled={busy} onClick={onRemove} data-testid="pdf-remove-yes">
        {t("pdfRun.removeDiscard")}
      </Button>
      <Button autoFocus variant="outline" size="sm" disabled={busy} onClick={onKeep} data-testid="pdf-remove-keep">
        {t("pdfRun.removeKeep")}
      </Button>
    </div>
  );
}
