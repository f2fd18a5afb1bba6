import { useCallback, useMemo, useState, type ReactNode } from "react";
import { useTranslation } from "../../i18n";
import { PRIVATE_CONTENT } from "../../ui/privacy";
import { cn } from "../../ui/cn";
import type { ImageBatchDeps } from "../deps";
import { processImageFor } from "../process";
import type { ImageBatchView, ImageMode } from "../types";
import type { ImageBatchActions } from "./batchProps";
import { ImageBatchEmptyState, ImageBatchFileList } from "./ImageBatchFileList";
import { ImageBatchHeader } from "./ImageBatchHeader";
import { ImageBatchStatusBar } from "./ImageBatchStatusBar";
import { IMAGE_MODE_SCREENS } from "./modes";
import { useImageBatch } from "./useImageBatch";

export interface ImageBatchLayoutProps {
  mode: ImageMode;
  batch: ImageBatchView;
  actions: ImageBatchActions;
  outputFormat: string;
  onOutputFormatChange: (value: string) => void;
  canProcess: boolean;
  /** Between the header and the status bar (the extraction field editor). */
  editor?: ReactNode;
}

/**
 * The one layout of the image screens, filling the window below the top bar:
 * header, editor, status bar, and the list taking the rest and scrolling on
 * its own. File names, paths and field names stay out of the analytics
 * client's automatic capture.
 */
export function ImageBatchLayout({ mode, batch, actions, outputFormat, onOutputFormatChange, canProcess, editor }: ImageBatchLayoutProps) {
  const { t } = useTranslation();
  const screen = IMAGE_MODE_SCREENS[mode];
  return (
    <div
      className={cn("flex h-[calc(100vh-3.5rem)] min-h-0 flex-col gap-4 p-4 md:p-6", PRIVATE_CONTENT)}
      data-testid="image-batch-screen"
      data-mode={mode}
    >
      <ImageBatchHeader
        batch={batch}
        actions={actions}
        outputFormat={outputFormat}
        formatOptions={screen.formats}
        onOutputFormatChange={onOutputFormatChange}
      />
      {editor}
      <ImageBatchStatusBar batch={batch} actions={actions} actionLabel={t(screen.actionKey)} canProcess={canProcess} />
      <ImageBatchFileList
        batch={batch}
        actions={actions}
        emptyState={<ImageBatchEmptyState title={t(screen.titleKey)} description={t(screen.descriptionKey)} />}
      />
    </div>
  );
}

export interface ImageScreenProps {
  /** Stand-ins for parts of what the runner uses from the page (tests). */
  deps?: Partial<ImageBatchDeps>;
}

interface ImageModeScreenProps extends ImageScreenProps {
  mode: ImageMode;
  fields?: ReadonlyArray<string>;
  canProcess?: boolean;
  onInvalidProcess?: () => void;
  renderEditor?: (batch: ImageBatchView) => ReactNode;
}

/** One image screen: its output-format choice and its own runner, for as long as it is shown. */
export function ImageModeScreen({ mode, fields, canProcess = true, onInvalidProcess, renderEditor, deps }: ImageModeScreenProps) {
  const [outputFormat, setOutputFormat] = useState("");
  const processImage = useMemo(() => processImageFor(mode, outputFormat, { fields }), [mode, outputFormat, fields]);
  const onReset = useCallback(() => setOutputFormat(""), []);
  const { runner, batch } = useImageBatch({ outputFormat, processImage, canProcess, onInvalidProcess, onReset }, deps);
  return (
    <ImageBatchLayout
      mode={mode}
      batch={batch}
      actions={runner}
      outputFormat={outputFormat}
      onOutputFormatChange={setOutputFormat}
      canProcess={canProcess}
      editor={renderEditor?.(batch)}
    />
  );
}
