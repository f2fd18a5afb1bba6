// Image benchmark in the application's own window, through the path a batch takes: the page asks
// the host's ImageService over the bridge and holds only a handle.
//  1. Preparation of a 12-megapixel JPEG photo beside cwebp (-q 100 -resize to the same size),
//     of a 4032 × 3024 HEIC photo beside heif-convert to JPEG + cwebp, and of a 2560 × 1440 PNG
//     screenshot beside cwebp, in the same run.
//  2. A batch of 100 phone photos to Markdown with the local service answering each image after
//     1.5 s: through the text screen (ten workers), and through the batch runner with one and with
//     ten workers, beside the bound max(preparation total, 100 × 1.5 s / 10).
//  3. Memory of the application's processes (host and web engine) idle and at the peaks.
// Run: make bench-images (prints figures and the targets they are held to).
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
const ANSWER_MS = Number(process.env.ANSWER_MS ?? 1500);
const WORKERS = 10;

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2]! : (s[s.length / 2 - 1]! + s[s.length / 2]!) / 2;
}

const list = (xs: number[]) => xs.map((x) => x.toFixed(0)).join(", ");
const mb = (bytes: number) => (bytes / 1e6).toFixed(2);
const verdict = (ok: boolean) => (ok ? "met" : "NOT met");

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

