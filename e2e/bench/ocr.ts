// PDF OCR benchmark through the real window against the local service, so that
// what is measured is the client:
//   1. a 100-page text PDF and a 20-page scanned PDF to Word with instant
//      recognition: wall time from Start to the saved file beside the
//      protocol's own floor (pages × 200 ms pacing + the first look 1 s after
//      the last upload), and the client's cost per page (the render and upload
//      calls through the bridge), median and 95th percentile;
//   2. 100 one-page PDFs (a folder) with 2 s recognition: Start → the last file
//      saved, beside the floor of 2 s + 100 × 200 ms, and how many files were
//      under way at once;
//   3. a 1,000-page PDF to Word and to text: memory of all processes and the
//      page's heap at pages 100, 500 and 1,000, and the time from the last page
//      received to the file saved. Its pages are answered with the conversion
//      benchmark's pages (paragraphs, lists, a table, formulas, a link; about
//      1,300 characters each) instead of the one-line answers of the
//      deterministic recogniser, so converting and assembling cost what they
//      cost for real documents;
//   4. Continue on a 1,000-page job whose pages are all done (its first save
//      refused by a read-only folder): Continue → saved.
// Every run also records the page's longest main-thread task (Long Tasks API).
// Figures only: nothing here passes or fails on time.
// Run: make bench-ocr   (PAGES_LONG=300 for a shorter long run; PARTS=short,small,long,continue
// for some of the runs only)
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import type { CDPSession, ConsoleMessage, Page } from "playwright-core";
import { App } from "../harness/app";
import { admin, DEMO_EMAIL, DEMO_PASSWORD, DEVSERVICE_PORT, startDevService } from "../harness/devservice";
import { answerFileDialog } from "../harness/dialogs";
import { fillSignIn, shimPlaywrightWorlds, waitForDashboard, waitForSignInScreen } from "../shell/helpers";
import { page as corpusPage } from "../../frontend/src/convert/__fixtures__/bench-corpus";
import { inDir, writeScannedPdf, writeTextPdf } from "./pdf-files";
import { cpuSeconds, pssBytes } from "./processes";

const PAGES_LONG = Number(process.env.PAGES_LONG ?? 1000);
const SMALL_FILES = Number(process.env.SMALL_FILES ?? 100);
const PARTS = new Set((process.env.PARTS ?? "short,small,long,continue").split(",").map((p) => p.trim()));
const PACING_MS = 200;
/** The poller's first look after a job's last upload. */
const FIRST_LOOK_MS = 1000;
const SMALL_RECOGNITION_MS = 2000;
// Method ids of the two native calls a page costs (see frontend/src/bridge/ids.ts): the render
// into the host's store and the upload from it.
const RENDER_PAGE = 2562807366;
const UPLOAD = 3437337340;

// ---- figures ----------------------------------------------------------------------------

function quantile(xs: number[], q: number): number {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))]!;
}
const ms = (x: number) => `${x.toFixed(0)} ms`;
const sec = (x: number) => `${(x / 1000).toFixed(2)} s`;
const mib = (bytes: number) => `${(bytes / 1048576).toFixed(0)} MiB`;


// ---- the real file dialogs ----------------------------------------------------------------

async function waitForRows(app: App, count: number): Promise<void> {
  await app.page.waitForFunction(
    (n) =>
      document.querySelectorAll("[data-testid=batch-row]").length >= n &&
      !document.querySelector("[data-testid=pdf-select-files] .animate-spin"),
    count,
    { timeout: 300_000, polling: 250 },
  );
}

/** Picks files with the multi-file dialog, as a user would. */
async function pickFiles(app: App, files: string[]): Promise<void> {
  const before = await app.page.locator("[data-testid=batch-row]").count();
  await answerFileDialog(app, () => app.page.locator("[data-testid=pdf-select-files]").click(), files.map((f) => `"${f}"`).join(" "));
  await waitForRows(app, before + files.length);
}

/** Picks a folder with the folder dialog. */
async function pickFolder(app: App, folder: string, count: number): Promise<void> {
  const before = await app.page.locator("[data-testid=batch-row]").count();
  await answerFileDialog(app, () => app.page.locator("[data-testid=pdf-select-folder]").click(), folder);
  await waitForRows(app, before + count);
}

