// Turning recognised pages into an output file. Each page is converted as it
// arrives; at the end the ready parts are only joined or assembled. Both steps
// are plain functions of their input, so they can move into a worker as a whole.
import { bytesToBase64, textToBase64 } from "../bridge";
import { buildDocx, markdownToDocxBlocks, markdownToText, type DocxBlock } from "../convert";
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

/** Collects one file's pages as they arrive and makes its output at the end. */
export interface PageAssembler {
  /** Takes one page's Markdown (each page once, in any order) and converts it now. */
  add(pageIndex: number, markdown: string): Promise<void>;
  /** The output file's content, Base64, from every page added, in page order. */
  finish(): Promise<string>;
}

/** Makes the assembler of one output file; a worker-backed one can stand in for the default. */
export type PageAssemblerFactory = (format: PdfOutputFormat, pageCount: number) => PageAssembler;

/** Converts and assembles on the calling thread. */
export const convertAsPagesArrive: PageAssemblerFactory = (format, pageCount) => {
  const parts = new Array<PagePart>(pageCount).fill("");
  return {
    add: async (pageIndex, markdown) => {
      parts[pageIndex] = await convertPage(format, markdown);
    },
    finish: () => assembleOutput(format, parts),
  };
};
