// The program on the desktop, through the real window: later starts hand their files to the
// running copy (during its start-up too) and nothing is started; without a tray "start hidden"
// shows the window and the autostart entry comes and goes with its setting; with a tray host
// (trayer) the tray menu's actions work, driven with xdotool.
import { execFile, execFileSync, spawn, type ChildProcess } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { App, appEnv } from "../harness/app";
import { admin, DEMO_EMAIL, DEMO_PASSWORD } from "../harness/devservice";
import { shownWindows } from "../harness/dialogs";
import { appBinary } from "../harness/paths";
import { makePicture, tempDir } from "../image/files";
import { writeTextPdf } from "../pdf/fixtures";
import { acceptedUploads, liveJobs } from "../pdf/steps";
import { fillSignIn, waitForDashboard, waitForSignInScreen, waitForToast } from "./helpers";

const exec = promisify(execFile);
// The close guard's native methods (their ids as the page holds them).
const SET_CLOSE_GUARD = 2928267990;
const FORCE_CLOSE = 2584503940;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const xdotool = async (...args: string[]) => (await exec("xdotool", args, { timeout: 30_000 })).stdout.trim();

let app: App | undefined;
const helpers: ChildProcess[] = [];

beforeEach(async () => {
  await admin("/reset", { body: {} });
});

afterEach(async () => {
  await app?.stop();
  app = undefined;
  for (const p of helpers.splice(0)) p.kill();
});

