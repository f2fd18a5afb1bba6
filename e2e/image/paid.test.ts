// Paid image answers in the real window against the local service, in one window: an answer the
// service charged for but whose body is not JSON is never sent again, and an image batch and a
// PDF batch running together share one account's credits.
import fs from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { App } from "../harness/app";
import { admin, DEMO_EMAIL } from "../harness/devservice";
import { answerFileDialog } from "../harness/dialogs";
import {
  chooseFormat,
  jobs,
  lastRequestId,
  launchSignedIn,
  openPdfScreen,
  quotaChecks,
  selectFiles,
  start,
  t as pdfText,
  tempDir,
  UPLOAD_PATH,
} from "../pdf/steps";
import { writeTextPdf } from "../pdf/fixtures";
import { stringTable, text, waitForNoToast } from "../shell/helpers";
import { makePicture } from "./files";

const en = stringTable("en");
const OCR_PATH = "/api/v1/desktop/ocr";
const USER = `/users/${encodeURIComponent(DEMO_EMAIL)}`;

let app: App;
const made: string[] = [];

beforeAll(async () => {
  await admin("/reset", { body: {} });
  app = await launchSignedIn();
  await waitForNoToast(app.page); // the sign-in greeting
}, 120_000);

beforeEach(async () => {
  await admin("/faults", { method: "DELETE" });
});

afterAll(async () => {
  await app?.stop();
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

function pictures(prefix: string, names: string[]): string {
  const dir = tempDir(prefix);
  made.push(dir);
  names.forEach((name, i) => makePicture(path.join(dir, name), 240, 160, `Picture ${i + 1}`));
  return dir;
}

async function openTextScreen(page: Page): Promise<void> {
  await page.locator('nav a[href="#/image-ocr"]').click();
  await page.locator("[data-testid=image-batch-screen][data-mode=ocr]").waitFor({ timeout: 30_000 });
}

async function selectImageFolder(a: App, dir: string): Promise<void> {
  const before = await a.page.locator("[data-testid=batch-row]").count();
  await answerFileDialog(a, () => a.page.locator("[data-testid=image-select-folder]").click(), dir);
  await a.page.locator("[data-testid=batch-row]").nth(before).waitFor();
}

async function waitForSummary(page: Page, wanted: RegExp, timeoutMs = 90_000): Promise<void> {
  await page.waitForFunction(
    ([source, flags]) => new RegExp(source!, flags).test(document.querySelector("[data-testid=batch-summary]")?.textContent ?? ""),
    [wanted.source, wanted.flags] as const,
    { timeout: timeoutMs },
  );
}

interface ImageRow {
  name: string;
  status: string;
  detail: string;
  note: string;
}

async function imageRows(page: Page): Promise<ImageRow[]> {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll("[data-testid=batch-row]")).map((r) => ({
      name: r.querySelector("[data-testid=batch-row-name]")?.textContent ?? "",
      status: r.getAttribute("data-status") ?? "",
      detail: r.querySelector("[data-testid=batch-row-output], [data-testid=batch-row-text]")?.textContent ?? "",
      note: r.querySelector("[data-testid=batch-row-note]")?.textContent ?? "",
    })),
  );
}

async function imageRequests(since: number): Promise<Array<{ status: number; form: { files: Array<{ fileName: string }> } }>> {
  return (await admin(`/requests?path=${OCR_PATH}&since=${since}`)) as Array<{ status: number; form: { files: Array<{ fileName: string }> } }>;
}

async function account(): Promise<{ balance: number; ledger: Array<{ delta: number; reason: string; ref: string | null }> }> {
  return (await admin(USER)) as { balance: number; ledger: Array<{ delta: number; reason: string; ref: string | null }> };
}

const imageCharges = async (): Promise<string[]> =>
  (await account()).ledger.filter((l) => l.reason.startsWith("image ")).map((l) => l.ref ?? "");

