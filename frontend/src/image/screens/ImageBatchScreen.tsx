import { useCallback, useMemo, useRef, useState, type ReactNode } from "react";
import { useAccount } from "../../account/AuthProvider";
import { useCreditsDialog } from "../../account/CreditsDialog";
import { useTranslation } from "../../i18n";
import { useNavigationGuard } from "../../shell/guard/NavigationGuard";
import { focusWhenReady, useFocusAfterReset } from "../../ui/batch";
import { cn } from "../../ui/cn";
import { PRIVATE_CONTENT } from "../../ui/privacy";
import { ScreenHeading } from "../../ui/ScreenHeading";
import type { ImageBatchDeps } from "../deps";
import { processImageFor } from "../process";
import { keepRecognisedText } from "../recognised/rowTexts";
import type { ImageBatchView, ImageMode } from "../types";
import type { ImageBatchActions } from "./batchProps";
import { ImageBatchEmptyState, ImageBatchFileList } from "./ImageBatchFileList";
import { ImageBatchHeader } from "./ImageBatchHeader";
import { ImageBatchStatusBar } from "./ImageBatchStatusBar";
import { imageScreenStore } from "./imageScreenStore";
import { IMAGE_MODE_SCREENS } from "./modes";
import { useImageBatch } from "./useImageBatch";
import { OutputOptions } from "../../files/OutputOptions";
import { useHandedFiles } from "../../shell/desktop/handedFiles";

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
  const refs = {
    files: useRef<HTMLButtonElement>(null),
    folder: useRef<HTMLButtonElement>(null),
    format: useRef<HTMLDivElement>(null),
  };
  const summaryRef = useRef<HTMLParagraphElement>(null);
  const latest = useRef(batch);
  latest.current = batch;

  const viewActions = useFocusAfterReset(actions, batch.files.length === 0, () => refs.files.current);

  // After Start the focus goes to the summary of the run that began (the
  // button is disabled meanwhile), or to what is still missing.
  const onStart = () => {
    const from = document.activeElement;
    void actions.start();
    void focusWhenReady(() => {
      const v = latest.current;
      if (v.isCheckingQuota || v.isProcessing) return summaryRef.current;
      if (v.fileSelectionError) return refs.files.current;
      if (v.outputFormatError) return refs.format.current;
      return null;
    }, from);
  };

  return (
    <div
      className={cn("flex h-[calc(100vh-3.5rem)] min-h-0 flex-col gap-4 p-4 md:p-6", PRIVATE_CONTENT)}
      data-testid="image-batch-screen"
      data-mode={mode}
    >
      <ScreenHeading>{t(screen.titleKey)}</ScreenHeading>
      <ImageBatchHeader
        batch={batch}
        actions={viewActions}
        outputFormat={outputFormat}
        formatOptions={screen.formats}
        onOutputFormatChange={onOutputFormatChange}
        refs={refs}
      />
      <OutputOptions screen={`image-${mode}`} disabled={batch.controlsDisabled} />
      {editor}
      <ImageBatchStatusBar
        batch={batch}
        actions={viewActions}
        actionLabel={t(screen.actionKey)}
        canProcess={canProcess}
        outputFormat={outputFormat}
        summaryRef={summaryRef}
        onStart={onStart}
      />
      <ImageBatchFileList
        batch={batch}
        actions={viewActions}
        emptyState={<ImageBatchEmptyState title={t(screen.titleKey)} description={t(screen.descriptionKey)} screen={`image-${mode}`} />}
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

/**
 * One image screen: its output-format choice and its runner, both kept for the
 * signed-in user between visits. The format starts as the one last chosen here.
 */
export function ImageModeScreen(props: ImageModeScreenProps) {
  const account = useAccount();
  const userId = account.session?.user?.id ?? null;
  // Another user has a list of their own: the screen starts over with it.
  return <UserImageScreen key={userId ?? ""} userId={userId} {...props} />;
}

function UserImageScreen({
  userId,
  mode,
  fields,
  canProcess = true,
  onInvalidProcess,
  renderEditor,
  deps,
}: ImageModeScreenProps & { userId: string | null }) {
  const account = useAccount();
  const { openCreditsDialog } = useCreditsDialog();
  const guard = useNavigationGuard();
  const links = {
    refreshUser: account.refreshUser,
    openCreditsDialog,
    guard: { register: guard.register, unregister: guard.unregister },
  };
  const store = imageScreenStore(
    mode,
    userId,
    links,
    // Only for the first visit; the screen passes its real inputs before any run.
    () => ({ outputFormat: "", processImage: processImageFor(mode, "", { fields }), canProcess }),
    deps,
  );
  const [outputFormat, setOutputFormat] = useState(() => store.format);
  const processImage = useMemo(
    () => keepRecognisedText(mode, processImageFor(mode, outputFormat, { fields })),
    [mode, outputFormat, fields],
  );
  const chooseFormat = useCallback(
    (value: string) => {
      store.chooseFormat(value);
      setOutputFormat(value);
    },
    [store],
  );
  // An emptied list starts again with the format last chosen.
  const onReset = useCallback(() => setOutputFormat(store.formatAfterReset()), [store]);
  const { batch } = useImageBatch({ outputFormat, processImage, canProcess, onInvalidProcess, onReset }, deps, () => store.runner);
  // Files handed over by a later start of the program join the list as a drop's do.
  useHandedFiles(mode, !batch.controlsDisabled, (paths) => store.runner.addPaths(paths));
  return (
    <ImageBatchLayout
      mode={mode}
      batch={batch}
      actions={store.actions}
      outputFormat={outputFormat}
      onOutputFormatChange={chooseFormat}
      canProcess={canProcess}
      editor={renderEditor?.(batch)}
    />
  );
}
