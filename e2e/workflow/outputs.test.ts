// Results into a chosen output folder, in the real window against the local service: a
// three-level source folder listed with its sub-folders, every result mirrored below the output
// folder at its source's place, and an output already there kept (the new one takes the next
// free name).
import fs from "node:fs";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import type { App } from "../harness/app";
import { answerFileDialog } from "../harness/dialogs";
import { writeTextPdf } from "../pdf/fixtures";
import { chooseFormat, freshServiceEachTest, launchSignedIn, openPdfScreen, rows, start, tempDir, waitForSettled } from "../pdf/steps";

let app: App | undefined;
const made: string[] = [];

freshServiceEachTest();

afterEach(async () => {
  await app?.stop();
  app = undefined;
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

describe("results in a chosen output folder", () => {
  it("mirrors a three-level source folder with its sub-folders and keeps an existing output", async () => {
    const source = tempDir("outputs-in");
    const out = tempDir("outputs-out");
    made.push(source, out);
    writeTextPdf(path.join(source, "top.pdf"), 1);
    writeTextPdf(path.join(source, "a", "one.pdf"), 1);
    writeTextPdf(path.join(source, "a", "b", "two.pdf"), 1);
    // A link to a folder elsewhere is not entered.
    const elsewhere = tempDir("outputs-elsewhere");
    made.push(elsewhere);
    writeTextPdf(path.join(elsewhere, "secret.pdf"), 1);
    fs.symlinkSync(elsewhere, path.join(source, "a", "linked"));
    // An output already in the output folder stays as it is.
    fs.mkdirSync(path.join(out, "a", "b"), { recursive: true });
    fs.writeFileSync(path.join(out, "a", "b", "two.txt"), "keep me");

    app = await launchSignedIn();
    const page = app.page;
    await openPdfScreen(page);

    // Keyboard: the options are plain form controls.
    await page.locator("[data-testid=include-subfolders]").focus();
    await page.keyboard.press("Space");
    expect(await page.locator("[data-testid=include-subfolders]").isChecked()).toBe(true);
    await answerFileDialog(app, () => page.locator("[data-testid=save-results-folder]").click(), out);
    await page.locator("[data-testid=output-folder-path]", { hasText: out }).waitFor({ timeout: 20_000 });
    await app.screenshot("outputs-folder-choice");

    await answerFileDialog(app, () => page.locator("[data-testid=pdf-select-folder]").click(), source);
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=batch-row]").length >= 3, undefined, { timeout: 30_000 });
    expect((await rows(page)).map((r) => r.path).sort()).toEqual(
      [path.join(source, "top.pdf"), path.join(source, "a", "one.pdf"), path.join(source, "a", "b", "two.pdf")].sort(),
    );

    await chooseFormat(page, "Text");
    await start(page);
    await waitForSettled(page, 120_000);
    const done = await rows(page);
    expect(done.map((r) => r.status)).toEqual(["done", "done", "done"]);

    expect(fs.existsSync(path.join(out, "top.txt"))).toBe(true);
    expect(fs.existsSync(path.join(out, "a", "one.txt"))).toBe(true);
    expect(fs.readFileSync(path.join(out, "a", "b", "two.txt"), "utf8")).toBe("keep me");
    const fresh = fs.readFileSync(path.join(out, "a", "b", "two (2).txt"), "utf8");
    expect(fresh.trim()).not.toBe("");
    expect(fresh).not.toBe("keep me");
    // Nothing was written next to the sources or through the link.
    expect(fs.existsSync(path.join(source, "top.txt"))).toBe(false);
    expect(fs.readdirSync(elsewhere)).toEqual(["secret.pdf"]);
    await app.screenshot("outputs-mirrored");
  });
});
