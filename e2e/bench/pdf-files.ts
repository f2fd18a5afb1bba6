// PDFs for the OCR benchmark, written here so that the benchmark states what it
// reads: pages of typeset text, and scanned pages (one JPEG each, as a scanner
// makes them).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { buildPdf, escapePdfText, type Page } from "../pdf/fixtures";

const WIDTH = 595;
const HEIGHT = 842;

/** The bytes of a PDF with these A4 pages (the tests' writer; /F1 is Helvetica, /Im1 a page's own JPEG). */
const buildA4Pdf = (pages: Omit<Page, "width" | "height">[]): Buffer =>
  buildPdf(pages.map((p) => ({ width: WIDTH, height: HEIGHT, ...p })));

function textPage(n: number, total: number): Omit<Page, "width" | "height"> {
  const lines = [
    `Annual report, page ${n} of ${total}`,
    "Revenue grew in every region while costs stayed flat.",
    "The board proposes a dividend of 1.20 per share.",
    `Section ${n}.1 Outlook`,
    "Orders for the next quarter are above plan.",
  ];
  const body = lines.map((l, i) => `${i === 0 ? "" : "0 -24 Td "}(${escapePdfText(l)}) Tj`).join(" ");
  return { content: `BT /F1 14 Tf 56 780 Td ${body} ET` };
}

/** A PDF of `pages` pages of text. */
export function writeTextPdf(file: string, pages: number): string {
  fs.writeFileSync(file, buildA4Pdf(Array.from({ length: pages }, (_, i) => textPage(i + 1, pages))));
  return file;
}

/** A PDF of `pages` scanned pages (150 dpi A4 JPEGs of text with noise, drawn by ImageMagick). */
export function writeScannedPdf(file: string, pages: number): string {
  const width = 1240;
  const height = 1754;
  // A few different scans, repeated: each page costs the renderer the same.
  const scans = [0, 1, 2].map((k) => {
    const jpg = `${file}.${k}.jpg`;
    const args = ["-size", `${width}x${height}`, "xc:white", "-fill", "black", "-pointsize", "36"];
    for (let line = 0; line < 30; line++) {
      args.push("-annotate", `+110+${160 + line * 48}`, `Scanned invoice ${k + 1}, line ${line + 1}: 12 items at 4.50 each`);
    }
    args.push("-attenuate", "0.3", "+noise", "Gaussian", "-quality", "85", jpg);
    execFileSync("convert", args);
    const bytes = fs.readFileSync(jpg);
    fs.rmSync(jpg);
    return bytes;
  });
  const list = Array.from({ length: pages }, (_, i) => ({
    content: `q ${WIDTH} 0 0 ${HEIGHT} 0 0 cm /Im1 Do Q`,
    jpeg: { bytes: scans[i % scans.length]!, width, height },
  }));
  fs.writeFileSync(file, buildA4Pdf(list));
  return file;
}

export function inDir(dir: string, name: string): string {
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}
