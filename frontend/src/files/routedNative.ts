// The batches' native calls with saving and folder scanning sent through a screen's routing.
import type { ImageSelectionResult, PDFSelectionResult } from "../bridge";
import type { OutputRouting } from "./outputRouting";

interface SavesFiles {
  SaveFileUnique(path: string, contentBase64: string): Promise<string>;
}

export function routedPdfNative<N extends SavesFiles & { SelectPDFFolder(): Promise<PDFSelectionResult | null> }>(
  base: N,
  routing: OutputRouting,
): N {
  return { ...base, SaveFileUnique: routing.save, SelectPDFFolder: () => routing.selectFolder("pdf") };
}

export function routedImageNative<N extends SavesFiles & { SelectImageFolder(): Promise<ImageSelectionResult | null> }>(
  base: N,
  routing: OutputRouting,
): N {
  return { ...base, SaveFileUnique: routing.save, SelectImageFolder: () => routing.selectFolder("image") };
}
