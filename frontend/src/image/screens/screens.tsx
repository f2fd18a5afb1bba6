// The three image screens. They are loaded with their route, in a chunk of
// their own, together with what only they use.
import { useCallback } from "react";
import { toast } from "sonner";
import { t } from "../../i18n";
import { ExtractionFieldEditor } from "../fields/ExtractionFieldEditor";
import { useExtractionFields } from "../fields/useExtractionFields";
import { RecognisedTextToolbar } from "../recognised/RecognisedTextToolbar";
import { ImageModeScreen, type ImageScreenProps } from "./ImageBatchScreen";

export function ImageOcrScreen(props: ImageScreenProps) {
  return <ImageModeScreen mode="ocr" renderEditor={() => <RecognisedTextToolbar />} {...props} />;
}

export function ImageTableScreen(props: ImageScreenProps) {
  return <ImageModeScreen mode="table" {...props} />;
}

export function ImageExtractionScreen(props: ImageScreenProps) {
  const [fields, setFields] = useExtractionFields();
  const onInvalidProcess = useCallback(() => {
    toast.error(t("imageBatch.extraction.noFieldsError"));
  }, []);
  return (
    <ImageModeScreen
      mode="extraction"
      fields={fields}
      canProcess={fields.length > 0}
      onInvalidProcess={onInvalidProcess}
      renderEditor={(batch) => (
        <ExtractionFieldEditor fields={fields} onFieldsChange={setFields} disabled={batch.controlsDisabled} />
      )}
      {...props}
    />
  );
}
