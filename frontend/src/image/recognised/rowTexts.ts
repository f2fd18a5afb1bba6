// The recognised text of each finished row of the Text screen, so that "View text" shows it
// without a second request. Kept by the row's source path (a row's identity) while the screen
// is shown.
import type { ProcessImage } from "../deps";
import type { ImageMode } from "../types";

export class RowTexts {
  private readonly texts = new Map<string, string>();
  private readonly listeners = new Set<() => void>();
  private version = 0;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Changes whenever a text is set or the store is cleared (for useSyncExternalStore). */
  getVersion = (): number => this.version;

  get(path: string): string | undefined {
    return this.texts.get(path);
  }

  set(path: string, text: string): void {
    this.texts.set(path, text);
    this.changed();
  }

  clear(): void {
    if (this.texts.size === 0) return;
    this.texts.clear();
    this.changed();
  }

  private changed(): void {
    this.version++;
    for (const l of this.listeners) l();
  }
}

/** The texts of the Text screen's rows. */
export const rowTexts = new RowTexts();

function answerText(answer: unknown): string | undefined {
  if (answer === null || typeof answer !== "object") return undefined;
  const a = answer as { mode?: unknown; text?: unknown };
  return a.mode === "ocr" && typeof a.text === "string" ? a.text : undefined;
}

/**
 * The screen's processImage, keeping the text of each OCR answer once it has been turned into
 * the output file (a row whose file is then saved is done and offers "View text"). Other modes
 * pass through unchanged.
 */
export function keepRecognisedText(mode: ImageMode, processImage: ProcessImage, store: RowTexts = rowTexts): ProcessImage {
  const convert = processImage.convert;
  if (mode !== "ocr" || !convert) return processImage;
  const wrapped: ProcessImage = Object.assign((...args: Parameters<ProcessImage>) => processImage(...args), {
    ...processImage,
    convert: async (answer: unknown, file: Parameters<NonNullable<ProcessImage["convert"]>>[1]) => {
      const output = await convert(answer, file);
      const text = answerText(answer);
      if (text !== undefined) store.set(file.path, text);
      return output;
    },
  });
  return wrapped;
}
