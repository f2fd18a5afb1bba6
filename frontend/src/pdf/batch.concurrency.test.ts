// Several files in flight, with the real protocol against a service behind the
// fake bridge, on a fake clock: one pacer for all uploads, a bounded number of
// open documents, rows that finish in any order, stopping a run, and time
// limits on what the run waits for.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../bridge";
import { installNodeHtmlParser, removeNodeHtmlParser } from "../convert/node-dom";
import { installFakeBridge, type FakeBridge } from "../net/test-support/fakeBridge";
import { CREDIT_REFRESH_TIMEOUT_MS, MAX_FILES_UPLOADING, RUN_NOTIFY_INTERVAL_MS, createPdfBatch, type PdfBatch } from "./batch";
import { PAUSED_FILES_KEY_PREFIX } from "./pausedFiles";
import { batchRig, says, type BatchRig } from "./test-support/fakeBatchDeps";
import { LiveService } from "./test-support/liveService";

let bridge: FakeBridge;

beforeAll(installNodeHtmlParser);
afterAll(removeNodeHtmlParser);

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  for (const level of ["log", "info", "warn", "error", "debug"] as const) {
    vi.spyOn(console, level).mockImplementation(() => undefined);
  }
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  setTransport(null);
});

interface Live {
  rig: BatchRig;
  service: LiveService;
  batch: PdfBatch;
  /** Paths in the order their rows turned "done". */
  finished: string[];
  /** The most rows processing at once. */
  mostProcessing: number;
  /** Moments when the current file was not one being processed. */
  strayCurrent: number;
}

async function liveBatch(pdfs: Record<string, number>, rig = batchRig()): Promise<Live> {
  const service = new LiveService().install(bridge);
  for (const [path, pages] of Object.entries(pdfs)) rig.native.pdfs.set(path, pages);
  // The batch's own protocol over the service behind the bridge.
  const batch = createPdfBatch({ ...rig.deps, protocol: undefined, backend: service.results.client });
  await batch.addPaths(Object.keys(pdfs));
  batch.setOutputFormat("md");
  const live: Live = { rig, service, batch, finished: [], mostProcessing: 0, strayCurrent: 0 };
  batch.subscribe(() => {
    const view = batch.getState();
    for (const f of view.files) if (f.status === "done" && !live.finished.includes(f.path)) live.finished.push(f.path);
    live.mostProcessing = Math.max(live.mostProcessing, view.counts.processing);
    if (view.currentFileIndex >= 0 && view.files[view.currentFileIndex]?.status !== "processing") live.strayCurrent += 1;
    if (view.phase === "processing" && view.counts.processing > 0 && view.currentFileIndex < 0) live.strayCurrent += 1;
  });
  return live;
}

/** Runs `work` while fake time goes on; returns the fake time it took. */
async function runFor(work: Promise<unknown>, ms = 600_000): Promise<number> {
  const start = Date.now();
  let end = -1;
  void work.then(() => (end = Date.now()));
  await vi.advanceTimersByTimeAsync(ms);
  await work;
  return end - start;
}

/** The job of the file saved at `path` (from the saved Markdown's first line). */
function jobOfSaved(live: Live, output: string): string {
  const text = live.rig.native.saved.get(output) ?? "";
  const m = /^page 1 of (\S+)/.exec(text);
  if (!m) throw new Error(`no output ${output}`);
  return m[1];
}

