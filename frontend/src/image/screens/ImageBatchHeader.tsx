import { FileUp, FolderOpen } from "lucide-react";
import type { RefObject } from "react";
import { useTranslation } from "../../i18n";
import { FormatToggle, translatedFormats, withFocusBack } from "../../ui/batch";
import { Button } from "../../ui/Button";
import { cn } from "../../ui/cn";
import { Spinner } from "../../ui/Spinner";
import type { ImageFormatOption } from "../types";
import type { ImageBatchProps } from "./batchProps";

export interface ImageHeaderRefs {
  files: RefObject<HTMLButtonElement | null>;
  folder: RefObject<HTMLButtonElement | null>;
  format: RefObject<HTMLDivElement | null>;
}

export interface ImageBatchHeaderProps extends ImageBatchProps {
  outputFormat: string;
  formatOptions: ReadonlyArray<ImageFormatOption>;
  onOutputFormatChange: (value: string) => void;
  /** Where the screen puts the focus (back on a picker, on a missing format). */
  refs?: ImageHeaderRefs;
}

/** The two pickers on the left, the output-format choice on the right. */
export function ImageBatchHeader({ batch, actions, outputFormat, formatOptions, onOutputFormatChange, refs }: ImageBatchHeaderProps) {
  const { t } = useTranslation();
  // The outline style sets its own border colour; the mark must win over it.
  const pickerClass = cn(batch.fileSelectionError && "!border-destructive");
  const formatInvalid = batch.outputFormatError && outputFormat === "";
  return (
    <div className="flex flex-wrap items-center justify-between gap-3" data-testid="image-batch-header">
      <div className="flex flex-wrap gap-2">
        <Button
          variant="outline"
          className={pickerClass}
          disabled={batch.controlsDisabled}
          aria-invalid={batch.fileSelectionError || undefined}
          ref={refs?.files}
          onClick={() => void withFocusBack(refs?.files.current ?? null, actions.selectFiles)}
          data-testid="image-select-files"
        >
          {batch.isLoadingFiles ? <Spinner /> : <FileUp className="h-4 w-4" aria-hidden="true" />}
          {t("imageBatch.selectFilesButton")}
        </Button>
        <Button
          variant="outline"
          className={pickerClass}
          disabled={batch.controlsDisabled}
          aria-invalid={batch.fileSelectionError || undefined}
          ref={refs?.folder}
          onClick={() => void withFocusBack(refs?.folder.current ?? null, actions.selectFolder)}
          data-testid="image-select-folder"
        >
          <FolderOpen className="h-4 w-4" aria-hidden="true" />
          {t("imageBatch.selectFolderButton")}
        </Button>
      </div>
      <FormatToggle
        ref={refs?.format}
        label={t("imageBatch.outputFormat")}
        options={translatedFormats(formatOptions, t)}
        value={outputFormat}
        onChange={onOutputFormatChange}
        disabled={batch.controlsDisabled}
        invalid={formatInvalid}
        invalidMessage={t("imageBatch.selectOutputFormat")}
      />
    </div>
  );
}
