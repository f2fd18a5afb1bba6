// The PDF OCR screen at /pdf-ocr. It is loaded on first visit, in a chunk of
// its own together with the conversion code only it needs.
import { PdfOcrView } from "./screen/PdfOcrView";
import { usePdfBatch, type PdfBatchOverrides } from "./screen/usePdfBatch";

export function PdfOcrScreen({ overrides }: { overrides?: PdfBatchOverrides } = {}) {
  const { actions, view } = usePdfBatch(overrides);
  return <PdfOcrView view={view} actions={actions} />;
}

export default PdfOcrScreen;
