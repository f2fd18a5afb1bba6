// The PDF screen in the real window against the local service: typeset text, a scanned
// page and a CJK font the file does not embed, each to Text, Markdown and Word; the
// outputs land beside their sources under free names and are read back by other programs;
// damaged, empty and password-locked PDFs are listed as skipped; the output link asks the
// desktop to show the file.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import type { App } from "../harness/app";
import { toastTexts } from "../shell/helpers";
import { writeDamagedPdf, writeThreeKinds } from "./fixtures";
import {
  chooseFormat,
  docxTexts,
  lastRequestId,
  launchSignedIn,
  lines,
  openerRecorder,
  openPdfScreen,
  recognised,
  rowLocator,
  rows,
  selectFiles,
  start,
  summary,
  t,
  tempDir,
  uploads,
  waitForSummary,
  LETTER,
  A4,
  freshServiceEachTest,
} from "./steps";

let app: App | undefined;
const made: string[] = [];

freshServiceEachTest();

afterEach(async () => {
  await app?.stop();
  app = undefined;
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

type Format = { ext: "md" | "txt" | "docx"; label: "Text" | "Markdown" | "Word" };
const FORMATS: Format[] = [
  { ext: "md", label: "Markdown" },
  { ext: "txt", label: "Text" },
  { ext: "docx", label: "Word" },
];

/** Files that cannot be opened: cut short, empty, locked with a password. */
const UNREADABLE = ["damaged.pdf", "empty.pdf", "locked.pdf"].map((name) => [name, "skipped", t("errorLoadingFile")]);

/** The lines a reader sees of recognised pages once the Markdown marks are gone. */
const plainLines = (pages: string[]) => pages.flatMap((p) => lines(p.replace(/^# /gm, "")));

describe("PDF screen with three kinds of PDF", () => {
  it("writes every format beside the sources, never over an existing file, and skips PDFs it cannot open", async () => {
    const dir = tempDir("pdf-kinds");
    made.push(dir);
    const fx = writeThreeKinds(dir);
    const damaged = writeDamagedPdf(path.join(dir, "damaged.pdf"));
    const empty = path.join(dir, "empty.pdf");
    fs.writeFileSync(empty, "");
    const locked = path.join(dir, "locked.pdf");
    execFileSync("qpdf", ["--encrypt", "user-secret", "owner-secret", "256", "--", fx.text, locked]);
    fs.writeFileSync(path.join(dir, "report.docx"), "an earlier report, not ours to overwrite");
    const opener = openerRecorder();
    made.push(opener.dir);

    app = await launchSignedIn({ env: opener.env });
    await openPdfScreen(app.page);
    await app.screenshot("pdf-setup-empty");

    const sources = [
      { file: fx.text, pages: [LETTER, LETTER, LETTER] },
      { file: fx.scanned, pages: [A4, A4] },
      { file: fx.cjk, pages: [LETTER, LETTER] },
    ];
    const outputs: Record<string, Record<string, string>> = {};

    for (const [n, format] of FORMATS.entries()) {
      if (n > 0) {
        await app.page.locator("[data-testid=pdf-reset]", { hasText: t("processAnotherBatch") }).click();
        expect(await rows(app.page)).toEqual([]);
      }
      await selectFiles(app, [fx.text, fx.scanned, fx.cjk, damaged, empty, locked]);
      const listed = await rows(app.page);
      expect(listed.map((r) => [r.name, r.status, r.detail])).toEqual([
        ["report.pdf", "pending", ""],
        ["scan.final.pdf", "pending", ""],
        ["日本語.pdf", "pending", ""],
        ...UNREADABLE,
      ]);
      expect(await summary(app.page)).toBe("6 files · 7 total pages · 3 skipped");
      await chooseFormat(app.page, format.label);
      if (n === 0) await app.screenshot("pdf-setup");

      const mark = await lastRequestId();
      await start(app.page);
      if (n === 0) {
        await rowLocator(app.page, fx.text).and(app.page.locator("[data-status=processing]")).waitFor();
        await rowLocator(app.page, fx.text).locator("[data-testid=batch-row-progress]").waitFor();
        await app.screenshot("pdf-processing");
      }
      await waitForSummary(app.page, "Completed · 3 succeeded · 3 skipped");
      if (n === 0) await app.screenshot("pdf-completed");

      // One job per readable file, every page uploaded once, in order.
      const sent = await uploads(undefined, mark);
      const byJob = new Map<string, number[]>();
      for (const u of sent) byJob.set(u.pdfId, [...(byJob.get(u.pdfId) ?? []), u.pageIndex]);
      expect([...byJob.values()]).toEqual([[0, 1, 2], [0, 1], [0, 1]]);
      expect(sent.every((u) => u.status === 200)).toBe(true);
      const [textJob, scanJob, cjkJob] = [...byJob.keys()];

      const done = await rows(app.page);
      const want = {
        "report.pdf": path.join(dir, format.ext === "docx" ? "report (2).docx" : `report.${format.ext}`),
        "scan.final.pdf": path.join(dir, `scan.final.${format.ext}`),
        "日本語.pdf": path.join(dir, `日本語.${format.ext}`),
      };
      expect(done.map((r) => [r.name, r.status, r.detail])).toEqual([
        ["report.pdf", "done", want["report.pdf"]],
        ["scan.final.pdf", "done", want["scan.final.pdf"]],
        ["日本語.pdf", "done", want["日本語.pdf"]],
        ...UNREADABLE,
      ]);
      outputs[format.ext] = want;

      const files = sources.map((s) => want[path.basename(s.file) as keyof typeof want]);
      const words = format.ext === "docx" ? docxTexts(files) : [];
      for (const [i, job] of [textJob, scanJob, cjkJob].entries()) {
        const pages = await recognised(job!, sources[i]!.pages);
        if (format.ext === "md") {
          expect(fs.readFileSync(files[i]!, "utf8")).toBe(pages.join("\n\n"));
        } else if (format.ext === "txt") {
          const body = fs.readFileSync(files[i]!, "utf8");
          expect(body).not.toContain("#");
          expect(lines(body)).toEqual(plainLines(pages));
        } else {
          expect(lines(words[i]!)).toEqual(plainLines(pages));
        }
      }
      // The CJK glyphs come from a system font, as the file embeds none: the page is not blank.
      const cjkSizes = (await uploads(cjkJob)).map((u) => u.size ?? 0);
      expect(cjkSizes[0]).toBeGreaterThan(cjkSizes[1]! * 1.1);
    }

    expect(fs.readFileSync(path.join(dir, "report.docx"), "utf8")).toBe("an earlier report, not ours to overwrite");
    expect(fs.readdirSync(dir).sort()).toEqual(
      [
        "damaged.pdf",
        "empty.pdf",
        "locked.pdf",
        "report.pdf",
        "report.docx",
        "report (2).docx",
        "report.md",
        "report.txt",
        "scan.final.pdf",
        "scan.final.md",
        "scan.final.txt",
        "scan.final.docx",
        "日本語.pdf",
        "日本語.md",
        "日本語.txt",
        "日本語.docx",
      ].sort(),
    );

    // The output link asks the desktop to show the file (here: its folder, as no file manager
    // answers on the session bus).
    const link = rowLocator(app.page, fx.text).locator("[data-testid=batch-row-output]");
    expect(await link.getAttribute("aria-label")).toBe(t("revealOutputFile", { path: outputs.docx!["report.pdf"]! }));
    await link.click();
    await expect.poll(() => opener.opened(), { timeout: 10_000 }).toEqual([`file://${dir}`]);
    await new Promise((r) => setTimeout(r, 300));
    expect(await toastTexts(app.page)).not.toContain(t("errorRevealFile"));
  });
});
