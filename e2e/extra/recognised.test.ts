// Text from outside the batch in the real window under Xvfb: an image put on the X clipboard
// with xclip and pasted with Ctrl+V, its text copied and read back from the clipboard; a screen
// area dragged with the mouse over a window showing known text, and the global shortcut; a
// finished row's "View text" and "Open", the latter run by the handler the environment names.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import type { Page } from "playwright-core";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../harness/app";
import { admin, DEMO_EMAIL, DEMO_PASSWORD } from "../harness/devservice";
import { answerFileDialog, shownWindows } from "../harness/dialogs";
import { artifactsDir } from "../harness/paths";
import { fillSignIn, stringTable, text, waitForDashboard, waitForNoToast, waitForSignInScreen, waitForToast } from "../shell/helpers";
import { makePicture, tempDir } from "../image/files";

const en = stringTable("en");
const exec = promisify(execFile);

let app: App | undefined;
const made: string[] = [];
const helpers: ChildProcess[] = [];

beforeEach(async () => {
  await admin("/reset", { body: {} });
});

afterEach(async () => {
  await app?.stop();
  app = undefined;
  for (const p of helpers.splice(0)) if (p.exitCode === null) p.kill();
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch(prefix: string): string {
  const dir = tempDir(prefix);
  made.push(dir);
  return dir;
}

async function launchSignedIn(env: Record<string, string> = {}): Promise<App> {
  const a = await App.launch({ env });
  await waitForSignInScreen(a.page);
  await fillSignIn(a.page, DEMO_EMAIL, DEMO_PASSWORD);
  await waitForDashboard(a.page);
  await waitForNoToast(a.page); // the sign-in greeting
  return a;
}

async function openTextScreen(page: Page): Promise<void> {
  await page.locator('nav a[href="#/image-ocr"]').click();
  await page.locator("[data-testid=image-batch-screen][data-mode=ocr]").waitFor({ timeout: 30_000 });
  await page.locator("[data-testid=recognised-toolbar]").waitFor();
}

async function balance(): Promise<number> {
  return ((await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}`)) as { balance: number }).balance;
}

async function ocrRequests(): Promise<number> {
  return ((await admin("/requests?method=POST&path=/api/v1/desktop/ocr")) as unknown[]).length;
}

/** Serves `data` on the X clipboard as `type` until the test ends or another program takes it. */
/**
 * Puts data on the clipboard and waits until xclip owns it: xclip reads its input before it takes
 * the selection, so a paste right after the spawn could still get what the clipboard held before.
 */
async function offerOnClipboard(type: string, data: Buffer | string): Promise<void> {
  const p = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", type], { stdio: ["pipe", "ignore", "ignore"] });
  p.stdin!.end(data);
  helpers.push(p);
  const deadline = Date.now() + 10_000;
  for (;;) {
    const targets = await exec("xclip", ["-o", "-selection", "clipboard", "-t", "TARGETS"], { timeout: 5_000 }).then(
      (r) => r.stdout.split("\n").map((l) => l.trim()),
      () => [] as string[],
    );
    if (targets.includes(type) && targets.length <= 3) return;
    if (Date.now() > deadline) throw new Error(`the clipboard never offered ${type} (it offers: ${targets.join(", ")})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function readClipboard(): Promise<string> {
  const { stdout } = await exec("xclip", ["-o", "-selection", "clipboard"], { timeout: 10_000 });
  return stdout;
}

async function xdotool(...args: string[]): Promise<string> {
  const { stdout } = await exec("xdotool", args, { timeout: 30_000 });
  return stdout.trim();
}

async function geometryOf(id: string): Promise<{ x: number; y: number; width: number; height: number }> {
  const out = await xdotool("getwindowgeometry", "--shell", id);
  const v = Object.fromEntries(out.split("\n").map((l) => l.split("=") as [string, string]));
  return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

/** The application's shown window that covers the whole display: the capture overlay. */
async function waitForOverlay(a: App, timeoutMs = 20_000): Promise<string> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    for (const id of await shownWindows(a)) {
      const g = await geometryOf(id).catch(() => null);
      if (g && g.x === 0 && g.y === 0 && g.width === 1920 && g.height === 1080) return id;
    }
    if (Date.now() > deadline) throw new Error("no capture overlay appeared");
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function waitForWindows(a: App, wanted: (ids: string[]) => boolean, what: string, timeoutMs = 20_000): Promise<string[]> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const ids = await shownWindows(a);
    if (wanted(ids)) return ids;
    if (Date.now() > deadline) throw new Error(`timed out waiting until ${what}; shown: ${ids.join(", ")}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function rootScreenshot(name: string): Promise<void> {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await exec("import", ["-window", "root", path.join(artifactsDir, `${name}.png`)]);
}

async function panelText(page: Page): Promise<string> {
  await page.locator("[data-testid=recognised-panel][data-status=done]").waitFor({ timeout: 60_000 });
  return page.locator("[data-testid=recognised-text]").inputValue();
}

async function closePanel(page: Page): Promise<void> {
  await page.keyboard.press("Escape");
  await page.locator("[data-testid=recognised-panel]").waitFor({ state: "detached" });
}

/** Real keys into the window, as the user types them. */
async function pressInWindow(a: App, keys: string): Promise<void> {
  const [main] = await shownWindows(a);
  await xdotool("windowfocus", "--sync", main);
  await xdotool("key", "--clearmodifiers", keys);
}

describe("paste", () => {
  it("Ctrl+V recognises a screenshot, an image copied in a browser and a copied image file; no image charges nothing", async () => {
    app = await launchSignedIn();
    await openTextScreen(app.page);
    const dir = scratch("paste");
    const png = path.join(dir, "clip.png");
    makePicture(png, 320, 200, "Pasted 42");

    const before = await balance();
    await offerOnClipboard("image/png", fs.readFileSync(png));
    // Focus on the page but not in a text field: the heading of the screen.
    await app.page.locator("[data-testid=image-batch-screen] [data-screen-heading]").focus();
    await pressInWindow(app, "ctrl+v");
    const recognised = await panelText(app.page);
    expect(recognised.startsWith("# Image 320 × 200\n\nWEBP image, 320 × 200 pixels")).toBe(true);
    expect(await app.page.locator("[data-testid=recognised-panel]").textContent()).toContain(text(en, "recognised.fromClipboard"));
    expect(await balance()).toBe(before - 1);
    await app.screenshot("paste-result");

    await app.page.locator("[data-testid=recognised-copy]").click();
    await waitForToast(app.page, text(en, "recognised.textCopied"));
    expect(await readClipboard()).toBe(recognised);

    // Save as: the system dialog, then exactly the chosen file, as Markdown by its name.
    const saved = path.join(dir, "notes.md");
    await answerFileDialog(app, () => app!.page.locator("[data-testid=recognised-save]").click(), saved);
    await waitForToast(app.page, text(en, "recognised.saved").replace("{{path}}", saved));
    expect(fs.readFileSync(saved, "utf8")).toBe(recognised);
    await closePanel(app.page);

    // A copied image file: the file manager puts its address on the clipboard.
    const file = path.join(dir, "copied file.png");
    makePicture(file, 240, 120, "File");
    await offerOnClipboard("text/uri-list", `file://${file.replace(/ /g, "%20")}\r\n`);
    await app.page.locator("[data-testid=paste-image]").click();
    expect((await panelText(app.page)).startsWith("# Image 240 × 120")).toBe(true);
    await closePanel(app.page);

    // Text on the clipboard: no image, no request, no charge.
    const charged = await balance();
    const requests = await ocrRequests();
    await offerOnClipboard("text/plain", "just words");
    await pressInWindow(app, "ctrl+v");
    await waitForToast(app.page, text(en, "recognised.noImage"));
    expect(await ocrRequests()).toBe(requests);
    expect(await balance()).toBe(charged);
    expect(await app.page.locator("[data-testid=recognised-panel]").count()).toBe(0);
  });
});

describe("capture", () => {
  it("a dragged area over a window with known text is recognised at its real pixels, copied and announced; the window comes back", async () => {
    app = await launchSignedIn();
    await openTextScreen(app.page);
    const dir = scratch("capture");
    const picture = path.join(dir, "known.png");
    makePicture(picture, 300, 120, "INVOICE 4729");
    // A window of another program in the top left corner, clear of the application's window.
    const viewer = spawn("display", ["-geometry", "+0+0", "-title", "known-text", picture], { stdio: "ignore" });
    helpers.push(viewer);
    await new Promise((r) => setTimeout(r, 1500));
    const [main] = await shownWindows(app);
    const before = await balance();

    await app.page.locator("[data-testid=capture-area]").click();
    await waitForOverlay(app);
    expect(await shownWindows(app)).not.toContain(main); // the window stepped aside

    await xdotool("mousemove", "10", "20");
    await xdotool("mousedown", "1");
    await xdotool("mousemove", "150", "80");
    await xdotool("mousemove", "290", "110");
    await new Promise((r) => setTimeout(r, 300));
    await rootScreenshot("capture-overlay");
    await xdotool("mouseup", "1");

    await waitForWindows(app, (ids) => ids.includes(main), "the main window is shown again");
    const recognised = await panelText(app.page);
    // 280 × 90 units at a ratio of 1 are 280 × 90 real pixels.
    expect(recognised.startsWith("# Image 280 × 90\n\nWEBP image, 280 × 90 pixels")).toBe(true);
    expect(await readClipboard()).toBe(recognised);
    // No notification service runs under Xvfb: the window says it.
    await waitForToast(app.page, text(en, "recognised.textCopied"));
    expect(await app.page.locator("[data-sonner-toast]").allTextContents()).toContainEqual(
      expect.stringContaining(text(en, "recognised.characterCount").replace("{{count}}", String(Array.from(recognised).length))),
    );
    expect(await balance()).toBe(before - 1);
    await app.screenshot("capture-result");
  });

  it("the global shortcut starts a capture from any screen; Escape cancels and charges nothing, Enter takes the whole screen", async () => {
    app = await launchSignedIn();
    // The tooltip names the shortcut in force.
    await openTextScreen(app.page);
    await app.page.locator("[data-testid=capture-area]").hover();
    await app.page.getByRole("tooltip").filter({ hasText: "Ctrl+Alt+Q" }).first().waitFor();
    await app.page.locator('nav a[href="#/pdf-ocr"]').click();
    const [main] = await shownWindows(app);
    const before = await balance();
    const requests = await ocrRequests();

    await xdotool("key", "--clearmodifiers", "ctrl+alt+q");
    const overlay = await waitForOverlay(app);
    await xdotool("windowfocus", overlay).catch(() => undefined);
    await xdotool("key", "Escape");
    await waitForWindows(app, (ids) => ids.includes(main) && !ids.includes(overlay), "the overlay is gone and the window back");
    await new Promise((r) => setTimeout(r, 1000));
    expect(await ocrRequests()).toBe(requests);
    expect(await balance()).toBe(before);
    expect(await app.page.locator("[data-testid=recognised-panel]").count()).toBe(0);

    // Without a mouse: Enter takes the whole screen under the pointer.
    await xdotool("key", "--clearmodifiers", "ctrl+alt+q");
    await waitForOverlay(app);
    await xdotool("key", "Return");
    expect((await panelText(app.page)).startsWith("# Image 1920 × 1080")).toBe(true);
    expect(await balance()).toBe(before - 1);
    await closePanel(app.page);

    // Turned off in its settings, the combination no longer reaches the program.
    await openTextScreen(app.page);
    await app.page.locator("[data-testid=capture-shortcut-settings]").click();
    await app.page.locator("[data-testid=capture-shortcut-enabled]").uncheck();
    await app.page.locator("[data-testid=capture-shortcut-save]").click();
    await app.page.locator("[data-testid=capture-shortcut-dialog]").waitFor({ state: "detached" });
    await xdotool("key", "--clearmodifiers", "ctrl+alt+q");
    await new Promise((r) => setTimeout(r, 1500));
    expect((await shownWindows(app)).length).toBe(1);
  });
});

describe("results", () => {
  it("a finished row shows its kept text and opens its output with the handler the environment names", async () => {
    const dir = scratch("open");
    const log = path.join(dir, "opened.log");
    const handler = path.join(dir, "open-handler.sh");
    fs.writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
    const image = path.join(dir, "receipt.png");
    makePicture(image, 400, 160, "Receipt 7");

    app = await launchSignedIn({ QUILLAN_TEST_OPEN_HANDLER: handler });
    await openTextScreen(app.page);
    await answerFileDialog(app, () => app!.page.locator("[data-testid=image-select-files]").click(), image);
    await app.page.locator("[data-testid=batch-row]").first().waitFor();
    await app.page.locator("[data-testid=format-toggle] button", { hasText: /^Text$/ }).click();
    await app.page.locator("[data-testid=image-start]").click();
    await app.page.locator("[data-testid=batch-row][data-status=done]").waitFor({ timeout: 60_000 });
    const output = `${image}.txt`;
    expect(fs.existsSync(output)).toBe(true);

    const requests = await ocrRequests();
    await app.page.locator("[data-testid=row-view-text]").click();
    const shown = await panelText(app.page);
    expect(shown.startsWith("# Image 400 × 160")).toBe(true);
    expect(await app.page.locator("[data-testid=recognised-panel]").textContent()).toContain("receipt.png");
    expect(await ocrRequests()).toBe(requests); // no new request
    await closePanel(app.page);

    await app.page.locator("[data-testid=row-open-output]").click();
    for (const deadline = Date.now() + 10_000; !fs.existsSync(log) && Date.now() < deadline; ) await new Promise((r) => setTimeout(r, 100));
    expect(fs.readFileSync(log, "utf8")).toBe(`${output}\n`);
    await app.screenshot("open-result-row");

    // Only what the program wrote: the source image itself is refused by the host.
    await app.isolateFromPage();
    const refused = await app.callNative(2173674351, [image]);
    expect(refused.ok).toBe(false);
    // (an image is not even an output kind; a text file the program did not write is refused too)
    expect(refused.payload).toContain("only output files");
    const other = path.join(dir, "notes.txt");
    fs.writeFileSync(other, "not the program's");
    const unwritten = await app.callNative(2173674351, [other]);
    expect(unwritten.ok).toBe(false);
    expect(unwritten.payload).toContain("did not write it in this session");
    expect(fs.readFileSync(log, "utf8")).toBe(`${output}\n`);
  });
});
