// The three image screens in the real window against the local service: a phone
// folder through every screen and format, outputs opened by other programs,
// unique output names, credits running out mid-run, and closing refused while a
// run goes on. The file dialogs are the real ones, answered by typing.
import { execFile, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import type { Page } from "playwright-core";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../harness/app";
import { admin, DEMO_EMAIL, DEMO_PASSWORD } from "../harness/devservice";
import {
  fillSignIn,
  stringTable,
  text,
  toastTexts,
  waitForDashboard,
  waitForNoToast,
  waitForSignInScreen,
} from "../shell/helpers";
import { answerFileDialog, quotedPaths, shownWindows } from "../harness/dialogs";
import { docxText, makePhoneFolder, makePicture, tempDir, xlsxSheets, type PhoneFolder } from "./files";

const en = stringTable("en");
const execFileAsync = promisify(execFile);

type Mode = "ocr" | "table" | "extraction";
const ROUTES: Record<Mode, string> = { ocr: "/image-ocr", table: "/image-table", extraction: "/image-extraction" };
const ENDPOINTS: Record<Mode, string> = {
  ocr: "/api/v1/desktop/ocr",
  table: "/api/v1/desktop/table",
  extraction: "/api/v1/desktop/extraction",
};

let app: App | undefined;
const made: string[] = [];

beforeEach(async () => {
  await admin("/reset", { body: {} });
});

afterEach(async () => {
  await app?.stop();
  app = undefined;
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

async function launchSignedIn(home?: string): Promise<App> {
  const a = await App.launch(home ? { home } : {});
  if (!home) {
    await waitForSignInScreen(a.page);
    await fillSignIn(a.page, DEMO_EMAIL, DEMO_PASSWORD);
  }
  await waitForDashboard(a.page);
  return a;
}

async function openScreen(page: Page, mode: Mode): Promise<void> {
  await page.locator(`nav a[href="#${ROUTES[mode]}"]`).click();
  await page.locator(`[data-testid=image-batch-screen][data-mode=${mode}]`).waitFor({ timeout: 30_000 });
}

/** Answers a picker and waits for its rows: the folder is listed after its dialog has closed. */
async function pick(a: App, button: string, answer: string): Promise<void> {
  const rowsBefore = await a.page.locator("[data-testid=batch-row]").count();
  await answerFileDialog(a, () => a.page.locator(`[data-testid=${button}]`).click(), answer);
  await a.page.locator("[data-testid=batch-row]").nth(rowsBefore).waitFor();
}

async function selectFolder(a: App, dir: string): Promise<void> {
  await pick(a, "image-select-folder", dir);
}

async function selectFiles(a: App, files: string[]): Promise<void> {
  await pick(a, "image-select-files", quotedPaths(files));
}

/** Opens the file picker and closes it with Escape. */
async function cancelFilePicker(a: App): Promise<void> {
  const before = new Set(await shownWindows(a));
  await a.page.locator("[data-testid=image-select-files]").click();
  const opened = async () => (await shownWindows(a)).filter((id) => !before.has(id));
  let dialog: string | undefined;
  for (const deadline = Date.now() + 20_000; !dialog; await new Promise((r) => setTimeout(r, 200))) {
    dialog = (await opened()).at(-1);
    if (!dialog && Date.now() > deadline) throw new Error("no file dialog appeared");
  }
  await new Promise((r) => setTimeout(r, 500));
  await execFileAsync("xdotool", ["windowfocus", "--sync", dialog]);
  await execFileAsync("xdotool", ["key", "Escape"]);
  for (const deadline = Date.now() + 20_000; (await opened()).length > 0; await new Promise((r) => setTimeout(r, 200))) {
    if (Date.now() > deadline) throw new Error("the file dialog is still open");
  }
}

async function chooseFormat(page: Page, label: string): Promise<void> {
  await page.locator("[data-testid=format-toggle] button", { hasText: new RegExp(`^${label}$`) }).click();
}

async function summary(page: Page): Promise<string> {
  return (await page.locator("[data-testid=batch-summary]").textContent()) ?? "";
}

async function waitForSummary(page: Page, wanted: RegExp, timeoutMs = 120_000): Promise<void> {
  await page.waitForFunction(
    ([source, flags]) => new RegExp(source!, flags).test(document.querySelector("[data-testid=batch-summary]")?.textContent ?? ""),
    [wanted.source, wanted.flags] as const,
    { timeout: timeoutMs },
  );
}

interface Row {
  name: string;
  status: string;
  detail: string;
}

async function rows(page: Page): Promise<Row[]> {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll("[data-testid=batch-row]")).map((r) => ({
      name: r.querySelector("[data-testid=batch-row-name]")?.textContent ?? "",
      status: r.getAttribute("data-status") ?? "",
      detail: r.querySelector("[data-testid=batch-row-output], [data-testid=batch-row-text]")?.textContent ?? "",
    })),
  );
}

async function startAndWait(page: Page, action: string): Promise<void> {
  await page.locator("[data-testid=image-start]", { hasText: action }).click();
  await waitForSummary(page, /^Completed/);
}

async function addFields(page: Page, names: string[]): Promise<void> {
  const input = page.locator("[data-testid=extraction-field-editor] input");
  for (const name of names) {
    await input.fill(name);
    await input.press("Enter");
  }
}

function phoneFolder(): PhoneFolder {
  const folder = makePhoneFolder();
  made.push(folder.dir);
  return folder;
}

/** Checks one finished run over the phone folder and returns the output path of each readable image. */
async function checkPhoneRun(page: Page, folder: PhoneFolder, ext: string): Promise<Record<string, string>> {
  const listed = await rows(page);
  expect(listed.map((r) => r.name).sort()).toEqual(folder.listed);
  const outputs: Record<string, string> = {};
  for (const row of listed) {
    if (row.name in folder.readable) {
      expect(row.status, row.name).toBe("done");
      const expected = path.join(folder.dir, `${row.name}.${ext}`);
      expect(row.detail).toBe(expected);
      expect(fs.existsSync(expected)).toBe(true);
      outputs[row.name] = expected;
    } else {
      expect([row.name, row.status, row.detail]).toEqual(["empty.jpg", "error", text(en, "imageBatch.errorLoadingFile")]);
    }
  }
  for (const name of folder.unlisted) expect(fs.existsSync(path.join(folder.dir, `${name}.${ext}`))).toBe(false);
  expect(fs.existsSync(path.join(folder.dir, `empty.jpg.${ext}`))).toBe(false);
  expect(await summary(page)).toBe("Completed · 3 succeeded · 1 failed");
  return outputs;
}

/** Holds every answer of a mode's endpoint for a moment, so a run can be seen while it goes on. */
async function slowAnswers(mode: Mode, delayMs: number): Promise<void> {
  await admin("/faults", { body: { method: "POST", path: ENDPOINTS[mode], delayMs, times: 0 } });
}

/** Runs the folder once with a slow service, taking the running and complete screenshots. */
async function firstRun(a: App, mode: Mode, folder: PhoneFolder, format: string, action: string): Promise<void> {
  await waitForNoToast(a.page); // the sign-in greeting
  await a.screenshot(`image-${mode}-empty`);
  await selectFolder(a, folder.dir);
  await chooseFormat(a.page, format);
  await slowAnswers(mode, 1500);
  await a.page.locator("[data-testid=image-start]", { hasText: action }).click();
  await waitForSummary(a.page, /images processed/);
  await a.page.locator("[data-testid=batch-row][data-status=processing]").first().waitFor();
  await a.screenshot(`image-${mode}-running`);
  await waitForSummary(a.page, /^Completed/);
  await admin("/faults", { method: "DELETE" });
  await a.screenshot(`image-${mode}-complete`);
}

async function anotherBatch(a: App, folder: PhoneFolder, format: string, action: string): Promise<void> {
  await a.page.locator("[data-testid=image-reset]", { hasText: text(en, "imageBatch.processAnotherBatch") }).click();
  expect(await rows(a.page)).toEqual([]);
  await selectFolder(a, folder.dir);
  await chooseFormat(a.page, format);
  await startAndWait(a.page, action);
}

/** A message with its cause, as the page joins them. */
function withCause(message: string, cause: string): string {
  return text(en, "nativeErrors.withCause").replace("{{message}}", message).replace("{{cause}}", cause);
}

/** Mounts a small tmpfs on `dir`; false where this machine gives no mount rights. */
function mountSmallDisk(dir: string, size: string): boolean {
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", `size=${size},mode=0755`, "tmpfs", dir], { stdio: "pipe" });
    return true;
  } catch {
    return false;
  }
}