// ---- probes inside the page -------------------------------------------------------------

interface Probe {
  start: number;
  /** When the first row and when every row turned "done". */
  saved: number;
  allSaved: number;
  mostProcessing: number;
  received: number[];
  receivedChars: number;
  calls: Array<{ method: number; sent: number; answered: number }>;
  longest: number;
  longTasks: number;
  over200: number;
}

/**
 * Installs the page's probes for one run: when Start is pressed, when each page is received
 * (from the batch's log lines), when the file row turns "done", the round trip of every native
 * call (from the web channel's messages), and every long task.
 */
// Plain script text: the benchmark's own compiler would otherwise wrap the functions inside it
// in helpers that do not exist in the page.
const PROBE_SCRIPT = String.raw`(() => {
  const w = window;
  const probe = { start: 0, saved: 0, allSaved: 0, mostProcessing: 0, received: [], receivedChars: 0, calls: [], longest: 0, longTasks: 0, over200: 0 };
  if (w.__ocrBench) w.__ocrBench.stop();
  const stops = [];

  // Start, or a row's Continue: whichever is pressed first starts the clock.
  const onStart = (event) => {
    const t = event.target;
    if (!probe.start && t && t.closest && t.closest("[data-testid=pdf-start], [data-testid=pdf-continue-file]")) probe.start = performance.now();
  };
  document.addEventListener("click", onStart, true);
  stops.push(() => document.removeEventListener("click", onStart, true));

  const info = console.info;
  console.info = (...values) => {
    const m = typeof values[0] === "string" ? / \| Page \d+\/\d+ received: (\d+) characters/.exec(values[0]) : null;
    if (m) {
      probe.received.push(performance.now());
      probe.receivedChars += Number(m[1]);
    }
    info.apply(console, values);
  };
  stops.push(() => { console.info = info; });

  const list = document.querySelector("[data-testid=pdf-file-list]") || document.body;
  const observer = new MutationObserver(() => {
    if (!probe.start) return;
    const now = performance.now();
    const rows = document.querySelectorAll("[data-testid=batch-row]");
    let done = 0;
    let processing = 0;
    for (const r of rows) {
      const status = r.getAttribute("data-status");
      if (status === "done") done += 1;
      else if (status === "processing") processing += 1;
    }
    probe.mostProcessing = Math.max(probe.mostProcessing, processing);
    if (!probe.saved && done > 0) probe.saved = now;
    if (!probe.allSaved && rows.length > 0 && done === rows.length) probe.allSaved = now;
  });
  observer.observe(list, { subtree: true, attributes: true, attributeFilter: ["data-status"], childList: true });
  stops.push(() => observer.disconnect());

  const longTasks = new PerformanceObserver((entries) => {
    for (const e of entries.getEntries()) {
      probe.longTasks += 1;
      probe.longest = Math.max(probe.longest, e.duration);
      if (e.duration > 200) probe.over200 += 1;
    }
  });
  longTasks.observe({ entryTypes: ["longtask"] });
  stops.push(() => longTasks.disconnect());

  // The web channel: calls go out as {"type":6,...,"args":[seq, methodId, argsJson]} and answers
  // come back as the reply signal {"args":[seq, ok, payload],...}; only the messages' first
  // characters are read, so the probe costs next to nothing.
  const t = w.qt.webChannelTransport;
  const sent = new Map();
  const send = t.send;
  t.send = function (data) {
    const m = typeof data === "string" ? /"args":\[(\d+),(\d+),/.exec(data.slice(0, 200)) : null;
    if (m) sent.set(Number(m[1]), { method: Number(m[2]), sent: performance.now() });
    return send.call(this, data);
  };
  const onmessage = t.onmessage;
  t.onmessage = function (message) {
    const head = message && typeof message.data === "string" ? message.data.slice(0, 80) : "";
    const m = /^\{"args":\[(\d+),(true|false),/.exec(head);
    const call = m ? sent.get(Number(m[1])) : undefined;
    onmessage.call(this, message);
    if (call) {
      sent.delete(Number(m[1]));
      probe.calls.push({ method: call.method, sent: call.sent, answered: performance.now() });
    }
  };
  stops.push(() => { t.send = send; t.onmessage = onmessage; });

  w.__ocrBench = { probe, stop: () => stops.forEach((s) => s()) };
})()`;