describe("several files in flight", () => {
  it("share one pacer, open at most four documents, finish in any order and save each in page order", async () => {
    const ones = ["a", "b", "c", "d", "e", "f", "g", "h"].map((n) => `/f/${n}.pdf`);
    const live = await liveBatch({ "/f/big.pdf": 6, ...Object.fromEntries(ones.map((p) => [p, 1])), "/f/two.pdf": 2 });
    live.rig.native.renderMs = 50;
    // The big file's pages take the service 4 s each, the others half a second.
    let bigJob = "";
    live.batch.subscribe(() => {
      bigJob ||= live.batch.getState().files[0].pdfId ?? "";
    });
    live.service.recogniseAfter = (pdfId) => (pdfId === bigJob ? 4000 : 500);
    await runFor(live.batch.start());

    const view = live.batch.getState();
    expect(view.files.map((f) => f.status)).toEqual(Array(10).fill("done"));
    expect(view).toMatchObject({ phase: "settled", currentFileIndex: -1 });

    // The service never saw two upload starts closer than 200 ms, whatever file they were of.
    const starts = live.service.uploads.map((u) => u.at);
    expect(starts).toHaveLength(6 + 8 + 2);
    for (let i = 1; i < starts.length; i++) expect(starts[i] - starts[i - 1]).toBeGreaterThanOrEqual(200);
    // Files overlapped: more were under way at once than render and upload at once.
    expect(live.mostProcessing).toBeGreaterThan(MAX_FILES_UPLOADING);
    expect(live.rig.native.mostOpen).toBeLessThanOrEqual(MAX_FILES_UPLOADING);
    expect(live.rig.native.mostRendering).toBe(1);
    expect(live.rig.native.mostHeldOfOneDocument).toBeLessThanOrEqual(2);
    expect(live.strayCurrent).toBe(0);
    // Small files that started after the big one were saved before it.
    expect(live.finished.indexOf("/f/a.pdf")).toBeLessThan(live.finished.indexOf("/f/big.pdf"));
    expect(live.finished.at(-1)).toBe("/f/big.pdf");

    for (const [source, pages] of [["/f/big.pdf", 6], ["/f/two.pdf", 2], ["/f/a.pdf", 1]] as const) {
      const output = source.replace(/\.pdf$/, ".md");
      const job = jobOfSaved(live, output);
      expect(live.rig.native.saved.get(output)).toBe(live.service.markdownOf(job, pages));
    }
    // Every page was let go of once its upload ended.
    expect(live.rig.native.held.size).toBe(0);
    expect(new Set(live.rig.native.released)).toEqual(new Set(live.service.uploads.map((u) => u.handle)));
    expect(live.rig.native.open.size).toBe(0);
    expect(live.service.cleanedUp).toHaveLength(10);
  });

  it("a folder of one-page files takes about the pacing's time, not the service's per file", async () => {
    const files = Array.from({ length: 40 }, (_, i) => `/f/p${i}.pdf`);
    const live = await liveBatch(Object.fromEntries(files.map((p) => [p, 1])));
    live.service.recogniseAfter = () => 2000;
    const took = await runFor(live.batch.start());
    expect(live.batch.getState().counts.completed).toBe(40);
    // 40 uploads 200 ms apart and the last one's 2 s recognition, found at the look 3 s after it.
    expect(took).toBeLessThanOrEqual(40 * 200 + 3000 + 1000);
  });

  it("one file's failure stops none of the others", async () => {
    const live = await liveBatch({ "/f/a.pdf": 2, "/f/b.pdf": 2, "/f/c.pdf": 2, "/f/d.pdf": 2 });
    let failing = "";
    live.batch.subscribe(() => {
      failing ||= live.batch.getState().files[1].pdfId ?? "";
    });
    live.service.uploadStatus = (pdfId, page) => (pdfId === failing && page === 1 ? 500 : 200);
    await runFor(live.batch.start());
    expect(live.batch.getState().files.map((f) => f.status)).toEqual(["done", "attention", "done", "done"]);
    expect(live.batch.getState().files[1]).toMatchObject({ pdfId: failing, completedPagesCount: 1, error: says("Sending page 2 failed: the service answered with status 500") });
    expect(live.service.uploads.filter((u) => u.pdfId === failing && u.page === 1)).toHaveLength(6);
    expect(live.rig.notices).toEqual([]);
    expect(live.rig.native.held.size).toBe(0);
  });
});

describe("rendered pages held by the host", () => {
  it("a page whose release failed is let go of when the run ends, and nothing of others is touched", async () => {
    const live = await liveBatch({ "/h/a.pdf": 3, "/h/b.pdf": 2 });
    live.rig.native.releaseFailsOnce.add("h-2");
    // Bytes the host holds for someone else (a screen capture, say).
    live.rig.native.held.set("capture-1", { documentId: "", pageIndex: 0 });
    await runFor(live.batch.start());
    expect(live.batch.getState().counts.completed).toBe(2);
    expect([...live.rig.native.held.keys()]).toEqual(["capture-1"]);
    expect(live.rig.native.released.filter((h) => h === "h-2")).toHaveLength(1);
    expect(bridge.logText()).toContain("warning: [PDF OCR] Failed to release a rendered page:");
  });
});

describe("telling the screen", () => {
  it("a long list hears of a run's progress at most every 200 ms, of the user's own actions and the run's end at once", async () => {
    const files = Array.from({ length: 40 }, (_, i) => `/n/p${i}.pdf`);
    const live = await liveBatch(Object.fromEntries(files.map((p) => [p, 1])));
    live.service.recogniseAfter = () => 500;
    const heard: Array<{ at: number; phase: string; done: number }> = [];
    live.batch.subscribe(() => {
      const view = live.batch.getState();
      heard.push({ at: Date.now(), phase: view.phase, done: view.counts.completed });
    });
    const run = live.batch.start();
    await vi.advanceTimersByTimeAsync(2000);
    const before = heard.length;
    live.batch.setConfirmDiscardPath("/n/p0.pdf");
    expect(heard).toHaveLength(before + 1);
    const took = 2000 + (await runFor(run));
    // Hundreds of changes (each file starts, gets a job, uploads, waits, is saved), told a few
    // times a second: the start, the user's toggle and the end, and at most one per 200 ms.
    expect(heard.length).toBeLessThanOrEqual(Math.ceil(took / RUN_NOTIFY_INTERVAL_MS) + 3);
    expect(heard.length).toBeGreaterThan(5);
    // The last thing heard is the run's end, with every file saved.
    expect(heard.at(-1)).toMatchObject({ phase: "settled", done: 40 });
  });
});

