// The batches' native calls with saving and folder scanning sent through a screen's routing.
import type { ImageSelectionResult, PDFSelectionResult } from "../bridge";
import type { OutputRouting } from "./outputRouting";

interface SavesFiles {
  SaveFileUnique(path: string, contentBase64: string, source?: string): Promise<string>;
}

interface SavesPdfOutputs {
  SavePdfOutput(account: string, pdfPath: string, pdfId: string, wantedPath: string, contentBase64: string): Promise<string>;
  SelectPDFFolder(): Promise<PDFSelectionResult | null>;
}

export function routedPdfNative<N extends SavesPdfOutputs>(base: N, routing: OutputRouting): N {
  return { ...base, SavePdfOutput: routing.savePdfOutput, SelectPDFFolder: () => routing.selectFolder("pdf") };
}

/** The image an output of the image batch was made from: its name with the format appended ("scan.jpg.txt"). */
export function imageOfOutput(outputPath: string): string {
  const dot = outputPath.lastIndexOf(".");
  return dot > Math.max(outputPath.lastIndexOf("/"), outputPath.lastIndexOf("\\")) ? outputPath.slice(0, dot) : "";
}

export function routedImageNative<N extends SavesFiles & { SelectImageFolder(): Promise<ImageSelectionResult | null> }>(
  base: N,
  routing: OutputRouting,
): N {
  return {
    ...base,
    // The output takes the permissions of the image it was made from.
    SaveFileUnique: (path: string, contentBase64: string, source?: string) =>
      routing.save(path, contentBase64, source ?? imageOfOutput(path)),
    SelectImageFolder: () => routing.selectFolder("image"),
  };
}
