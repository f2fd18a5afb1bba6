// The batches' native calls with saving and folder scanning sent through a screen's routing.
import type { ImageSelectionResult, PDFSelectionResult } from "../bridge";
import type { OutputRouting } from "./outputRouting";

interface SavesFiles {
  SaveFileUnique(path: string, contentBase64: string): Promise<string>;
}

interface SavesPdfOutputs {
  SavePdfOutput(account: string, pdfPath: string, pdfId: string, wantedPath: string, contentBase64: string): Promise<string>;
  SelectPDFFolder(): Promise<PDFSelectionResult | null>;
}

export function routedPdfNative<N extends SavesPdfOutputs>(base: N, routing: OutputRouting): N {
  return { ...base, SavePdfOutput: routing.savePdfOutput, SelectPDFFolder: () => routing.selectFolder("pdf") };
}

export function routedImageNative<N extends SavesFiles & { SelectImageFolder(): Promise<ImageSelectionResult | null> }>(
  base: N,
  routing: OutputRouting,
): N {
  return { ...base, SaveFileUnique: routing.save, SelectImageFolder: () => routing.selectFolder("image") };
}