async function until(what: string, check: () => boolean | Promise<boolean>, timeoutMs = 20_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** A later start of the program for the same user, as the file manager makes it; its exit status. */
function laterStart(first: App, args: string[]): Promise<{ code: number | null; output: string }> {
  return new Promise((resolve) => {
    const p = spawn(appBinary, args, { env: appEnv(first.home), stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    p.stdout!.on("data", (d) => (output += d));
    p.stderr!.on("data", (d) => (output += d));
    const timer = setTimeout(() => p.kill("SIGKILL"), 30_000);
    p.once("exit", (code) => {
      clearTimeout(timer);
      resolve({ code, output });
    });
  });
}

async function signIn(a: App): Promise<void> {
  await waitForSignInScreen(a.page);
  await fillSignIn(a.page, DEMO_EMAIL, DEMO_PASSWORD);
  await waitForDashboard(a.page);
}

async function listText(a: App, testId: string): Promise<string> {
  return (await a.page.locator(`[data-testid=${testId}]`).innerText().catch(() => "")) ?? "";
}

describe("files handed over by a later start", () => {
  it("reach the lists, during the first start's start-up and while the PDF screen is shown, and start nothing", async () => {
    const dir = tempDir("handover");
    const early = writeTextPdf(path.join(dir, "early-arrival.pdf"), 1);
    const first = writeTextPdf(path.join(dir, "first-report.pdf"), 1);
    const second = writeTextPdf(path.join(dir, "second-report.pdf"), 2);
    const picture = path.join(dir, "receipt-photo.png");
    makePicture(picture, 400, 200, "Receipt 42");

    app = await App.launch({ attach: false });
    // The first start holds the lock from before its engine starts; a later start now finds it
    // held while the window is not there yet.
    const lock = path.join(app.home, ".local/share/quillan/app.lock");
    await until("the first start's lock", () => fs.existsSync(lock));
    const during = await laterStart(app, [early]);
    expect(during.code, during.output).toBe(0);
    await app.attach();
    await signIn(app);
    // Past the sign-in, the file goes to the PDF screen's list without the screen being opened.
    await waitForToast(app.page, "Files added to PDF: Text: 1");
    expect(await app.page.evaluate(() => location.hash)).not.toContain("pdf-ocr");
    await app.page.locator('nav a[href="#/pdf-ocr"]').click();
    await until("the early file in the list", async () => (await listText(app!, "pdf-file-list")).includes("early-arrival"));

    // While the PDF screen is shown: two PDFs and an image in one later start, with relative
    // names as a file manager in their folder may pass them.
    const later = await new Promise<{ code: number | null; output: string }>((resolve) => {
      const p = spawn(appBinary, [path.basename(first), second, picture], { cwd: dir, env: appEnv(app!.home), stdio: ["ignore", "pipe", "pipe"] });
      let output = "";
      p.stderr!.on("data", (d) => (output += d));
      p.once("exit", (code) => resolve({ code, output }));
    });
    expect(later.code, later.output).toBe(0);
    await until("both PDFs in the list", async () => {
      const text = await listText(app!, "pdf-file-list");
      return text.includes("first-report") && text.includes("second-report");
    });
    await waitForToast(app.page, "Files added to Images: Text: 1");
    expect(await app.page.evaluate(() => location.hash)).toContain("pdf-ocr");

    // One process per selected file, as Explorer starts them: one addition, one notice.
    const selected = ["third-a", "third-b", "third-c"].map((n) => writeTextPdf(path.join(dir, `${n}.pdf`), 1));
    const each = await Promise.all(selected.map((f) => laterStart(app!, [f])));
    for (const r of each) expect(r.code, r.output).toBe(0);
    await waitForToast(app.page, "Files added to PDF: Text: 3");
    await until("the selected files in the list", async () => {
      const text = await listText(app!, "pdf-file-list");
      return ["third-a", "third-b", "third-c"].every((n) => text.includes(n));
    });
    expect(await app.page.locator("[data-testid=pdf-start]").isEnabled()).toBe(true);
    await app.page.locator('nav a[href="#/image-ocr"]').click();
    await until("the image in the Text screen's list", async () => (await listText(app!, "image-batch-list")).includes("receipt-photo"));
    // Nothing was started or paid for.
    await sleep(500);
    expect(await liveJobs()).toEqual([]);
    expect(await acceptedUploads()).toEqual([]);

    // A later start without files only asks for the window.
    const bare = await laterStart(app, []);
    expect(bare.code, bare.output).toBe(0);
    expect(app.running).toBe(true);
    fs.rmSync(dir, { recursive: true, force: true });
  });
});

describe("without a tray", () => {
  it("a hidden start shows its window and takes its own files, and autostart writes and removes its entry", async () => {
    const dir = tempDir("first-start");
    const own = writeTextPdf(path.join(dir, "opened-with.pdf"), 1);
    app = await App.launch({ args: ["--hidden", own] });
    await until("the window", async () => (await shownWindows(app!)).length > 0);
    const page = app.page;
    await page.locator("[data-testid=header-desktop-settings]").click();
    await page.locator("[data-testid=desktop-settings-dialog]").waitFor();
    await page.locator("[data-testid=desktop-no-tray]").waitFor();

    const entry = path.join(app.home, ".config/autostart/app.quillan.Desktop.desktop");
    expect(fs.existsSync(entry)).toBe(false);
    await page.locator("[data-testid=desktop-autostart]").click();
    await until("the autostart entry", () => fs.existsSync(entry));
    let text = fs.readFileSync(entry, "utf8");
    expect(text).toContain(`\nTryExec=${appBinary}\n`);
    expect(text).toContain(`\nExec=${appBinary}\n`);
    await page.locator("[data-testid=desktop-start-hidden]").click();
    await until("the hidden start", () => fs.readFileSync(entry, "utf8").includes(`\nExec=${appBinary} --hidden\n`));
    await page.locator("[data-testid=desktop-autostart]").click();
    await until("the entry's removal", () => !fs.existsSync(entry));
    await page.locator("[data-testid=desktop-settings-close]").click();

    // The files this start was given wait for the sign-in, then join the PDF screen's list.
    await signIn(app);
    await waitForToast(page, "Files added to PDF: Text: 1");
    await page.locator('nav a[href="#/pdf-ocr"]').click();
    await until("the file in the list", async () => (await listText(app!, "pdf-file-list")).includes("opened-with"));
    fs.rmSync(dir, { recursive: true, force: true });
  });
});

describe("with a tray", () => {
  let trayer: ChildProcess | undefined;
  beforeAll(async () => {
    try {
      execFileSync("which", ["trayer"], { stdio: "ignore" });
    } catch {
      execFileSync("apt-get", ["install", "-y", "-q", "--no-install-recommends", "trayer"], {
        env: { ...process.env, DEBIAN_FRONTEND: "noninteractive" },
        stdio: "ignore",
      });
    }
    trayer = spawn("trayer", ["--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "160", "--height", "32"], {
      stdio: "ignore",
    });
    // The tray host is there once its window is (a busy machine may take a while to start it).
    await until(
      "the tray host",
      async () => {
        if (trayer?.exitCode !== null) throw new Error(`trayer ended with ${trayer?.exitCode}`);
        try {
          return (await xdotool("search", "--class", "trayer")).length > 0;
        } catch {
          return false;
        }
      },
      60_000,
    );
    await sleep(500);
  });
  afterAll(() => {
    trayer?.kill();
  });

  /** Opens the tray icon's menu and chooses its n-th entry (1: Show window … 4: Quit). */
  async function chooseFromTray(icon: string, entry: number): Promise<void> {
    await xdotool("mousemove", "--window", icon, "8", "8");
    await xdotool("click", "3");
    await sleep(600);
    for (let i = 0; i < entry; i++) await xdotool("key", "Down");
    await xdotool("key", "Return");
  }

  async function mainWindowShown(a: App, icon: string): Promise<boolean> {
    return (await shownWindows(a)).some((id) => id !== icon);
  }

  /** Closes the main window as its close button would; the tray icon's window is left alone. */
  async function closeMainWindow(a: App, icon: string): Promise<void> {
    const windows = (await shownWindows(a)).filter((id) => id !== icon);
    for (const id of windows) await exec("python3", [path.join(path.dirname(new URL(import.meta.url).pathname), "../harness/xclose.py"), "--window", id]);
  }

  it("starts hidden, and its menu shows the window, pastes, captures, and quits after showing the window for the close guard", async () => {
    app = await App.launch({ args: ["--hidden"] });
    await until("the tray icon", async () => (await shownWindows(app!)).length === 1);
    const [icon] = await shownWindows(app);
    await sleep(1000);
    expect(await mainWindowShown(app, icon)).toBe(false);

    await chooseFromTray(icon, 1);
    await until("the window", () => mainWindowShown(app!, icon));
    await signIn(app);

    // Closing keeps the program in the tray once chosen.
    const page = app.page;
    await page.locator("[data-testid=header-desktop-settings]").click();
    await page.locator("[data-testid=desktop-keep-in-tray]").check();
    await page.locator("[data-testid=desktop-settings-close]").click();
    await closeMainWindow(app, icon);
    await until("the window to hide", async () => !(await mainWindowShown(app!, icon)));
    await sleep(500);
    expect(app.running).toBe(true);

    // Paste image: the window comes back with the clipboard's picture recognised.
    const dir = tempDir("tray");
    const picture = path.join(dir, "clip.png");
    makePicture(picture, 300, 120, "Tray paste");
    const xclip = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", "image/png", picture], { stdio: "ignore" });
    helpers.push(xclip);
    await sleep(500);
    await chooseFromTray(icon, 3);
    await until("the window", () => mainWindowShown(app!, icon));
    await page.locator("[data-testid=recognised-text]").waitFor({ timeout: 30_000 });

    // Capture screen area: the frozen screen is shown over everything until Escape.
    const before = new Set(await shownWindows(app));
    await chooseFromTray(icon, 2);
    await until("the capture overlay", async () => (await shownWindows(app!)).some((id) => !before.has(id)), 15_000);
    await xdotool("key", "Escape");
    await until("the overlay to go", async () => (await shownWindows(app!)).every((id) => before.has(id)), 15_000);

    // Quit while hidden and guarded: the window is shown again for the guard's question. The
    // test's channel alone hears the host from here on, so the question stays unanswered.
    await app.isolateFromPage();
    await app.countNativeEvents();
    await app.callNative(SET_CLOSE_GUARD, [true]);
    await closeMainWindow(app, icon);
    await until("the window to hide", async () => !(await mainWindowShown(app!, icon)));
    expect(await app.nativeEventCount("window:close-requested")).toBe(0);
    await chooseFromTray(icon, 4);
    await until("the window", () => mainWindowShown(app!, icon));
    await until("the guard's question", async () => (await app!.nativeEventCount("window:close-requested")) === 1);
    expect(app.running).toBe(true);
    // The answer "leave" ends the program.
    // (The program may be gone before its answer arrives.)
    await app.callNative(FORCE_CLOSE, []).catch(() => undefined);
    expect(await app.waitForExit(20_000)).toBe(0);
    fs.rmSync(dir, { recursive: true, force: true });
  });
});