function freeBytes(dir: string): number {
  const s = fs.statfsSync(dir);
  return s.bavail * s.bsize;
}

/** The demo account's charges for images, as the service's ledger holds them. */
async function imageCharges(): Promise<Array<{ delta: number; ref: string | null }>> {
  const user = (await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}`)) as {
    ledger: Array<{ delta: number; reason: string; ref: string | null }>;
  };
  return user.ledger.filter((l) => l.reason.startsWith("image ")).map(({ delta, ref }) => ({ delta, ref }));
}

const size = (folder: PhoneFolder, name: string) => `${folder.readable[name]!.width} × ${folder.readable[name]!.height}`;

describe("image screens with a phone folder", () => {
  it("text recognition writes Text, Markdown and Word files next to each image", async () => {
    app = await launchSignedIn();
    await openScreen(app.page, "ocr");
    const folder = phoneFolder();

    await firstRun(app, "ocr", folder, "Markdown", text(en, "imageBatch.modes.ocr.action"));
    const md = await checkPhoneRun(app.page, folder, "md");
    for (const [name, file] of Object.entries(md)) {
      expect(fs.readFileSync(file, "utf8")).toMatch(
        new RegExp(`^# Image ${size(folder, name)}\\n\\nWEBP image, ${size(folder, name)} pixels, \\d+ bytes, SHA-256 [0-9a-f]{16}\\.\\n$`),
      );
    }

    await anotherBatch(app, folder, "Text", text(en, "imageBatch.modes.ocr.action"));
    const txt = await checkPhoneRun(app.page, folder, "txt");
    for (const [name, file] of Object.entries(txt)) {
      expect(fs.readFileSync(file, "utf8")).toMatch(new RegExp(`^Image ${size(folder, name)}\\n\\nWEBP image, ${size(folder, name)} pixels`));
    }

    await anotherBatch(app, folder, "Word", text(en, "imageBatch.modes.ocr.action"));
    const docx = await checkPhoneRun(app.page, folder, "docx");
    for (const [name, file] of Object.entries(docx)) {
      const body = docxText(file);
      expect(body).toContain(`Image ${size(folder, name)}`);
      expect(body).toMatch(new RegExp(`WEBP image, ${size(folder, name)} pixels, \\d+ bytes`));
    }
    // Every readable image went to the service once per format, the HEIC photo converted first.
    const sent = (await admin(`/requests?path=${ENDPOINTS.ocr}`)) as Array<{ status: number }>;
    expect(sent.map((r) => r.status)).toEqual(Array(9).fill(200));
  });

  it("table extraction writes CSV and XLSX files that read back", async () => {
    app = await launchSignedIn();
    await openScreen(app.page, "table");
    const folder = phoneFolder();

    await firstRun(app, "table", folder, "CSV", text(en, "imageBatch.modes.table.action"));
    const csv = await checkPhoneRun(app.page, folder, "csv");
    for (const [name, file] of Object.entries(csv)) {
      const lines = fs.readFileSync(file, "utf8").split("\n");
      expect(lines.slice(0, 5)).toEqual([
        `--- Image ${size(folder, name)} ---`,
        "Property,Value",
        "Format,WEBP",
        `Width,${folder.readable[name]!.width}`,
        `Height,${folder.readable[name]!.height}`,
      ]);
    }

    await anotherBatch(app, folder, "XLSX", text(en, "imageBatch.modes.table.action"));
    const xlsx = await checkPhoneRun(app.page, folder, "xlsx");
    for (const [name, file] of Object.entries(xlsx)) {
      const sheets = xlsxSheets(file);
      expect(sheets.map((s) => s.name)).toEqual([`Image ${size(folder, name)}`]);
      expect(sheets[0]!.rows.slice(0, 4)).toEqual([
        ["Property", "Value"],
        ["Format", "WEBP"],
        ["Width", String(folder.readable[name]!.width)],
        ["Height", String(folder.readable[name]!.height)],
      ]);
    }
  });

  it("structured extraction sends the saved fields and writes CSV and XLSX tables; the fields outlive a restart", async () => {
    app = await launchSignedIn();
    await openScreen(app.page, "extraction");
    // Without fields the action cannot be used.
    expect(await app.page.locator("[data-testid=image-start]").isDisabled()).toBe(true);
    // A comma (or a Chinese or Japanese one) separates fields, as the placeholder's example suggests.
    await addFields(app.page, ["  Invoice number, date  ", "Total"]);
    const folder = phoneFolder();

    await firstRun(app, "extraction", folder, "CSV", text(en, "imageBatch.modes.extraction.action"));
    const csv = await checkPhoneRun(app.page, folder, "csv");
    for (const file of Object.values(csv)) {
      expect(fs.readFileSync(file, "utf8")).toMatch(/^"Invoice number","date","Total"\n"Invoice number [0-9a-f]{8}","date [0-9a-f]{8}","Total [0-9a-f]{8}"\n$/);
    }
    const sent = (await admin(`/requests?path=${ENDPOINTS.extraction}`)) as Array<{ form: { fields: Record<string, string> } }>;
    expect(sent.map((r) => r.form.fields.fields)).toEqual(Array(3).fill('["Invoice number","date","Total"]'));

    await anotherBatch(app, folder, "XLSX", text(en, "imageBatch.modes.extraction.action"));
    const xlsx = await checkPhoneRun(app.page, folder, "xlsx");
    for (const file of Object.values(xlsx)) {
      const [sheet, ...others] = xlsxSheets(file);
      expect(others).toEqual([]);
      expect(sheet!.name).toBe("Results");
      expect(sheet!.rows[0]).toEqual(["Invoice number", "date", "Total"]);
      expect(sheet!.rows[1]!.map((v) => v.replace(/[0-9a-f]{8}$/, "#"))).toEqual(["Invoice number #", "date #", "Total #"]);
    }

    const home = app.home;
    expect(await app.stop()).toBe(0);
    app = await launchSignedIn(home);
    await openScreen(app.page, "extraction");
    const chips = await app.page.locator("[data-testid=extraction-field-chip] span").allTextContents();
    expect(chips).toEqual(["Invoice number", "date", "Total"]);
  });
});