/**
 * Installs the page's probes for one run: when Start is pressed, when each page is received
 * (from the batch's log lines), when the file row turns "done", the round trip of every native
 * call (from the web channel's messages), and every long task.
 */
async function installProbe(page: Page): Promise<void> {
  await page.evaluate(PROBE_SCRIPT);
}

async function readProbe(page: Page): Promise<Probe> {
  return page.evaluate("(() => { window.__ocrBench.stop(); return window.__ocrBench.probe; })()") as Promise<Probe>;
}

// ---- one run ----------------------------------------------------------------------------

interface RunResult {
  probe: Probe;
  memory: Array<{ page: number; pss: number; heap: number }>;
  output: string;
  /** CPU the application's processes used during the run, and the page's thread busy time, ms. */
  cpuMs: number;
  pageBusyMs: number;
}

/** Busy time of the page's thread in a sampled profile (everything but idle), ms. */
function busyMs(profile: { nodes: Array<{ id: number; callFrame: { functionName: string } }>; samples: number[]; timeDeltas: number[] }): number {
  const idle = new Set(profile.nodes.filter((n) => n.callFrame.functionName === "(idle)").map((n) => n.id));
  let us = 0;
  profile.samples.forEach((id, i) => {
    if (!idle.has(id)) us += profile.timeDeltas[i] ?? 0;
  });
  return us / 1000;
}

async function heapUsed(cdp: CDPSession): Promise<number> {
  const { usedSize } = (await cdp.send("Runtime.getHeapUsage")) as { usedSize: number };
  return usedSize;
}

/** Empties the list when it holds anything. */
async function clearList(app: App): Promise<void> {
  const page = app.page;
  if ((await page.locator("[data-testid=batch-row]").count()) === 0) return;
  await page.locator("[data-testid=pdf-reset]").click();
  // A list with paused files asks first.
  await page.waitForFunction(
    () => document.querySelectorAll("[data-testid=batch-row]").length === 0 || !!document.querySelector("[data-testid=pdf-reset-confirm]"),
    undefined,
    { timeout: 30_000 },
  );
  const confirm = page.locator("[data-testid=pdf-reset-confirm]");
  if ((await confirm.count()) > 0) await confirm.click();
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=batch-row]").length === 0, undefined, { timeout: 30_000 });
}

async function chooseFormat(app: App, format: "Word" | "Text"): Promise<void> {
  const item = app.page.locator("[data-testid=format-toggle] button", { hasText: new RegExp(`^${format}$`) });
  if ((await item.getAttribute("aria-checked")) !== "true" && (await item.getAttribute("data-state")) !== "on") await item.click();
}

