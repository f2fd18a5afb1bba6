// The PDFs the end-to-end tests pick, written by the tests themselves so each
// states what it holds: typeset text, a scanned page (a JPEG of rendered text),
// and text in a CJK font the file does not embed.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

export interface Page {
  width: number;
  height: number;
  content: string;
  /** A JPEG drawn over the whole page as /Im1. */
  jpeg?: { bytes: Buffer; width: number; height: number };
}

const HELVETICA = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
const CJK =
  "<< /Type /Font /Subtype /Type0 /BaseFont /KozMinPr6N-Regular /Encoding /UniJIS-UCS2-H " +
  "/DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont /KozMinPr6N-Regular " +
  "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 4 >> " +
  "/FontDescriptor << /Type /FontDescriptor /FontName /KozMinPr6N-Regular /Flags 4 " +
  "/FontBBox [0 -120 1000 880] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >> " +
  "/DW 1000 >>] >>";

/** The bytes of a PDF with these pages; every page may use /F1 (Helvetica) and /F2 (the CJK font). */
export function buildPdf(pages: Page[]): Buffer {
  const chunks: Buffer[] = [Buffer.from("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", "latin1")];
  let size = chunks[0].length;
  const offsets: number[] = [];
  const push = (b: Buffer) => {
    chunks.push(b);
    size += b.length;
  };
  const reserve = () => {
    offsets.push(0);
    return offsets.length;
  };
  const object = (id: number, body: string) => {
    offsets[id - 1] = size;
    push(Buffer.from(`${id} 0 obj\n${body}\nendobj\n`, "latin1"));
  };
  const stream = (id: number, dict: string, data: Buffer) => {
    offsets[id - 1] = size;
    push(Buffer.from(`${id} 0 obj\n<< ${dict} /Length ${data.length} >>\nstream\n`, "latin1"));
    push(data);
    push(Buffer.from("\nendstream\nendobj\n", "latin1"));
  };

  const catalog = reserve();
  const pagesId = reserve();
  const helvetica = reserve();
  const cjk = reserve();
  const pageIds = pages.map(() => reserve());
  object(catalog, `<< /Type /Catalog /Pages ${pagesId} 0 R >>`);
  object(pagesId, `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(" ")}] /Count ${pages.length} >>`);
  object(helvetica, HELVETICA);
  object(cjk, CJK);
  pages.forEach((p, i) => {
    const content = reserve();
    let resources = `<< /Font << /F1 ${helvetica} 0 R /F2 ${cjk} 0 R >> `;
    if (p.jpeg) {
      const image = reserve();
      stream(
        image,
        `/Type /XObject /Subtype /Image /Width ${p.jpeg.width} /Height ${p.jpeg.height} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode`,
        p.jpeg.bytes,
      );
      resources += `/XObject << /Im1 ${image} 0 R >> `;
    }
    resources += ">>";
    stream(content, "", Buffer.from(p.content, "latin1"));
    object(pageIds[i], `<< /Type /Page /Parent ${pagesId} 0 R /MediaBox [0 0 ${p.width} ${p.height}] /Resources ${resources} /Contents ${content} 0 R >>`);
  });
  const xref = size;
  let tail = `xref\n0 ${offsets.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) tail += `${String(off).padStart(10, "0")} 00000 n \n`;
  tail += `trailer\n<< /Size ${offsets.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  push(Buffer.from(tail, "latin1"));
  return Buffer.concat(chunks);
}

export const escapePdfText = (s: string) => s.replace(/[\\()]/g, (c) => `\\${c}`);

/** A page of Helvetica lines from the top left. */
export function textPage(lines: string[]): Page {
  const body = lines.map((l, i) => `${i === 0 ? "" : "0 -30 Td "}(${escapePdfText(l)}) Tj`).join(" ");
  return { width: 612, height: 792, content: `BT /F1 20 Tf 56 720 Td ${body} ET` };
}

/** A page with 日本語のテキスト in a CJK font the file does not embed. */
export function cjkPage(): Page {
  return { width: 612, height: 792, content: "BT /F2 48 Tf 36 700 Td <65E5672C8A9E306E30C630AD30B930C8> Tj ET" };
}

/** A page with nothing on it. */
export function blankPage(): Page {
  return { width: 612, height: 792, content: "" };
}

/** A page that is one JPEG of rendered text, as a scanner makes them (ImageMagick draws it). */
export function scannedPage(dir: string, lines: string[]): Page {
  const width = 1240;
  const height = 1754;
  const file = path.join(dir, `scan-${Date.now()}-${Math.random().toString(36).slice(2)}.jpg`);
  const args = ["-size", `${width}x${height}`, "xc:white", "-fill", "black", "-pointsize", "40"];
  lines.forEach((l, i) => args.push("-annotate", `+120+${200 + i * 70}`, l));
  args.push("-attenuate", "0.3", "+noise", "Gaussian", "-quality", "85", file);
  execFileSync("convert", args);
  const bytes = fs.readFileSync(file);
  fs.rmSync(file);
  return { width: 595, height: 842, content: "q 595 0 0 842 0 0 cm /Im1 Do Q", jpeg: { bytes, width, height } };
}

export interface Fixtures {
  dir: string;
  text: string;
  scanned: string;
  cjk: string;
}

/**
 * The three kinds of PDF in a folder of their own: 3, 2 and 2 pages. The CJK file's second
 * page is blank, so that its first page's render can be told from an empty one.
 */
export function writeThreeKinds(dir: string): Fixtures {
  fs.mkdirSync(dir, { recursive: true });
  const text = path.join(dir, "report.pdf");
  const scanned = path.join(dir, "scan.final.pdf");
  const cjk = path.join(dir, "日本語.pdf");
  fs.writeFileSync(
    text,
    buildPdf([1, 2, 3].map((n) => textPage([`Quarterly report, page ${n}`, "Revenue grew in every region.", `Section ${n}.1`]))),
  );
  fs.writeFileSync(scanned, buildPdf([scannedPage(dir, ["INVOICE 2024-117", "Total due: 1,250.00"]), scannedPage(dir, ["Thank you"])]));
  fs.writeFileSync(cjk, buildPdf([cjkPage(), blankPage()]));
  return { dir, text, scanned, cjk };
}

/** A PDF of n text pages. */
export function writeTextPdf(file: string, pages: number): string {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, buildPdf(Array.from({ length: pages }, (_, i) => textPage([`Page ${i + 1} of ${pages}`, "Some running text."]))));
  return file;
}

/** Bytes that start like a PDF and stop half way: no page can be read. */
export function writeDamagedPdf(file: string): string {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const whole = buildPdf([textPage(["never readable"])]);
  fs.writeFileSync(file, whole.subarray(0, 60));
  return file;
}