/** Wall time of a command line, in milliseconds. */
function timed(file: string, args: string[]): number {
  const t0 = performance.now();
  execFileSync(file, args, { stdio: ["ignore", "ignore", "pipe"] });
  return performance.now() - t0;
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

// The batch: 1600 × 1200 phone-like photos, ten distinct ones repeated. The photos stay as they
// are for the whole run (the host reads only the very files the user handed over); between runs
// only the outputs are removed.
const batchDir = fixtureDir("quillan-bench-batch-");
const distinct = Array.from({ length: 10 }, (_, i) => {
  const f = path.join(batchDir, `source-${i}.jpg.src`);
  magick("-seed", String(100 + i), "-size", "1600x1200", "plasma:fractal", "-blur", "0x1", "-quality", "88", `JPEG:${f}`);
  return f;
});
const batchPaths = Array.from({ length: BATCH }, (_, i) => {
  const f = path.join(batchDir, `IMG_${String(i + 1).padStart(4, "0")}.jpg`);
  fs.copyFileSync(distinct[i % distinct.length]!, f);
  return f;
});
for (const f of distinct) fs.rmSync(f);
function clearOutputs(): string[] {
  for (const f of fs.readdirSync(batchDir)) if (f.endsWith(".md")) fs.rmSync(path.join(batchDir, f));
  return batchPaths;
}

const service = await startDevService();
let app: App | undefined;
try {
  await admin("/config", { method: "PATCH", body: { instant: true } });
  await admin("/config", { method: "PATCH", body: { imageAnswerDelayMs: ANSWER_MS } });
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
  const phase = (text: string) => console.error(`[${new Date().toISOString().slice(11, 19)}] ${text}`);
  phase("the batch through the text screen");

  // 1. The batch through the text screen, as a user runs it (ten workers, credits re-read per image).
  let paths = clearOutputs();
  await app.page.locator('nav a[href="#/image-ocr"]').click();
  await app.page.locator("[data-testid=image-batch-screen]").waitFor();
  await answerFileDialog(app, () => app!.page.locator("[data-testid=image-select-folder]").click(), batchDir);
  // The list draws only the rows in view; the summary counts them all.
  await app.page.locator("[data-testid=batch-summary]", { hasText: `${BATCH} images ready` }).waitFor();
  await app.page.locator("[data-testid=format-toggle] button", { hasText: /^Markdown$/ }).click();
  const screen = await withPeak(pid, async () => {
    const t0 = performance.now();
    await app!.page.locator("[data-testid=image-start]").click();
    await app!.page.waitForFunction(() => /^Completed/.test(document.querySelector("[data-testid=batch-summary]")?.textContent ?? ""), undefined, {
      timeout: 900_000,
      polling: 50,
    });
    const ms = performance.now() - t0;
    return { ms, summary: await app!.page.locator("[data-testid=batch-summary]").textContent() };
  });

  // 2. The runner alone in the same page, one worker against ten. The page's own code is left
  // behind from here on (the probe takes over the channel to the native side), so the folder of
  // single images is handed over before.
  await pickFolder(app, cache);
  const token = ((await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}/sessions`, { body: {} })) as { access_token: string }).access_token;
  const probe = await attachProbe(app.page);
  const runs: Record<number, { ms: number; done: number; failed: number; peak: number }> = {};
  for (const workers of [1, WORKERS]) {
    phase(`the batch through the runner, ${workers} worker(s)`);
    paths = clearOutputs();
    const { result, peak } = await withPeak(pid, () => probe.runBatch({ paths, workers, token }));
    if (result.done !== BATCH) throw new Error(`${workers} worker(s): ${result.done} of ${BATCH} done (${result.errors.slice(0, 5).join("; ")})`);
    runs[workers] = { ...result, peak };
  }
  // The preparation alone, one photo after another: the floor the host's one-at-a-time
  // preparation sets for any number of workers.
  phase("the batch's preparation alone");
  let preparationMs = 0;
  for (const p of paths) preparationMs += (await probe.timePrepare(p)).ms;

  // 3. Preparation of single images (the probe reads the picked cache folder), each beside the
  // command-line tools doing the same work.
  phase("single preparations");
  const preparation = await withPeak(pid, async () => {
    const first = await probe.timePrepare(photo);
    const jpeg: number[] = [];
    for (let i = 0; i < RUNS; i++) jpeg.push((await probe.timePrepare(photo)).ms);
    const heicFirst = await probe.timePrepare(heic);
    const heics: number[] = [];
    for (let i = 0; i < RUNS; i++) heics.push((await probe.timePrepare(heic)).ms);
    const pngFirst = await probe.timePrepare(png);
    const pngs: number[] = [];
    for (let i = 0; i < RUNS; i++) pngs.push((await probe.timePrepare(png)).ms);
    return { first, jpeg, heicFirst, heics, pngFirst, pngs };
  });
  const p = preparation.result;

  const tmp = fixtureDir("quillan-bench-cwebp-");
  const out = (name: string) => path.join(tmp, name);
  const cwebp: number[] = [];
  const heifCwebp: number[] = [];
  const pngCwebp: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    cwebp.push(timed("cwebp", ["-quiet", "-q", "100", "-resize", String(p.first.width), String(p.first.height), photo, "-o", out("photo.webp")]));
    heifCwebp.push(
      timed("heif-convert", ["-q", "80", heic, out("heic.jpg")]) +
        timed("cwebp", ["-quiet", "-q", "100", "-resize", String(p.heicFirst.width), String(p.heicFirst.height), out("heic.jpg"), "-o", out("heic.webp")]),
    );
    pngCwebp.push(timed("cwebp", ["-quiet", "-q", "100", "-resize", String(p.pngFirst.width), String(p.pngFirst.height), png, "-o", out("png.webp")]));
  }
  const sizeOf = (name: string) => fs.statSync(out(name)).size;
  const cwebpSizes = { photo: sizeOf("photo.webp"), heic: sizeOf("heic.webp"), png: sizeOf("png.webp") };
  fs.rmSync(tmp, { recursive: true, force: true });

  const jpegRatio = median(p.jpeg) / median(cwebp);
  const heicRatio = median(p.heics) / median(heifCwebp);
  console.log(`Preparation in the window (PrepareImage over the bridge; median of ${RUNS}, the first run in brackets):`);
  console.log(
    `  12-MP JPEG (${mb(fs.statSync(photo).size)} MB) to ${p.first.width} × ${p.first.height} WebP: ${median(p.jpeg).toFixed(0)} ms ` +
      `(${list(p.jpeg)}) [${p.first.ms.toFixed(0)}], output ${mb(p.first.size)} MB`,
  );
  console.log(`    cwebp -q 100 -resize, same size: ${median(cwebp).toFixed(0)} ms (${list(cwebp)}), output ${mb(cwebpSizes.photo)} MB`);
  console.log(`    window / cwebp: ${jpegRatio.toFixed(2)} × (target ≤ 0.8 ×: ${verdict(jpegRatio <= 0.8)})`);
  console.log(
    `  4032 × 3024 HEIC (${mb(fs.statSync(heic).size)} MB) to ${p.heicFirst.width} × ${p.heicFirst.height} WebP: ${median(p.heics).toFixed(0)} ms ` +
      `(${list(p.heics)}) [${p.heicFirst.ms.toFixed(0)}], output ${mb(p.heicFirst.size)} MB`,
  );
  console.log(`    heif-convert -q 80 to JPEG + cwebp -q 100 -resize: ${median(heifCwebp).toFixed(0)} ms (${list(heifCwebp)}), output ${mb(cwebpSizes.heic)} MB`);
  console.log(`    window / (heif-convert + cwebp): ${heicRatio.toFixed(2)} × (target ≤ 1.0 ×: ${verdict(heicRatio <= 1)})`);
  console.log(
    `  2560 × 1440 PNG (${mb(fs.statSync(png).size)} MB) to ${p.pngFirst.width} × ${p.pngFirst.height} WebP: ${median(p.pngs).toFixed(0)} ms ` +
      `(${list(p.pngs)}) [${p.pngFirst.ms.toFixed(0)}], output ${mb(p.pngFirst.size)} MB`,
  );
  console.log(`    cwebp -q 100 -resize, same size: ${median(pngCwebp).toFixed(0)} ms (${list(pngCwebp)}), output ${mb(cwebpSizes.png)} MB`);

  const s = (ms: number) => (ms / 1000).toFixed(1);
  const rate = (ms: number) => ((BATCH * 1000) / ms).toFixed(1);
  const bound = Math.max(preparationMs, (BATCH * ANSWER_MS) / WORKERS);
  const speedup = runs[1]!.ms / runs[WORKERS]!.ms;
  const overBound = runs[WORKERS]!.ms / bound;
  console.log(`Batch of ${BATCH} 1600 × 1200 JPEG photos to Markdown, the local service answering each after ${s(ANSWER_MS)} s:`);
  console.log(`  text screen, ${WORKERS} workers: ${s(screen.result.ms)} s, ${rate(screen.result.ms)} images/s (${screen.result.summary})`);
  for (const w of [1, WORKERS]) {
    console.log(`  batch runner, ${String(w).padStart(2)} worker${w === 1 ? " " : "s"}: ${s(runs[w]!.ms)} s, ${rate(runs[w]!.ms)} images/s`);
  }
  console.log(`  preparation alone, one photo after another: ${s(preparationMs)} s (${(preparationMs / BATCH).toFixed(0)} ms a photo)`);
  console.log(`  ${WORKERS} workers / 1 worker: ${speedup.toFixed(2)} × (target ≥ 6 ×: ${verdict(speedup >= 6)})`);
  console.log(
    `  ${WORKERS} workers against max(preparation ${s(preparationMs)} s, ${BATCH} × ${s(ANSWER_MS)} s / ${WORKERS} = ${s((BATCH * ANSWER_MS) / WORKERS)} s) = ` +
      `${s(bound)} s: ${overBound.toFixed(2)} × (target ≤ 1.3 ×: ${verdict(overBound <= 1.3)})`,
  );
  const peakBatch = Math.max(screen.peak, runs[WORKERS]!.peak);
  console.log("Memory of the application's processes (proportional set size):");
  console.log(`  signed in, idle: ${idle.toFixed(0)} MiB`);
  console.log(`  peak during the screen's batch: ${screen.peak.toFixed(0)} MiB`);
  console.log(`  peak during the runner's batches: 1 worker ${runs[1]!.peak.toFixed(0)} MiB, ${WORKERS} workers ${runs[WORKERS]!.peak.toFixed(0)} MiB`);
  console.log(
    `  batch peak over idle: +${(peakBatch - idle).toFixed(0)} MiB (target ≤ +300 MiB: ${verdict(peakBatch - idle <= 300)})`,
  );
  console.log(`  peak during single preparations (12-MP JPEG, HEIC, PNG): ${preparation.peak.toFixed(0)} MiB`);
} finally {
  await app?.stop();
  await service.stop();
  fs.rmSync(batchDir, { recursive: true, force: true });
}
