// Image benchmark in the application's own window: preparation of a 12-megapixel JPEG photo
// (side by side with cwebp -q 100 -resize to the same size), a 4032 × 3024 HEIC photo and a
// PNG screenshot; then a batch of 100 photos against the local service with instant answers,
// through the text screen (ten workers) and through the batch runner with one and with ten
// workers; memory of the application's processes. Run: make bench-images (prints figures).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fixtureDir, heifEnc, magick } from "../../frontend/src/image/test-support/fixtures";
import { App } from "../harness/app";
import { admin, DEMO_EMAIL, DEMO_PASSWORD, startDevService } from "../harness/devservice";
import { buildDir } from "../harness/paths";
import { answerFileDialog } from "../harness/dialogs";
import { attachProbe, pickFolder, probeScript } from "../image/probe";
import { fillSignIn, waitForDashboard, waitForSignInScreen } from "../shell/helpers";
import { pssBytes } from "./processes";

const RUNS = Number(process.env.RUNS ?? 5);
const BATCH = Number(process.env.BATCH ?? 100);

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2]! : (s[s.length / 2 - 1]! + s[s.length / 2]!) / 2;
}

const list = (xs: number[]) => xs.map((x) => x.toFixed(0)).join(", ");
const mb = (bytes: number) => (bytes / 1e6).toFixed(1);

/** Memory of the application in MiB. */
const pssMiB = (pid: number) => pssBytes(pid) / 1048576;

/** Samples the memory every 100 ms while `work` runs; returns its result and the peak. */
async function withPeak<T>(pid: number, work: () => Promise<T>): Promise<{ result: T; peak: number }> {
  let peak = pssMiB(pid);
  const timer = setInterval(() => (peak = Math.max(peak, pssMiB(pid))), 100);
  try {
    const result = await work();
    return { result, peak: Math.max(peak, pssMiB(pid)) };
  } finally {
    clearInterval(timer);
  }
}

// Photo-like content (fractal texture) is made once and kept with the build: encoding a
// 12-megapixel HEIC takes a while.
const cache = path.join(buildDir, "bench", "images");
fs.mkdirSync(cache, { recursive: true });
const photo = path.join(cache, "photo-4000x3000.jpg");
const heic = path.join(cache, "photo-4032x3024.heic");
const png = path.join(cache, "screen-2560x1440.png");
if (!fs.existsSync(photo)) {
  console.log("making a 4000 × 3000 test photo...");
  magick("-seed", "7", "-size", "4000x3000", "plasma:fractal", "-blur", "0x1", "-quality", "92", photo);
}
if (!fs.existsSync(heic)) {
  console.log("making a 4032 × 3024 HEIC test photo (takes a while)...");
  const source = path.join(cache, "heic-source.png");
  magick("-seed", "8", "-size", "4032x3024", "plasma:fractal", "-blur", "0x1", `PNG24:${source}`);
  heifEnc(source, heic, 80);
  fs.rmSync(source, { force: true });
}
if (!fs.existsSync(png)) {
  console.log("making a 2560 × 1440 screenshot-like PNG...");
  const args = ["-size", "2560x1440", "xc:white", "-fill", "black", "-pointsize", "22"];
  for (let y = 40; y < 1440; y += 34) args.push("-annotate", `+40+${y}`, `Line ${y}: the quick brown fox jumps over the lazy dog 0123456789 `.repeat(3));
  magick(...args, "-fill", "#3366cc", "-draw", "rectangle 1800,200 2400,900", `PNG24:${png}`);
}

// The batch: 1600 × 1200 phone-like photos, ten distinct ones repeated.
const batchDir = fixtureDir("quillan-bench-batch-");
const distinct = Array.from({ length: 10 }, (_, i) => {
  const f = path.join(batchDir, `source-${i}.jpg.src`);
  magick("-seed", String(100 + i), "-size", "1600x1200", "plasma:fractal", "-blur", "0x1", "-quality", "88", `JPEG:${f}`);
  return f;
});
function refillBatch(): string[] {
  for (const f of fs.readdirSync(batchDir)) if (!f.endsWith(".src")) fs.rmSync(path.join(batchDir, f));
  return Array.from({ length: BATCH }, (_, i) => {
    const f = path.join(batchDir, `IMG_${String(i + 1).padStart(4, "0")}.jpg`);
    fs.copyFileSync(distinct[i % distinct.length]!, f);
    return f;
  });
}

