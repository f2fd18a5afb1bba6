// PDF OCR benchmark through the real window against the local service with
// instant recognition, so that what is measured is the client:
//   1. a 100-page text PDF and a 20-page scanned PDF to Word: wall time from
//      Start to the saved file beside the protocol's own floor (pages × 200 ms
//      pacing + one 5 s poll), and the client's cost per page (render and
//      upload calls through the bridge), median and 95th percentile;
//   2. a 1,000-page PDF to Word and to text: memory of all processes and the
//      page's heap at pages 100, 500 and 1,000, and the time from the last page
//      received to the file saved. Its pages are answered with the conversion
//      benchmark's pages (paragraphs, lists, a table, formulas, a link; about
//      1,300 characters each) instead of the one-line answers of the
//      deterministic recogniser, so converting and assembling cost what they
//      cost for real documents.
// Every run also records the page's longest main-thread task (Long Tasks API).
// Figures only: nothing here passes or fails on time.
// Run: make bench-ocr   (PAGES_LONG=300 for a shorter long run)
import { execFile } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import type { CDPSession, ConsoleMessage, Page } from "playwright-core";
import { App } from "../harness/app";
import { admin, DEMO_EMAIL, DEMO_PASSWORD, DEVSERVICE_PORT, startDevService } from "../harness/devservice";
import { fillSignIn, shimPlaywrightWorlds, waitForDashboard, waitForSignInScreen } from "../shell/helpers";
import { page as corpusPage } from "../../frontend/src/convert/__fixtures__/bench-corpus";
import { inDir, writeScannedPdf, writeTextPdf } from "./pdf-files";
import { pssBytes } from "./processes";

const exec = promisify(execFile);
const PAGES_LONG = Number(process.env.PAGES_LONG ?? 1000);
const PACING_MS = 200;
const POLL_MS = 5000;
// Method ids of the two native calls a page costs (see frontend/src/bridge/ids.ts).
const RENDER_PAGE = 3872816096;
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


// ---- the real file dialog ---------------------------------------------------------------

async function xdotool(...args: string[]): Promise<string> {
  const { stdout } = await exec("xdotool", args, { timeout: 30_000 });
  return stdout.trim();
}

async function dialogWindows(app: App): Promise<string[]> {
  let ids: string[];
  try {
    ids = (await xdotool("search", "--onlyvisible", "--pid", String(app.proc.pid))).split("\n").filter(Boolean);
  } catch {
    return [];
  }
  const found: string[] = [];
  for (const id of ids) if ((await xdotool("getwindowname", id).catch(() => "")) !== "Quillan Desktop") found.push(id);
  return found;
}

/** Opens the multi-file picker and types the files' paths into it, as a user would. */
async function pickFiles(app: App, files: string[]): Promise<void> {
  const before = await app.page.locator("[data-testid=batch-row]").count();
  await app.page.locator("[data-testid=pdf-select-files]").click();
  const deadline = Date.now() + 20_000;
  let win: string | undefined;
  while (!win) {
    win = (await dialogWindows(app)).pop();
    if (!win && Date.now() > deadline) throw new Error("no file dialog appeared");
    await new Promise((r) => setTimeout(r, 200));
  }
  await new Promise((r) => setTimeout(r, 500));
  await xdotool("windowfocus", "--sync", win);
  await xdotool("key", "--clearmodifiers", "ctrl+a");
  await xdotool("type", "--delay", "5", files.map((f) => `"${f}"`).join(" "));
  await xdotool("key", "Return");
  await app.page.waitForFunction(
    (n) => document.querySelectorAll("[data-testid=batch-row][data-status=pending]").length >= n,
    before + files.length,
    { timeout: 120_000, polling: 250 },
  );
}

// ---- probes inside the page -------------------------------------------------------------

interface Probe {
  start: number;
  saved: number;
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
  const probe = { start: 0, saved: 0, received: [], receivedChars: 0, calls: [], longest: 0, longTasks: 0, over200: 0 };
  if (w.__ocrBench) w.__ocrBench.stop();
  const stops = [];

