// The produced files as an office suite sees them: LibreOffice opens the Word
// document and the workbooks and converts them back to text we can check.
// Needs soffice (Debian: libreoffice-writer, libreoffice-calc, and
// libreoffice-math for formulas); without it these tests are skipped.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { buildDocx, markdownToDocxBlocks } from "./docx";
import { htmlTablesToWorkbook, keyValuesToWorkbook, workbookToXlsx } from "./tables";
import { installNodeHtmlParser, removeNodeHtmlParser } from "./node-dom";

function findSoffice(): string | null {
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["soffice", "libreoffice"]) {
      const candidate = join(dir, name);
      if (dir && existsSync(candidate)) return candidate;
    }
  }
  return null;
}

const soffice = findSoffice();
if (!soffice) {
  console.warn("LibreOffice checks skipped: soffice not found (install libreoffice-writer, libreoffice-calc, libreoffice-math)");
}

const LIBREOFFICE_TIMEOUT = 240_000;

let work = "";

/** Converts `files` (in the work folder) with LibreOffice; returns the output folder. */
function convert(files: string[], format: string, outName: string): string {
  const out = join(work, outName);
  // A profile of our own, so parallel runs and other users of soffice don't clash.
  const profile = pathToFileURL(join(work, "profile")).href;
  execFileSync(
    soffice!,
    [`-env:UserInstallation=${profile}`, "--headless", "--norestore", "--convert-to", format, "--outdir", out, ...files.map((f) => join(work, f))],
    { stdio: "pipe", timeout: LIBREOFFICE_TIMEOUT },
  );
  return out;
}

