// Turning recognised pages into an output file: each page is converted as it
// arrives, and at the end the ready parts are only joined or assembled. Plain
// functions of their input, used on the page's own thread and in the worker.
import { bytesToBase64, textToBase64 } from "../bridge/base64";
import { markdownToDocxBlocks } from "../convert/docx";
import { buildDocxFromPages, writeDocxPage, type DocxPage } from "../convert/docx-pages";
import { markdownToText } from "../convert/text";
import type { PdfOutputFormat } from "./types";

/**
 * One page converted for its format: for "docx" the page written as Word XML
 * (only its text is kept, so the end of a long document only joins and zips),
 * text otherwise.
 */
export type PagePart = DocxPage | string;

export async function convertPage(format: PdfOutputFormat, markdown: string): Promise<PagePart> {
  switch (format) {
    case "docx":
      return writeDocxPage(await markdownToDocxBlocks(markdown));
    case "txt":
      return markdownToText(markdown);
    case "md":
      return markdown;
  }
}

/**
 * The output file's content, Base64, from every page's part in page order:
 * one Word document holding all pages, or the pages' texts joined by one
 * empty line. Written Word pages may be assembled again into another document.
 */
export async function assembleOutput(format: PdfOutputFormat, parts: readonly PagePart[]): Promise<string> {
  if (format === "docx") {
    const pages = parts.filter((part): part is DocxPage => typeof part !== "string");
    return bytesToBase64(await buildDocxFromPages(pages));
  }
  return textToBase64(parts.map((part) => (typeof part === "string" ? part : "")).join("\n\n"));
}
