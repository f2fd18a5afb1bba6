// The PDF run and the window around it, in the real application against the local
// service: closing is refused while a file is processing and the run finishes; a paused
// file outlives a restart and can be continued; a source folder that cannot be written
// keeps the job and says why on the row.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import type { App } from "../harness/app";
import { admin } from "../harness/devservice";
import { text, waitForToast } from "../shell/helpers";
import { writeTextPdf } from "./fixtures";
import {
  en,
  failedRow,
  statusCause,
  chooseFormat,
  jobs,
  lastRequestId,
  launchSignedIn,
  openPdfScreen,
  quotaChecks,
  recognised,
  row,
  rowLocator,
  rows,
  selectFiles,
  start,
  t,
  tempDir,
  UPLOAD_PATH,
  uploads,
  waitForSettled,
  waitForSummary,
  letterPages,
  freshServiceEachTest,
} from "./steps";

let app: App | undefined;
const made: string[] = [];
const mounts: string[] = [];

freshServiceEachTest();

afterEach(async () => {
  await app?.stop();
  app = undefined;
  for (const m of mounts.splice(0)) execFileSync("umount", [m]);
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

async function waitForStatus(page: Page, file: string, status: string, timeoutMs = 60_000): Promise<void> {
  await rowLocator(page, file).and(page.locator(`[data-status=${status}]`)).waitFor({ timeout: timeoutMs });
}

/**
 * A folder the application can read but not write. Root writes through file modes, so
 * there a read-only bind mount stands in; null where neither works.
 */
function readOnlyFolder(source: string): string | null {
  if (process.getuid?.() !== 0) {
    fs.chmodSync(source, 0o555);
    return source;
  }
  const target = tempDir("pdf-readonly");
  made.push(target);
  try {
    execFileSync("mount", ["--bind", source, target], { stdio: "pipe" });
    mounts.unshift(target);
    execFileSync("mount", ["-o", "remount,bind,ro", target], { stdio: "pipe" });
    return target;
  } catch {
    return null;
  }
}

function makeWritable(folder: string): void {
  if (mounts.includes(folder)) execFileSync("mount", ["-o", "remount,bind,rw", folder], { stdio: "pipe" });
  else fs.chmodSync(folder, 0o755);
}

describe("PDF runs and the window", () => {
  it("refuses to close while a file is processing and finishes the run; a paused file outlives a restart", async () => {
    const dir = tempDir("pdf-window");
    made.push(dir);
    const paused = writeTextPdf(path.join(dir, "paused.pdf"), 3);
    const later = writeTextPdf(path.join(dir, "later.pdf"), 2);
    // paused.pdf loses its last page six times over; later.pdf has only two pages.
    await admin("/faults", { body: { method: "POST", path: UPLOAD_PATH, match: { pageIndex: 2 }, status: 500, times: 6 } });

    app = await launchSignedIn();
    await openPdfScreen(app.page);
    await selectFiles(app, [paused, later]);
    await chooseFormat(app.page, "Markdown");
    await start(app.page);
    // Both files go at once: the short one is saved while the other still retries its last page.
    await waitForStatus(app.page, later, "done");
    expect((await row(app.page, "paused.pdf")).status).toBe("processing");
    // The page shows the run's progress in its title.
    expect(await app.page.title()).toMatch(/^(\d+\/\d+ · )?\d+% · Quillan Desktop$/);

    // Closing asks first; Keep working lets the run go on.
    await app.requestWindowClose();
    await app.page.locator("[data-testid=leave-dialog]").waitFor();
    expect(await app.waitForExit(1500)).toBe("running");
    await app.page.locator("[data-testid=leave-keep-working]").click();
    await waitForSummary(app.page, "2 / 2 files processed · 1 succeeded · 1 need attention");
    await waitForSettled(app.page);
    expect(fs.readFileSync(path.join(dir, "later.md"), "utf8")).toMatch(/^# Page 1\n[^]*\n# Page 2\n/);
    expect(await app.page.title()).toBe("Quillan Desktop");
    const [job] = (await jobs()).filter((j) => j.live);
    expect(job!.completedPages).toEqual([0, 1]);

    // With the run over the window closes; the paused file is there after a restart.
    await app.requestWindowClose();
    expect(await app.waitForExit(20_000)).toBe(0);
    const home = app.home;
    app = await launchSignedIn({ home });
    await openPdfScreen(app.page);
    expect((await rows(app.page)).map((r) => [r.name, r.status, r.detail, r.progress, r.buttons])).toEqual([
      ["paused.pdf", "attention", failedRow("upload", { page: 3 }, statusCause(500)), t("pausedProgress", { completed: 2, total: 3 }), [t("continueProcessing"), t("exportPartial"), t("discard")]],
    ]);
    expect(await app.page.locator("[data-testid=format-toggle] [aria-checked=true]").textContent()).toBe("Markdown");

    const mark = await lastRequestId();
    await rowLocator(app.page, paused).locator("[data-testid=pdf-continue-file]").click();
    await waitForStatus(app.page, paused, "done");
    expect(await quotaChecks(mark)).toEqual([1]);
    expect((await uploads(undefined, mark)).map((u) => [u.pdfId, u.pageIndex, u.status])).toEqual([[job!.pdfId, 2, 200]]);
    expect(fs.readFileSync(path.join(dir, "paused.md"), "utf8")).toBe((await recognised(job!.pdfId, letterPages(3))).join("\n\n"));
    await waitForSummary(app.page, "Completed · 1 succeeded");
  });

  it("a source folder that cannot be written fails the save with its reason and keeps the job", async (ctx) => {
    const dir = tempDir("pdf-source");
    made.push(dir);
    writeTextPdf(path.join(dir, "locked.pdf"), 2);
    const folder = readOnlyFolder(dir);
    // Root writes through permission bits, so a read-only bind mount stands in; without mount
    // rights the case cannot be made here and is reported as skipped, not passed.
    if (!folder) {
      ctx.skip("no read-only folder can be made here (needs a non-root user or mount rights)");
      return;
    }
    const locked = path.join(folder, "locked.pdf");

    app = await launchSignedIn();
    await openPdfScreen(app.page);
    await selectFiles(app, [locked]);
    await chooseFormat(app.page, "Text");
    await start(app.page);
    await waitForSummary(app.page, "1 / 1 files processed · 1 need attention");
    await waitForSettled(app.page);
    const failed = await row(app.page, "locked.pdf");
    expect(failed.status).toBe("attention");
    expect(failed.detail).toMatch(new RegExp(`^${text(en, "pdfRun.failedStep.save")}: .*(read-only|permission)`, "i"));
    expect(failed.buttons).toEqual([t("continueProcessing"), t("exportPartial"), t("discard")]);
    const [job] = (await jobs()).filter((j) => j.live);
    expect(job!.completedPages).toEqual([0, 1]);
    expect(fs.readdirSync(dir)).toEqual(["locked.pdf"]);

    // Once the folder takes files again, continuing needs neither credits nor uploads: every
    // page is complete on the service and only the save is made again.
    makeWritable(folder);
    const mark = await lastRequestId();
    await rowLocator(app.page, locked).locator("[data-testid=pdf-continue-file]").click();
    await waitForStatus(app.page, locked, "done");
    expect(await quotaChecks(mark)).toEqual([]);
    expect(await uploads(undefined, mark)).toEqual([]);
    expect((await row(app.page, "locked.pdf")).detail).toBe(path.join(folder, "locked.txt"));
    expect(fs.readFileSync(path.join(dir, "locked.txt"), "utf8")).toMatch(/^Page 1\n\nJPEG image[^]*\n\nPage 2\n\nJPEG image/);
  });
});