const service = await startDevService();
let app: App | undefined;
try {
  await admin("/config", { method: "PATCH", body: { instant: true } });
  await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}`, { method: "PATCH", body: { credits: 1_000_000, subscription_credits: null } });
  probeScript();
  app = await App.launch();
  // tsx keeps function names with a helper that functions sent to the page would miss.
  await app.page.evaluate("window.__name = (f) => f");
  const pid = app.proc.pid!;
  await waitForSignInScreen(app.page);
  await fillSignIn(app.page, DEMO_EMAIL, DEMO_PASSWORD);
  await waitForDashboard(app.page);
  await new Promise((r) => setTimeout(r, 2000));
  const idle = pssMiB(pid);

  // 1. The batch through the text screen, as a user runs it (ten workers, credits re-read per image).
  let paths = refillBatch();
  await app.page.locator('nav a[href="#/image-ocr"]').click();
  await app.page.locator("[data-testid=image-batch-screen]").waitFor();
  await answerFileDialog(app, () => app!.page.locator("[data-testid=image-select-folder]").click(), batchDir);
  await app.page.locator("[data-testid=batch-row]").nth(BATCH - 1).waitFor();
  await app.page.locator("[data-testid=format-toggle] button", { hasText: /^Markdown$/ }).click();
  const screen = await withPeak(pid, async () => {
    const t0 = performance.now();
    await app!.page.locator("[data-testid=image-start]").click();
    await app!.page.waitForFunction(() => /^Completed/.test(document.querySelector("[data-testid=batch-summary]")?.textContent ?? ""), undefined, {
      timeout: 600_000,
      polling: 50,
    });
    const ms = performance.now() - t0;
    return { ms, summary: await app!.page.locator("[data-testid=batch-summary]").textContent() };
  });

  // 2. The runner alone in the same page, one worker against ten. The page's own code is left
  // behind from here on (the probe takes over the channel to the native side).
  await pickFolder(app, cache);
  const token = ((await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}/sessions`, { body: {} })) as { access_token: string }).access_token;
  const probe = await attachProbe(app.page);
  const runs: Record<number, { ms: number; done: number; failed: number; peak: number }> = {};
  for (const workers of [1, 10]) {
    paths = refillBatch();
    const { result, peak } = await withPeak(pid, () => probe.runBatch({ paths, workers, token }));
    if (result.done !== BATCH) throw new Error(`${workers} worker(s): ${result.done} of ${BATCH} done (${result.errors.join("; ")})`);
    runs[workers] = { ...result, peak };
  }

  // 3. Preparation of single images (the probe reads the picked cache folder).
  const preparation = await withPeak(pid, async () => {
    const first = await probe.timePrepare(photo);
    const jpeg: number[] = [];
    for (let i = 0; i < RUNS; i++) jpeg.push((await probe.timePrepare(photo)).ms);
    const heicFirst = await probe.timePrepare(heic);
    const heics: number[] = [];
    for (let i = 0; i < Math.max(3, Math.ceil(RUNS / 2)); i++) heics.push((await probe.timePrepare(heic)).ms);
    const pngFirst = await probe.timePrepare(png);
    const pngs: number[] = [];
    for (let i = 0; i < RUNS; i++) pngs.push((await probe.timePrepare(png)).ms);
    return { first, jpeg, heicFirst, heics, pngFirst, pngs };
  });
  const p = preparation.result;

  const tmp = fixtureDir("quillan-bench-cwebp-");
  const cwebp: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    execFileSync("cwebp", ["-quiet", "-q", "100", "-resize", String(p.first.width), String(p.first.height), photo, "-o", path.join(tmp, "out.webp")]);
    cwebp.push(performance.now() - t0);
  }
  const cwebpSize = fs.statSync(path.join(tmp, "out.webp")).size;
  fs.rmSync(tmp, { recursive: true, force: true });

  console.log(`Preparation in the window's page (median of ${RUNS}; first run in brackets):`);
  console.log(
    `  12-MP JPEG (${mb(fs.statSync(photo).size)} MB) to ${p.first.width} × ${p.first.height} WebP: ${median(p.jpeg).toFixed(0)} ms ` +
      `(${list(p.jpeg)}) [${p.first.ms.toFixed(0)}], output ${mb(p.first.size)} MB`,
  );
  console.log(`    cwebp -q 100 -resize, same size: ${median(cwebp).toFixed(0)} ms (${list(cwebp)}), output ${mb(cwebpSize)} MB`);
  console.log(`    page / cwebp: ${(median(p.jpeg) / median(cwebp)).toFixed(2)} ×`);
  console.log(
    `  4032 × 3024 HEIC (${mb(fs.statSync(heic).size)} MB) to ${p.heicFirst.width} × ${p.heicFirst.height} WebP: ${median(p.heics).toFixed(0)} ms ` +
      `(${list(p.heics)}) [${p.heicFirst.ms.toFixed(0)}, loads the converter]`,
  );
  console.log(
    `  2560 × 1440 PNG (${mb(fs.statSync(png).size)} MB) to ${p.pngFirst.width} × ${p.pngFirst.height} WebP: ${median(p.pngs).toFixed(0)} ms ` +
      `(${list(p.pngs)}) [${p.pngFirst.ms.toFixed(0)}], output ${mb(p.pngFirst.size)} MB`,
  );
  const rate = (ms: number) => ((BATCH * 1000) / ms).toFixed(1);
  console.log(`Batch of ${BATCH} 1600 × 1200 JPEG photos to Markdown, local service answering at once:`);
  console.log(`  text screen, 10 workers: ${(screen.result.ms / 1000).toFixed(1)} s, ${rate(screen.result.ms)} images/s (${screen.result.summary})`);
  for (const w of [1, 10]) {
    console.log(`  batch runner, ${String(w).padStart(2)} worker${w === 1 ? " " : "s"}: ${(runs[w]!.ms / 1000).toFixed(1)} s, ${rate(runs[w]!.ms)} images/s`);
  }
  console.log(`  10 workers / 1 worker: ${(runs[1]!.ms / runs[10]!.ms).toFixed(2)} ×`);
  console.log("Memory of the application's processes (proportional set size):");
  console.log(`  signed in, idle: ${idle.toFixed(0)} MiB`);
  console.log(`  peak during the screen's batch: ${screen.peak.toFixed(0)} MiB`);
  console.log(`  peak during the runner's batches: 1 worker ${runs[1]!.peak.toFixed(0)} MiB, 10 workers ${runs[10]!.peak.toFixed(0)} MiB`);
  console.log(`  peak during single preparations (12-MP JPEG, HEIC, PNG): ${preparation.peak.toFixed(0)} MiB`);
} finally {
  await app?.stop();
  await service.stop();
  fs.rmSync(batchDir, { recursive: true, force: true });
}