/** Presses `button` and waits until no row is pending or processing; every row must end "done". */
async function runToEnd(app: App, cdp: CDPSession, button: () => Promise<void>, samples: number[] = []): Promise<RunResult> {
  // The long runs' memory and main-thread figures are read without the sampling profiler.
  const profiling = samples.length === 0;
  const page = app.page;
  await installProbe(page);
  const memory: RunResult["memory"] = [];
  const pending: Promise<void>[] = [];
  const wanted = new Set(samples);
  const onConsole = (message: ConsoleMessage) => {
    const m = / \| Page (\d+)\/\d+ received:/.exec(message.text());
    if (!m || !wanted.has(Number(m[1]))) return;
    const n = Number(m[1]);
    wanted.delete(n);
    pending.push(heapUsed(cdp).then((heap) => void memory.push({ page: n, pss: pssBytes(app.proc.pid!), heap })));
  };
  page.on("console", onConsole);
  if (profiling) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 1000 });
    await cdp.send("Profiler.start");
  }
  const cpuBefore = cpuSeconds(app.proc.pid!);
  await button();
  await page.waitForFunction(
    () =>
      !Array.from(document.querySelectorAll("[data-testid=batch-row]")).some((r) =>
        ["pending", "processing"].includes(r.getAttribute("data-status") ?? ""),
      ),
    undefined,
    { timeout: 3_600_000, polling: 1000 },
  );
  page.off("console", onConsole);
  const cpuMs = (cpuSeconds(app.proc.pid!) - cpuBefore) * 1000;
  let pageBusyMs = NaN;
  if (profiling) {
    const { profile } = (await cdp.send("Profiler.stop")) as { profile: Parameters<typeof busyMs>[0] };
    pageBusyMs = busyMs(profile);
  }
  await Promise.all(pending);
  const statuses = await page.locator("[data-testid=batch-row]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-status")));
  const failed = statuses.filter((s) => s !== "done").length;
  if (failed > 0) throw new Error(`${failed} of ${statuses.length} rows did not end "done": ${await page.locator("[data-testid=batch-row]").first().innerText()}`);
  const output = (await page.locator("[data-testid=batch-row-output]").first().textContent()) ?? "";
  memory.sort((a, b) => a.page - b.page);
  return { probe: await readProbe(page), memory, output, cpuMs, pageBusyMs };
}

async function runOne(app: App, cdp: CDPSession, file: string, format: "Word" | "Text", samples: number[] = []): Promise<RunResult> {
  await clearList(app);
  await pickFiles(app, [file]);
  await chooseFormat(app, format);
  return runToEnd(app, cdp, () => app.page.locator("[data-testid=pdf-start]").click(), samples);
}

function perPage(probe: Probe): { render: number[]; upload: number[]; both: number[] } {
  const render = probe.calls.filter((c) => c.method === RENDER_PAGE).map((c) => c.answered - c.sent);
  const upload = probe.calls.filter((c) => c.method === UPLOAD).map((c) => c.answered - c.sent);
  return { render, upload, both: render.map((r, i) => r + (upload[i] ?? NaN)).filter((x) => !Number.isNaN(x)) };
}

const line = (name: string, xs: number[]) => `${name} median ${ms(quantile(xs, 0.5))}, p95 ${ms(quantile(xs, 0.95))}`;

/** Gaps between consecutive upload calls' starts: the pacing the service saw. */
function uploadGaps(probe: Probe): number[] {
  const starts = probe.calls.filter((c) => c.method === UPLOAD).map((c) => c.sent).sort((a, b) => a - b);
  return starts.slice(1).map((t, i) => t - starts[i]!);
}

function printShort(label: string, pages: number, r: RunResult): void {
  const wall = r.probe.saved - r.probe.start;
  // Uploads 200 ms apart (the first at once) and the first look 1 s after the last.
  const floor = (pages - 1) * PACING_MS + FIRST_LOOK_MS;
  const { render, upload, both } = perPage(r.probe);
  console.log(`${label}: Start → saved ${sec(wall)}; protocol floor ${sec(floor)} (${(wall / floor).toFixed(2)} × floor)`);
  console.log(`  client per page: ${line("render+upload", both)}; ${line("render", render)}; ${line("upload", upload)}`);
  console.log(`  upload starts: ${line("gap", uploadGaps(r.probe))}`);
  console.log(`  per page: the page's thread busy ${ms(r.pageBusyMs / pages)}, the application's processes ${ms(r.cpuMs / pages)} of CPU`);
  console.log(`  last page received → saved ${ms(r.probe.saved - Math.max(...r.probe.received))}`);
  console.log(`  longest main-thread task ${ms(r.probe.longest)} (${r.probe.longTasks} tasks over 50 ms, ${r.probe.over200} over 200 ms)`);
}

function printLong(label: string, r: RunResult): void {
  const last = Math.max(...r.probe.received);
  console.log(`${label}: last page received → saved ${ms(r.probe.saved - last)}; Start → saved ${sec(r.probe.saved - r.probe.start)}`);
  console.log(`  recognised text held: ${r.probe.receivedChars} characters`);
  for (const m of r.memory) console.log(`  page ${String(m.page).padStart(4)}: processes ${mib(m.pss)}, page heap ${mib(m.heap)}`);
  console.log(`  longest main-thread task ${ms(r.probe.longest)} (${r.probe.longTasks} tasks over 50 ms, ${r.probe.over200} over 200 ms)`);
}

