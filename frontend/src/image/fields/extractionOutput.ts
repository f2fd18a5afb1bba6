// One image's extracted values as the bytes of its table file.
import { bytesToBase64, textToBase64 } from "../../bridge";
import { keyValuesToCsv, keyValuesToWorkbook, workbookToXlsx, type KeyValuesColumn } from "../../convert/tables";

export type ExtractionFormat = "csv" | "xlsx";

/** The form field that carries the field list of a run: the JSON array text of the names. */
export function extractionFieldsFormValue(fields: readonly string[]): string {
  return JSON.stringify(fields);
}

/**
 * The table file of one image's `data` as Base64: a CSV text (UTF-8, every cell
 * quoted) or an XLSX workbook with the one sheet "Results".
 */
export async function extractionOutputBase64(data: readonly KeyValuesColumn[], format: string): Promise<string> {
  if (!Array.isArray(data)) throw new Error("extraction result has no data list");
  switch (format) {
    case "csv":
      return textToBase64(keyValuesToCsv(data));
    case "xlsx":
      return bytesToBase64(await workbookToXlsx(await keyValuesToWorkbook(data)));
    default:
      throw new Error(`unknown extraction output format: ${format}`);
  }
}