  const start = document.querySelector("[data-testid=pdf-start]");
  const onStart = () => { probe.start = performance.now(); };
  start.addEventListener("click", onStart, true);
  stops.push(() => start.removeEventListener("click", onStart, true));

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
    if (!probe.saved && document.querySelector("[data-testid=batch-row][data-status=done]")) probe.saved = performance.now();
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
}

async function heapUsed(cdp: CDPSession): Promise<number> {
  const { usedSize } = (await cdp.send("Runtime.getHeapUsage")) as { usedSize: number };
  return usedSize;
}

async function runOne(app: App, cdp: CDPSession, file: string, format: "Word" | "Text", samples: number[] = []): Promise<RunResult> {
  const page = app.page;
  const reset = page.locator("[data-testid=pdf-reset]");
  if ((await page.locator("[data-testid=batch-row]").count()) > 0) await reset.click();
  await pickFiles(app, [file]);
  await page.locator("[data-testid=format-toggle] button", { hasText: new RegExp(`^${format}$`) }).click();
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
  await page.locator("[data-testid=pdf-start]").click();
  await page.waitForFunction(
    () => !["pending", "processing"].includes(document.querySelector("[data-testid=batch-row]")?.getAttribute("data-status") ?? ""),
    undefined,
    { timeout: 3_600_000, polling: 1000 },
  );
  page.off("console", onConsole);
  await Promise.all(pending);
  const status = await page.locator("[data-testid=batch-row]").first().getAttribute("data-status");
  if (status !== "done") throw new Error(`${path.basename(file)} ended "${status}": ${await page.locator("[data-testid=batch-row]").first().innerText()}`);
  const output = (await page.locator("[data-testid=batch-row-output]").first().textContent()) ?? "";
  memory.sort((a, b) => a.page - b.page);
  return { probe: await readProbe(page), memory, output };
}

function perPage(probe: Probe): { render: number[]; upload: number[]; both: number[] } {
  const render = probe.calls.filter((c) => c.method === RENDER_PAGE).map((c) => c.answered - c.sent);
  const upload = probe.calls.filter((c) => c.method === UPLOAD).map((c) => c.answered - c.sent);
  return { render, upload, both: render.map((r, i) => r + (upload[i] ?? NaN)).filter((x) => !Number.isNaN(x)) };
}

function printShort(label: string, pages: number, r: RunResult): void {
  const wall = r.probe.saved - r.probe.start;
  const floor = pages * PACING_MS + POLL_MS;
  const { render, upload, both } = perPage(r.probe);
  const line = (name: string, xs: number[]) => `${name} median ${ms(quantile(xs, 0.5))}, p95 ${ms(quantile(xs, 0.95))}`;
  console.log(`${label}: Start → saved ${sec(wall)}; protocol floor ${sec(floor)} (${(wall / floor).toFixed(2)} × floor)`);
  console.log(`  client per page: ${line("render+upload", both)}; ${line("render", render)}; ${line("upload", upload)}`);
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

/** The next long run's page i is answered with the conversion benchmark's page i + 1. */
async function scriptLongAnswers(): Promise<void> {
  for (let i = 0; i < PAGES_LONG; i++) {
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

  printShort("100-page text PDF → Word", 100, await runOne(app, cdp, text100, "Word"));
  printShort("20-page scanned PDF → Word", 20, await runOne(app, cdp, scanned20, "Word"));
  const samples = [100, 500, 1000].filter((n) => n <= PAGES_LONG);
  if (!samples.includes(PAGES_LONG)) samples.push(PAGES_LONG);
  await scriptLongAnswers();
  printLong(`${PAGES_LONG}-page PDF → Word`, await runOne(app, cdp, longDocx, "Word", samples));
  await scriptLongAnswers();
  printLong(`${PAGES_LONG}-page PDF → Text`, await runOne(app, cdp, longText, "Text", samples));
  console.log(`load average after: ${os.loadavg().map((x) => x.toFixed(2)).join(", ")}`);
} finally {
  await app?.stop();
  await service.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