describe.skipIf(!soffice)(soffice ? "LibreOffice reading our files" : "LibreOffice reading our files (skipped: soffice not found)", () => {
  beforeAll(() => {
    work = mkdtempSync(join(tmpdir(), "quillan-convert-"));
  });
  afterAll(async () => {
    await removeNodeHtmlParser();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  describe("a representative Word document", () => {
    let text = "";
    let flat = "";

    beforeAll(async () => {
      await installNodeHtmlParser();
      const markdown = readFileSync(fileURLToPath(new URL("./__fixtures__/representative.md", import.meta.url)), "utf8");
      // Two pages' blocks in one document, as the PDF runner builds it.
      const blocks = [...(await markdownToDocxBlocks(markdown)), ...(await markdownToDocxBlocks("1. Fifth finding\n2. Sixth finding"))];
      writeFileSync(join(work, "report.docx"), await buildDocx(blocks));
      writeFileSync(join(work, "empty.docx"), await buildDocx([]));
      text = readFileSync(join(convert(["report.docx", "empty.docx"], "txt:Text (encoded):UTF8", "txt"), "report.txt"), "utf8").replace(/^\uFEFF/, "");
      flat = readFileSync(join(convert(["report.docx"], "fodt", "fodt"), "report.fodt"), "utf8");
    }, LIBREOFFICE_TIMEOUT * 2);

    const lines = () => text.split(/\r?\n/);

    /** The named paragraph style of the paragraph holding `content`. */
    const paragraphStyle = (content: string): string | undefined => {
      const used = flat.match(new RegExp(`<text:[ph] text:style-name="([^"]+)"[^>]*>${content}<`))?.[1];
      if (!used) return undefined;
      const automatic = flat.match(new RegExp(`style:name="${used}" style:family="paragraph" style:parent-style-name="([^"]+)"`));
      return automatic ? automatic[1] : used;
    };

    it("opens the empty document", () => {
      expect(existsSync(join(work, "txt", "empty.txt"))).toBe(true);
      expect(readFileSync(join(work, "txt", "empty.txt"), "utf8").replace(/^\uFEFF/, "").trim()).toBe("");
    });

    it("shows headings and paragraphs with their text", () => {
      expect(lines()).toContain("Quarterly report");
      expect(lines()).toContain("Smallest heading");
      expect(text).toMatch(/An opening paragraph with bold, italic, struck and inline code, the formula .*and a link to the source\./);
      expect(paragraphStyle("Quarterly report")).toBe("Heading_20_1");
      expect(paragraphStyle("Findings")).toBe("Heading_20_2");
      expect(paragraphStyle("Smallest heading")).toBe("Heading_20_6");
      expect(paragraphStyle("Fourth finding")).toBe("List_20_Paragraph");
      expect(paragraphStyle("detail beta")).toBe("List_20_Paragraph");
    });

    it("numbers on across lists and pages, with bullets nested under items", () => {
      const numbered = lines()
        .map((line) => line.trim())
        .filter((line) => /^\d+\.\s/.test(line));
      expect(numbered).toEqual([
        "1. First finding",
        "2. Second finding",
        "3. Third finding",
        "4. Fourth finding",
        "5. Fifth finding",
        "6. Sixth finding",
      ]);
      const indentOf = (item: string) => lines().find((line) => line.includes(item))!.search(/\S/);
      expect(indentOf("detail alpha")).toBeGreaterThan(indentOf("Second finding"));
      expect(indentOf("deeper detail")).toBeGreaterThan(indentOf("detail alpha"));
      expect(lines().find((line) => line.includes("detail alpha"))!.trim()).toMatch(/^\S+ detail alpha$/);
    });

    it("shows the code block as three lines without an empty line before them", () => {
      const start = lines().indexOf("first line");
      expect(start).toBeGreaterThan(0);
      expect(lines().slice(start, start + 3)).toEqual(["first line", "second line", "third line"]);
      expect(lines()[start - 1]).not.toBe("");
    });

    it("shows both tables' cells, with the HTML table's spans merged", () => {
      for (const cell of ["Region", "1,200", "60%", "Merged heading", "Tall cell", "R3C3"]) expect(lines()).toContain(cell);
      expect(flat).toMatch(/table:number-columns-spanned="2"[^>]*>\s*<text:p[^>]*>Merged heading/);
      expect(flat).toMatch(/table:number-rows-spanned="2"[^>]*>\s*<text:p[^>]*>Tall cell/);
    });

    it("shows the quote, the image placeholder and the broken formula's source", () => {
      // The soft line break stays in the text, which a word processor shows as a space.
      expect(lines()).toContain("A quoted remark over two lines.");
      expect(lines()).toContain("[Image: image]");
      expect(lines()).toContain("A broken formula \\frac{1 stays as source.");
    });

    it("reads the formulas as real formulas", () => {
      const formulas = [...flat.matchAll(/<annotation encoding="StarMath[^"]*">([^<]*)</g)].map((match) => match[1].replace(/\s+/g, " "));
      expect(formulas, "no formulas: LibreOffice reads them only with libreoffice-math installed").toHaveLength(2);
      expect(formulas[0]).toMatch(/^sum from \{i = 1\} to \{n\} \{\{?i\}? \^ \{2\}\}$/);
      expect(formulas[1]).toMatch(/^int from \{0\} to \{1\} \{f \( x \) .*d x\}$/);
    });

    it("keeps the link as a link", () => {
      expect(flat).toMatch(/<text:a [^>]*xlink:href="https:\/\/example.com\/report"[^>]*>(<text:span[^>]*>)?link to the source</);
    });
  });

  describe("workbooks", () => {
    const sheets = new Map<string, string>();

    beforeAll(async () => {
      const tables = await htmlTablesToWorkbook([
        {
          title: "Q1/Q2 [final]",
          html:
            "<table><tr><th>ID</th><th>Amount</th><th>Share</th></tr>" +
            "<tr><td>1,234</td><td>($5)</td><td>12%</td></tr>" +
            '<tr><td colspan="2">merged</td><td>say "hi", twice</td></tr></table>',
        },
        { title: "", html: "<table><tr><td>only</td></tr></table>" },
      ]);
      writeFileSync(join(work, "tables.xlsx"), await workbookToXlsx(tables));
      const fields = await keyValuesToWorkbook([
        { key: "Invoice", values: ["007", "1.50"] },
        { key: "Total", values: ["=1+1"] },
      ]);
      writeFileSync(join(work, "fields.xlsx"), await workbookToXlsx(fields));
      // Every sheet to its own CSV file: "{file}-{sheet}.csv".
      const out = convert(
        ["tables.xlsx", "fields.xlsx"],
        "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1",
        "csv",
      );
      for (const name of readdirSync(out)) sheets.set(name, readFileSync(join(out, name), "utf8").replace(/^\uFEFF/, ""));
    }, LIBREOFFICE_TIMEOUT);

    it("opens every sheet under its name", () => {
      expect([...sheets.keys()].sort()).toEqual(["fields-Results.csv", "tables-Q1Q2 final.csv", "tables-Table 2.csv"]);
    });

    it("reads typed cells from the HTML tables", () => {
      expect(sheets.get("tables-Q1Q2 final.csv")!.trim().split(/\r?\n/)).toEqual([
        "ID,Amount,Share",
        "1234,-5,0.12",
        'merged,,"say ""hi"", twice"',
      ]);
      expect(sheets.get("tables-Table 2.csv")!.trim()).toBe("only");
    });

    it("reads the extracted fields as text, never as numbers or formulas", () => {
      expect(sheets.get("fields-Results.csv")!.trim().split(/\r?\n/)).toEqual(["Invoice,Total", "007,=1+1", "1.50,"]);
    });
  });
});
