// A run the user stops while the service holds its results, in the real window against the
// local service: the rows are paused, not failed (their own mark, no error colour, counted as
// stopped), and say how many pages are already paid for; switching the language says the kept
// reason again in the new language, and so does a restart.
import fs from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import { App } from "../harness/app";
import { admin, DEMO_EMAIL, DEMO_PASSWORD } from "../harness/devservice";
import { fillSignIn, shimPlaywrightWorlds, stringTable, text, waitForDashboard } from "../shell/helpers";
import { writeTextPdf } from "./fixtures";
import { chooseFormat, en, freshServiceEachTest, launchSignedIn, openPdfScreen, rowLocator, selectFiles, start, tempDir, uploads, waitForSettled } from "./steps";

const ja = stringTable("ja");
let app: App | undefined;
const made: string[] = [];

freshServiceEachTest();

afterAll(async () => {
  await app?.stop();
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

async function waitUntil(test: () => boolean | Promise<boolean>, timeoutMs: number): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!(await test())) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** What each paused row shows: its mark, its reason and the colour it is told in, and its notes. */
async function pausedRows(page: Page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll("[data-testid=batch-row]")).map((r) => {
      const reason = r.querySelector<HTMLElement>("[data-testid=pdf-attention-error]");
      return {
        name: r.querySelector("[data-testid=batch-row-name]")?.textContent ?? "",
        tone: r.querySelector("[data-tone]")?.getAttribute("data-tone") ?? "",
        reason: reason?.textContent ?? "",
        errorColour: reason ? /destructive/.test(reason.className) : false,
        notes: Array.from(r.querySelectorAll("[data-testid=pdf-attention] [data-testid=batch-row-note]")).map((n) => n.textContent ?? ""),
      };
    }),
  );
}

const paidNote = (table: Record<string, unknown>, paid: number) =>
  text(table, "pdfRun.paidPages").replace("{{paid}}", String(paid)).replace("{{completed}}", "0");

async function chooseLanguage(page: Page, label: string): Promise<void> {
  await page.locator("[data-testid=language-switcher]").click();
  await page.locator("[role=menuitemradio]", { hasText: label }).click();
}

describe("stopping a run whose pages are paid for", () => {
  it("pauses the rows with their paid pages, in English, in Japanese, and after a restart", async () => {
    const dir = tempDir("pdf-stopped");
    made.push(dir);
    const files = ["a.pdf", "b.pdf"].map((name) => writeTextPdf(path.join(dir, name), 2));
    app = await launchSignedIn();
    made.push(app.home);
    const page = app.page;
    await openPdfScreen(page);
    await selectFiles(app, files);
    await chooseFormat(page, "Word");
    // The service takes the pages (and charges them) but gives no result before the Stop.
    await admin("/holds", { body: {} });
    await start(page);
    await waitUntil(async () => (await uploads()).length >= 4, 60_000);
    await page.locator("[data-testid=pdf-stop]").click();
    await waitForSettled(page, 30_000);

    const english = text(en, "pdfRun.stopped");
    expect(await pausedRows(page)).toEqual(
      ["a.pdf", "b.pdf"].map((name) => ({ name, tone: "paused", reason: english, errorColour: false, notes: [paidNote(en, 2)] })),
    );
    const line = (await page.locator("[data-testid=batch-summary]").textContent()) ?? "";
    expect(line).toContain(text(en, "pdfRun.stoppedCount").replace("{{count}}", "2"));
    expect(line).not.toContain(text(en, "pdfOcr.batchAttentionCount").replace("{{count}}", "2"));

    // The kept reason is a key: the new language says it again.
    await chooseLanguage(page, "日本語");
    const japanese = text(ja, "pdfRun.stopped");
    await rowLocator(page, files[0]).locator("[data-testid=pdf-attention-error]", { hasText: japanese }).waitFor({ timeout: 10_000 });
    expect(await pausedRows(page)).toEqual(
      ["a.pdf", "b.pdf"].map((name) => ({ name, tone: "paused", reason: japanese, errorColour: false, notes: [paidNote(ja, 2)] })),
    );

    // A restart brings the rows back paused, with what was paid for, in the chosen language
    // (the service still holds the results: nothing is recognised yet).
    const home = app.home;
    await app.stop();
    app = await App.launch({ home });
    await shimPlaywrightWorlds(app.page);
    await app.page.locator("[data-testid=dashboard], [data-testid=auth-screen]").first().waitFor({ timeout: 30_000 });
    if (await app.page.locator("[data-testid=auth-screen]").count()) {
      await fillSignIn(app.page, DEMO_EMAIL, DEMO_PASSWORD);
      await waitForDashboard(app.page);
    }
    await openPdfScreen(app.page);
    await rowLocator(app.page, files[1]).locator("[data-testid=pdf-attention-error]", { hasText: japanese }).waitFor({ timeout: 30_000 });
    await waitUntil(async () => (await pausedRows(app!.page)).every((r) => r.notes.length > 0), 30_000);
    expect(await pausedRows(app.page)).toEqual(
      ["a.pdf", "b.pdf"].map((name) => ({ name, tone: "paused", reason: japanese, errorColour: false, notes: [paidNote(ja, 2)] })),
    );
    await admin("/holds", { method: "DELETE" });
  }, 240_000);
});