describe("paid image answers", () => {
  it("a 200 answer whose body is not JSON: one request, one charge, the row says why, and Retry never sends it again", async () => {
    await admin(USER, { method: "PATCH", body: { credits: 20, subscription_credits: null } });
    const dir = pictures("not-json", ["alpha.png", "beta.png", "gamma.png"]);
    await openTextScreen(app.page);
    await selectImageFolder(app, dir);
    await chooseFormat(app.page, "Markdown");
    const mark = await lastRequestId();
    const charged = (await imageCharges()).length;
    // The first image's answer is recognised and charged by the service, then lost behind a
    // gateway page; the second's is refused with a server error (nothing charged).
    await admin("/faults", {
      body: [
        { method: "POST", path: OCR_PATH, after: true, status: 200, body: "<html>502 upstream hiccup</html>", times: 1 },
        { method: "POST", path: OCR_PATH, status: 500, body: { error: "Recognition failed" }, times: 1 },
      ],
    });
    await app.page.locator("[data-testid=image-start]").click();
    await waitForSummary(app.page, /^Completed · 1 succeeded · 2 failed$/);

    const sent = await imageRequests(mark);
    expect(sent.map((r) => r.status).sort()).toEqual([200, 200, 500]);
    const [unusable, failed] = [sent.find((r) => r.status === 200)!, sent.find((r) => r.status === 500)!];
    const byName = Object.fromEntries((await imageRows(app.page)).map((r) => [r.name, r]));
    const paidName = sent.filter((r) => r.status === 200).map((r) => r.form.files[0]!.fileName);
    // Which 200 was the unusable one shows in its row: it is the one that failed.
    const unusableName = paidName.find((n) => byName[n]!.status === "error")!;
    expect(unusable).toBeDefined();
    expect(byName[unusableName]).toEqual({
      name: unusableName,
      status: "error",
      detail: text(en, "nativeErrors.withCause")
        .replace("{{message}}", text(en, "imageRun.answerUnusable"))
        .replace("{{cause}}", text(en, "imageRun.unusable.notJson")),
      note: text(en, "imageRun.chargedNotRetried"),
    });
    const failedName = failed.form.files[0]!.fileName;
    expect([byName[failedName]!.status, byName[failedName]!.detail]).toEqual(["error", text(en, "imageBatch.errorProcessing")]);
    expect(fs.existsSync(path.join(dir, `${unusableName}.md`))).toBe(false);
    // Charged twice: the image saved and the one whose answer was lost.
    expect((await imageCharges()).slice(charged).sort()).toEqual(paidName.sort());
    await app.screenshot("image-answer-unusable");

    // Retry sends the refused image only; the charged one is not sent again.
    await app.page.locator("[data-testid=image-retry]").click();
    await waitForSummary(app.page, /^Completed · 2 succeeded · 1 failed$/);
    const after = await imageRequests(mark);
    expect(after.slice(3).map((r) => [r.form.files[0]!.fileName, r.status])).toEqual([[failedName, 200]]);
    expect((await imageRows(app.page)).find((r) => r.name === unusableName)!.status).toBe("error");
    expect(await app.page.locator("[data-testid=image-retry]").count()).toBe(0);
    expect((await imageCharges()).slice(charged)).toHaveLength(3);
    await app.page.locator("[data-testid=image-reset]").click();
  });

  it("a PDF batch and an image batch started together with credits for one of them: the PDF waits while the images are in flight, then stops before its job is made", async () => {
    // Five credits: the PDF's five pages, or the three images, not both.
    await admin(USER, { method: "PATCH", body: { credits: 5, subscription_credits: null } });
    const pdfDir = tempDir("beside-images");
    made.push(pdfDir);
    const pdf = writeTextPdf(path.join(pdfDir, "report.pdf"), 5);
    const imagesDir = pictures("beside-pdf", ["one.png", "two.png", "three.png"]);
    await openPdfScreen(app.page);
    await selectFiles(app, [pdf]);
    await chooseFormat(app.page, "Text");
    // Leaving a screen while it runs stops its run, so the window never shows two runs at once;
    // the PDF list is started here through its own Start operation (the one its button calls)
    // while the image screen is shown, as the sources without a screen will start work.
    await app.page.evaluate(() => {
      const button = document.querySelector("[data-testid=pdf-start]")!;
      const key = Object.keys(button).find((k) => k.startsWith("__reactFiber$"))!;
      type Fiber = { memoizedProps?: { actions?: { start?: () => Promise<void> } }; return?: Fiber };
      let fiber = (button as unknown as Record<string, Fiber | undefined>)[key];
      while (fiber && typeof fiber.memoizedProps?.actions?.start !== "function") fiber = fiber.return;
      (window as unknown as { startPdfList: () => Promise<void> }).startPdfList = fiber!.memoizedProps!.actions!.start!;
    });

    await openTextScreen(app.page);
    await selectImageFolder(app, imagesDir);
    await chooseFormat(app.page, "Text");
    const mark = await lastRequestId();
    const jobsBefore = (await jobs()).length;
    // The service takes its time with each image, so that the PDF starts while they are in flight.
    await admin("/faults", { body: { method: "POST", path: OCR_PATH, delayMs: 6000, times: 0 } });
    await app.page.locator("[data-testid=image-start]").click();
    const inFlight = [text(en, "workflow.stages.sending"), text(en, "workflow.stages.waiting")];
    await app.page.waitForFunction(
      (stages) =>
        Array.from(document.querySelectorAll("[data-testid=batch-row-stage]")).filter((e) => stages.includes(e.textContent ?? "")).length === 3,
      inFlight,
      { timeout: 30_000 },
    );
    void app.page.evaluate(() => void (window as unknown as { startPdfList: () => Promise<void> }).startPdfList());
    await waitForSummary(app.page, /^Completed · 3 succeeded$/);
    for (const name of ["one.png", "two.png", "three.png"]) expect(fs.existsSync(path.join(imagesDir, `${name}.txt`))).toBe(true);

    // The PDF is refused once the images have ended, before any job or page: nothing of it was paid.
    const creditsDialog = app.page.locator("[data-testid=credits-dialog]");
    await creditsDialog.waitFor({ timeout: 60_000 });
    await creditsDialog.locator("[data-testid=credits-dialog-cancel]").click();
    await creditsDialog.waitFor({ state: "detached" });
    await openPdfScreen(app.page);
    await app.page.locator("[data-testid=pdf-attention-error]", { hasText: pdfText("errorInsufficientCredits") }).waitFor({ timeout: 60_000 });
    const checks = await quotaChecks(mark);
    // Three images of one credit each, asked beside those already in flight; the PDF's five
    // asked beside the images' three while they were in flight (refused: it waited), and at
    // last alone (refused: nothing else held credits any more).
    expect(checks.slice(0, 3)).toEqual([1, 2, 3]);
    expect(checks[3]).toBe(8);
    expect(checks.at(-1)).toBe(5);
    expect((await jobs()).length).toBe(jobsBefore);
    expect(((await admin(`/requests?path=${UPLOAD_PATH}&since=${mark}`)) as unknown[]).length).toBe(0);
    expect((await account()).balance).toBe(2);
    expect((await imageRequests(mark)).map((r) => r.status)).toEqual([200, 200, 200]);
    await app.screenshot("pdf-refused-beside-images");
  });
});