describe("stopping a run", () => {
  it("pauses the files in flight with their jobs, leaves the others pending, and Continue later sends nothing twice", async () => {
    const files = Array.from({ length: 8 }, (_, i) => `/s/p${i}.pdf`);
    const live = await liveBatch(Object.fromEntries(files.map((p) => [p, 2])));
    live.service.recogniseAfter = () => 10_000;
    const run = live.batch.start();
    await vi.advanceTimersByTimeAsync(1500);
    const inFlight = live.batch.getState().files.filter((f) => f.status === "processing").map((f) => f.path);
    expect(inFlight.length).toBeGreaterThan(1);
    const stopped = live.batch.stop();
    expect(live.batch.getState()).toMatchObject({ isStopping: true, phase: "processing" });
    await vi.advanceTimersByTimeAsync(1000);
    await stopped;
    await run;

    const view = live.batch.getState();
    expect(view).toMatchObject({ phase: "settled", isStopping: false, currentFileIndex: -1 });
    for (const f of view.files) {
      if (inFlight.includes(f.path)) {
        expect(f.status).toBe("attention");
        expect(f.error).toEqual(says("Stopped. Continue when you are ready."));
        expect(f.pdfId).toBeDefined();
      } else {
        expect(f).toMatchObject({ status: "pending" });
        expect(f.pdfId).toBeUndefined();
      }
    }
    const kept = JSON.parse(live.rig.storage.getItem(`${PAUSED_FILES_KEY_PREFIX}user-1`) ?? "[]") as Array<{ path: string }>;
    expect(kept.map((k) => k.path).sort()).toEqual([...inFlight].sort());
    expect(live.rig.native.held.size).toBe(0);
    expect(live.rig.native.open.size).toBe(0);

    // Once the service has recognised what went up, Continue sends the paused files only what
    // did not go up, the pending ones everything.
    await vi.advanceTimersByTimeAsync(10_000);
    const sentBefore = live.service.uploads.length;
    live.service.recogniseAfter = () => 100;
    await runFor(live.batch.start());
    expect(live.batch.getState().files.map((f) => f.status)).toEqual(Array(8).fill("done"));
    const pagesSent = new Map<string, number>();
    for (const u of live.service.uploads) pagesSent.set(`${u.pdfId}:${u.page}`, (pagesSent.get(`${u.pdfId}:${u.page}`) ?? 0) + 1);
    expect([...pagesSent.values()].every((n) => n === 1)).toBe(true);
    expect(live.service.uploads.length - sentBefore).toBe(16 - sentBefore);
    expect(live.service.created).toHaveLength(8);
  });

  it("stop with no run does nothing", async () => {
    const live = await liveBatch({ "/s/a.pdf": 1 });
    await live.batch.stop();
    expect(live.batch.getState()).toMatchObject({ phase: "setup", isStopping: false });
  });
});

describe("nothing without a time limit holds a run", () => {
  it("a credit refresh that never answers is given up after its time, and the run settles", async () => {
    const rig = batchRig();
    rig.deps.refreshUser = () => new Promise<void>(() => undefined);
    const live = await liveBatch({ "/t/a.pdf": 1, "/t/b.pdf": 1 }, rig);
    const took = await runFor(live.batch.start());
    expect(live.batch.getState()).toMatchObject({ phase: "settled" });
    expect(live.batch.getState().counts.completed).toBe(2);
    // One refresh waited for to its limit; one that hangs is not asked again at once.
    expect(took).toBeLessThan(CREDIT_REFRESH_TIMEOUT_MS + 5000);
    expect(bridge.logText()).toContain("error: [PDF OCR] Failed to refresh credits:");
  });

  it("files ending while a refresh runs make one more refresh, not one each", async () => {
    const rig = batchRig();
    let refreshes = 0;
    rig.deps.refreshUser = async () => {
      refreshes += 1;
      await new Promise((r) => setTimeout(r, 5000));
    };
    const files = Array.from({ length: 10 }, (_, i) => `/t/p${i}.pdf`);
    const live = await liveBatch(Object.fromEntries(files.map((p) => [p, 1])), rig);
    live.service.recogniseAfter = () => 0;
    await runFor(live.batch.start());
    expect(live.batch.getState().counts.completed).toBe(10);
    expect(refreshes).toBeGreaterThanOrEqual(1);
    expect(refreshes).toBeLessThanOrEqual(3);
  });
});
