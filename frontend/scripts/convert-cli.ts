// The conversions of the command-line converter (see convert.ts):
//   convert md2docx|md2txt IN.md OUT
//   convert tables2xlsx|tables2csv IN.json OUT    (a JSON list of {title, html})
//   convert fields2csv|fields2xlsx IN.json OUT    (a JSON list of {key, values})
import { readFile, writeFile } from "node:fs/promises";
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
} from "../src/convert/index";
import { installNodeHtmlParser } from "../src/convert/node-dom";

const USAGE = `usage:
  convert md2docx|md2txt IN.md OUT
  convert tables2xlsx|tables2csv IN.json OUT   (a JSON list of {"title", "html"})
  convert fields2csv|fields2xlsx IN.json OUT   (a JSON list of {"key", "values"})`;

export class UsageError extends Error {}

async function readJsonList(path: string): Promise<Record<string, unknown>[]> {
  let value: unknown;
  try {
    value = JSON.parse(await readFile(path, "utf8"));
  } catch (error) {
    throw new UsageError(`${path}: not readable JSON: ${(error as Error).message}`);
  }
  if (!Array.isArray(value) || !value.every((item) => item !== null && typeof item === "object")) {
    throw new UsageError(`${path}: expected a JSON list of objects`);
  }
  return value as Record<string, unknown>[];
}

function text(value: unknown): string {
  return typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);
}

async function readTables(path: string): Promise<HtmlTable[]> {
  return (await readJsonList(path)).map((item) => ({ title: text(item.title), html: text(item.html) }));
}

async function readFields(path: string): Promise<KeyValuesColumn[]> {
  return (await readJsonList(path)).map((item) => ({
    key: text(item.key),
    values: Array.isArray(item.values) ? item.values.map(text) : [],
  }));
}

async function readMarkdown(path: string): Promise<string> {
  const markdown = await readFile(path, "utf8");
  // Only raw HTML needs a DOM, which takes a while to load.
  if (markdown.includes("<")) await installNodeHtmlParser();
  return markdown;
}

export async function runConvert(args: readonly string[]): Promise<void> {
  const [command, input, output, ...rest] = args;
  if (!command || !input || !output || rest.length > 0) throw new UsageError(USAGE);
  switch (command) {
    case "md2docx": {
      const blocks = await markdownToDocxBlocks(await readMarkdown(input));
      await writeFile(output, await buildDocx(blocks));
      return;
    }
    case "md2txt":
      await writeFile(output, markdownToText(await readMarkdown(input)), "utf8");
      return;
    case "tables2xlsx":
      await writeFile(output, await workbookToXlsx(await htmlTablesToWorkbook(await readTables(input))));
      return;
    case "tables2csv":
      await writeFile(output, await htmlTablesToCsvText(await readTables(input)), "utf8");
      return;
    case "fields2csv":
      await writeFile(output, keyValuesToCsv(await readFields(input)), "utf8");
      return;
    case "fields2xlsx":
      await writeFile(output, await workbookToXlsx(await keyValuesToWorkbook(await readFields(input))));
      return;
    default:
      throw new UsageError(`unknown conversion "${command}"\n${USAGE}`);
  }
}

