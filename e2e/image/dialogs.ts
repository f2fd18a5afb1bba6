// Answers the application's real file dialogs the way a user would: the dialog
// window is found on the X display, focused, and the path is typed into it.
//
// The dialog is told apart from the main window by being new: the windows the
// process shows are noted before the dialog is asked for, and the dialog is the
// one shown afterwards. Titles are no help, as the main window's title follows
// the page (a run's progress) and the image picker has no title of its own.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import type { App } from "../harness/app";

const exec = promisify(execFile);

async function xdotool(...args: string[]): Promise<string> {
  const { stdout } = await exec("xdotool", args, { timeout: 30_000 });
  return stdout.trim();
}

/** The X ids of the windows the application's process shows at the moment. */
async function shownWindows(app: App): Promise<Set<string>> {
  try {
    const out = await xdotool("search", "--onlyvisible", "--pid", String(app.proc.pid));
    return new Set(out.split("\n").filter(Boolean));
  } catch {
    return new Set(); // xdotool exits 1 when nothing matches
  }
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function newWindow(app: App, before: Set<string>, timeoutMs: number): Promise<string> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const now = [...(await shownWindows(app))].filter((id) => !before.has(id));
    if (now.length > 0) return now[now.length - 1]!;
    if (Date.now() > deadline) throw new Error("no file dialog appeared");
    await pause(150);
  }
}

async function gone(app: App, win: string, timeoutMs: number): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while ((await shownWindows(app)).has(win)) {
    if (Date.now() > deadline) throw new Error("the file dialog is still open");
    await pause(150);
  }
}

/**
 * Opens a file dialog with `open` (a click in the page), types `text` into its
 * name field and presses Enter, then waits until the dialog has closed.
 */
export async function answerDialog(app: App, open: () => Promise<unknown>, text: string): Promise<void> {
  const before = await shownWindows(app);
  await open();
  const win = await newWindow(app, before, 20_000);
  // The dialog may still be laying itself out and filling its list; typing into it
  // before then loses keys.
  await pause(400);
  await xdotool("windowfocus", "--sync", win);
  await xdotool("key", "--clearmodifiers", "ctrl+a");
  await xdotool("type", "--delay", "5", text);
  await xdotool("key", "Return");
  await gone(app, win, 20_000);
}

/** Opens a file dialog with `open` and closes it with Escape. */
export async function cancelDialog(app: App, open: () => Promise<unknown>): Promise<void> {
  const before = await shownWindows(app);
  await open();
  const win = await newWindow(app, before, 20_000);
  await pause(400);
  await xdotool("windowfocus", "--sync", win);
  await xdotool("key", "Escape");
  await gone(app, win, 20_000);
}
