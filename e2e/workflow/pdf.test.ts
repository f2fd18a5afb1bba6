// The PDF screen as a new user meets it in the real window, against the local service:
// a run can be stopped (the files in flight pause with their jobs, the rest wait), leaving
// or closing during a run asks first, the list stays when the user goes elsewhere and comes
// back, a folder is listed in natural order, rows say their stage and why they failed, a
// partial export is shown as partial, exports hold the screen until they end, and the
// credits dialog says what the run needs. Screenshots of the new states go to the artifacts.
import fs from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "../harness/app";
import { admin, DEMO_EMAIL } from "../harness/devservice";
import { answerFileDialog } from "../harness/dialogs";
import { buildPdf, textPage, writeTextPdf } from "../pdf/fixtures";
import {
  chooseFormat,
  freshServiceEachTest,
  launchSignedIn,
  openPdfScreen,
  rowLocator,
  rows,
  selectFiles,
  start,
  summary,
  t,
  tempDir,
  UPLOAD_PATH,
  waitForSettled,
  waitForSummary,
} from "../pdf/steps";
import { focused, stringTable, text, toastTexts, waitForDashboard } from "../shell/helpers";

const en = stringTable("en");
const w = (key: string, values: Record<string, string | number> = {}) =>
  text(en, key).replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values[name]));

let app: App | undefined;
const made: string[] = [];

freshServiceEachTest();

