// PDFs for the OCR benchmark, written here so that the benchmark states what it
// reads: pages of typeset text, and scanned pages (one JPEG each, as a scanner
// makes them).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

interface Page {
  content: string;
  jpeg?: { bytes: Buffer; width: number; height: number };
}

const WIDTH = 595;
const HEIGHT = 842;

/** The bytes of a PDF with these A4 pages; a page may use /F1 (Helvetica) and its own /Im1. */
function buildPdf(pages: Page[]): Buffer {
  const chunks: Buffer[] = [];
  let size = 0;
  const push = (b: Buffer) => {
    chunks.push(b);
    size += b.length;
  };
  const offsets: number[] = [];
  const reserve = () => offsets.push(0);
  const object = (id: number, body: string | Buffer, dict?: string) => {
    offsets[id - 1] = size;
    if (typeof body === "string") {
      push(Buffer.from(`${id} 0 obj\n${body}\nendobj\n`, "latin1"));
      return;
    }
    push(Buffer.from(`${id} 0 obj\n<< ${dict ?? ""} /Length ${body.length} >>\nstream\n`, "latin1"));
    push(body);
    push(Buffer.from("\nendstream\nendobj\n", "latin1"));
  };

  push(Buffer.from("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", "latin1"));
  const catalog = reserve();
  const pagesId = reserve();
  const font = reserve();
  const pageIds = pages.map(() => reserve());
  object(catalog, `<< /Type /Catalog /Pages ${pagesId} 0 R >>`);
  object(pagesId, `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(" ")}] /Count ${pages.length} >>`);
  object(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  pages.forEach((page, i) => {
    const content = reserve();
    let resources = `<< /Font << /F1 ${font} 0 R >> `;
    if (page.jpeg) {
      const image = reserve();
      const { width, height, bytes } = page.jpeg;
      object(image, bytes, `/Type /XObject /Subtype /Image /Width ${width} /Height ${height} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode`);
      resources += `/XObject << /Im1 ${image} 0 R >> `;
    }
    object(content, Buffer.from(page.content, "latin1"));
    object(
      pageIds[i]!,
      `<< /Type /Page /Parent ${pagesId} 0 R /MediaBox [0 0 ${WIDTH} ${HEIGHT}] /Resources ${resources}>> /Contents ${content} 0 R >>`,
    );
  });
  const xref = size;
  let tail = `xref\n0 ${offsets.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) tail += `${String(off).padStart(10, "0")} 00000 n \n`;
  tail += `trailer\n<< /Size ${offsets.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  push(Buffer.from(tail, "latin1"));
  return Buffer.concat(chunks);
}

const escapeText = (s: string) => s.replace(/[\\()]/g, (c) => `\\${c}`);

function textPage(n: number, total: number): Page {
  const lines = [
    `Annual report, page ${n} of ${total}`,
    "Revenue grew in every region while costs stayed flat.",
    "The board proposes a dividend of 1.20 per share.",
    `Section ${n}.1 Outlook`,
    "Orders for the next quarter are above plan.",
  ];
  const body = lines.map((l, i) => `${i === 0 ? "" : "0 -24 Td "}(${escapeText(l)}) Tj`).join(" ");
  return { content: `BT /F1 14 Tf 56 780 Td ${body} ET` };
}

/** A PDF of `pages` pages of text. */
export function writeTextPdf(file: string, pages: number): string {
  fs.writeFileSync(file, buildPdf(Array.from({ length: pages }, (_, i) => textPage(i + 1, pages))));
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
  const list: Page[] = Array.from({ length: pages }, (_, i) => ({
    content: `q ${WIDTH} 0 0 ${HEIGHT} 0 0 cm /Im1 Do Q`,
    jpeg: { bytes: scans[i % scans.length]!, width, height },
  }));
  fs.writeFileSync(file, buildPdf(list));
  return file;
}

export function inDir(dir: string, name: string): string {
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}
