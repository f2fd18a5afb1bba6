// The four workflow screens beyond the PDF run: where the keyboard focus goes (the
// screen's heading after signing in and after a move, the picker after its dialog, the
// summary after Start; notices never in the Tab order), output formats labelled in the
// user's language, and an image run that can be stopped and whose list stays while the
// user looks elsewhere. Screenshots of the new states go to the artifacts.
import fs from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "../harness/app";
import { admin, DEMO_EMAIL, DEMO_PASSWORD } from "../harness/devservice";
import { answerFileDialog, quotedPaths } from "../harness/dialogs";
import { makePicture } from "../image/files";
import { writeTextPdf } from "../pdf/fixtures";
import { freshServiceEachTest, tempDir } from "../pdf/steps";
import { fillSignIn, focused, shimPlaywrightWorlds, stringTable, text, waitForDashboard, waitForSignInScreen } from "../shell/helpers";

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

async function launch(language = "en"): Promise<App> {
  const a = await App.launch({ env: { LANGUAGE: language } });
  await shimPlaywrightWorlds(a.page);
  await waitForSignInScreen(a.page);
  await fillSignIn(a.page, DEMO_EMAIL, DEMO_PASSWORD);
  await waitForDashboard(a.page);
  return a;
}

/** Whether the focus is inside a notice. */
const onNotice = (page: Page) => page.evaluate(() => document.activeElement?.closest("[data-sonner-toast], [data-sonner-toaster]") !== null);

async function formatLabels(page: Page): Promise<string[]> {
  return page.locator("[data-testid=format-toggle] button").allTextContents();
}

describe("focus follows the user", () => {
  it("lands on the heading after sign-in and after a move, never on a notice, back on the picker after its dialog, on the summary after Start", async () => {
    app = await launch();
    const page = app.page;
    const en = stringTable("en");
    await page.waitForFunction(() => document.activeElement?.tagName === "H1");
    expect((await focused(page)).text).toBe(text(en, "shell.dashboardTitle"));

    // The sign-in notice is on screen; Tab goes round the page without ever reaching it.
    expect(await page.locator("[data-sonner-toast]").count()).toBeGreaterThan(0);
    const seen = new Set<string>();
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      expect(await onNotice(page)).toBe(false);
      const f = await focused(page);
      seen.add(`${f.tag}:${f.testId ?? f.label ?? f.text}`);
    }
    expect(seen.size).toBeGreaterThan(5);

    // A move by keyboard puts the focus on the new screen's heading.
    await page.locator('nav a[href="#/pdf-ocr"]').focus();
    await page.keyboard.press("Enter");
    await page.locator("[data-testid=pdf-ocr-screen]").waitFor();
    await page.waitForFunction(() => document.activeElement?.tagName === "H1");
    expect((await focused(page)).text).toBe(text(en, "pdfOcr.emptyTitle"));

    // After the file dialog the focus is back on the picker that opened it.
    const folder = dir("workflow-focus");
    const doc = writeTextPdf(path.join(folder, "a.pdf"), 1);
    await page.keyboard.press("Tab");
    expect((await focused(page)).testId).toBe("pdf-select-files");
    await answerFileDialog(app, () => page.keyboard.press("Enter"), quotedPaths([doc]));
    await page.locator("[data-testid=batch-row]").waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "pdf-select-files");

    // Start from the keyboard: the focus goes to the summary of the run.
    await page.locator("[data-testid=format-toggle] button", { hasText: /^Text$/ }).click();
    await page.locator("[data-testid=pdf-start]").focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "batch-summary");
  });
});

describe("labels in the user's language", () => {
  it.each([
    ["ja", ["テキスト", "Markdown", "Word"]],
    ["de", ["Text", "Markdown", "Word"]],
    ["fr", ["Texte", "Markdown", "Word"]],
  ])("the output formats read in %s", async (language, labels) => {
    app = await launch(language);
    const table = stringTable(language);
    await app.page.locator('nav a[href="#/pdf-ocr"]').click();
    await app.page.locator("[data-testid=pdf-ocr-screen]").waitFor();
    expect(await formatLabels(app.page)).toEqual(labels);
    // Start without files or a format says why, in the same language.
    await app.page.locator("[data-testid=pdf-start]").click();
    await app.page
      .locator("[data-testid=start-hint]", { hasText: `${text(table, "workflow.addFilesFirst")} ${text(table, "workflow.chooseFormatFirst")}` })
      .waitFor();
    await app.screenshot(`workflow-pdf-empty-start-${language}`);
    await app.page.locator('nav a[href="#/image-table"]').click();
    await app.page.locator("[data-testid=image-batch-screen][data-mode=table]").waitFor();
    expect(await formatLabels(app.page)).toEqual(["CSV", "XLSX"]);
  });
});

describe("an image run", () => {
  it("lists a folder in natural order, stops with the sent images finished and the rest pending, and keeps the list between screens", async () => {
    const folder = dir("workflow-images");
    for (const n of [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14]) makePicture(path.join(folder, `img${n}.png`), 320, 200, `Picture ${n}`);
    // Each answer takes a while, as the real service's do.
    await admin("/config", { method: "PATCH", body: { imageAnswerDelayMs: 2500 } });
    app = await launch();
    const page = app.page;
    await page.locator('nav a[href="#/image-ocr"]').click();
    await page.locator("[data-testid=image-batch-screen][data-mode=ocr]").waitFor();
    await answerFileDialog(app, () => page.locator("[data-testid=image-select-folder]").click(), folder);
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=batch-row]").length >= 14, undefined, { timeout: 30_000 });
    const names = await page.locator("[data-testid=batch-row-name]").allTextContents();
    expect(names.slice(0, 4)).toEqual(["img1.png", "img2.png", "img3.png", "img4.png"]);
    expect(names.at(-1)).toBe("img14.png");

    await page.locator("[data-testid=format-toggle] button", { hasText: /^Markdown$/ }).click();
    await page.locator("[data-testid=image-start]").click();
    await page.locator("[data-testid=image-stop]").waitFor({ timeout: 30_000 });
    expect(await page.title()).toMatch(/^\d{1,3}% · Quillan Desktop$/);
    await app.screenshot("workflow-images-running");
    await page.locator("[data-testid=image-stop]").click();
    await page.locator("[data-testid=image-stop]").waitFor({ state: "detached", timeout: 60_000 });
    const statuses = await page.locator("[data-testid=batch-row]").evaluateAll((rs) => rs.map((r) => r.getAttribute("data-status")));
    const done = statuses.filter((s) => s === "done").length;
    const pending = statuses.filter((s) => s === "pending").length;
    expect(done).toBeGreaterThan(0);
    expect(pending).toBeGreaterThan(0);
    expect(done + pending).toBe(14);
    expect(await page.title()).toBe("Quillan Desktop");
    await app.screenshot("workflow-images-stopped");

    // Another screen and back: the same rows and format.
    await page.locator('nav a[href="#/pdf-ocr"]').click();
    await page.locator("[data-testid=pdf-ocr-screen]").waitFor();
    await page.locator('nav a[href="#/image-ocr"]').click();
    await page.locator("[data-testid=image-batch-screen][data-mode=ocr]").waitFor();
    expect(await page.locator("[data-testid=batch-row]").evaluateAll((rs) => rs.map((r) => r.getAttribute("data-status")))).toEqual(statuses);
    expect(await page.locator("[data-testid=format-toggle] button[aria-checked=true]").textContent()).toBe("Markdown");
  });
});
