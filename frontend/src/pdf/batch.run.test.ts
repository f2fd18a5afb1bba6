// A run of the PDF list as one client of the program's scheduler: credits reserved across the
// files in flight, a "not found" upload answer checked before a job is let go of, Stop ending
// every wait, rows brought back after a crash, nothing running before the host's list is in,
// and a run that ends with its account's session.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ErrorKind, setTransport } from "../bridge";
import { installNodeHtmlParser, removeNodeHtmlParser } from "../convert/node-dom";
import { installFakeBridge } from "../net/test-support/fakeBridge";
import { createPdfBatch, type PdfBatch, type PdfBatchFile } from "./batch";
import { batchRig, says, type BatchRig } from "./test-support/fakeBatchDeps";

beforeAll(installNodeHtmlParser);
afterAll(removeNodeHtmlParser);

beforeEach(() => {
  installFakeBridge();
  for (const level of ["log", "info", "warn", "error", "debug"] as const) {
    vi.spyOn(console, level).mockImplementation(() => undefined);
  }
});

afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

async function batchWith(rig: BatchRig, pdfs: Record<string, number>): Promise<PdfBatch> {
  for (const [path, pages] of Object.entries(pdfs)) rig.native.pdfs.set(path, pages);
  const batch = createPdfBatch(rig.deps);
  await batch.addPaths(Object.keys(pdfs));
  batch.setOutputFormat("md");
  return batch;
}

function row(batch: PdfBatch, path: string): PdfBatchFile {
  const f = batch.getState().files.find((x) => x.path === path);
  if (!f) throw new Error(`no row ${path}`);
  return f;
}

/** A promise the test settles by hand. */
function held<T = void>() {
  let settle!: (v: T) => void;
  const promise = new Promise<T>((r) => (settle = r));
  return { promise, settle };
}

const until = (test: () => boolean) => vi.waitFor(() => expect(test()).toBe(true));

describe("credits across the files in flight", () => {
  it("four 5-page PDFs with 12 credits: two saved, 10 spent, the others stopped before any page was paid for", async () => {
    const rig = batchRig();
    rig.service.credits = 12;
    const batch = await batchWith(rig, { "/a.pdf": 5, "/b.pdf": 5, "/c.pdf": 5, "/d.pdf": 5 });
    await batch.start();
    expect(batch.getState().files.map((f) => f.status)).toEqual(["done", "done", "attention", "pending"]);
    expect(rig.service.credits).toBe(2);
    expect(rig.service.created).toHaveLength(2);
    expect(row(batch, "/c.pdf")).toMatchObject({ error: says("Insufficient credits"), failure: { reason: "credits", beforeJob: true } });
    expect(row(batch, "/c.pdf").pdfId).toBeUndefined();
    expect(rig.creditsDialogs).toBe(1);
  });

  it("a file that does not fit beside another waits for it and runs once room is made", async () => {
    const rig = batchRig();
    rig.service.credits = 6;
    const batch = await batchWith(rig, { "/a.pdf": 4, "/b.pdf": 4 });
    // a holds its second page until b has asked; then fails there, after one paid page: its
    // three unspent credits come back, and b fits.
    rig.service.beforeUpload = async (pdfId, page) => {
      if (pdfId === rig.service.created[0][0] && page === 1) await until(() => rig.service.quotaAsked.length === 2);
    };
    rig.service.uploadError = (pdfId, page) => (pdfId === rig.service.created[0][0] && page === 1 ? new Error("HTTP 502") : null);
    await batch.start();
    expect(batch.getState().files.map((f) => f.status)).toEqual(["attention", "done"]);
    expect(rig.service.quotaAsked).toEqual([4, 4 + 3, 4]);
    expect(rig.service.credits).toBe(1);
  });
});

describe("a 'not found' answer to an upload", () => {
  it.each([
    { name: "the service still has the job: paused with it", forget: false, confirmFails: false, keeps: true },
    { name: "the progress query cannot tell: paused with it", forget: false, confirmFails: true, keeps: true },
    { name: "the service really forgot the job: let go of, to start afresh", forget: true, confirmFails: false, keeps: false },
  ])("$name", async ({ forget, confirmFails, keeps }) => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/r.pdf": 4 });
    rig.service.uploadError = (pdfId, page) => {
      if (page !== 2) return null;
      if (forget) rig.service.jobs.delete(pdfId);
      if (confirmFails) rig.service.completedError = new Error("connection reset");
      return new Error(ErrorKind.PdfJobNotFound);
    };
    await batch.start();
    const first = rig.service.created[0][0];
    expect(row(batch, "/r.pdf").status).toBe("attention");
    expect(row(batch, "/r.pdf").pdfId).toBe(keeps ? first : undefined);

    rig.service.uploadError = () => null;
    rig.service.completedError = null;
    rig.service.uploaded = [];
    await batch.continueFile(0);
    expect(row(batch, "/r.pdf").status).toBe("done");
    // A kept job goes on from its paid pages: none is sent twice; a forgotten one starts again.
    expect(rig.service.uploaded).toEqual(keeps ? [[first, 2], [first, 3]] : [0, 1, 2, 3].map((p) => [rig.service.created[1][0], p]));
    expect(rig.service.created).toHaveLength(keeps ? 1 : 2);
  });
});

