import { useRef } from "react";
import { useTranslation } from "../../i18n";
import { focusWhenReady, useFocusAfterReset, useFollowRow } from "../../ui/batch";
import { ScreenHeading } from "../../ui/ScreenHeading";
import type { PdfBatchView } from "../types";
import type { PdfBatchActions } from "./actions";
import { FileList } from "./FileList";
import { SummaryBar } from "./SummaryBar";
import { Toolbar } from "./Toolbar";
import { OutputOptions } from "../../files/OutputOptions";

/**
 * The PDF screen drawn from one batch snapshot: toolbar, summary bar and the
 * file list, which takes the remaining height and alone scrolls.
 */
export function PdfOcrView({ view, actions }: { view: PdfBatchView; actions: PdfBatchActions }) {
  const { t } = useTranslation();
  const follow = useFollowRow({ target: view.currentFileIndex, keepClear: view.phase === "setup" });
  const refs = {
    files: useRef<HTMLButtonElement>(null),
    folder: useRef<HTMLButtonElement>(null),
    format: useRef<HTMLDivElement>(null),
  };
  const summaryRef = useRef<HTMLParagraphElement>(null);
  const latest = useRef(view);
  latest.current = view;

  const viewActions = useFocusAfterReset(actions, view.files.length === 0 && view.phase === "setup", () => refs.files.current);

  // After Start the focus goes where the user is needed: the summary of the
  // run that began (the button itself goes away), or what is still missing.
  const onStart = () => {
    const from = document.activeElement;
    void actions.start();
    void focusWhenReady(() => {
      const v = latest.current;
      if (v.phase === "processing") return summaryRef.current;
      if (v.fileSelectionError) return refs.files.current;
      if (v.outputFormatError) return refs.format.current;
      return null;
    }, from);
  };

  return (
    <div className="flex h-[calc(100vh-3.5rem)] w-full min-w-0 flex-col gap-4 p-6" data-testid="pdf-ocr-screen">
      <ScreenHeading>{t("pdfOcr.emptyTitle")}</ScreenHeading>
      <Toolbar view={view} actions={viewActions} refs={refs} />
      <OutputOptions screen="pdf-ocr" disabled={view.controlsDisabled} />
      <SummaryBar view={view} actions={viewActions} summaryRef={summaryRef} onStart={onStart} />
      <FileList view={view} actions={viewActions} follow={follow} />
    </div>
  );
}
