// Turning recognised pages into an output file: each page is converted as it
// arrives, and at the end the ready parts are only joined or assembled. Plain
// functions of their input, used on the page's own thread and in the worker.
import { bytesToBase64, textToBase64 } from "../bridge/base64";
import { buildDocx, markdownToDocxBlocks, type DocxBlock } from "../convert/docx";
import { markdownToText } from "../convert/text";
import type { PdfOutputFormat } from "./types";

/** One page converted for its format: Word blocks for "docx", text otherwise. */
export type PagePart = DocxBlock[] | string;

export async function convertPage(format: PdfOutputFormat, markdown: string): Promise<PagePart> {
  switch (format) {
    case "docx":
      return markdownToDocxBlocks(markdown);
    case "txt":
      return markdownToText(markdown);
    case "md":
      return markdown;
  }
}

/**
 * The output file's content, Base64, from every page's part in page order:
 * one Word document holding all pages' blocks, or the pages' texts joined by
 * one empty line. Word blocks may be assembled again into another document.
 */
export async function assembleOutput(format: PdfOutputFormat, parts: readonly PagePart[]): Promise<string> {
  if (format === "docx") {
    const blocks: DocxBlock[] = [];
    for (const part of parts) if (Array.isArray(part)) for (const block of part) blocks.push(block);
    return bytesToBase64(await buildDocx(blocks));
  }
  return textToBase64(parts.map((part) => (typeof part === "string" ? part : "")).join("\n\n"));
}
