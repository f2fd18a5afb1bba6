import { FileUp, FolderOpen } from "lucide-react";
import type { RefObject } from "react";
import { useTranslation } from "../../i18n";
import { Button } from "../../ui/Button";
import { cn } from "../../ui/cn";
import { Spinner } from "../../ui/Spinner";
import { FormatToggle, translatedFormats, withFocusBack } from "../../ui/batch";
import { isPdfOutputFormat, PDF_OUTPUT_FORMATS, type PdfBatchView } from "../types";
import type { PdfBatchActions } from "./actions";

export interface ToolbarRefs {
  files: RefObject<HTMLButtonElement | null>;
  folder: RefObject<HTMLButtonElement | null>;
  format: RefObject<HTMLDivElement | null>;
}

/** The two pickers on the left, the output format on the right; stacked on narrow windows. */
export function Toolbar({ view, actions, refs }: { view: PdfBatchView; actions: PdfBatchActions; refs: ToolbarRefs }) {
  const { t } = useTranslation();
  const pickersInvalid = view.fileSelectionError && view.files.length === 0;
  // The outline style sets its own border colour; the mark must win over it.
  const pickerClass = cn(pickersInvalid && "!border-destructive");
  return (
    <div className="flex flex-col gap-3 md:flex-row md:items-center md:justify-between" data-testid="pdf-toolbar">
      <div className="flex flex-wrap items-center gap-2">
        <Button
          ref={refs.files}
          variant="outline"
          disabled={view.controlsDisabled}
          onClick={() => void withFocusBack(refs.files.current, actions.selectFiles)}
          className={pickerClass}
          data-invalid={pickersInvalid || undefined}
          aria-invalid={pickersInvalid || undefined}
          data-testid="pdf-select-files"
        >
          {view.isLoadingFiles ? <Spinner /> : <FileUp className="h-4 w-4" aria-hidden="true" />}
          {t("pdfOcr.selectFilesButton")}
        </Button>
        <Button
          ref={refs.folder}
          variant="outline"
          disabled={view.controlsDisabled}
          onClick={() => void withFocusBack(refs.folder.current, actions.selectFolder)}
          className={pickerClass}
          data-invalid={pickersInvalid || undefined}
          aria-invalid={pickersInvalid || undefined}
          data-testid="pdf-select-folder"
        >
          <FolderOpen className="h-4 w-4" aria-hidden="true" />
          {t("pdfOcr.selectFolderButton")}
        </Button>
      </div>
      <FormatToggle
        ref={refs.format}
        label={t("pdfOcr.outputFormat")}
        options={translatedFormats(PDF_OUTPUT_FORMATS, t)}
        value={view.outputFormat}
        onChange={(v) => actions.setOutputFormat(isPdfOutputFormat(v) ? v : "")}
        clearable
        disabled={view.controlsDisabled}
        invalid={view.outputFormatError}
        invalidMessage={t("pdfOcr.selectOutputFormat")}
      />
    </div>
  );
}
