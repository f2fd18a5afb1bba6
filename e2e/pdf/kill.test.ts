// The program killed (SIGKILL) at random moments of PDF runs, ten times in a row, restarted on
// the same profile each time: while pages upload, right after the service finished a file's
// pages (the save), during an export of completed pages and during a Continue. Afterwards
// every page the service charged is either in a saved output or resumable (its row comes back
// paused with its job and Continue saves it), no output is empty or cut short, and no file is
// written twice. The moments come from a seeded generator; KILLTEST_SEED=<n> replays a run and
// KILLTEST_SEED=random draws a new one. A second test holds the narrowest moment still: after a
// file's output is saved and before its job is deleted on the service.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "../harness/app";
import { artifactsDir } from "../harness/paths";
import { admin, DEMO_EMAIL, DEMO_PASSWORD } from "../harness/devservice";
import { fillSignIn, shimPlaywrightWorlds, waitForDashboard } from "../shell/helpers";
import { buildPdf, textPage } from "./fixtures";
import {
  acceptedUploads,
  chooseFormat,
  CLEANUP_PATH,
  keptRecords,
  launchSignedIn,
  liveJobs,
  openPdfScreen,
  rowLocator,
  rows,
  selectFiles,
  t,
  tempDir,
  waitForSettled,
} from "./steps";

const KILLS = 10;
/** Each page waits this long for recognition on the service: a few pages take a second or two. */
const RECOGNITION_DELAY_MS = 250;

let app: App | undefined;
const made: string[] = [];

