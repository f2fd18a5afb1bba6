// The recognised text of each finished row of the Text screen, and the values of each row of
// the Fields screen, so that "View text" shows it
// without a second request. Kept by the row's source path (a row's identity) while the screen
// is shown.
import type { ProcessImage } from "../deps";
import type { ImageMode } from "../types";

export class RowTexts {
  private readonly texts = new Map<string, string>();
  /** Of the rows of the Fields screen: how many of their fields came back empty. */
  private readonly empty = new Map<string, number>();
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

  set(path: string, text: string, emptyFields?: number): void {
    this.texts.set(path, text);
    if (emptyFields === undefined) this.empty.delete(path);
    else this.empty.set(path, emptyFields);
    this.changed();
  }

  /** The fields of a row of the Fields screen that came back empty; undefined for any other row. */
  emptyFields(path: string): number | undefined {
    return this.empty.get(path);
  }

  clear(): void {
    if (this.texts.size === 0) return;
    this.texts.clear();
    this.empty.clear();
    this.changed();
  }

  private changed(): void {
    this.version++;
    for (const l of this.listeners) l();
  }
}

/** The texts of the Text screen's rows. */
export const rowTexts = new RowTexts();

function answerText(answer: unknown): { text: string; emptyFields?: number } | undefined {
  if (answer === null || typeof answer !== "object") return undefined;
  const a = answer as { mode?: unknown; text?: unknown; columns?: unknown };
  if (a.mode === "ocr" && typeof a.text === "string") return { text: a.text };
  if (a.mode === "extraction" && Array.isArray(a.columns)) {
    // One line per field, its values after its name: a field with no value shows its name alone.
    let emptyFields = 0;
    const lines = (a.columns as Array<{ key?: unknown; values?: unknown }>).map((c) => {
      const values = Array.isArray(c.values) ? c.values.map((v) => String(v ?? "").trim()).filter((v) => v !== "") : [];
      if (values.length === 0) emptyFields += 1;
      return `${String(c.key ?? "")}: ${values.join("; ")}`.trimEnd();
    });
    return { text: lines.join("\n"), emptyFields };
  }
  return undefined;
}

/**
 * The screen's processImage, keeping the text of each OCR answer, and the values of each
 * extraction answer (with how many fields came back empty), once it has been turned into the
 * output file (a row whose file is then saved is done and offers "View text"). Tables pass
 * through unchanged.
 */
export function keepRecognisedText(mode: ImageMode, processImage: ProcessImage, store: RowTexts = rowTexts): ProcessImage {
  const convert = processImage.convert;
  if (mode === "table" || !convert) return processImage;
  const wrapped: ProcessImage = Object.assign((...args: Parameters<ProcessImage>) => processImage(...args), {
    ...processImage,
    convert: async (answer: unknown, file: Parameters<NonNullable<ProcessImage["convert"]>>[1]) => {
      const output = await convert(answer, file);
      const kept = answerText(answer);
      if (kept !== undefined) store.set(file.path, kept.text, kept.emptyFields);
      return output;
    },
  });
  return wrapped;
}
