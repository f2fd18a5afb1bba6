// Answers the application's real file dialogs the way a user would: the dialog is the
// window of the application's process that appeared after the action that opens it; it is
// focused and the answer is typed into its name field. Windows are never told apart by
// title: the main window's title may change while the application works.
import { execFile } from "node:child_process";
import path from "node:path";
import { promisify } from "node:util";
import type { App } from "./app";
import { artifactsDir } from "./paths";

const exec = promisify(execFile);

async function xdotool(...args: string[]): Promise<string> {
  const { stdout } = await exec("xdotool", args, { timeout: 30_000 });
  return stdout.trim();
}

/** The shown windows of the application's process. */
export async function shownWindows(app: App): Promise<string[]> {
  try {
    return (await xdotool("search", "--onlyvisible", "--pid", String(app.proc.pid))).split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

async function newWindows(app: App, before: ReadonlySet<string>): Promise<string[]> {
  return (await shownWindows(app)).filter((id) => !before.has(id));
}

/**
 * Runs `open` (a click that opens a file dialog), then types `answer` into the dialog and
 * presses Enter; waits until the dialog has gone. Several files are typed as "a" "b".
 */
export async function answerFileDialog(app: App, open: () => Promise<void>, answer: string, timeoutMs = 20_000): Promise<void> {
  try {
    await typeAnswer(app, open, answer, timeoutMs);
  } catch (e) {
    // What the whole display showed: the page's own screenshots do not include native dialogs.
    await exec("import", ["-window", "root", path.join(artifactsDir, "file-dialog-failure.png")]).catch(() => undefined);
    throw e;
  }
}

/**
 * xdotool types a character the keyboard map lacks by remapping a spare key for it; typed
 * quickly, the application can read the key before it sees the new map and the character is
 * lost (seen with CJK file names). Plain ASCII goes at full speed, everything else one
 * character at a time with time for the map to arrive.
 */
async function typeText(text: string): Promise<void> {
  for (const run of text.match(/[\x20-\x7e]+|[^\x20-\x7e]/gu) ?? []) {
    if (/^[\x20-\x7e]+$/.test(run)) {
      await xdotool("type", "--delay", "10", run);
    } else {
      await xdotool("type", "--delay", "120", run);
      await new Promise((r) => setTimeout(r, 120));
    }
  }
}

async function typeAnswer(app: App, open: () => Promise<void>, answer: string, timeoutMs: number): Promise<void> {
  const before = new Set(await shownWindows(app));
  await open();
  const deadline = Date.now() + timeoutMs;
  let dialog: string | undefined;
  while (!dialog) {
    dialog = (await newWindows(app, before)).at(-1);
    if (dialog) break;
    if (Date.now() > deadline) throw new Error("no file dialog appeared");
    await new Promise((r) => setTimeout(r, 200));
  }
  // The dialog may still be laying itself out; let it settle before typing.
  await new Promise((r) => setTimeout(r, 500));
  await xdotool("windowfocus", "--sync", dialog);
  await xdotool("key", "--clearmodifiers", "ctrl+a");
  await typeText(answer);
  await xdotool("key", "Return");
  const closing = Date.now() + timeoutMs;
  while ((await newWindows(app, before)).length > 0) {
    if (Date.now() > closing) throw new Error("the file dialog is still open");
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** The text that picks these files in a multi-file dialog. */
export function quotedPaths(paths: readonly string[]): string {
  return paths.map((p) => `"${p}"`).join(" ");
}
