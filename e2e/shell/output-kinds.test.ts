// What a page may save below a chosen output folder and hand to "Open", through the real
// window's bridge, as a taken-over page would call it: after the user chose an output folder,
// programs, links and hidden files below it are refused and nothing is made for them, and "Open"
// refuses anything but an output, while a text result saves and opens (with the recording
// program the environment names in place of the system's default one).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { App } from "../harness/app";
import { answerFileDialog } from "../harness/dialogs";

/** The bridge's method id: FNV-1a (32 bits) of the method's qualified name. */
function methodId(name: string): number {
  let h = 0x811c9dc5;
  for (const byte of Buffer.from(`main.${name}`, "utf8")) {
    h ^= byte;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

const made: string[] = [];
let app: App | undefined;

afterAll(async () => {
  await app?.stop();
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch(prefix: string): string {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `quillan-e2e-${prefix}-`));
  made.push(dir);
  return dir;
}

/** Every file and folder below `dir`, relative to it. */
function tree(dir: string): string[] {
  return (fs.readdirSync(dir, { recursive: true }) as string[]).sort();
}

const forbidden = [
  "run.bat",
  "setup.exe",
  "docs/readme.lnk",
  "page.hta",
  ".config/autostart/evil.desktop",
  ".config/autostart/evil.txt",
  "name.",
  "name ",
  "COM\u00b9.txt",
  "lpt3.md",
  "nul/x.txt",
];

describe("outputs below a chosen folder", () => {
  it("refuses every kind that could run or hide, and saves and opens a text result", async () => {
    const dir = scratch("kinds");
    const out = path.join(dir, "results");
    fs.mkdirSync(out);
    const log = path.join(dir, "opened.log");
    const handler = path.join(dir, "open-handler.sh");
    fs.writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });

    app = await App.launch({ env: { QUILLAN_TEST_OPEN_HANDLER: handler } });
    await app.isolateFromPage();
    const call = (name: string, args: unknown[]) => app!.callNative(methodId(name), args);

    let chosen: Promise<{ ok: boolean; payload: string }> | undefined;
    await answerFileDialog(app, async () => {
      chosen = call("AppService.SelectOutputFolder", []);
    }, out);
    const picked = await chosen!;
    expect(picked.ok).toBe(true);
    expect(JSON.parse(picked.payload)).toEqual({ path: out, cancelled: false });

    // A PDF handed over, for the save that finishes its job.
    const pdf = path.join(dir, "scan.pdf");
    fs.writeFileSync(pdf, "%PDF-1.4\n%%EOF\n");
    let pickedPdf: Promise<{ ok: boolean; payload: string }> | undefined;
    await answerFileDialog(app, async () => {
      pickedPdf = call("AppService.SelectPDFFiles", []);
    }, pdf);
    expect(JSON.parse((await pickedPdf!).payload)).toEqual([pdf]);

    const data = Buffer.from("MZ payload").toString("base64");
    for (const relative of forbidden) {
      const saved = await call("AppService.SaveFileUniqueIn", [out, relative, data, ""]);
      expect(saved.ok, relative).toBe(false);
      expect(saved.payload, relative).toContain("refusing to save to");
      const job = await call("AppService.SavePdfOutput", ["e2e-account", pdf, "job-1", { folder: out, relativePath: relative }, data]);
      expect(job.ok, relative).toBe(false);
      expect(job.payload, relative).toContain("refusing to save to");
      const opened = await call("DesktopService.OpenFile", [path.join(out, relative)]);
      expect(opened.ok, relative).toBe(false);
    }
    // Nothing was made below the folder for any of them, not even a folder.
    expect(tree(out)).toEqual([]);

    // A program the program did not write is refused for its kind before anything else.
    fs.writeFileSync(path.join(out, "run.bat"), "echo hi");
    const program = await call("DesktopService.OpenFile", [path.join(out, "run.bat")]);
    expect(program.ok).toBe(false);
    expect(program.payload).toContain("only output files");

    const text = await call("AppService.SaveFileUniqueIn", [out, "docs/scan.txt", Buffer.from("recognised text").toString("base64"), ""]);
    expect(text.ok, text.payload).toBe(true);
    const written = JSON.parse(text.payload) as string;
    expect(written).toBe(path.join(out, "docs", "scan.txt"));
    expect(fs.readFileSync(written, "utf8")).toBe("recognised text");
    const opened = await call("DesktopService.OpenFile", [written]);
    expect(opened.ok, opened.payload).toBe(true);
    for (const deadline = Date.now() + 10_000; !fs.existsSync(log) && Date.now() < deadline; ) {
      await new Promise((r) => setTimeout(r, 100));
    }
    // Only the text result reached the recording program.
    expect(fs.readFileSync(log, "utf8")).toBe(`${written}\n`);
    expect(tree(out)).toEqual(["docs", path.join("docs", "scan.txt"), "run.bat"]);
  });
});
