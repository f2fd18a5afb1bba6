import { useEffect, useRef, type ReactNode } from "react";
import { useTranslation } from "../../i18n";
import { BatchEmptyState, FileRow, RevealOutputButton, TruncatedText, useFollowRow, type StatusTone } from "../../ui/batch";
import type { ImageFileStatus } from "../types";
import type { ImageBatchProps } from "./batchProps";

const TONES: Record<ImageFileStatus, StatusTone> = {
  pending: "none",
  processing: "working",
  done: "success",
  error: "problem",
  skipped: "inactive",
};

/** The centred panel of an empty list: the mode's title, what it does, where results go. */
export function ImageBatchEmptyState({ title, description }: { title: string; description: string }) {
  const { t } = useTranslation();
  return (
    <BatchEmptyState title={title}>
      <p className="max-w-xl text-sm text-muted-foreground">
        {description} {t("imageBatch.localStorageHint")}
      </p>
      <p className="text-xs text-muted-foreground">{t("imageBatch.supportedFormats")}</p>
    </BatchEmptyState>
  );
}

export interface ImageBatchFileListProps extends ImageBatchProps {
  /** What an empty list shows; a short hint without it. */
  emptyState?: ReactNode;
}

/**
 * The rows of the batch in a bordered area that scrolls on its own. During a
 * run it keeps the last row being processed in view until the user scrolls by
 * hand; the mark is forgotten once no row is processing any more.
 */
export function ImageBatchFileList({ batch, actions, emptyState }: ImageBatchFileListProps) {
  const { t } = useTranslation();
  const follow = useFollowRow({ target: batch.lastProcessingIndex, forwardOnly: true });
  const idle = batch.lastProcessingIndex < 0 && !batch.isProcessing;
  const wasIdle = useRef(idle);
  const { clearMark } = follow;
  useEffect(() => {
    if (idle && !wasIdle.current) clearMark();
    wasIdle.current = idle;
  }, [idle, clearMark]);

  const removable = !(batch.isProcessing || batch.isLoadingFiles || batch.isCheckingQuota);
  return (
    <div
      className="min-h-0 flex-1 overflow-y-auto rounded-lg border bg-card"
      data-testid="image-batch-list"
      {...follow.listHandlers}
    >
      {batch.files.length === 0 ? (
        (emptyState ?? (
          <div className="flex h-full items-center justify-center p-8 text-sm text-muted-foreground">
            {t("imageBatch.emptyListHint")}
          </div>
        ))
      ) : (
        <ul className="divide-y">
          {batch.files.map((file, index) => (
            <FileRow
              key={file.path}
              ref={follow.rowRef(index)}
              tone={TONES[file.status]}
              status={file.status}
              name={file.name}
              path={file.path}
              onRemove={removable ? () => actions.removeFile(index) : undefined}
              removeLabel={t("imageBatch.removeFile", { name: file.name })}
            >
              <div className="flex h-5 min-w-0 items-center">
                {file.status === "done" && file.outputPath ? (
                  <RevealOutputButton
                    path={file.outputPath}
                    label={t("imageBatch.revealOutputFile", { path: file.outputPath })}
                    onReveal={() => void actions.revealOutputFile(file.outputPath!)}
                  />
                ) : (file.status === "error" || file.status === "skipped") && file.error ? (
                  <TruncatedText text={file.error} className="text-destructive" />
                ) : null}
              </div>
            </FileRow>
          ))}
        </ul>
      )}
    </div>
  );
}