describe("image runs and their edges", () => {
  it("never overwrites an existing output: the result goes to the first free name", async () => {
    const dir = tempDir("unique");
    made.push(dir);
    makePicture(path.join(dir, "receipt.jpg"), 320, 200, "Receipt");
    fs.writeFileSync(path.join(dir, "receipt.jpg.docx"), "keep me");
    app = await launchSignedIn();
    await openScreen(app.page, "ocr");
    await selectFiles(app, [path.join(dir, "receipt.jpg")]);
    await chooseFormat(app.page, "Word");
    await startAndWait(app.page, text(en, "imageBatch.modes.ocr.action"));
    const written = path.join(dir, "receipt.jpg (2).docx");
    expect(await rows(app.page)).toEqual([{ name: "receipt.jpg", status: "done", detail: written }]);
    expect(fs.readFileSync(path.join(dir, "receipt.jpg.docx"), "utf8")).toBe("keep me");
    expect(docxText(written)).toContain("Image 320 × 200");
  });

  it("bad files and a failed answer fail only their own rows, leave no output, and the failed answer succeeds on retry", async () => {
    const dir = tempDir("bad");
    made.push(dir);
    makePicture(path.join(dir, "first.jpg"), 300, 200, "First");
    makePicture(path.join(dir, "second.jpg"), 300, 200, "Second");
    makePicture(path.join(dir, "gone.jpg"), 300, 200, "Gone");
    fs.writeFileSync(path.join(dir, "liar.png"), "this is not a picture\n");
    app = await launchSignedIn();
    await openScreen(app.page, "ocr");

    // A cancelled picker changes nothing and says nothing.
    await cancelFilePicker(app);
    expect(await rows(app.page)).toEqual([]);
    expect(await toastTexts(app.page)).not.toContain(text(en, "imageBatch.errorLoadingFile"));

    await selectFolder(app, dir);
    fs.rmSync(path.join(dir, "gone.jpg")); // listed, then gone before it is read
    await chooseFormat(app.page, "Markdown");
    // Whichever image reaches the service first gets a server fault.
    await admin("/faults", { body: { method: "POST", path: ENDPOINTS.ocr, status: 500, body: { error: "Recognition failed" }, times: 1 } });
    await startAndWait(app.page, text(en, "imageBatch.modes.ocr.action"));

    const loadFailed = text(en, "imageBatch.errorLoadingFile");
    const first = await rows(app.page);
    const byName = Object.fromEntries(first.map((r) => [r.name, r]));
    // A missing file says so in the user's words; an undecodable one says only that it failed.
    expect([byName["gone.jpg"]!.detail, byName["liar.png"]!.detail]).toEqual([
      withCause(loadFailed, text(en, "nativeErrors.notFound")),
      loadFailed,
    ]);
    const answered = [byName["first.jpg"]!, byName["second.jpg"]!];
    expect(answered.map((r) => r.status).sort()).toEqual(["done", "error"]);
    expect(answered.find((r) => r.status === "error")!.detail).toBe(text(en, "imageBatch.errorProcessing"));
    expect(await summary(app.page)).toBe("Completed · 1 succeeded · 3 failed");

    await app.page.locator("[data-testid=image-retry]").click();
    await waitForSummary(app.page, /^Completed · 2 succeeded · 2 failed$/);
    const after = Object.fromEntries((await rows(app.page)).map((r) => [r.name, r]));
    expect([after["first.jpg"]!.status, after["second.jpg"]!.status]).toEqual(["done", "done"]);
    // Only finished outputs are there: nothing for the failed rows, no half-written files.
    expect(fs.readdirSync(dir).sort()).toEqual(["first.jpg", "first.jpg.md", "liar.png", "second.jpg", "second.jpg.md"]);
  });

  it("stops taking images when the service runs out of credits mid-run", async () => {
    const dir = tempDir("credits");
    made.push(dir);
    for (let i = 1; i <= 15; i++) makePicture(path.join(dir, `page${String(i).padStart(2, "0")}.png`), 200, 120, `Page ${i}`);
    app = await launchSignedIn();
    await openScreen(app.page, "table");
    await selectFolder(app, dir);
    await chooseFormat(app.page, "CSV");
    // The first answer says the credits are gone; the others already sent answer later, normally.
    await admin("/faults", {
      body: [
        { method: "POST", path: ENDPOINTS.table, status: 403, body: { error: "Insufficient credits" }, delayMs: 1500, times: 1 },
        { method: "POST", path: ENDPOINTS.table, delayMs: 3000, times: 0 },
      ],
    });
    await app.page.locator("[data-testid=image-start]").click();
    await app.page.locator("[role=dialog]", { hasText: text(en, "creditsDialog.title") }).waitFor({ timeout: 30_000 });
    await waitForSummary(app.page, /^\d+ \/ 15 images processed · \d+ succeeded · 1 failed · \d+ pending$/);
    // Uploads go out one after another at the program's pace: those sent before the refusal came
    // back finish and are saved; none is sent after it.
    const sent = ((await admin(`/requests?path=${ENDPOINTS.table}`)) as unknown[]).length;
    expect(sent).toBeGreaterThan(1);
    expect(sent).toBeLessThanOrEqual(10);
    const listed = await rows(app.page);
    expect(listed.filter((r) => r.status === "error").map((r) => r.detail)).toEqual([text(en, "imageBatch.errorInsufficientCredits")]);
    expect(listed.filter((r) => r.status === "pending")).toHaveLength(15 - sent);
    expect(await summary(app.page)).toBe(`${sent} / 15 images processed · ${sent - 1} succeeded · 1 failed · ${15 - sent} pending`);
    expect(fs.readdirSync(dir).filter((f) => f.endsWith(".csv"))).toHaveLength(sent - 1);
  });

  it("a full disk: nothing is sent while nothing fits, paid answers are kept when saving fails, and Retry saves them without a new charge", async (ctx) => {
    const base = tempDir("full-disk");
    made.push(base);
    const disk = path.join(base, "disk");
    fs.mkdirSync(disk);
    // Only a small file system of its own can be filled safely; without mount rights the case
    // cannot be made here and is reported as skipped, not passed.
    if (!mountSmallDisk(disk, "256k")) {
      ctx.skip("no small file system can be mounted here (needs mount rights for tmpfs)");
      return;
    }
    try {
      const names = ["scan1.jpg", "scan2.jpg", "scan3.jpg"];
      for (const [i, name] of names.entries()) makePicture(path.join(disk, name), 300, 200, `Scan ${i + 1}`);
      const filler = path.join(disk, "filler.bin");
      fs.writeFileSync(filler, Buffer.alloc(freeBytes(disk)));
      expect(freeBytes(disk)).toBe(0);

      app = await launchSignedIn();
      await openScreen(app.page, "ocr");
      await selectFolder(app, disk);
      await chooseFormat(app.page, "Word");
      const action = text(en, "imageBatch.modes.ocr.action");
      const diskFull = text(en, "nativeErrors.diskFull");

      // Full: the folder is found unwritable before anything is sent.
      await startAndWait(app.page, action);
      const probed = await rows(app.page);
      expect(probed.map((r) => [r.name, r.status, r.detail])).toEqual(
        names.map((n) => [n, "error", withCause(text(en, "imageRun.folderNotWritable"), diskFull)]),
      );
      expect(await app.page.locator("[data-testid=batch-row-note]").allTextContents()).toEqual(
        Array(3).fill(text(en, "imageRun.notCharged")),
      );
      expect(await admin(`/requests?path=${ENDPOINTS.ocr}`)).toEqual([]);
      expect(await imageCharges()).toEqual([]);

      // Room for the probe but not for a Word file: the images are sent and paid for, the saves fail.
      fs.truncateSync(filler, fs.statSync(filler).size - 4096);
      expect(freeBytes(disk)).toBe(4096);
      await app.page.locator("[data-testid=image-retry]").click();
      await waitForSummary(app.page, /^Completed · 3 failed$/);
      const kept = await rows(app.page);
      expect(kept.map((r) => [r.name, r.status, r.detail])).toEqual(
        names.map((n) => [n, "error", withCause(text(en, "imageRun.couldNotSave"), diskFull)]),
      );
      expect(await app.page.locator("[data-testid=batch-row-note]").allTextContents()).toEqual(
        Array(3).fill(text(en, "imageRun.resultKept")),
      );
      await app.screenshot("image-save-failed-result-kept");
      // Clearing the list or removing a row would drop paid answers: both ask first, and keeping them changes nothing.
      await app.page.locator("[data-testid=image-reset]").click();
      const resetDialog = app.page.locator("[data-testid=image-reset-dialog]");
      expect(await resetDialog.innerText()).toContain(text(en, "imageRun.resetConfirmTitle"));
      await app.page.locator("[data-testid=image-reset-cancel]").click();
      await resetDialog.waitFor({ state: "detached" });
      await app.page.locator("[data-testid=batch-row-remove]").first().click();
      await app.page.locator("[data-testid=image-remove-confirm]").waitFor();
      await app.page.locator("[data-testid=image-remove-keep]").click();
      expect((await rows(app.page)).map((r) => r.name)).toEqual(names);
      expect(((await admin(`/requests?path=${ENDPOINTS.ocr}`)) as unknown[]).length).toBe(3);
      expect((await imageCharges()).map((c) => c.delta)).toEqual([-1, -1, -1]);
      expect(fs.readdirSync(disk).sort()).toEqual(["filler.bin", ...names]);

      // Space freed: Retry only saves. One request and one charge per image in all.
      fs.rmSync(filler);
      await app.page.locator("[data-testid=image-retry]").click();
      await waitForSummary(app.page, /^Completed · 3 succeeded$/);
      const saved = await rows(app.page);
      expect(saved.map((r) => [r.name, r.status, r.detail])).toEqual(names.map((n) => [n, "done", path.join(disk, `${n}.docx`)]));
      const sent = (await admin(`/requests?path=${ENDPOINTS.ocr}`)) as Array<{ form: { files: Array<{ fileName: string }> } }>;
      expect(sent.map((r) => r.form.files[0]!.fileName).sort()).toEqual(names);
      const charges = await imageCharges();
      expect(charges.map((c) => c.delta)).toEqual([-1, -1, -1]);
      expect(charges.map((c) => c.ref).sort()).toEqual(names);
      for (const name of names) expect(docxText(path.join(disk, `${name}.docx`))).toContain("Image 300 × 200");
    } finally {
      await app?.stop();
      app = undefined;
      execFileSync("umount", ["-l", disk], { stdio: "pipe" });
    }
  });

  it("closing during a run asks first; Keep working goes on, Stop and leave saves what was sent and leaves the rest unsent", async () => {
    const dir = tempDir("close");
    made.push(dir);
    const names = Array.from({ length: 15 }, (_, i) => `shot${String(i + 1).padStart(2, "0")}.jpg`);
    for (const [i, name] of names.entries()) makePicture(path.join(dir, name), 300, 200, `Shot ${i + 1}`);
    app = await launchSignedIn();
    await openScreen(app.page, "ocr");
    await selectFolder(app, dir);
    await chooseFormat(app.page, "Text");
    await slowAnswers("ocr", 6000);
    await app.page.locator("[data-testid=image-start]").click();
    // Ten images are with the service; the other five wait their turn.
    const sending = [text(en, "workflow.stages.sending"), text(en, "workflow.stages.waiting")];
    await app.page.waitForFunction(
      (stages) =>
        Array.from(document.querySelectorAll("[data-testid=batch-row-stage]")).filter((e) => stages.includes(e.textContent ?? "")).length === 10,
      sending,
      { timeout: 30_000 },
    );
    await app.screenshot("image-running-stages");

    await app.requestWindowClose();
    const dialog = app.page.locator("[data-testid=leave-dialog]");
    await dialog.waitFor();
    expect(await app.waitForExit(1500)).toBe("running");
    await app.page.locator("[data-testid=leave-keep-working]").click();
    await dialog.waitFor({ state: "detached" });
    // Leaving the screen asks as well.
    await app.page.locator('nav a[href="#/pdf-ocr"]').click();
    await dialog.waitFor();
    await app.page.locator("[data-testid=leave-keep-working]").click();
    expect(await app.page.locator("[data-testid=image-batch-screen]").count()).toBe(1);

    await app.requestWindowClose();
    await app.clickEndingProgram("[data-testid=leave-stop]");
    expect(await app.waitForExit(30_000)).toBe(0);
    app = undefined;
    // The ten sent were paid for and are saved; nothing else was sent.
    const outputs = fs.readdirSync(dir).filter((f) => f.endsWith(".txt")).sort();
    expect(outputs).toEqual(names.slice(0, 10).map((n) => `${n}.txt`));
    expect(((await admin(`/requests?path=${ENDPOINTS.ocr}`)) as unknown[]).length).toBe(10);
    expect((await imageCharges()).length).toBe(10);
  });
});
