// What each mode does with one prepared image: the service request of its mode
// and the conversion of the answer into the chosen output file (Base64).
import { bytesToBase64, textToBase64 } from "../bridge";
import {
  buildDocx,
  htmlTablesToCsvText,
  htmlTablesToWorkbook,
  keyValuesToCsv,
  keyValuesToWorkbook,
  markdownToDocxBlocks,
  markdownToText,
  workbookToXlsx,
  type HtmlTable,
  type KeyValuesColumn,
} from "../convert";
import type { ImageOutput, ImageProcessingSteps, ProcessImage } from "./deps";
import {
  IMAGE_REQUESTS,
  imageEndpoint,
  sendImageRequest,
  UnusableAnswerError,
  type AccessTokenSource,
  type UnusableReason,
} from "./protocol";
import type { ImageBatchFile, ImageMode, PreparedImage } from "./types";

export interface ProcessImageOptions {
  /** Extraction: the field names sent with every request of the run, in list order. */
  fields?: ReadonlyArray<string>;
  /** Sends the request; the real one when absent (tests pass their own). */
  send?: typeof sendImageRequest;
  accessToken?: AccessTokenSource;
}

function field(body: unknown, name: string): unknown {
  return body !== null && typeof body === "object" && !Array.isArray(body) ? (body as Record<string, unknown>)[name] : undefined;
}

/** The `text` of an OCR answer; absent or not text counts as empty. */
export function ocrText(body: unknown): string {
  const text = field(body, "text");
  return typeof text === "string" ? text : "";
}

/** The `tables` of a table answer; fails when there is no list. */
export function answerTables(body: unknown): HtmlTable[] {
  const tables = field(body, "tables");
  if (!Array.isArray(tables)) throw new Error("the answer holds no table list");
  return tables.map((t) => ({ html: String(field(t, "html") ?? ""), title: String(field(t, "title") ?? "") }));
}

/** The `data` of an extraction answer; fails when there is no list. */
export function answerColumns(body: unknown): KeyValuesColumn[] {
  const data = field(body, "data");
  if (!Array.isArray(data)) throw new Error("the answer holds no data list");
  return data.map((c) => {
    const values = field(c, "values");
    return {
      key: String(field(c, "key") ?? ""),
      values: Array.isArray(values) ? values.map((v) => (v === null || v === undefined ? "" : String(v))) : [],
    };
  });
}

/**
 * The part of a service answer that its output file is made of, checked when the answer arrives.
 * An answer that was paid for but cannot be used says why; its conversion fails.
 */
export type ImageAnswer =
  | { readonly mode: "ocr"; readonly text: string }
  | { readonly mode: "table"; readonly tables: ReadonlyArray<HtmlTable> }
  | { readonly mode: "extraction"; readonly columns: ReadonlyArray<KeyValuesColumn> }
  | { readonly mode: ImageMode; readonly unusable: UnusableReason };

/** The usable part of a mode's answer; a table or extraction answer without its list is unusable. */
export function answerOf(mode: ImageMode, body: unknown): ImageAnswer {
  switch (mode) {
    case "ocr":
      return { mode, text: ocrText(body) };
    case "table":
      return Array.isArray(field(body, "tables")) ? { mode, tables: answerTables(body) } : { mode, unusable: "noTables" };
    case "extraction":
      return Array.isArray(field(body, "data")) ? { mode, columns: answerColumns(body) } : { mode, unusable: "noData" };
  }
}

/** The answer of a request whose 2xx body was not JSON: kept as paid for, failing at conversion. */
async function paidAnswer(mode: ImageMode, request: () => Promise<unknown>): Promise<ImageAnswer> {
  try {
    return answerOf(mode, await request());
  } catch (e) {
    if (e instanceof UnusableAnswerError) return { mode, unusable: e.reason };
    throw e;
  }
}

/**
 * The answer held no table, and an XLSX file needs at least one sheet. Converting the same
 * answer again would fail the same way, so such a row is not offered for a retry.
 */
export class NoTableForXlsxError extends Error {
  constructor() {
    super("the answer holds no table to put in an XLSX file");
    this.name = "NoTableForXlsxError";
  }
}

function isAnswer(answer: unknown, mode: ImageMode): answer is ImageAnswer {
  return answer !== null && typeof answer === "object" && (answer as { mode?: unknown }).mode === mode;
}

/** Turns a checked answer into the output file of the format; an unusable one fails with its reason. */
export async function outputOf(answer: ImageAnswer, format: string): Promise<ImageOutput> {
  if ("unusable" in answer) throw new UnusableAnswerError(answer.unusable);
  switch (`${answer.mode}:${format}`) {
    case "ocr:txt":
    case "ocr:md":
    case "ocr:docx": {
      const text = (answer as Extract<ImageAnswer, { mode: "ocr" }>).text;
      const empty = text.trim() === "" ? { empty: "text" as const } : {};
      if (format === "txt") return { content: await textToBase64(markdownToText(text)), ...empty };
      if (format === "md") return { content: await textToBase64(text), ...empty };
      return { content: await bytesToBase64(await buildDocx(await markdownToDocxBlocks(text))), ...empty };
    }
    case "table:csv": {
      // One block per table: no block, no table.
      const text = await htmlTablesToCsvText((answer as Extract<ImageAnswer, { mode: "table" }>).tables);
      return { content: await textToBase64(text), ...(text === "" ? { empty: "table" as const } : {}) };
    }
    case "table:xlsx": {
      const workbook = await htmlTablesToWorkbook((answer as Extract<ImageAnswer, { mode: "table" }>).tables);
      if (workbook.SheetNames.length === 0) throw new NoTableForXlsxError();
      return { content: await bytesToBase64(await workbookToXlsx(workbook)) };
    }
    case "extraction:csv":
      return { content: await textToBase64(keyValuesToCsv((answer as Extract<ImageAnswer, { mode: "extraction" }>).columns)) };
    case "extraction:xlsx":
      return {
        content: await bytesToBase64(
          await workbookToXlsx(await keyValuesToWorkbook((answer as Extract<ImageAnswer, { mode: "extraction" }>).columns)),
        ),
      };
    default:
      throw new Error(`no output format "${format}" for ${answer.mode} results`);
  }
}

/**
 * The processImage function of a mode and output format: one request to the
 * mode's endpoint, then the answer converted into the output file's Base64.
 * Its `request` and `convert` halves let the runner keep a paid answer when
 * converting or saving it fails, and retry from it without a new request.
 */
export function processImageFor(mode: ImageMode, outputFormat: string, options: ProcessImageOptions = {}): ProcessImage {
  const send = options.send ?? sendImageRequest;
  const fields: Record<string, string> =
    mode === "extraction" ? { fields: JSON.stringify([...(options.fields ?? [])]) } : {};
  const steps: ImageProcessingSteps = {
    request: (image: PreparedImage, _file: ImageBatchFile, accessToken?: AccessTokenSource) =>
      paidAnswer(mode, () =>
        send(IMAGE_REQUESTS[mode].label, imageEndpoint(mode), image, fields, accessToken ?? options.accessToken),
      ),
    convert: async (answer: unknown) => {
      if (!isAnswer(answer, mode)) throw new Error(`not an answer of the ${mode} mode`);
      return outputOf(answer, outputFormat);
    },
  };
  const whole = async (image: PreparedImage, file: ImageBatchFile): Promise<string> =>
    (await steps.convert(await steps.request(image, file), file)).content;
  return Object.assign(whole, steps);
}