afterEach(async () => {
  await app?.stop();
  app = undefined;
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

/** mulberry32: small, fast and the same everywhere, so a seed replays the same moments. */
function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let x = a;
    x = Math.imul(x ^ (x >>> 15), x | 1);
    x ^= x + Math.imul(x ^ (x >>> 7), x | 61);
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/**
 * Starts the application on a profile that was signed in. The session is kept in the page's
 * storage, which a kill soon after signing in may not have written yet: then it signs in again
 * (the paused files are kept per user, so that changes nothing of what is tested here).
 */
async function relaunch(home: string, notes: string[]): Promise<App> {
  const a = await App.launch({ home });
  await shimPlaywrightWorlds(a.page);
  await a.page.locator("[data-testid=dashboard], [data-testid=auth-screen]").first().waitFor({ timeout: 30_000 });
  if (await a.page.locator("[data-testid=auth-screen]").count()) {
    notes.push("signed out after the kill");
    await fillSignIn(a.page, DEMO_EMAIL, DEMO_PASSWORD);
    await waitForDashboard(a.page);
  }
  return a;
}

/** What each start of the application wrote and logged in its page, kept for a failure's report. */
const appLogs: string[] = [];

function listen(a: App): App {
  appLogs.push(`==== start ${appLogs.filter((o) => o.startsWith("==== start")).length + 1} ====`);
  return a;
}

/** Collects the page's console lines from now on (through the DevTools protocol). */
async function keepPageLog(page: Page): Promise<string[]> {
  const lines: string[] = [];
  const cdp = await page.context().newCDPSession(page);
  cdp.on("Runtime.consoleAPICalled", (event: { type: string; args: Array<{ value?: unknown; description?: string }> }) => {
    lines.push(`${event.type}: ${event.args.map((a) => (typeof a.value === "string" ? a.value : a.description ?? JSON.stringify(a.value))).join(" ")}`);
  });
  await cdp.send("Runtime.enable");
  return lines;
}

async function killApp(a: App): Promise<void> {
  appLogs.push(a.output);
  a.proc.kill("SIGKILL");
  await a.waitForExit(15_000);
  await a.browser?.close().catch(() => undefined);
}

interface LedgerEntry {
  delta: number;
  reason: string;
  ref: string | null;
}

/** Pages charged and not refunded, as "pdfId#pageIndex" with how many times each is held. */
async function chargedPages(): Promise<Map<string, number>> {
  const user = (await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}`)) as { ledger: LedgerEntry[] };
  const held = new Map<string, number>();
  for (const e of user.ledger) {
    if (!e.ref || !/#\d+$/.test(e.ref)) continue;
    if (e.reason === "pdf page" || e.reason === "page refund") held.set(e.ref.toLowerCase(), (held.get(e.ref.toLowerCase()) ?? 0) - e.delta);
  }
  for (const [ref, n] of [...held]) if (n === 0) held.delete(ref);
  return held;
}

interface SentPage {
  pdfId: string;
  pageIndex: number;
  sha16: string;
}

/** The images the service accepted, by "pdfId#pageIndex": their digests name the page in the outputs. */
async function acceptedPages(): Promise<Map<string, SentPage>> {
  const out = new Map<string, SentPage>();
  for (const r of await acceptedUploads()) {
    const pdfId = r.form.fields.pdfId!.toLowerCase();
    const pageIndex = Number(r.form.fields.pageIndex);
    const image = r.form.files.find((f) => f.fieldName === "image");
    if (image) out.set(`${pdfId}#${pageIndex}`, { pdfId, pageIndex, sha16: image.sha256.slice(0, 16) });
  }
  return out;
}

/** The jobs the page keeps for paused files, by path. */
async function keptJobs(page: Page): Promise<Record<string, string>> {
  return Object.fromEntries((await keptRecords(page)).map((r) => [r.path, r.pdfId.toLowerCase()]));
}

/** The text of an output as the tests can read it: a Word file must open as a zip holding word/document.xml. */
function outputText(file: string): string {
  if (!file.endsWith(".docx")) return fs.readFileSync(file, "utf8");
  const script =
    "import sys, zipfile\n" +
    "z = zipfile.ZipFile(sys.argv[1])\n" +
    "bad = z.testzip()\n" +
    "if bad: raise SystemExit('corrupt member ' + bad)\n" +
    "sys.stdout.write(z.read('word/document.xml').decode('utf-8'))\n";
  return execFileSync("python3", ["-c", script, file], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

const OUTPUT = /^(.*?)(\.partial)?( \(\d+\))?\.(md|txt|docx)$/;

describe("PDF runs killed at random moments", () => {
  it(`lose no charged page and write no output twice over ${KILLS} kills and restarts`, async () => {
    // A fixed seed by default, so a test run does not fail on a fresh draw alone (the moments
    // still differ run to run with the machine's timing); KILLTEST_SEED=random draws one.
    const asked = process.env.KILLTEST_SEED ?? "1985569233";
    const seed = asked === "random" ? Math.floor(Math.random() * 2 ** 31) : Number(asked);
    console.log(`[kill test] seed ${seed} (replay with KILLTEST_SEED=${seed})`);
    const random = seeded(seed);
    const between = (lo: number, hi: number) => Math.floor(lo + random() * (hi - lo + 1));

    await admin("/reset", { body: {} });
    await admin("/config", { method: "PATCH", body: { recognizer: "deterministic", recognitionDelayMs: RECOGNITION_DELAY_MS } });

    const dir = tempDir("pdf-kill");
    made.push(dir);
    const pageCounts = new Map<string, number>();
    const history: string[] = [];
    let home: string | undefined;

    for (let round = 1; round <= KILLS; round++) {
      const notes: string[] = [];
      app = listen(home ? await relaunch(home, notes) : await launchSignedIn());
      if (!home) made.push(app.home);
      home = app.home;
      await openPdfScreen(app.page);
      const paused = (await rows(app.page)).filter((r) => r.status === "attention" && r.buttons.includes(t("continueProcessing")));
      const exportable = paused.filter((r) => !/^0 /.test(r.progress));
      const kinds = ["upload", "save", ...(exportable.length ? ["export"] : []), ...(paused.length ? ["continue"] : [])];
      const kind = kinds[between(0, kinds.length - 1)]!;
      let what = "";

      if (kind === "upload" || kind === "save") {
        const pages = between(2, 5);
        const file = path.join(dir, `round-${round}.pdf`);
        fs.writeFileSync(file, buildPdf(Array.from({ length: pages }, (_, i) => textPage([`Round ${round}`, `Page ${i + 1} of ${pages}`]))));
        pageCounts.set(file, pages);
        const format = (["Markdown", "Text", "Word"] as const)[between(0, 2)]!;
        await selectFiles(app, [file]);
        await chooseFormat(app.page, format);
        const before = new Set((await liveJobs()).map((j) => j.pdfId));
        await app.page.locator("[data-testid=pdf-start]").click();
        if (kind === "upload") {
          const wait = between(0, pages * RECOGNITION_DELAY_MS + 400);
          what = `${pages} pages as ${format}, killed ${wait} ms after Start`;
          await sleep(wait);
        } else {
          // The moment the service holds every page: the page reads the results and saves.
          const deadline = Date.now() + 60_000;
          let seen: string | undefined;
          while (Date.now() < deadline) {
            const job = (await liveJobs()).find((j) => !before.has(j.pdfId));
            if (job && job.completedPages.length === pages) break;
            // Saved and cleaned up between two looks: the moment has passed.
            if (seen && !job) break;
            seen = job?.pdfId ?? seen;
            await sleep(15);
          }
          const wait = between(0, 250);
          what = `${pages} pages as ${format}, killed ${wait} ms after the service finished them`;
          await sleep(wait);
        }
      } else {
        const list = kind === "export" ? exportable : paused;
        const target = list[between(0, list.length - 1)]!;
        const row = rowLocator(app.page, target.path);
        const wait = between(0, kind === "export" ? 400 : 1500);
        if (kind === "export") {
          await row.locator("[data-testid=pdf-export-partial]").click();
          await app.page.locator("[data-testid=pdf-export-yes]").click();
        } else {
          await row.locator("[data-testid=pdf-continue-file]").click();
        }
        what = `${path.basename(target.path)} (${target.progress}), killed ${wait} ms after ${kind === "export" ? "Export completed pages" : "Continue"}`;
        await sleep(wait);
      }
      // What the page had written down for its paused files just before the kill (the test reads
      // it through the page, so this shows what the page meant to keep, not what reached the disk).
      const meant = await keptJobs(app.page).catch(() => ({}));
      await killApp(app);
      app = undefined;
      history.push(`round ${round}: ${kind}: ${what}; page kept ${JSON.stringify(meant)}${notes.length ? `; ${notes.join("; ")}` : ""}`);
      console.log(`[kill test] ${history.at(-1)}`);
    }

    // The last start: every row restored with its job is continued to its end.
    const lastNotes: string[] = [];
    app = listen(await relaunch(home!, lastNotes));
    const lastLog = await keepPageLog(app.page);
    if (lastNotes.length) history.push(`last start: ${lastNotes.join("; ")}`);
    await openPdfScreen(app.page);
    // The screen brings its rows in line with the host's list just after it opens.
    let restored = await keptJobs(app.page);
    for (let stable = 0; stable < 3; ) {
      await sleep(300);
      const again = await keptJobs(app.page);
      stable = JSON.stringify(again) === JSON.stringify(restored) ? stable + 1 : 0;
      restored = again;
    }
    const problems: string[] = [];
    const liveBefore = await liveJobs();
    const charged = await chargedPages();
    for (const job of liveBefore) {
      const held = [...charged.keys()].filter((ref) => ref.startsWith(`${job.pdfId}#`));
      if (held.length > 0 && !Object.values(restored).includes(job.pdfId)) {
        problems.push(`job ${job.pdfId} holds ${held.length} charged page(s) (${held.join(", ")}) but no row was restored with it`);
      }
    }
    const tried = new Set<string>();
    for (;;) {
      const next = (await rows(app.page)).find((r) => r.status === "attention" && r.buttons.includes(t("continueProcessing")) && !tried.has(r.path));
      if (!next) break;
      tried.add(next.path);
      await rowLocator(app.page, next.path).locator("[data-testid=pdf-continue-file]").click();
      // Done, or back to needing attention once it has been busy (or after a while if it never was).
      const clicked = Date.now();
      let busy = false;
      let after = next;
      while (Date.now() - clicked < 90_000) {
        after = (await rows(app.page)).find((r) => r.path === next.path)!;
        if (after.status === "done") break;
        if (after.status === "processing") busy = true;
        else if (after.status === "attention" && (busy || Date.now() - clicked > 5000)) break;
        await sleep(100);
      }
      await waitForSettled(app.page);
      after = (await rows(app.page)).find((r) => r.path === next.path)!;
      if (after.status !== "done") problems.push(`Continue of ${next.name} ended ${after.status}: ${after.detail}`);
    }

    // Every charged page is in an output now, whole; no output is written twice.
    const accepted = await acceptedPages();
    const outputs = fs.readdirSync(dir).filter((n) => OUTPUT.test(n));
    const texts = new Map<string, string>();
    const perSource = new Map<string, string[]>();
    for (const name of outputs) {
      const [, base, partial, copy] = OUTPUT.exec(name)!;
      const source = path.join(dir, `${base}.pdf`);
      perSource.set(source, [...(perSource.get(source) ?? []), name]);
      if (copy) problems.push(`${name} was written beside an earlier output of the same file`);
      let text: string;
      try {
        text = outputText(path.join(dir, name));
      } catch (e) {
        problems.push(`${name} cannot be read: ${String(e).split("\n")[0]}`);
        continue;
      }
      texts.set(name, text);
      const pages = pageCounts.get(source) ?? 0;
      if (text.trim() === "") {
        problems.push(`${name} is empty`);
        continue;
      }
      const recognisedPages = text.match(/JPEG image, \d+ × \d+ pixels, \d+ bytes, SHA-256 [0-9a-f]{16}\./g) ?? [];
      const placeholders = text.match(/\[Page \d+ was not recognized\]/g) ?? [];
      if (recognisedPages.length + placeholders.length !== pages || (!partial && placeholders.length > 0)) {
        problems.push(`${name} holds ${recognisedPages.length} recognised page(s) and ${placeholders.length} placeholder(s) of ${pages}`);
      }
    }
    for (const [source, names] of perSource) {
      if (names.length > 1) problems.push(`${path.basename(source)} has ${names.length} outputs: ${names.sort().join(", ")}`);
    }
    const all = [...texts.values()].join("\n");
    for (const [ref, times] of await chargedPages()) {
      if (times > 1) problems.push(`${ref} was charged ${times} times`);
      const sent = accepted.get(ref);
      if (!sent) problems.push(`${ref} was charged but no accepted upload of it was recorded`);
      else if (!all.includes(sent.sha16)) problems.push(`${ref} was charged and is in no output`);
    }
    // A kill between a job's making and its first page, or between a saved output and the
    // job's deletion, leaves a job on the service that holds nothing unsaved; it expires there.
    const stillLive = await liveJobs();
    if (stillLive.length) console.log(`[kill test] jobs left on the service: ${stillLive.map((j) => `${j.pdfId} ${JSON.stringify(j.completedPages)}`).join("; ")}`);

    if (problems.length > 0) {
      appLogs.push(app.output, ...lastLog);
      fs.mkdirSync(artifactsDir, { recursive: true });
      const file = path.join(artifactsDir, `pdf-kill-${seed}.log`);
      fs.writeFileSync(file, appLogs.join("\n"));
      await app.page.screenshot({ path: path.join(artifactsDir, `pdf-kill-${seed}.png`) }).catch(() => undefined);
      console.log(`[kill test] the application's output of every start: ${file}`);
    }
    const listing = fs.readdirSync(dir).sort();
    console.log(`[kill test] seed ${seed}: folder ${JSON.stringify(listing)}`);
    expect(problems, `seed ${seed} (replay with KILLTEST_SEED=${seed})\n${history.join("\n")}`).toEqual([]);
  }, 900_000);

  it("a file saved just before a kill is finished at the next start: its job deleted, its output not written again", async () => {
    await admin("/reset", { body: {} });
    await admin("/config", { method: "PATCH", body: { recognizer: "deterministic", recognitionDelayMs: 0 } });
    // The job's deletion after the save hangs, so the kill falls between the save and the deletion.
    await admin("/faults", { body: { method: "DELETE", path: CLEANUP_PATH, delayMs: 120_000, times: 0 } });
    const dir = tempDir("pdf-kill-saved");
    made.push(dir);
    const file = path.join(dir, "saved.pdf");
    fs.writeFileSync(file, buildPdf([textPage(["Saved", "Page 1 of 2"]), textPage(["Saved", "Page 2 of 2"])]));
    app = listen(await launchSignedIn());
    made.push(app.home);
    const home = app.home;
    await openPdfScreen(app.page);
    await selectFiles(app, [file]);
    await chooseFormat(app.page, "Markdown");
    await app.page.locator("[data-testid=pdf-start]").click();
    const output = path.join(dir, "saved.md");
    for (const deadline = Date.now() + 60_000; !fs.existsSync(output) && Date.now() < deadline; ) await sleep(50);
    expect(fs.existsSync(output)).toBe(true);
    const [job] = await liveJobs();
    expect(job).toBeDefined();
    await sleep(300);
    await killApp(app);
    app = undefined;
    await admin("/faults", { method: "DELETE" });

    app = listen(await relaunch(home, []));
    await openPdfScreen(app.page);
    for (const deadline = Date.now() + 30_000; (await liveJobs()).length > 0 && Date.now() < deadline; ) await sleep(200);
    expect(await liveJobs()).toEqual([]);
    await sleep(500);
    expect(await rows(app.page)).toEqual([]);
    expect(fs.readdirSync(dir).sort()).toEqual(["saved.md", "saved.pdf"]);
    expect(fs.readFileSync(output, "utf8")).toMatch(/# Page 1[^]*# Page 2/);
  }, 180_000);
});