describe("Stop ends every wait of a run", () => {
  it("during the credit check: no job is made, the file waits to be started", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/a.pdf": 2 });
    const quota = held();
    rig.service.onQuota = () => quota.promise;
    const run = batch.start();
    await until(() => rig.service.quotaAsked.length === 1);
    const stopped = batch.stop();
    quota.settle();
    await stopped;
    await run;
    expect(rig.service.created).toEqual([]);
    expect(row(batch, "/a.pdf")).toMatchObject({ status: "pending" });
  });

  it.each([
    { name: "an open that never returns", stage: "open" },
    { name: "a save that never returns", stage: "save" },
    { name: "a host keep that never returns", stage: "keep" },
  ])("$name: the run ends at once, a file with a job pauses with it", async ({ stage }) => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/a.pdf": 2 });
    const never = new Promise<never>(() => undefined);
    if (stage === "open") rig.native.onOpen = () => never;
    const save = rig.native.SavePdfOutput.bind(rig.native);
    const hang = held<void>();
    if (stage === "save") rig.native.SavePdfOutput = async (...args) => (await hang.promise, save(...args));
    if (stage === "keep") rig.native.KeepPausedPDF = () => never;
    const run = batch.start();
    await until(() => batch.getState().files[0].status === "processing" && (stage !== "save" || row(batch, "/a.pdf").stage === "saving"));
    if (stage === "keep") await until(() => rig.service.created.length === 1);
    await batch.stop();
    await run;
    expect(batch.getState()).toMatchObject({ phase: "settled", isBusy: false });
    const a = row(batch, "/a.pdf");
    if (stage === "open") expect(a.status).toBe("pending");
    else expect(a).toMatchObject({ status: "attention", pdfId: rig.service.created[0][0], error: says("Stopped. Continue when you are ready.") });
    if (stage === "save") {
      // The save that went on after all finishes the row, once.
      hang.settle();
      await until(() => row(batch, "/a.pdf").status === "done");
      expect(rig.native.saved.size).toBe(1);
      await until(() => rig.service.cleanedUp.length === 1);
    }
  });

  it("a file waiting for its turn behind a file that waits for credits gives up too", async () => {
    const rig = batchRig();
    rig.service.credits = 4;
    const batch = await batchWith(rig, { "/a.pdf": 3, "/b.pdf": 3, "/c.pdf": 1 });
    rig.service.beforeUpload = () => new Promise<void>(() => undefined);
    const run = batch.start();
    // b does not fit beside a and waits; c waits for b.
    await until(() => rig.service.quotaAsked.length === 2);
    await batch.stop();
    await run;
    expect(batch.getState().files.map((f) => f.status)).toEqual(["attention", "pending", "pending"]);
    expect(rig.service.created).toHaveLength(1);
  });
});

describe("rows brought back from an earlier session", () => {
  it("show their pages as unknown until the service says, and can be exported at once", async () => {
    const rig = batchRig();
    rig.service.seedJob("job-k", 4, [0, 1, 2]);
    // Kept by the host only (the page's storage lost it in a kill).
    rig.native.hostKeptOf("user-1").set("/k.pdf", { pdfId: "job-k", details: { name: "k.pdf", pageCount: 4, outputFormat: "md" }, keptAt: 1 });
    const list = held<void>();
    const listPaused = rig.native.ListPausedPDFs.bind(rig.native);
    rig.native.ListPausedPDFs = async (account) => (await list.promise, listPaused(account));
    const batch = createPdfBatch(rig.deps);
    // Nothing runs before the host's list is in.
    expect(batch.getState()).toMatchObject({ isBusy: true, controlsDisabled: true });
    const starting = batch.start();
    list.settle();
    await starting;
    expect(rig.service.created).toEqual([]);
    await batch.ready();
    await until(() => row(batch, "/k.pdf").completedPagesUnknown !== true);
    expect(row(batch, "/k.pdf")).toMatchObject({ status: "attention", pdfId: "job-k", completedPagesCount: 3 });
    await batch.exportPartial(row(batch, "/k.pdf"), 0);
    expect(row(batch, "/k.pdf")).toMatchObject({ status: "done", outputPath: "/k.partial.md", completedPagesCount: 3 });
  });
});

describe("a run speaks for its own account", () => {
  it("ends, its files paused with their jobs, when that account's session ends", async () => {
    const rig = batchRig();
    const session = new AbortController();
    rig.deps.runAccount = () => ({ userId: "user-1", accessToken: async () => "token-1", ended: session.signal });
    const batch = await batchWith(rig, { "/a.pdf": 3, "/b.pdf": 3 });
    rig.service.beforeUpload = (_pdfId, page) => (page === 1 ? new Promise<void>(() => undefined) : undefined);
    const run = batch.start();
    // Each file has paid its first page and holds its second.
    await until(() => rig.service.uploaded.length === 2);
    session.abort(new Error(ErrorKind.Unauthorized));
    await run;
    for (const [i, path] of ["/a.pdf", "/b.pdf"].entries()) {
      expect(row(batch, path)).toMatchObject({ status: "attention", pdfId: rig.service.created[i][0], error: says("Please log in to continue") });
    }
    expect(batch.getState().phase).toBe("settled");
  });
});

describe("a paused file from a scanned folder", () => {
  it("keeps the folder with the host, and brings it back after a restart for its outputs' place in the tree", async () => {
    const rig = batchRig();
    const roots = new Map<string, string>([["/scan/a/b.pdf", "/scan"]]);
    rig.deps.sourceRoots = { rootOf: (p) => roots.get(p) ?? "", remember: (p, root) => roots.set(p, root) };
    const batch = await batchWith(rig, { "/scan/a/b.pdf": 2 });
    rig.service.uploadError = (_id, page) => (page === 1 ? new Error("HTTP 502") : null);
    await batch.start();
    expect(rig.native.hostKept.get("/scan/a/b.pdf")).toMatchObject({ sourceRoot: "/scan" });

    // A new start knows no scanned folder until the host's list tells it.
    roots.clear();
    const next = createPdfBatch({ ...batchRig("user-1", rig).deps, sourceRoots: rig.deps.sourceRoots });
    await next.ready();
    expect(roots.get("/scan/a/b.pdf")).toBe("/scan");
  });
});