function printSmallFiles(label: string, files: number, r: RunResult): void {
  const wall = r.probe.allSaved - r.probe.start;
  const floor = SMALL_RECOGNITION_MS + files * PACING_MS;
  console.log(`${label}: Start → last file saved ${sec(wall)}; floor ${sec(floor)} (${(wall / floor).toFixed(2)} × floor)`);
  console.log(`  first file saved after ${sec(r.probe.saved - r.probe.start)}; at most ${r.probe.mostProcessing} files under way at once`);
  console.log(`  client per page: ${line("render+upload", perPage(r.probe).both)}; upload starts: ${line("gap", uploadGaps(r.probe))}`);
  console.log(`  per file: the page's thread busy ${ms(r.pageBusyMs / files)}, the application's processes ${ms(r.cpuMs / files)} of CPU`);
  console.log(`  longest main-thread task ${ms(r.probe.longest)} (${r.probe.longTasks} tasks over 50 ms, ${r.probe.over200} over 200 ms)`);
}

function printContinue(label: string, r: RunResult): void {
  console.log(`${label}: Continue → saved ${sec(r.probe.saved - r.probe.start)}; ${r.probe.received.length} pages read back`);
  console.log(`  longest main-thread task ${ms(r.probe.longest)} (${r.probe.longTasks} tasks over 50 ms, ${r.probe.over200} over 200 ms)`);
}

/** The read-only view mounted now, taken down however the benchmark ends. */
let mounted: string | null = null;
function unmount(): void {
  if (!mounted) return;
  try {
    execFileSync("umount", [mounted], { stdio: "pipe" });
  } catch {
    // already gone
  }
  mounted = null;
}
for (const signal of ["SIGINT", "SIGTERM"] as const) {
  process.once(signal, () => {
    unmount();
    process.exit(1);
  });
}

/** A read-only view of `source` (a bind mount), or null where none can be made. */
function readOnlyView(source: string, target: string): string | null {
  try {
    fs.mkdirSync(target, { recursive: true });
    execFileSync("mount", ["--bind", source, target], { stdio: "pipe" });
    mounted = target;
    try {
      execFileSync("mount", ["-o", "remount,bind,ro", target], { stdio: "pipe" });
    } catch (e) {
      unmount();
      throw e;
    }
    return target;
  } catch {
    return null;
  }
}

/**
 * A job whose every page is done and whose save failed: the PDF is picked from a read-only
 * view of its folder, so the run ends paused at the save; the folder is made writable again
 * and Continue reads every page back and saves.
 */
async function continueDoneJob(app: App, cdp: CDPSession, dir: string, pages: number): Promise<RunResult | null> {
  const source = inDir(path.join(dir, "continue"), `continue-${pages}.pdf`);
  writeTextPdf(source, pages);
  const view = readOnlyView(path.dirname(source), path.join(dir, "continue-ro"));
  if (!view) return null;
  try {
    await clearList(app);
    await pickFiles(app, [path.join(view, path.basename(source))]);
    await chooseFormat(app, "Word");
    // The pages are recognised during this first run: Continue reads back these rich answers.
    await scriptLongAnswers(pages);
    await app.page.locator("[data-testid=pdf-start]").click();
    await app.page.locator("[data-testid=batch-row][data-status=attention]").waitFor({ timeout: 3_600_000 });
    execFileSync("mount", ["-o", "remount,bind,rw", view], { stdio: "pipe" });
    return await runToEnd(app, cdp, () => app.page.locator("[data-testid=pdf-continue-file]").first().click());
  } finally {
    unmount();
  }
}

/** The next long run's page i is answered with the conversion benchmark's page i + 1. */
async function scriptLongAnswers(pages = PAGES_LONG): Promise<void> {
  for (let i = 0; i < pages; i++) {
    await admin("/results", { body: { pageIndex: i, markdown: corpusPage(i + 1), times: 1 } });
  }
}

