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
import type { ProcessImage } from "./deps";
import { IMAGE_REQUESTS, imageEndpoint, sendImageRequest, type AccessTokenSource } from "./protocol";
import type { ImageMode, PreparedImage } from "./types";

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

async function outputOf(mode: ImageMode, format: string, body: unknown): Promise<string> {
  switch (`${mode}:${format}`) {
    case "ocr:txt":
      return textToBase64(markdownToText(ocrText(body)));
    case "ocr:md":
      return textToBase64(ocrText(body));
    case "ocr:docx":
      return bytesToBase64(await buildDocx(await markdownToDocxBlocks(ocrText(body))));
    case "table:csv":
      return textToBase64(await htmlTablesToCsvText(answerTables(body)));
    case "table:xlsx":
      return bytesToBase64(await workbookToXlsx(await htmlTablesToWorkbook(answerTables(body))));
    case "extraction:csv":
      return textToBase64(keyValuesToCsv(answerColumns(body)));
    case "extraction:xlsx":
      return bytesToBase64(await workbookToXlsx(await keyValuesToWorkbook(answerColumns(body))));
    default:
      throw new Error(`no output format "${format}" for ${mode} results`);
  }
}

/**
 * The processImage function of a mode and output format: one request to the
 * mode's endpoint, then the answer converted into the output file's Base64.
 */
export function processImageFor(mode: ImageMode, outputFormat: string, options: ProcessImageOptions = {}): ProcessImage {
  const send = options.send ?? sendImageRequest;
  const fields: Record<string, string> =
    mode === "extraction" ? { fields: JSON.stringify([...(options.fields ?? [])]) } : {};
  return async (image: PreparedImage) => {
    const body = await send(IMAGE_REQUESTS[mode].label, imageEndpoint(mode), image, fields, options.accessToken);
    return outputOf(mode, outputFormat, body);
  };
}
