import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import * as XLSX from "@e965/xlsx";
import { runConvert, UsageError } from "./convert-cli";
import { removeNodeHtmlParser } from "../src/convert/node-dom";

let dir = "";
const path = (name: string) => join(dir, name);

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), "quillan-convert-cli-"));
  writeFileSync(path("page.md"), "# Title\n\nSome **bold** text and <b>html</b>.\n");
  writeFileSync(
    path("tables.json"),
    JSON.stringify([{ title: "T/1", html: "<table><tr><td>1,234</td><td>a</td></tr></table>" }]),
  );
  writeFileSync(path("fields.json"), JSON.stringify([{ key: "Name", values: ["Ann", "Bo"] }, { key: "Note", values: ['say "hi"'] }]));
});

afterAll(async () => {
  await removeNodeHtmlParser();
  rmSync(dir, { recursive: true, force: true });
});

describe("convert", () => {
  it("converts Markdown to text and to a Word document", async () => {
    await runConvert(["md2txt", path("page.md"), path("page.txt")]);
    expect(readFileSync(path("page.txt"), "utf8")).toBe("Title\n\nSome bold text and html.");
    await runConvert(["md2docx", path("page.md"), path("page.docx")]);
    expect(readFileSync(path("page.docx")).subarray(0, 2).toString()).toBe("PK");
  });

  it("converts HTML tables and fields to CSV and XLSX", async () => {
    await runConvert(["tables2csv", path("tables.json"), path("tables.csv")]);
    expect(readFileSync(path("tables.csv"), "utf8")).toBe('--- T1 ---\n"1,234",a\n\n');
    await runConvert(["tables2xlsx", path("tables.json"), path("tables.xlsx")]);
    const tables = XLSX.read(readFileSync(path("tables.xlsx")), { type: "buffer" });
    expect(tables.Sheets.T1.A1.v).toBe(1234);
    await runConvert(["fields2csv", path("fields.json"), path("fields.csv")]);
    expect(readFileSync(path("fields.csv"), "utf8")).toBe('"Name","Note"\n"Ann","say ""hi"""\n"Bo",""\n');
    await runConvert(["fields2xlsx", path("fields.json"), path("fields.xlsx")]);
    const fields = XLSX.read(readFileSync(path("fields.xlsx")), { type: "buffer" });
    expect(fields.SheetNames).toEqual(["Results"]);
  });

  it.each([
    [["md2pdf", "a", "b"], /unknown conversion "md2pdf"/],
    [["md2txt", "a"], /usage:/],
    [["fields2csv", "page.md", "out.csv"], /not readable JSON/],
  ])("refuses %j", async (args, message) => {
    const resolved = args.map((arg) => (arg.includes(".") ? path(arg) : arg));
    const failure = runConvert(resolved);
    await expect(failure).rejects.toBeInstanceOf(UsageError);
    await expect(failure).rejects.toThrow(message);
  });

  it("runs under Node and reports a failed export with the library's text", async () => {
    const script = fileURLToPath(new URL("./convert", import.meta.url));
    const run = promisify(execFile);
    await run(process.execPath, [script, "md2txt", path("page.md"), path("node.txt")], { timeout: 120_000 });
    expect(readFileSync(path("node.txt"), "utf8")).toBe("Title\n\nSome bold text and html.");
    writeFileSync(path("bad.json"), JSON.stringify([{ title: "x", html: "no table here" }]));
    const failed = run(process.execPath, [script, "tables2csv", path("bad.json"), path("bad.csv")], { timeout: 120_000 });
    await expect(failed).rejects.toMatchObject({ code: 1, stderr: "convert: Invalid HTML: could not find <table>\n" });
  }, 240_000);
});