// ---- main -------------------------------------------------------------------------------

function portFree(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port }, () => {
      s.destroy();
      resolve(false);
    });
    s.on("error", () => resolve(true));
  });
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quillan-bench-ocr-"));
console.log(`writing PDFs in ${dir} …`);
const text100 = writeTextPdf(inDir(dir, "text-100.pdf"), 100);
const scanned20 = writeScannedPdf(inDir(dir, "scanned-20.pdf"), 20);
const longDocx = writeTextPdf(inDir(dir, `long-${PAGES_LONG}-word.pdf`), PAGES_LONG);
const longText = writeTextPdf(inDir(dir, `long-${PAGES_LONG}-text.pdf`), PAGES_LONG);
const smallDir = path.join(dir, "small");
for (let i = 1; i <= SMALL_FILES; i++) writeTextPdf(inDir(smallDir, `invoice-${String(i).padStart(3, "0")}.pdf`), 1);

// The application is built against the local service's port: wait while another run uses it.
for (let waited = 0; !(await portFree(DEVSERVICE_PORT)); waited += 5) {
  if (waited % 60 === 0) console.log(`port ${DEVSERVICE_PORT} is in use by another run; waiting …`);
  await new Promise((r) => setTimeout(r, 5000));
}
const service = await startDevService();
let app: App | undefined;
try {
  await admin("/config", { method: "PATCH", body: { instant: true } });
  await admin(`/users/${DEMO_EMAIL}`, { method: "PATCH", body: { credits: 100_000, subscription_credits: null } });
  app = await App.launch();
  await shimPlaywrightWorlds(app.page);
  await waitForSignInScreen(app.page);
  await fillSignIn(app.page, DEMO_EMAIL, DEMO_PASSWORD);
  await waitForDashboard(app.page);
  await app.page.locator('nav a[href="#/pdf-ocr"]').click();
  await app.page.locator("[data-testid=pdf-ocr-screen]").waitFor({ timeout: 30_000 });
  const cdp = await app.page.context().newCDPSession(app.page);
  console.log(`load average before: ${os.loadavg().map((x) => x.toFixed(2)).join(", ")} on ${os.cpus().length} processors`);

  if (PARTS.has("short")) {
    printShort("100-page text PDF → Word", 100, await runOne(app, cdp, text100, "Word"));
    printShort("20-page scanned PDF → Word", 20, await runOne(app, cdp, scanned20, "Word"));
  }

  if (PARTS.has("small")) {
    await admin("/config", { method: "PATCH", body: { recognitionDelayMs: SMALL_RECOGNITION_MS } });
    await clearList(app);
    await pickFolder(app, smallDir, SMALL_FILES);
    await chooseFormat(app, "Text");
    const small = await runToEnd(app, cdp, () => app!.page.locator("[data-testid=pdf-start]").click());
    printSmallFiles(`${SMALL_FILES} one-page PDFs, ${SMALL_RECOGNITION_MS / 1000} s recognition → Text`, SMALL_FILES, small);
    await admin("/config", { method: "PATCH", body: { instant: true } });
  }

  if (PARTS.has("long")) {
    const samples = [100, 500, 1000].filter((n) => n <= PAGES_LONG);
    if (!samples.includes(PAGES_LONG)) samples.push(PAGES_LONG);
    await scriptLongAnswers();
    printLong(`${PAGES_LONG}-page PDF → Word`, await runOne(app, cdp, longDocx, "Word", samples));
    await scriptLongAnswers();
    printLong(`${PAGES_LONG}-page PDF → Text`, await runOne(app, cdp, longText, "Text", samples));
  }

  if (PARTS.has("continue")) {
    const resumed = await continueDoneJob(app, cdp, dir, PAGES_LONG);
    if (resumed) printContinue(`${PAGES_LONG}-page job with every page done → Word`, resumed);
    else console.log(`${PAGES_LONG}-page Continue: skipped (no read-only folder can be made here: needs mount rights)`);
  }
  console.log(`load average after: ${os.loadavg().map((x) => x.toFixed(2)).join(", ")}`);
} finally {
  await app?.stop();
  await service.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
