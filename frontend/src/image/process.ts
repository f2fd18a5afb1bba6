// What each mode does with one prepared image: the service request of its mode
// and the conversion of the answer into the chosen output file.
import type { ProcessImage } from "./deps";
import type { ImageMode } from "./types";

export interface ProcessImageOptions {
  /** Extraction: the field names sent with every request of the run. */
  fields?: ReadonlyArray<string>;
}

/** The processImage function of a mode and output format. */
export function processImageFor(_mode: ImageMode, _outputFormat: string, _options: ProcessImageOptions = {}): ProcessImage {
  return async () => {
    throw new Error("not available yet");
  };
}
