// Table exports: named columns of values, and HTML tables, to CSV and XLSX.
import type { WorkBook, WorkSheet } from "@e965/xlsx";

/** A column of a result table: its heading and its values from top to bottom. */
export interface KeyValuesColumn {
  key: string;
  values: string[];
}

/** An HTML table found in an image, with its title. */
export interface HtmlTable {
  html: string;
  title: string;
}

export type Workbook = WorkBook;

type SpreadsheetLibrary = typeof import("@e965/xlsx");

let library: Promise<SpreadsheetLibrary> | null = null;

/** The spreadsheet library, which is large and only needed by the table modes. */
export function loadSpreadsheetLibrary(): Promise<SpreadsheetLibrary> {
  if (!library) {
    library = import("@e965/xlsx").catch((error: unknown) => {
      library = null;
      throw error;
    });
  }
  return library;
}

function asText(value: unknown): string {
  return value === undefined || value === null ? "" : String(value);
}

/** The rows of a result table: the keys, then one row per value index. */
function keyValueRows(columns: readonly KeyValuesColumn[]): string[][] {
  const lists = columns.map((column) => (Array.isArray(column.values) ? column.values : []));
  const rowCount = lists.reduce((longest, values) => Math.max(longest, values.length), 0);
  const rows = [columns.map((column) => asText(column.key))];
  for (let row = 0; row < rowCount; row++) {
    rows.push(lists.map((values) => asText(values[row])));
  }
  return rows;
}

function quoteCsv(text: string): string {
  return `"${text.replace(/"/g, '""')}"`;
}

/** CSV of a result table: every cell quoted, each line ended by a line feed. */
export function keyValuesToCsv(columns: readonly KeyValuesColumn[]): string {
  return keyValueRows(columns)
    .map((row) => row.map(quoteCsv).join(",") + "\n")
    .join("");
}

/** A workbook with the one sheet "Results" holding the result table as text cells. */
export async function keyValuesToWorkbook(columns: readonly KeyValuesColumn[]): Promise<Workbook> {
  const XLSX = await loadSpreadsheetLibrary();
  const workbook = XLSX.utils.book_new();
  const sheet = XLSX.utils.aoa_to_sheet(keyValueRows(columns));
  XLSX.utils.book_append_sheet(workbook, sheet, "Results");
  return workbook;
}

const MAX_SHEET_NAME = 31;

/**
 * The sheet name for a table title. Besides `\ / ? * [ ]`, a colon and apostrophes
 * at either end are removed as well: the spreadsheet library (and Excel) refuse
 * them, which would fail the whole export for an ordinary title like "Q1: Sales".
 */
export function sheetNameFor(title: unknown, position: number): string {
  let name = asText(title).replace(/[\\/?*[\]:]/g, "");
  name = name.slice(0, MAX_SHEET_NAME);
  // Don't leave half of a character encoded as a surrogate pair.
  if (/[\uD800-\uDBFF]$/.test(name)) name = name.slice(0, -1);
  name = name.replace(/^'+|'+$/g, "");
  return name || `Table ${position}`;
}

function readHtmlTable(XLSX: SpreadsheetLibrary, html: string): WorkSheet | undefined {
  // The library's reader skips comments and starts at the first table; its
  // format sniffing needs the text to open with that table's tag.
  const source = html.replace(/<!--[\s\S]*?(?:-->|$)/g, "");
  const start = source.search(/<table/i);
  if (start < 0) throw new Error("Invalid HTML: could not find <table>");
  const table = source.slice(start).replace(/^<table\b[^<>]*>/i, "<table>");
  const book = XLSX.read(table, { type: "string" });
  const first = book.SheetNames[0];
  return first === undefined ? undefined : book.Sheets[first];
}

/** A workbook with one sheet per table, named after the table's title. */
export async function htmlTablesToWorkbook(tables: readonly HtmlTable[]): Promise<Workbook> {
  const XLSX = await loadSpreadsheetLibrary();
  const workbook = XLSX.utils.book_new();
  tables.forEach((table, index) => {
    const sheet = readHtmlTable(XLSX, asText(table.html));
    if (!sheet) return;
    XLSX.utils.book_append_sheet(workbook, sheet, sheetNameFor(table.title, index + 1));
  });
  return workbook;
}

/** Every table as CSV under a line "--- {sheet name} ---", tables apart by an empty line. */
export async function htmlTablesToCsvText(tables: readonly HtmlTable[]): Promise<string> {
  const XLSX = await loadSpreadsheetLibrary();
  const workbook = await htmlTablesToWorkbook(tables);
  let text = "";
  for (const name of workbook.SheetNames) {
    text += `--- ${name} ---\n${XLSX.utils.sheet_to_csv(workbook.Sheets[name])}\n\n`;
  }
  return text;
}

/** The XLSX file of a workbook, its archive entries stored without compression. */
export async function workbookToXlsx(workbook: Workbook): Promise<Uint8Array> {
  const XLSX = await loadSpreadsheetLibrary();
  const data: unknown = XLSX.write(workbook, { type: "array", bookType: "xlsx", compression: false });
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data !== null && typeof data === "object" && typeof (data as ArrayBuffer).byteLength === "number") {
    return new Uint8Array(data as ArrayBuffer);
  }
  throw new Error("the spreadsheet library returned no file");
}
