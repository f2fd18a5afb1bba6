import { useFollowRow } from "../../ui/batch";
import type { PdfBatchView } from "../types";
import type { PdfBatchActions } from "./actions";
import { FileList } from "./FileList";
import { SummaryBar } from "./SummaryBar";
import { Toolbar } from "./Toolbar";

/**
 * The PDF screen drawn from one batch snapshot: toolbar, summary bar and the
 * file list, which takes the remaining height and alone scrolls.
 */
export function PdfOcrView({ view, actions }: { view: PdfBatchView; actions: PdfBatchActions }) {
  const follow = useFollowRow({ target: view.currentFileIndex, keepClear: view.phase === "setup" });
  return (
    <div className="flex h-[calc(100vh-3.5rem)] w-full min-w-0 flex-col gap-4 p-6" data-testid="pdf-ocr-screen">
      <Toolbar view={view} actions={actions} />
      <SummaryBar view={view} actions={actions} />
      <FileList view={view} actions={actions} follow={follow} />
    </div>
  );
}
