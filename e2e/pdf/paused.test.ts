// Files whose run failed, in the real window against the local service: a page the
// service refuses pauses its file with the job kept; continuing uploads only what is
// missing; an expired job starts afresh; completed pages can be exported with
// placeholders, progress discarded, and clearing the list asks first. Running out of
// credits stops the run before the first file that does not fit beside those running.
import fs from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import type { App } from "../harness/app";
import { admin, DEMO_EMAIL } from "../harness/devservice";
import { text, toastTexts, waitForToast } from "../shell/helpers";
import { writeTextPdf } from "./fixtures";
import {
  failedRow,
  statusCause,
  chooseFormat,
  docxTexts,
  en,
  jobs,
  keptRecords,
  lastRequestId,
  launchSignedIn,
  lines,
  openPdfScreen,
  quotaChecks,
  recognised,
  row,
  rowLocator,
  rows,
  selectFiles,
  start,
  summary,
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

freshServiceEachTest();

afterEach(async () => {
  await app?.stop();
  app = undefined;
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

/** Every upload of this page index fails with a 500, `times` times over. */
async function refuseUploads(pageIndex: number, times: number): Promise<void> {
  await admin("/faults", { body: { method: "POST", path: UPLOAD_PATH, match: { pageIndex }, status: 500, body: { error: "boom" }, times } });
}

/** The jobs the page keeps for paused files, by file name. */
async function keptJobs(page: Page): Promise<Record<string, string>> {
  return Object.fromEntries((await keptRecords(page)).map((r) => [r.name, r.pdfId]));
}

function rowButton(page: Page, file: string, label: string) {
  return rowLocator(page, file).locator("[data-testid=pdf-attention] button", { hasText: new RegExp(`^${label.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) });
}

const PAUSED_BUTTONS = [t("continueProcessing"), t("exportPartial"), t("discard")];


async function waitForStatus(page: Page, file: string, status: string, timeoutMs = 60_000): Promise<void> {
  await rowLocator(page, file).and(page.locator(`[data-status=${status}]`)).waitFor({ timeout: timeoutMs });
}

describe("paused PDF files", () => {
  it("a page refused six times pauses its file; Continue uploads only the missing pages; an expired job starts afresh", async () => {
    const dir = tempDir("pdf-paused");
    made.push(dir);
    const one = writeTextPdf(path.join(dir, "one.pdf"), 4);
    const two = writeTextPdf(path.join(dir, "two.pdf"), 4);
    await refuseUploads(2, 12);

    app = await launchSignedIn();
    await openPdfScreen(app.page);
    await selectFiles(app, [one, two]);
    await chooseFormat(app.page, "Markdown");
    await start(app.page);
    await waitForSummary(app.page, "2 / 2 files processed · 2 need attention", 90_000);
    await waitForSettled(app.page);
    await app.screenshot("pdf-attention");

    for (const r of await rows(app.page)) {
      expect([r.status, r.detail, r.buttons]).toEqual(["attention", failedRow("upload", { page: 3 }, statusCause(500, "boom")), PAUSED_BUTTONS]);
    }
    expect(await app.page.locator("[data-testid=pdf-attention-filter]").textContent()).toBe(`${t("onlyAttention")} (2)`);
    // Each file holds its job, kept by the page, with pages 1 and 2 recognised on the service.
    const kept = await keptJobs(app.page);
    const live = await jobs();
    expect(live.map((j) => [j.pdfId, j.live, j.completedPages])).toEqual([
      [kept["one.pdf"], true, [0, 1]],
      [kept["two.pdf"], true, [0, 1]],
    ]);
    const [jobOne, jobTwo] = [kept["one.pdf"]!, kept["two.pdf"]!];
    expect((await uploads(jobOne)).map((u) => [u.pageIndex, u.status])).toEqual([
      [0, 200],
      [1, 200],
      ...Array(6).fill([2, 500]),
    ]);

    // Continue: the quota is asked for the two missing pages, only those are uploaded, and
    // the document is saved whole, in page order.
    let mark = await lastRequestId();
    await rowButton(app.page, one, t("continueProcessing")).click();
    await waitForStatus(app.page, one, "done");
    expect(await quotaChecks(mark)).toEqual([2]);
    expect((await uploads(undefined, mark)).map((u) => [u.pdfId, u.pageIndex, u.status])).toEqual([
      [jobOne, 2, 200],
      [jobOne, 3, 200],
    ]);
    expect((await row(app.page, "one.pdf")).detail).toBe(path.join(dir, "one.md"));
    const pagesOne = await recognised(jobOne, letterPages(4));
    expect(fs.readFileSync(path.join(dir, "one.md"), "utf8")).toBe(pagesOne.join("\n\n"));
    expect(pagesOne.map((p) => p.split("\n")[0])).toEqual(["# Page 1", "# Page 2", "# Page 3", "# Page 4"]);

    // The service forgets the other job: exporting its pages finds it gone, and the file
    // can only start again.
    await admin(`/jobs/${jobTwo}/expire`, { body: {} });
    await rowButton(app.page, two, t("exportPartial")).click();
    // Exporting asks first (the rest of the job ends with it).
    await app.page.locator("[data-testid=pdf-export-yes]").click();
    await waitForToast(app.page, t("errorExportPartial"));
    await app.page.waitForFunction(
      (p) => document.querySelector(`[data-testid=batch-row][data-path="${p}"] [data-testid=pdf-attention-error]`)?.textContent !== "OCR processing failed",
      two,
    );
    const expired = await row(app.page, "two.pdf");
    expect([expired.status, expired.detail, expired.buttons]).toEqual(["attention", t("errorJobExpired"), [t("retryFromScratch")]]);
    expect(fs.existsSync(path.join(dir, "two.partial.md"))).toBe(false);
    expect(await keptJobs(app.page)).toEqual({});

    mark = await lastRequestId();
    await rowButton(app.page, two, t("retryFromScratch")).click();
    await waitForStatus(app.page, two, "done");
    expect(await quotaChecks(mark)).toEqual([4]);
    const fresh = await uploads(undefined, mark);
    const newJob = fresh[0]!.pdfId;
    expect(newJob).not.toBe(jobTwo);
    expect(fresh.map((u) => [u.pdfId, u.pageIndex, u.status])).toEqual([0, 1, 2, 3].map((i) => [newJob, i, 200]));
    expect(fs.readFileSync(path.join(dir, "two.md"), "utf8")).toBe((await recognised(newJob, letterPages(4))).join("\n\n"));
    await waitForSummary(app.page, "Completed · 2 succeeded");
    expect((await jobs()).filter((j) => j.live)).toEqual([]);
  });

  it("exports completed pages with placeholders, discards progress, and asks before clearing a list with saved progress", async () => {
    const dir = tempDir("pdf-partial");
    made.push(dir);
    const a = writeTextPdf(path.join(dir, "a.pdf"), 4);
    const b = writeTextPdf(path.join(dir, "b.pdf"), 2);
    const c = writeTextPdf(path.join(dir, "c.pdf"), 2);
    await refuseUploads(1, 18);

    app = await launchSignedIn();
    await openPdfScreen(app.page);
    await selectFiles(app, [a, b, c]);
    await chooseFormat(app.page, "Word");
    await start(app.page);
    await waitForSummary(app.page, "3 / 3 files processed · 3 need attention", 120_000);
    await waitForSettled(app.page);
    const kept = await keptJobs(app.page);
    expect(Object.keys(kept).sort()).toEqual(["a.pdf", "b.pdf", "c.pdf"]);

    // Clearing asks first while files hold progress; Cancel keeps everything.
    await app.page.locator("[data-testid=pdf-reset]", { hasText: t("clearList") }).click();
    const dialog = app.page.locator("[data-testid=pdf-reset-dialog]");
    await dialog.waitFor();
    expect(lines(await dialog.innerText())).toEqual([
      t("resetConfirmTitle"),
      t("resetConfirmDescription", { count: 3 }),
      t("cancelReset"),
      t("confirmReset"),
    ]);
    await dialog.locator("[data-testid=pdf-reset-cancel]").click();
    await dialog.waitFor({ state: "detached" });
    expect((await rows(app.page)).map((r) => r.status)).toEqual(["attention", "attention", "attention"]);

    // Export of a: page 1 as recognised, the three others as placeholders, in a Word file
    // beside the source; the job is cleaned up.
    await rowButton(app.page, a, t("exportPartial")).click();
    // Exporting asks first (the rest of the job ends with it).
    await app.page.locator("[data-testid=pdf-export-yes]").click();
    await waitForStatus(app.page, a, "done");
    const partial = path.join(dir, "a.partial.docx");
    expect((await row(app.page, "a.pdf")).detail).toBe(partial);
    const [page1] = await recognised(kept["a.pdf"]!, letterPages(4));
    expect(lines(docxTexts([partial])[0]!)).toEqual([
      ...lines(page1!.replace(/^# /gm, "")),
      t("partialPagePlaceholder", { page: 2 }),
      t("partialPagePlaceholder", { page: 3 }),
      t("partialPagePlaceholder", { page: 4 }),
    ]);

    // Discard of b asks inline; Keep goes back, Discard drops the job.
    await rowButton(app.page, b, t("discard")).click();
    const confirm = rowLocator(app.page, b).locator("[data-testid=pdf-discard-confirm]");
    expect(lines(await confirm.innerText())).toEqual([t("discardConfirm"), t("confirmDiscard"), t("cancelDiscard")]);
    await confirm.locator("[data-testid=pdf-discard-keep]").click();
    expect((await row(app.page, "b.pdf")).buttons).toEqual(PAUSED_BUTTONS);
    await rowButton(app.page, b, t("discard")).click();
    await confirm.locator("[data-testid=pdf-discard-yes]").click();
    await waitForStatus(app.page, b, "discarded");
    expect((await rowLocator(app.page, b).innerText()).split("\n").map((l) => l.trim())).toContain(t("discarded"));

    const liveNow = (await jobs()).filter((j) => j.live).map((j) => j.pdfId);
    expect(liveNow).toEqual([kept["c.pdf"]]);
    expect(await keptJobs(app.page)).toEqual({ "c.pdf": kept["c.pdf"] });

    // With one file still holding progress, clearing asks again; confirming drops its job too.
    await app.page.locator("[data-testid=pdf-reset]", { hasText: t("clearList") }).click();
    await dialog.waitFor();
    expect(await dialog.locator("p, [id]").allInnerTexts()).toContain(t("resetConfirmDescription", { count: 1 }));
    await dialog.locator("[data-testid=pdf-reset-confirm]").click();
    await dialog.waitFor({ state: "detached" });
    expect(await rows(app.page)).toEqual([]);
    expect(await summary(app.page)).toBe("");
    await expect.poll(async () => (await jobs()).filter((j) => j.live).length, { timeout: 10_000 }).toBe(0);
    expect(await keptJobs(app.page)).toEqual({});
    expect(fs.existsSync(partial)).toBe(true);
  });

  it("garbage from the service fails the file with its job kept; an unreadable progress answer pauses it again, sending nothing", async () => {
    const dir = tempDir("pdf-garbage");
    made.push(dir);
    const odd = writeTextPdf(path.join(dir, "odd.pdf"), 2);
    // A proxy's error page instead of the service's answer, six times: every attempt of page 2.
    await admin("/faults", {
      body: { method: "POST", path: UPLOAD_PATH, match: { pageIndex: 1 }, status: 502, body: "<html>Bad Gateway</html>", times: 6 },
    });

    app = await launchSignedIn();
    await openPdfScreen(app.page);
    await selectFiles(app, [odd]);
    await chooseFormat(app.page, "Markdown");
    await start(app.page);
    await waitForSummary(app.page, "1 / 1 files processed · 1 need attention");
    await waitForSettled(app.page);
    expect((await row(app.page, "odd.pdf")).buttons).toEqual(PAUSED_BUTTONS);
    const job = (await keptJobs(app.page))["odd.pdf"]!;

    // The progress query answers a page that is no JSON every time: without it nothing says which
    // pages are paid for, so the file pauses again with its job, asking no quota and sending nothing.
    await admin("/faults", { body: { path: "/rest/v1/rpc/get_completed_pdf_pages", status: 200, body: "<html>oops</html>", times: 6 } });
    let mark = await lastRequestId();
    await rowButton(app.page, odd, t("continueProcessing")).click();
    await waitForStatus(app.page, odd, "processing");
    await waitForStatus(app.page, odd, "attention");
    await waitForSettled(app.page);
    const paused = await row(app.page, "odd.pdf");
    expect([paused.status, paused.detail, paused.progress, paused.buttons]).toEqual([
      "attention",
      failedRow("progress", {}, "<html>oops</html>"),
      t("pausedProgress", { completed: 1, total: 2 }),
      PAUSED_BUTTONS,
    ]);
    expect(await quotaChecks(mark)).toEqual([]);
    expect(await uploads(undefined, mark)).toEqual([]);
    expect(await keptJobs(app.page)).toEqual({ "odd.pdf": job });

    // With the progress readable again, Continue sends only the missing page.
    mark = await lastRequestId();
    await rowButton(app.page, odd, t("continueProcessing")).click();
    await waitForStatus(app.page, odd, "done");
    expect(await quotaChecks(mark)).toEqual([1]);
    expect((await uploads(undefined, mark)).map((u) => [u.pdfId, u.pageIndex, u.status])).toEqual([[job, 1, 200]]);
    expect(fs.readFileSync(path.join(dir, "odd.md"), "utf8")).toBe((await recognised(job, letterPages(2))).join("\n\n"));
    await waitForSummary(app.page, "Completed · 1 succeeded");
    // Each page was charged once.
    const user = (await admin(`/users/${encodeURIComponent("demo@quillan.local")}`)) as { balance: number };
    expect(user.balance).toBe(498);
  });

  it("four 5-page PDFs with 12 credits: two are saved, the others stop before any page is paid for, and go on once credits are added", async () => {
    const dir = tempDir("pdf-credits");
    made.push(dir);
    const names = ["first", "second", "third", "fourth"];
    const files = names.map((n) => writeTextPdf(path.join(dir, `${n}.pdf`), 5));
    await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}`, { method: "PATCH", body: { credits: 12 } });

    app = await launchSignedIn();
    await openPdfScreen(app.page);
    await selectFiles(app, files);
    await chooseFormat(app.page, "Text");
    await start(app.page);
    const creditsDialog = app.page.locator("[data-testid=credits-dialog]");
    await creditsDialog.waitFor({ timeout: 60_000 });
    expect(await creditsDialog.innerText()).toContain(text(en, "creditsDialog.title"));
    await waitForSummary(app.page, "3 / 4 files processed · 2 succeeded · 1 need attention · 1 pending");
    await waitForSettled(app.page);
    // The third waited while the first two held their credits, and was refused once nothing else
    // ran, before its job was made; the fourth was never started.
    expect((await rows(app.page)).map((r) => [r.name, r.status, r.detail, r.buttons])).toEqual([
      ["first.pdf", "done", path.join(dir, "first.txt"), []],
      ["second.pdf", "done", path.join(dir, "second.txt"), []],
      ["third.pdf", "attention", t("errorInsufficientCredits"), [t("retryFromScratch")]],
      ["fourth.pdf", "pending", "", []],
    ]);
    const user = (await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}`)) as { balance: number };
    expect(user.balance).toBe(2);
    // Two jobs of five paid pages each (saved jobs are deleted: their uploads tell them).
    const paid = (await uploads()).filter((u) => u.status === 200);
    expect(paid).toHaveLength(10);
    expect(new Set(paid.map((u) => u.pdfId)).size).toBe(2);
    // No notice of the failure (the sign-in's own may still be showing: the run is that quick).
    expect((await toastTexts(app.page)).filter((n) => n !== text(en, "auth.signInSuccess"))).toEqual([]);
    expect(fs.existsSync(path.join(dir, "third.txt"))).toBe(false);

    // With credits added and the dialog closed the run goes on from where it stopped.
    await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}`, { method: "PATCH", body: { credits: 20 } });
    await creditsDialog.locator("[data-testid=credits-dialog-cancel]").click();
    await creditsDialog.waitFor({ state: "detached" });
    await start(app.page, t("continueProcessing"));
    await waitForSummary(app.page, "Completed · 4 succeeded");
    for (const n of names) {
      expect(lines(fs.readFileSync(path.join(dir, `${n}.txt`), "utf8")).filter((l) => l.startsWith("Page "))).toHaveLength(5);
    }
  });
});