afterEach(async () => {
  await admin("/faults", { method: "DELETE" }).catch(() => undefined);
  await app?.stop();
  app = undefined;
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

function dir(prefix: string): string {
  const d = tempDir(prefix);
  made.push(d);
  return d;
}

/** Every page upload waits this long before the service answers it. */
async function slowUploads(delayMs: number): Promise<void> {
  await admin("/faults", { body: { method: "POST", path: UPLOAD_PATH, delayMs, times: 0 } });
}

async function selectFolder(a: App, folder: string, expected: number): Promise<void> {
  await answerFileDialog(a, () => a.page.locator("[data-testid=pdf-select-folder]").click(), folder);
  await a.page.waitForFunction((n) => document.querySelectorAll("[data-testid=batch-row]").length >= n, expected, { timeout: 30_000 });
}

const names = async (page: Page) => (await rows(page)).map((r) => r.name);
const statuses = async (page: Page) => (await rows(page)).map((r) => `${r.name}:${r.status}`);

async function rowNotes(page: Page, file: string): Promise<string[]> {
  return rowLocator(page, file).locator("[data-testid=batch-row-note]").allTextContents();
}

async function leaveDialogShown(page: Page): Promise<boolean> {
  return (await page.locator("[data-testid=leave-dialog]").count()) > 0;
}

describe("stopping and leaving a PDF run", () => {
  it("lists a folder in natural order, stops a run (files in flight pause, the rest wait), asks before leaving, and keeps the list", async () => {
    const folder = dir("workflow-stop");
    // Six files, listed as the file manager lists them; the service answers each page slowly,
    // so that four files are in flight and two wait when Stop is pressed.
    for (const n of [10, 2, 1, 11, 3, 20]) writeTextPdf(path.join(folder, `n${n}.pdf`), 4);
    app = await launchSignedIn();
    const page = app.page;
    await openPdfScreen(page);
    await selectFolder(app, folder, 6);
    expect(await names(page)).toEqual(["n1.pdf", "n2.pdf", "n3.pdf", "n10.pdf", "n11.pdf", "n20.pdf"]);

    // No format was ever chosen here: Start says so in words and moves the focus to the choice.
    await start(page);
    await page.locator("[data-testid=start-hint]", { hasText: w("workflow.chooseFormatFirst") }).waitFor();
    await page.waitForFunction(() => document.activeElement?.closest("[data-testid=format-toggle]") !== null);
    await app.screenshot("workflow-pdf-start-hint");

    await chooseFormat(page, "Markdown");
    // Slow enough that no upload place frees up before Stop: two files are still waiting then.
    await slowUploads(6000);
    await start(page);
    // The focus goes to the summary of the run that began.
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "batch-summary");
    await page.locator("[data-testid=pdf-stop]").waitFor();
    await page.locator("[data-testid=batch-row-stage]", { hasText: w("workflow.stages.queued") }).first().waitFor();
    await page.locator("[data-testid=batch-row-stage]", { hasText: w("workflow.stages.sending") }).first().waitFor();
    // One overall figure in the window title: pages done of the pages in the run.
    expect(await page.title()).toMatch(/^\d{1,3}% · Quillan Desktop$/);
    await app.screenshot("workflow-pdf-running");

    // Leaving the screen asks; Keep working stays and the run goes on.
    await page.locator('nav a[href="#/image-ocr"]').click();
    await page.locator("[data-testid=leave-dialog]").waitFor();
    expect(await page.locator("[data-testid=leave-dialog]").textContent()).toContain(w("workflow.stopPdfHint"));
    await app.screenshot("workflow-leave-dialog");
    expect((await focused(page)).testId).toBe("leave-keep-working");
    await page.keyboard.press("Enter");
    await page.locator("[data-testid=leave-dialog]").waitFor({ state: "detached" });
    expect(await page.evaluate(() => location.hash)).toBe("#/pdf-ocr");
    expect(await page.locator("[data-testid=pdf-stop]").count()).toBe(1);

    // Stop: the files in flight pause with their jobs kept, those not started stay pending.
    await page.locator("[data-testid=pdf-stop]").click();
    await waitForSettled(page, 60_000);
    const after = await rows(page);
    const paused = after.filter((r) => r.status === "attention");
    const waiting = after.filter((r) => r.status === "pending");
    expect(paused.length).toBeGreaterThan(0);
    expect(waiting.length).toBeGreaterThan(0);
    expect(paused.length + waiting.length + after.filter((r) => r.status === "done").length).toBe(6);
    for (const r of paused) {
      expect(r.detail).toBe(w("pdfRun.stopped"));
      expect(r.buttons).toEqual([t("continueProcessing"), t("exportPartial"), t("discard")]);
    }
    expect(await page.title()).toBe("Quillan Desktop");
    await app.screenshot("workflow-pdf-stopped");

    // Leaving now goes at once, and the list is there again on return, paused files and all.
    const before = await statuses(page);
    await page.locator('nav a[href="#/image-ocr"]').click();
    await page.locator("[data-testid=image-batch-screen]").waitFor();
    await openPdfScreen(page);
    expect(await statuses(page)).toEqual(before);

    // Continue, then Stop and leave: the run pauses and the other screen opens.
    await start(page, t("continueProcessing"));
    await page.locator("[data-testid=pdf-stop]").waitFor();
    await page.locator('nav a[href="#/image-ocr"]').click();
    await page.locator("[data-testid=leave-stop]").click();
    await page.locator("[data-testid=image-batch-screen]").waitFor({ timeout: 60_000 });
    expect(await leaveDialogShown(page)).toBe(false);
    // The new screen's heading has the focus.
    expect((await focused(page)).tag).toBe("h1");

    await admin("/faults", { method: "DELETE" });
    await openPdfScreen(page);
    expect((await rows(page)).some((r) => r.status === "processing")).toBe(false);
    await start(page, t("continueProcessing"));
    await waitForSummary(page, `${t("batchSummary")} · ${t("batchSuccessCount", { count: 6 })}`, 120_000);
  });

  it("closing the window during a run asks; Stop and leave pauses the run and closes, and the paused file is back after a restart", async () => {
    const folder = dir("workflow-close");
    const long = writeTextPdf(path.join(folder, "long.pdf"), 6);
    app = await launchSignedIn();
    const home = app.home;
    await openPdfScreen(app.page);
    await selectFiles(app, [long]);
    await chooseFormat(app.page, "Text");
    await slowUploads(1500);
    await start(app.page);
    await app.page.locator("[data-testid=pdf-stop]").waitFor();
    await app.page.waitForFunction(() => /[1-9] \/ 6/.test(document.querySelector("[data-testid=batch-row-progress]")?.textContent ?? ""), undefined, {
      timeout: 60_000,
    });

    await app.requestWindowClose();
    await app.page.locator("[data-testid=leave-dialog]").waitFor();
    await app.page.locator("[data-testid=leave-keep-working]").click();
    expect(app.running).toBe(true);

    await app.requestWindowClose();
    await app.clickEndingProgram("[data-testid=leave-stop]");
    expect(await app.waitForExit(60_000)).toBe(0);
    await app.stop();

    await admin("/faults", { method: "DELETE" });
    app = await launchSignedIn({ home });
    await openPdfScreen(app.page);
    const [restored] = await rows(app.page);
    expect(restored).toMatchObject({ name: "long.pdf", status: "attention", buttons: [t("continueProcessing"), t("exportPartial"), t("discard")] });
    await rowLocator(app.page, long).locator("[data-testid=pdf-continue-file]").click();
    await waitForSummary(app.page, `${t("batchSummary")} · ${t("batchSuccessCount", { count: 1 })}`, 90_000);
  });
});

describe("rows that explain themselves", () => {
  it("a failed file says why and what is kept; its completed pages export as a partial file that is shown and counted as partial", async () => {
    const folder = dir("workflow-partial");
    const none = writeTextPdf(path.join(folder, "none.pdf"), 2);
    const four = writeTextPdf(path.join(folder, "four.pdf"), 4);
    const refuse = (pageIndex: number) =>
      admin("/faults", { body: { method: "POST", path: UPLOAD_PATH, match: { pageIndex }, status: 500, body: { error: "boom" }, times: 0 } });
    app = await launchSignedIn();
    const page = app.page;
    await openPdfScreen(page);

    // A file whose first page is refused: nothing is done, so there is nothing to export yet.
    await refuse(0);
    await selectFiles(app, [none]);
    await chooseFormat(page, "Markdown");
    await start(page);
    await waitForSettled(page, 120_000);
    await admin("/faults", { method: "DELETE" });
    expect((await rows(page))[0]).toMatchObject({ status: "attention", progress: t("pausedProgress", { completed: 0, total: 2 }) });
    expect(await rowNotes(page, none)).toEqual([w("workflow.reasons.service")]);
    const exportNone = rowLocator(page, none).locator("[data-testid=pdf-export-partial]");
    expect(await exportNone.getAttribute("aria-disabled")).toBe("true");
    await exportNone.focus();
    await page.locator("[role=tooltip]", { hasText: w("pdfRun.exportNothingYet") }).first().waitFor();
    await app.screenshot("workflow-pdf-nothing-to-export");
    await page.locator("[data-testid=pdf-reset]").click();
    await page.locator("[data-testid=pdf-reset-confirm]").click();
    await page.locator("[data-testid=batch-empty]").waitFor();

    // Pages 3 and 4 are refused: the row says why and what is kept.
    await refuse(2);
    await refuse(3);
    await selectFiles(app, [four]);
    await start(page);
    await waitForSettled(page, 120_000);
    await admin("/faults", { method: "DELETE" });
    expect((await rows(page))[0].status).toBe("attention");
    expect(await rowNotes(page, four)).toEqual([w("workflow.reasons.service"), w("pdfRun.keptPages", { count: 2 })]);
    await app.screenshot("workflow-pdf-failure-reasons");

    // Exporting asks first and says that the rest of the job ends with it.
    await rowLocator(page, four).locator("[data-testid=pdf-export-partial]").click();
    const confirm = rowLocator(page, four).locator("[data-testid=pdf-export-confirm]");
    expect(await confirm.textContent()).toContain(w("pdfRun.exportConfirm", { completed: 2, total: 4 }));
    await app.screenshot("workflow-pdf-export-confirm");
    await confirm.locator("[data-testid=pdf-export-yes]").click();
    await rowLocator(page, four).and(page.locator("[data-partial=true]")).waitFor({ timeout: 60_000 });
    expect(await rowLocator(page, four).locator("[data-testid=pdf-partial]").textContent()).toBe(w("pdfRun.exported", { completed: 2, total: 4 }));
    expect(await rowLocator(page, four).locator("[data-tone]").first().getAttribute("data-tone")).toBe("partial");
    expect(await summary(page)).toBe(`${t("batchSummary")} · ${w("pdfRun.partialCount", { count: 1 })}`);
    const saved = fs.readFileSync(path.join(folder, "four.partial.md"), "utf8");
    // Pages 1 and 2 as recognised, 3 and 4 as placeholders.
    expect(saved).toMatch(/^# Page 1\n[^]*\n# Page 2\n[^]*\[Page 3 was not recognized\]\n\n\[Page 4 was not recognized\]$/);
    await app.screenshot("workflow-pdf-partial");
  });

  it("an export of completed pages holds the screen until it has ended; the row is not offered again meanwhile", async () => {
    const folder = dir("workflow-export-guard");
    const doc = writeTextPdf(path.join(folder, "doc.pdf"), 6);
    await admin("/faults", { body: { method: "POST", path: UPLOAD_PATH, match: { pageIndex: 5 }, status: 500, body: { error: "boom" }, times: 0 } });
    app = await launchSignedIn();
    const page = app.page;
    await openPdfScreen(page);
    await selectFiles(app, [doc]);
    await chooseFormat(page, "Text");
    await start(page);
    await waitForSettled(page, 120_000);
    await admin("/faults", { method: "DELETE" });
    // Reading the recognised pages back takes a while, as for a long document.
    await admin("/faults", { body: { method: "GET", path: "/rest/v1/desktop_pdf_pages*", delayMs: 4000, times: 0 } });

    await rowLocator(page, doc).locator("[data-testid=pdf-export-partial]").click();
    await page.locator("[data-testid=pdf-export-yes]").click();
    await page.locator('a[href="#/"]').first().click();
    await page.waitForFunction((wanted) => [...document.querySelectorAll("[data-sonner-toast]")].some((n) => n.textContent?.includes(wanted)), w("pdfRun.exportRunning"));
    expect(await page.evaluate(() => location.hash)).toBe("#/pdf-ocr");
    // Signing out is refused as well.
    await page.locator("[data-testid=sign-out]").click();
    expect(await page.evaluate(() => location.hash)).toBe("#/pdf-ocr");
    // Nothing on the row can be started again while its export runs.
    expect(await rowLocator(page, doc).locator("[data-testid=pdf-continue-file]").isDisabled()).toBe(true);

    await rowLocator(page, doc).and(page.locator("[data-partial=true]")).waitFor({ timeout: 60_000 });
    await admin("/faults", { method: "DELETE" });
    const saved = fs.readFileSync(path.join(folder, "doc.partial.txt"), "utf8");
    // The whole document: five pages recognised, the sixth as a placeholder.
    expect(saved).toMatch(/^Page 1\n[^]*\nPage 5\n[^]*\[Page 6 was not recognized\]$/);
    await page.locator('a[href="#/"]').first().click();
    await waitForDashboard(page);
    await openPdfScreen(page);
    expect(await rowLocator(page, doc).getAttribute("data-partial")).toBe("true");
  });

  it("shortens a long output path in the middle, keeping its distinguishing end", async () => {
    const folder = path.join(
      dir("workflow-long"),
      "Scans from the office scanner on the second floor",
      "Finance and accounting department shared documents",
      "2024 quarterly reports for the board",
    );
    const doc = writeTextPdf(path.join(folder, "Quarterly report for the board of directors.pdf"), 1);
    fs.writeFileSync(path.join(folder, "Quarterly report for the board of directors.txt"), "already here");
    app = await launchSignedIn();
    await app.page.setViewportSize({ width: 1024, height: 768 });
    await openPdfScreen(app.page);
    await selectFiles(app, [doc]);
    await chooseFormat(app.page, "Text");
    await start(app.page);
    await waitForSummary(app.page, `${t("batchSummary")} · ${t("batchSuccessCount", { count: 1 })}`);
    const output = rowLocator(app.page, doc).locator("[data-testid=batch-row-output]");
    const written = path.join(folder, "Quarterly report for the board of directors (2).txt");
    expect(await output.getAttribute("aria-label")).toBe(t("revealOutputFile", { path: written }));
    // The end of the name is on screen in full; the start of the path gives way.
    const [head, tail] = await output.locator("[data-testid=middle-truncated] > span").evaluateAll((spans) =>
      spans.map((s) => ({ text: s.textContent ?? "", clipped: s.scrollWidth > s.clientWidth })),
    );
    expect(tail.text.endsWith(" (2).txt")).toBe(true);
    expect(tail.clipped).toBe(false);
    expect(head.clipped).toBe(true);
    expect(head.text + tail.text).toBe(written);
    await app.screenshot("workflow-pdf-long-path");
  });
});

describe("a paused file bound to its source", () => {
  /** The binding the page keeps with the paused file, from the page's storage. */
  async function keptSource(page: Page): Promise<{ pageCount?: number; fingerprint?: unknown } | undefined> {
    return page.evaluate(() => {
      for (let i = 0; i < localStorage.length; i++) {
        const key = localStorage.key(i)!;
        if (!key.startsWith("quillan_pdf_paused_files:")) continue;
        const [record] = JSON.parse(localStorage.getItem(key)!) as Array<{ source?: { pageCount?: number; fingerprint?: unknown } }>;
        return record?.source;
      }
      return undefined;
    });
  }

  async function pauseScan(folder: string, pages: number): Promise<string> {
    const scan = writeTextPdf(path.join(folder, "scan.pdf"), pages);
    await admin("/faults", { body: { method: "POST", path: UPLOAD_PATH, match: { pageIndex: pages - 1 }, status: 500, body: { error: "boom" }, times: 0 } });
    app = await launchSignedIn();
    await openPdfScreen(app.page);
    await selectFiles(app, [scan]);
    await chooseFormat(app.page, "Markdown");
    await start(app.page);
    await waitForSettled(app.page, 120_000);
    await admin("/faults", { method: "DELETE" });
    expect((await rows(app.page))[0].status).toBe("attention");
    return scan;
  }

  async function continueIsRefused(page: Page, scan: string, folder: string): Promise<void> {
    await rowLocator(page, scan).locator("[data-testid=pdf-continue-file]").click();
    await rowLocator(page, scan).locator("[data-testid=pdf-start-afresh]").waitFor({ timeout: 60_000 });
    const [r] = await rows(page);
    expect([r.status, r.detail, r.buttons]).toEqual(["attention", w("pdfRun.sourceChanged"), [w("pdfRun.startAfresh"), t("exportPartial"), t("discard")]]);
    expect(fs.existsSync(path.join(folder, "scan.md"))).toBe(false);
  }

  it("a source rewritten with another page count is not continued; its pages still export, or it starts afresh", async () => {
    const folder = dir("workflow-source");
    const scan = await pauseScan(folder, 3);
    expect((await keptSource(app!.page))?.pageCount).toBe(3);
    // The scanner writes scan.pdf again, now with four pages.
    writeTextPdf(scan, 4);
    await continueIsRefused(app!.page, scan, folder);
    await app!.screenshot("workflow-pdf-source-changed");

    await rowLocator(app!.page, scan).locator("[data-testid=pdf-start-afresh]").click();
    await rowLocator(app!.page, scan).and(app!.page.locator("[data-status=done]")).waitFor({ timeout: 90_000 });
    const saved = fs.readFileSync(path.join(folder, "scan.md"), "utf8");
    expect(saved.match(/^# Page \d+$/gm)).toEqual(["# Page 1", "# Page 2", "# Page 3", "# Page 4"]);
  });

  it("another document of the same page count is refused too, when the host tells files apart", async (ctx) => {
    const folder = dir("workflow-source-same");
    const scan = await pauseScan(folder, 3);
    const source = await keptSource(app!.page);
    if (!source?.fingerprint) {
      ctx.skip("the host gives no fingerprint of an opened PDF here; only the page count binds a paused file");
      return;
    }
    // Another document of three pages takes its name.
    fs.writeFileSync(scan, buildPdf([1, 2, 3].map((n) => textPage([`Minutes of the meeting, page ${n}`, "Other words entirely."]))));
    await continueIsRefused(app!.page, scan, folder);
    await rowLocator(app!.page, scan).locator("[data-testid=pdf-export-partial]").click();
    await app!.page.locator("[data-testid=pdf-export-yes]").click();
    await rowLocator(app!.page, scan).and(app!.page.locator("[data-partial=true]")).waitFor({ timeout: 60_000 });
    expect(fs.readFileSync(path.join(folder, "scan.partial.md"), "utf8")).toContain("[Page 3 was not recognized]");
  });
});

describe("credits", () => {
  it("the insufficient-credits dialog reads the balance again and shows what the run needs beside what is available", async () => {
    const folder = dir("workflow-credits");
    const doc = writeTextPdf(path.join(folder, "eight.pdf"), 8);
    app = await launchSignedIn();
    await openPdfScreen(app.page);
    // The balance drops after the sidebar read it.
    await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}`, { method: "PATCH", body: { credits: 3, subscription_credits: 0 } });
    await selectFiles(app, [doc]);
    await chooseFormat(app.page, "Text");
    await start(app.page);
    const dialog = app.page.locator("[data-testid=credits-dialog]");
    await dialog.waitFor({ timeout: 60_000 });
    await dialog.locator("[data-testid=credits-dialog-available]", { hasText: w("creditsCheck.available", { count: 3 }) }).waitFor();
    expect(await dialog.locator("[data-testid=credits-dialog-needed]").textContent()).toBe(w("creditsCheck.needed", { count: 8 }));
    await app.screenshot("workflow-credits-dialog");
    await dialog.locator("[data-testid=credits-dialog-cancel]").click();
    expect(await toastTexts(app.page)).not.toContain(w("creditsCheck.needed", { count: 8 }));
  });
});
