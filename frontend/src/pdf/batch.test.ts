import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ErrorKind, setTransport } from "../bridge";
import { installFakeBridge, type FakeBridge } from "../net/test-support/fakeBridge";
import { installNodeHtmlParser, removeNodeHtmlParser } from "../convert/node-dom";
import { readZip, zipText } from "../convert/__fixtures__/zip";
import { PdfBatch, createPdfBatch, outputPathFor, progressOf, type PdfBatchFile, type PdfBatchView } from "./batch";
import { PAUSED_FILES_KEY_PREFIX } from "./pausedFiles";
import { batchRig, says, type BatchRig } from "./test-support/fakeBatchDeps";

let bridge: FakeBridge;

beforeAll(installNodeHtmlParser);
afterAll(removeNodeHtmlParser);

beforeEach(() => {
  bridge = installFakeBridge();
  for (const level of ["log", "info", "warn", "error", "debug"] as const) {
    vi.spyOn(console, level).mockImplementation(() => undefined);
  }
});

afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

function statuses(batch: PdfBatch): string[] {
  return batch.getState().files.map((f) => f.status);
}

function file(batch: PdfBatch, name: string): PdfBatchFile {
  const f = batch.getState().files.find((x) => x.name === name);
  if (!f) throw new Error(`no file ${name}`);
  return f;
}

function indexOf(batch: PdfBatch, name: string): number {
  return batch.getState().files.findIndex((x) => x.name === name);
}

async function batchWith(rig: BatchRig, pdfs: Record<string, number | Error>, format: "txt" | "md" | "docx" | "" = "md") {
  for (const [path, pages] of Object.entries(pdfs)) rig.native.pdfs.set(path, pages);
  const batch = createPdfBatch(rig.deps);
  await batch.addPaths(Object.keys(pdfs));
  batch.setOutputFormat(format);
  return batch;
}

function kept(rig: BatchRig, userId = "user-1"): Array<Record<string, unknown>> {
  const text = rig.storage.getItem(PAUSED_FILES_KEY_PREFIX + userId);
  return text ? (JSON.parse(text) as Array<Record<string, unknown>>) : [];
}

describe("adding files", () => {
  it("adds each new path once, inspects it, and lists files that cannot be opened as skipped", async () => {
    const rig = batchRig();
    rig.native.pdfs.set("/d/a.pdf", 2).set("/d/b.pdf", 3).set("/d/empty.pdf", 0).set("/d/bad.pdf", new Error("failed to open PDF: damaged"));
    const batch = createPdfBatch(rig.deps);
    await batch.addPaths(["/d/a.pdf", "/d/a.pdf", "/d/bad.pdf"]);
    await batch.addPaths(["/d/b.pdf", "/d/a.pdf", "/d/empty.pdf"]);
    expect(batch.getState().files).toEqual([
      { path: "/d/a.pdf", name: "a.pdf", pageCount: 2, status: "pending" },
      { path: "/d/bad.pdf", name: "bad.pdf", pageCount: 0, status: "skipped", error: says("Failed to load PDF file") },
      { path: "/d/b.pdf", name: "b.pdf", pageCount: 3, status: "pending" },
      { path: "/d/empty.pdf", name: "empty.pdf", pageCount: 0, status: "skipped", error: says("Failed to load PDF file") },
    ]);
    expect(rig.native.opened).toEqual(["/d/a.pdf", "/d/bad.pdf", "/d/b.pdf", "/d/empty.pdf"]);
    // Every document opened is closed again, the one without pages included.
    expect(rig.native.open.size).toBe(0);
    expect(batch.getState().counts).toMatchObject({ total: 4, totalPages: 5, pending: 2, skipped: 2, processable: 2 });
    expect(bridge.logText()).toContain("error: [PDF OCR] Failed to inspect /d/bad.pdf:");
  });

  it("lists a folder's PDFs as the file manager does: n1, n2, n10", async () => {
    const rig = batchRig();
    const names = ["/s/n10.pdf", "/s/N2.pdf", "/s/n1.pdf", "/s/a 3.pdf"];
    for (const path of names) rig.native.pdfs.set(path, 1);
    rig.native.pickFolder = async () => ({ paths: names, cancelled: false });
    const batch = createPdfBatch(rig.deps);
    await batch.selectFolder();
    expect(batch.getState().files.map((f) => f.name)).toEqual(["a 3.pdf", "n1.pdf", "N2.pdf", "n10.pdf"]);
  });

  it("is busy loading while it inspects, and refuses more paths meanwhile", async () => {
    const rig = batchRig();
    rig.native.pdfs.set("/a.pdf", 1).set("/b.pdf", 1);
    let release!: () => void;
    rig.native.onOpen = () => new Promise<void>((r) => (release = r));
    const batch = createPdfBatch(rig.deps);
    const adding = batch.addPaths(["/a.pdf"]);
    expect(batch.getState()).toMatchObject({ isLoadingFiles: true, isBusy: true, controlsDisabled: true });
    await batch.addPaths(["/b.pdf"]);
    release();
    await adding;
    expect(batch.getState().files.map((f) => f.path)).toEqual(["/a.pdf"]);
    expect(batch.getState().isLoadingFiles).toBe(false);
  });

  it.each([
    { name: "a folder without PDFs", folder: { paths: [], cancelled: false }, notice: "No PDF files found in the selected folder", files: 1 },
    { name: "a cancelled folder picker", folder: { paths: [], cancelled: true }, notice: null, files: 1 },
    { name: "no answer", folder: null, notice: null, files: 1 },
    { name: "a folder holding a listed file", folder: { paths: ["/d/a.pdf", "/d/c.pdf"], cancelled: false }, notice: null, files: 2 },
    { name: "a failing picker", folder: new Error("dialog failed"), notice: "Failed to load PDF file: dialog failed", files: 1 },
  ])("folder picker: $name", async ({ folder, notice, files }) => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/d/a.pdf": 1, "/d/c.pdf": 1 });
    await batch.removeFile(1);
    rig.native.pickFolder = async () => {
      if (folder instanceof Error) throw folder;
      return folder;
    };
    await batch.selectFolder();
    expect(rig.notices).toEqual(notice ? [notice] : []);
    expect(batch.getState().files).toHaveLength(files);
  });

  it("file picker: nothing chosen does nothing; chosen files are added", async () => {
    const rig = batchRig();
    rig.native.pdfs.set("/x.pdf", 4);
    const batch = createPdfBatch(rig.deps);
    rig.native.pickFiles = async () => [];
    await batch.selectFiles();
    expect(batch.getState().files).toEqual([]);
    rig.native.pickFiles = async () => ["/x.pdf"];
    await batch.selectFiles();
    expect(statuses(batch)).toEqual(["pending"]);
  });

  it("Start with no files and no format marks both; a format and a file clear the marks", async () => {
    const rig = batchRig();
    rig.native.pdfs.set("/x.pdf", 1);
    const batch = createPdfBatch(rig.deps);
    await batch.start();
    expect(batch.getState()).toMatchObject({ outputFormatError: true, fileSelectionError: true, phase: "setup" });
    batch.setOutputFormat("txt");
    await batch.addPaths(["/x.pdf"]);
    expect(batch.getState()).toMatchObject({ outputFormatError: false, fileSelectionError: false });
    expect(rig.service.created).toEqual([]);
  });

  it("gives the same snapshot while nothing changes and a new one after a change", async () => {
    const batch = createPdfBatch(batchRig().deps);
    const first = batch.getState();
    batch.setOnlyAttention(false);
    batch.cancelReset();
    expect(batch.getState()).toBe(first);
    const seen: PdfBatchView[] = [];
    batch.subscribe(() => seen.push(batch.getState()));
    batch.setOutputFormat("docx");
    expect(batch.getState()).not.toBe(first);
    expect(seen).toEqual([batch.getState()]);
  });
});

describe("running a batch", () => {
  it("processes every pending file, saves beside it and cleans the job up", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/d/scan.final.pdf": 2, "/d/b.pdf": 1 }, "txt");
    rig.native.saved.set("/d/scan.final.txt", "someone else's");
    await batch.start();
    expect(statuses(batch)).toEqual(["done", "done"]);
    const a = file(batch, "scan.final.pdf");
    expect(a.outputPath).toBe("/d/scan.final (2).txt");
    expect(a).toMatchObject({ completedPagesCount: 2 });
    expect(a.pdfId).toBeUndefined();
    const jobId = rig.service.created[0][0];
    expect(rig.native.saved.get("/d/scan.final (2).txt")).toBe(`Page 1 of ${jobId}\n\nPage 2 of ${jobId}`);
    expect(rig.native.saved.get("/d/scan.final.txt")).toBe("someone else's");
    expect(rig.service.quotaAsked).toEqual([2, 1]);
    expect(rig.service.cleanedUp).toEqual(rig.service.created.map(([id]) => id));
    expect(rig.native.open.size).toBe(0);
    expect(batch.getState()).toMatchObject({ phase: "settled", isComplete: true, currentFileIndex: -1 });
    expect(bridge.logText()).toContain(`info: [PDF OCR] ${jobId} Job created; 2 pages`);
  });

  it("three files where the second fails on a page: the others are saved, the second keeps its job", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/a.pdf": 2, "/b.pdf": 2, "/c.pdf": 2 });
    rig.service.uploadError = (pdfId, page) =>
      pdfId === rig.service.created[1]?.[0] && page === 1 ? new Error("Page 2/2: recognition timed out after 300s") : null;
    await batch.start();
    expect(statuses(batch)).toEqual(["done", "attention", "done"]);
    const b = file(batch, "b.pdf");
    expect(b.error).toEqual(says("Sending page 2 failed: the operation took too long"));
    // The job keeps the page already recognised.
    expect(b.pdfId).toBe(rig.service.created[1][0]);
    expect(b.completedPagesCount).toBe(1);
    expect(rig.notices).toEqual([]);
    expect(rig.creditsDialogs).toBe(0);
    // The user's credits are read again once the files are done.
    expect(rig.refreshes.length).toBeGreaterThan(0);
  });

  it.each([
    { name: "Insufficient credits", error: new Error(ErrorKind.InsufficientCredits), row: "Insufficient credits", notices: [], dialogs: 1 },
    { name: "Unauthorized", error: new Error(ErrorKind.Unauthorized), row: "Please log in to continue", notices: ["Please log in to continue"], dialogs: 0 },
  ])("three files where the second's quota check fails with $name: the run stops there", async ({ error, row, notices, dialogs }) => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/a.pdf": 2, "/b.pdf": 2, "/c.pdf": 2 });
    // Refused from the second check on: the second file, waiting while the first held its
    // credits, is refused once nothing else runs.
    rig.service.quotaError = () => (rig.service.quotaAsked.length >= 2 ? error : null);
    await batch.start();
    expect(statuses(batch)).toEqual(["done", "attention", "pending"]);
    expect(file(batch, "b.pdf")).toMatchObject({ error: says(row) });
    expect(file(batch, "b.pdf").pdfId).toBeUndefined();
    expect(rig.service.created).toHaveLength(1);
    expect(rig.notices).toEqual(notices);
    expect(rig.creditsDialogs).toBe(dialogs);
  });

  it("credits running out during a run stop new files; files in flight go to their own end and the dialog opens once", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/a.pdf": 1, "/b.pdf": 1, "/c.pdf": 1, "/d.pdf": 1, "/e.pdf": 1 });
    const noCredits = new Error(ErrorKind.InsufficientCredits);
    const jobOf = (path: string) => batch.getState().files.find((f) => f.path === path)?.pdfId;
    const when = (test: () => boolean) =>
      new Promise<void>((resolve) => {
        if (test()) resolve();
        else batch.subscribe(() => test() && resolve());
      });
    // b runs out once c and d have their jobs; c runs out as well; e opens only after b has run out.
    rig.service.beforePage = async (_page, pdfId) => {
      if (pdfId === jobOf("/b.pdf")) {
        await when(() => jobOf("/d.pdf") !== undefined);
        throw noCredits;
      }
      if (pdfId === jobOf("/c.pdf")) throw noCredits;
    };
    rig.native.onOpen = (path) =>
      path === "/e.pdf" && batch.getState().phase === "processing" ? when(() => file(batch, "b.pdf").status === "attention") : undefined;
    await batch.start();
    expect(statuses(batch)).toEqual(["done", "attention", "attention", "done", "pending"]);
    expect(file(batch, "e.pdf")).toEqual({ path: "/e.pdf", name: "e.pdf", pageCount: 1, status: "pending" });
    expect(rig.service.created).toHaveLength(4);
    expect(rig.creditsDialogs).toBe(1);
    expect(rig.notices).toEqual([]);
  });

  it.each([
    { name: "with a reason", error: new Error("HTTP 500"), row: "Quota check failed: HTTP 500" },
    { name: "credits", error: new Error(ErrorKind.InsufficientCredits), row: "Insufficient credits" },
  ])("a failed quota check ($name) stops the run before any job is made", async ({ error, row }) => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/a.pdf": 2, "/b.pdf": 2 });
    rig.service.quotaError = () => error;
    await batch.start();
    expect(statuses(batch)).toEqual(["attention", "pending"]);
    expect(file(batch, "a.pdf")).toMatchObject({ error: says(row) });
    expect(file(batch, "a.pdf").pdfId).toBeUndefined();
    expect(rig.service.created).toEqual([]);
  });

  it("continues a file with 7 of 10 pages: quota for 3, uploads only those, saves all 10 in order", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/r.pdf": 10 });
    rig.service.uploadError = (_id, page) => (page === 7 ? new Error("HTTP 502") : null);
    await batch.start();
    const pdfId = file(batch, "r.pdf").pdfId!;
    expect(file(batch, "r.pdf")).toMatchObject({ status: "attention", completedPagesCount: 7 });
    rig.service.uploadError = () => null;
    rig.service.uploaded = [];
    rig.service.quotaAsked = [];
    await batch.continueFile(0);
    expect(rig.service.quotaAsked).toEqual([3]);
    expect(rig.service.uploaded).toEqual([7, 8, 9].map((p) => [pdfId, p]));
    expect(file(batch, "r.pdf")).toMatchObject({ status: "done", completedPagesCount: 10, outputPath: "/r.md" });
    expect(rig.native.saved.get("/r.md")).toBe(Array.from({ length: 10 }, (_, i) => `Page ${i + 1} of ${pdfId}`).join("\n\n"));
  });

  it("a job the service forgot starts afresh under a new id", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/r.pdf": 3 });
    rig.service.uploadError = (_id, page) => (page === 1 ? new Error("HTTP 502") : null);
    await batch.start();
    const old = file(batch, "r.pdf").pdfId!;
    rig.service.jobs.delete(old);
    rig.service.uploadError = () => null;
    await batch.continueFile(0);
    expect(bridge.logText()).toContain(`warning: [PDF OCR] Failed to query completed pages for ${old}:`);
    expect(rig.service.created.map(([id]) => id)).toHaveLength(2);
    expect(rig.service.created[1][0]).not.toBe(old);
    expect(rig.service.quotaAsked.at(-1)).toBe(3);
    expect(file(batch, "r.pdf")).toMatchObject({ status: "done", completedPagesCount: 3 });
  });

  it("a failed save keeps the job; continuing skips the quota check and uploads and saves again", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/ro/r.pdf": 2 }, "docx");
    rig.native.saveError = new Error("failed to save file: permission denied");
    await batch.start();
    // The system's cause in the user's words, and why in plain terms: the save failed.
    expect(file(batch, "r.pdf")).toMatchObject({
      status: "attention",
      error: says("Saving the result failed: access denied"),
      failure: { reason: "fileSave", beforeJob: false },
      completedPagesCount: 2,
    });
    expect(file(batch, "r.pdf").pdfId).toBeDefined();
    rig.native.saveError = null;
    rig.service.quotaAsked = [];
    rig.service.uploaded = [];
    await batch.continueFile(0);
    expect(rig.service.quotaAsked).toEqual([]);
    expect(rig.service.uploaded).toEqual([]);
    expect(file(batch, "r.pdf")).toMatchObject({ status: "done", outputPath: "/ro/r.docx" });
    const documentXml = zipText(readZip(rig.native.savedBytes.get("/ro/r.docx")!), "word/document.xml");
    expect(documentXml).toContain("Page 1 of");
    expect(documentXml).toContain("Page 2 of");
  });

  it("a file in flight says its stage: preparing, sending, waiting for the service, saving", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/st/a.pdf": 3 });
    const stages: string[] = [];
    batch.subscribe(() => {
      const stage = batch.getState().files[0].stage;
      if (stage && stages.at(-1) !== stage) stages.push(stage);
    });
    await batch.start();
    expect(stages).toEqual(["preparing", "sending", "waiting", "saving"]);
    expect(file(batch, "a.pdf").status).toBe("done");
    expect(file(batch, "a.pdf").stage).toBeUndefined();
  });

  it.each<[string, (rig: BatchRig) => void, object]>([
    ["a refused page upload", (rig) => (rig.service.uploadError = (_id, page) => (page === 1 ? new Error("HTTP 502") : null)), { reason: "service", beforeJob: false }],
    [
      "a connection that could not be made",
      (rig) => (rig.service.uploadError = () => new Error("POST http://127.0.0.1:8787/api: Couldn't connect to server")),
      { reason: "connection", beforeJob: false },
    ],
    [
      "credits refused before any job",
      (rig) => (rig.service.quotaError = () => new Error("Insufficient credits")),
      { reason: "credits", beforeJob: true },
    ],
    ["a PDF that cannot be read", (rig) => rig.native.pdfs.set("/why/a.pdf", new Error("failed to open PDF: damaged")), { reason: "fileRead", beforeJob: true }],
  ])("a failed file records why: %s", async (_name, fault, failure) => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/why/a.pdf": 2 });
    fault(rig);
    await batch.start();
    expect(file(batch, "a.pdf")).toMatchObject({ status: "attention", failure });
    expect(file(batch, "a.pdf").stage).toBeUndefined();
  });

  it("a file that cannot be opened when its turn comes keeps its job and says why", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/e/r.pdf": 4 });
    rig.service.uploadError = (_id, page) => (page === 2 ? new Error("HTTP 502") : null);
    await batch.start();
    const pdfId = file(batch, "r.pdf").pdfId;
    rig.native.pdfs.set("/e/r.pdf", new Error("failed to open PDF: the drive is not ready"));
    await batch.continueFile(0);
    expect(file(batch, "r.pdf")).toMatchObject({
      status: "attention",
      pdfId,
      completedPagesCount: 2,
      error: says("Opening the PDF failed: the drive is not ready"),
      failure: { reason: "fileRead", beforeJob: false },
    });
    expect(rig.service.cleanedUp).toEqual([]);
  });

  it("a failed progress query pauses the file with its job: no quota for the whole document, nothing sent again", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/r.pdf": 400 });
    rig.service.uploadError = (_id, page) => (page === 390 ? new Error("HTTP 502") : null);
    await batch.start();
    const pdfId = file(batch, "r.pdf").pdfId;
    expect(file(batch, "r.pdf").completedPagesCount).toBe(390);
    rig.service.uploadError = () => null;
    rig.service.completedError = new Error("connection reset");
    rig.service.uploaded = [];
    rig.service.quotaAsked = [];
    await batch.continueFile(0);
    expect(file(batch, "r.pdf")).toMatchObject({ status: "attention", pdfId, completedPagesCount: 390, error: says("Asking the service for the saved progress failed: no connection to the service") });
    expect(rig.service.quotaAsked).toEqual([]);
    expect(rig.service.uploaded).toEqual([]);
    expect(rig.notices).toEqual([]);
    expect(kept(rig)).toEqual([expect.objectContaining({ pdfId, completedPagesCount: 390 })]);

    // Once the progress can be read again, Continue sends only the ten missing pages.
    rig.service.completedError = null;
    await batch.continueFile(0);
    expect(rig.service.quotaAsked).toEqual([10]);
    expect(rig.service.uploaded).toHaveLength(10);
    expect(file(batch, "r.pdf")).toMatchObject({ status: "done", completedPagesCount: 400 });
  });

  it("in text output an empty page still takes its place between its neighbours", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/e.pdf": 3 }, "txt");
    rig.service.recognise = (_id, page) => (page === 1 ? "" : `**p${page + 1}**`);
    await batch.start();
    expect(rig.native.saved.get("/e.txt")).toBe("p1\n\n\n\np3");
  });

  it("guards the window while processing, shows progress, and refreshes credits at most once per 10 s", async () => {
    const rig = batchRig();
    rig.native.pdfs.set("/long.pdf", 8);
    const progress: Array<ReturnType<typeof progressOf> | null> = [];
    const batch = createPdfBatch({ ...rig.deps, onProgress: (p) => progress.push(p) });
    await batch.addPaths(["/long.pdf"]);
    batch.setOutputFormat("md");
    // Pages arrive 4 s apart.
    rig.service.beforePage = () => {
      rig.clock.now += 4000;
    };
    await batch.start();
    expect(rig.guards).toEqual([
      ["register", expect.any(String), "PDF OCR is in progress. Leaving now will cause the task to fail."],
      ["unregister", rig.guards[0][1]],
    ]);
    // 32 s of pages: refreshes after 12 s and 24 s, then the one after the file.
    expect(rig.refreshes.length).toBe(3);
    expect(progress.at(-1)).toBeNull();
    expect(progress).toContainEqual({ filesDone: 0, filesTotal: 1, currentName: "long.pdf", currentPagesDone: 5, currentPageCount: 8 });
    expect(rig.guards.filter(([op]) => op === "register")).toHaveLength(1);
  });

  it("refuses to start a second run while one goes on", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/a.pdf": 1 });
    let release!: () => void;
    rig.service.beforePage = () => new Promise<void>((r) => (release = r));
    const run = batch.start();
    await vi.waitFor(() => expect(release).toBeDefined());
    await batch.start();
    await batch.continueFile(0);
    batch.removeFile(0);
    batch.reset();
    expect(batch.getState()).toMatchObject({ phase: "processing", isBusy: true, controlsDisabled: true });
    release();
    await run;
    expect(rig.service.created).toHaveLength(1);
    expect(statuses(batch)).toEqual(["done"]);
  });
});

describe("paused files", () => {
  async function pausedBatch(rig: BatchRig, pages: number, done: number[], format: "md" | "docx" = "md") {
    const batch = await batchWith(rig, { "/p/name.pdf": pages }, format);
    rig.service.uploadError = () => new Error("HTTP 502");
    await batch.start();
    const pdfId = file(batch, "name.pdf").pdfId!;
    rig.service.seedJob(pdfId, pages, done);
    rig.service.uploadError = () => null;
    return { batch, pdfId };
  }

  it("exports completed pages with placeholders and cleans the job up", async () => {
    const rig = batchRig();
    const { batch, pdfId } = await pausedBatch(rig, 4, [0, 2]);
    await batch.exportPartial(file(batch, "name.pdf"), 0);
    expect(rig.native.saved.get("/p/name.partial.md")).toBe(
      [`Page 1 of ${pdfId}`, "[Page 2 was not recognized]", `Page 3 of ${pdfId}`, "[Page 4 was not recognized]"].join("\n\n"),
    );
    expect(file(batch, "name.pdf")).toEqual({
      path: "/p/name.pdf",
      name: "name.pdf",
      pageCount: 4,
      status: "done",
      outputPath: "/p/name.partial.md",
      completedPagesCount: 2,
    });
    expect(rig.service.cleanedUp).toEqual([pdfId]);
    expect(batch.getState().isFinalizing).toBe(false);
  });

  it("exports Word: a partial export, then the same pages again in a later document", async () => {
    const rig = batchRig();
    const { batch } = await pausedBatch(rig, 2, [0], "docx");
    await batch.exportPartial(file(batch, "name.pdf"), 0);
    const documentXml = zipText(readZip(rig.native.savedBytes.get("/p/name.partial.docx")!), "word/document.xml");
    expect(documentXml).toContain("[Page 2 was not recognized]");
  });

  it.each([
    { name: "nothing recognised yet", done: [] as number[], gone: false, notice: "No pages have been recognized yet", status: "attention", error: "Sending page 1 failed: HTTP 502", keepsJob: true },
    { name: "the job expired", done: [0], gone: true, notice: "Failed to export completed pages", status: "attention", error: "Server job expired, retrying starts from the beginning", keepsJob: false },
  ])("export when $name", async ({ done, gone, notice, status, error, keepsJob }) => {
    const rig = batchRig();
    const { batch, pdfId } = await pausedBatch(rig, 3, done);
    if (gone) rig.service.jobs.delete(pdfId);
    await batch.exportPartial(file(batch, "name.pdf"), 0);
    expect(rig.notices).toEqual([notice]);
    expect(file(batch, "name.pdf")).toMatchObject({ status, error: says(error) });
    expect(file(batch, "name.pdf").pdfId).toBe(keepsJob ? pdfId : undefined);
    expect(rig.native.saved.size).toBe(0);
  });

  it("a refused save of the export says why and keeps the job for later", async () => {
    const rig = batchRig();
    const { batch, pdfId } = await pausedBatch(rig, 2, [0]);
    rig.native.saveError = new Error("failed to save file: permission denied");
    await batch.exportPartial(file(batch, "name.pdf"), 0);
    expect(rig.notices).toEqual(["Failed to export completed pages: failed to save file: permission denied"]);
    expect(file(batch, "name.pdf")).toMatchObject({ status: "attention", pdfId });
    expect(rig.service.cleanedUp).toEqual([]);
    expect(kept(rig)).toHaveLength(1);
  });

  it("export or continue without a format marks the format and does nothing else", async () => {
    const rig = batchRig();
    const { batch } = await pausedBatch(rig, 2, [0]);
    batch.dispose();
    // A batch that restored the paused file, whose format the user cleared.
    const again = createPdfBatch(batchRig("user-1", rig).deps);
    again.setOutputFormat("");
    await again.exportPartial(file(again, "name.pdf"), 0);
    await again.continueFile(0);
    expect(again.getState()).toMatchObject({ outputFormatError: true, phase: "setup", isFinalizing: false });
    expect(file(again, "name.pdf").status).toBe("attention");
    expect(rig.native.saved.size).toBe(0);
    expect(rig.service.created).toHaveLength(1);
  });

  it("discard cleans the job up and closes the confirmation", async () => {
    const rig = batchRig();
    const { batch, pdfId } = await pausedBatch(rig, 2, [0]);
    batch.setConfirmDiscardPath("/p/name.pdf");
    await batch.discardFile(file(batch, "name.pdf"), 0);
    expect(file(batch, "name.pdf")).toEqual({ path: "/p/name.pdf", name: "name.pdf", pageCount: 2, status: "discarded", completedPagesCount: 0 });
    expect(batch.getState().confirmDiscardPath).toBeNull();
    expect(rig.service.cleanedUp).toEqual([pdfId]);
  });

  it("clearing a list with a paused file asks first and cleans its job up; without one it clears at once", async () => {
    const rig = batchRig();
    const { batch, pdfId } = await pausedBatch(rig, 2, [0]);
    batch.requestReset();
    expect(batch.getState().confirmReset).toBe(true);
    batch.cancelReset();
    expect(batch.getState()).toMatchObject({ confirmReset: false, phase: "settled" });
    batch.requestReset();
    batch.reset();
    await vi.waitFor(() => expect(rig.service.cleanedUp).toEqual([pdfId]));
    expect(batch.getState()).toMatchObject({ phase: "setup", files: [], outputFormat: "", confirmReset: false });

    const plain = await batchWith(rig, { "/q.pdf": 1 });
    plain.requestReset();
    expect(plain.getState()).toMatchObject({ files: [], confirmReset: false });
  });

  it("a paused file is removed only when its progress is to be discarded; its job is then cleaned up in the background", async () => {
    const rig = batchRig();
    const { batch, pdfId } = await pausedBatch(rig, 2, [0]);
    rig.service.cleanupError = new Error("HTTP 500");
    // Asked without it (the screen asks the user first), the paid progress stays.
    batch.removeFile(0);
    expect(batch.getState().files).toHaveLength(1);
    expect(rig.service.cleanedUp).toEqual([]);
    batch.removeFile(0, { discardProgress: true });
    expect(batch.getState().files).toEqual([]);
    await vi.waitFor(() => expect(bridge.logText()).toContain("warning: [PDF OCR] Removed file cleanup failed:"));
    expect(rig.service.cleanedUp).toEqual([pdfId]);
  });

  it("the attention filter turns itself off when no file needs attention", async () => {
    const rig = batchRig();
    const { batch } = await pausedBatch(rig, 2, [0]);
    batch.setOnlyAttention(true);
    expect(batch.getState().filteredFiles).toHaveLength(1);
    await batch.continueFile(0);
    expect(batch.getState()).toMatchObject({ onlyAttention: false });
    expect(batch.getState().filteredFiles).toHaveLength(1);
  });
});

describe("paused files outlive the screen", () => {
  it("keeps a file holding a job from the moment the job is made, per user", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/k/a.pdf": 3 }, "docx");
    const seenDuringRun: Array<Array<Record<string, unknown>>> = [];
    rig.service.beforePage = () => {
      seenDuringRun.push(kept(rig));
    };
    rig.service.uploadError = (_id, page) => (page === 2 ? new Error("HTTP 502") : null);
    await batch.start();
    const pdfId = file(batch, "a.pdf").pdfId;
    expect(seenDuringRun[0]).toEqual([expect.objectContaining({ path: "/k/a.pdf", pdfId, pageCount: 3 })]);
    expect(kept(rig)).toEqual([
      {
        path: "/k/a.pdf",
        name: "a.pdf",
        pageCount: 3,
        pdfId,
        completedPagesCount: 2,
        // The pages sent are paid for, and what stopped the file sets how its row looks.
        paidPagesCount: 2,
        error: says("Sending page 3 failed: HTTP 502"),
        failure: { reason: "service", beforeJob: false },
        outputFormat: "docx",
        // What the job was made for, so that a rewritten file is not continued.
        source: { pageCount: 3 },
        savedAt: expect.any(Number),
      },
    ]);
    expect(kept(rig, "user-2")).toEqual([]);
  });

  it("a new batch of the same user shows the paused file to continue, export or discard; another user's does not", async () => {
    const rig = batchRig();
    const first = await batchWith(rig, { "/k/a.pdf": 3, "/k/b.pdf": 1 }, "txt");
    rig.service.uploadError = (_id, page) => (page === 2 ? new Error("HTTP 502") : null);
    await first.start();
    const pdfId = file(first, "a.pdf").pdfId;
    first.dispose();

    const other = createPdfBatch(batchRig("user-2", rig).deps);
    expect(other.getState().files).toEqual([]);

    const next = createPdfBatch(batchRig("user-1", rig).deps);
    expect(next.getState()).toMatchObject({ phase: "setup", outputFormat: "txt" });
    expect(next.getState().files).toEqual([
      {
        path: "/k/a.pdf",
        name: "a.pdf",
        pageCount: 3,
        status: "attention",
        error: says("Sending page 3 failed: HTTP 502"),
        failure: { reason: "service", beforeJob: false },
        pdfId,
        completedPagesCount: 2,
        paidPagesCount: 2,
        // What the job holds is asked once the host's list is in.
        completedPagesUnknown: true,
        source: { pageCount: 3 },
      },
    ]);
    await next.ready();
    await vi.waitFor(() => expect(file(next, "a.pdf").completedPagesUnknown).toBeUndefined());
    expect(file(next, "a.pdf").completedPagesCount).toBe(2);

    rig.service.uploadError = () => null;
    rig.service.uploaded = [];
    await next.continueFile(0);
    expect(rig.service.uploaded).toEqual([[pdfId, 2]]);
    expect(file(next, "a.pdf")).toMatchObject({ status: "done", outputPath: "/k/a.txt" });
    expect(kept(rig)).toEqual([]);
    expect(rig.storage.map.size).toBe(0);
  });

  it.each([
    { name: "discarded", act: (b: PdfBatch) => b.discardFile(b.getState().files[0], 0) },
    { name: "removed", act: (b: PdfBatch) => b.removeFile(0, { discardProgress: true }) },
    { name: "exported", act: (b: PdfBatch) => b.exportPartial(b.getState().files[0], 0) },
    {
      name: "cleared",
      act: (b: PdfBatch) => {
        b.requestReset();
        b.reset();
      },
    },
  ])("a paused file that is $name is no longer kept", async ({ act }) => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/k/a.pdf": 2 });
    rig.service.uploadError = (_id, page) => (page === 1 ? new Error("HTTP 502") : null);
    await batch.start();
    expect(kept(rig)).toHaveLength(1);
    await act(batch);
    expect(kept(rig)).toEqual([]);
    expect(createPdfBatch(batchRig("user-1", rig).deps).getState().files).toEqual([]);
  });

  it("keeps nothing without a signed-in user, and skips unreadable kept entries", async () => {
    const rig = batchRig(null);
    const batch = await batchWith(rig, { "/k/a.pdf": 2 });
    rig.service.uploadError = () => new Error("HTTP 502");
    await batch.start();
    expect(rig.storage.map.size).toBe(0);

    rig.storage.setItem(
      `${PAUSED_FILES_KEY_PREFIX}user-1`,
      JSON.stringify([{ path: "/x.pdf" }, { path: "/y.pdf", pdfId: "j", pageCount: 2, completedPagesCount: 9 }, 7]),
    );
    const restored = createPdfBatch(batchRig("user-1", rig).deps);
    expect(restored.getState().files).toEqual([
      { path: "/y.pdf", name: "/y.pdf", pageCount: 2, status: "attention", pdfId: "j", completedPagesCount: 2, completedPagesUnknown: true },
    ]);
    rig.storage.setItem(`${PAUSED_FILES_KEY_PREFIX}user-1`, "{not json");
    expect(createPdfBatch(batchRig("user-1", rig).deps).getState().files).toEqual([]);
  });

  it("a run goes on after its screen is left, and still keeps what it pauses", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/k/a.pdf": 3 });
    const heard: number[] = [];
    batch.subscribe(() => heard.push(1));
    rig.service.uploadError = (_id, page) => (page === 2 ? new Error("HTTP 502") : null);
    let atDispose = -1;
    rig.service.beforePage = (page) => {
      if (page !== 0) return;
      batch.dispose();
      atDispose = heard.length;
    };
    await batch.start();
    expect(heard.length).toBe(atDispose);
    expect(kept(rig)).toEqual([expect.objectContaining({ completedPagesCount: 2 })]);
    expect(rig.guards.at(-1)?.[0]).toBe("unregister");
  });
});

describe("a paused file is bound to its source", () => {
  const first = { size: 1000, modifiedMs: 1_700_000_000_000, digest: "aa11" };

  async function pausedOn(rig: BatchRig) {
    rig.native.fingerprints.set("/b/scan.pdf", first);
    const batch = await batchWith(rig, { "/b/scan.pdf": 3 });
    rig.service.uploadError = (_id, page) => (page === 2 ? new Error("HTTP 502") : null);
    await batch.start();
    rig.service.uploadError = () => null;
    expect(file(batch, "scan.pdf")).toMatchObject({ status: "attention", source: { pageCount: 3, fingerprint: first } });
    return batch;
  }

  it.each<[string, (rig: BatchRig) => void]>([
    ["another document of the same page count", (rig) => rig.native.fingerprints.set("/b/scan.pdf", { ...first, digest: "bb22" })],
    ["the same size rewritten later", (rig) => rig.native.fingerprints.set("/b/scan.pdf", { ...first, modifiedMs: first.modifiedMs + 5000 })],
    ["a different page count", (rig) => rig.native.pdfs.set("/b/scan.pdf", 4)],
  ])("refuses to continue on %s, saves nothing, and still exports the job's pages", async (_name, change) => {
    const rig = batchRig();
    const batch = await pausedOn(rig);
    const pdfId = file(batch, "scan.pdf").pdfId;
    change(rig);
    rig.service.uploaded = [];
    rig.service.quotaAsked = [];
    await batch.continueFile(0);
    expect(file(batch, "scan.pdf")).toMatchObject({
      status: "attention",
      pdfId,
      pageCount: 3,
      sourceChanged: true,
      error: says("This PDF has changed since its progress was saved; continuing would mix two documents."),
      failure: { reason: "sourceChanged" },
    });
    expect(rig.service.uploaded).toEqual([]);
    expect(rig.service.quotaAsked).toEqual([]);
    expect([...rig.native.savedBytes.keys()]).toEqual([]);

    await batch.exportPartial(file(batch, "scan.pdf"), 0);
    expect(file(batch, "scan.pdf")).toMatchObject({ status: "done", outputPath: "/b/scan.partial.md", completedPagesCount: 2 });
    expect(rig.service.cleanedUp).toEqual([pdfId]);
  });

  it("Start afresh drops the old job and recognises the new document from its first page", async () => {
    const rig = batchRig();
    const batch = await pausedOn(rig);
    const oldJob = file(batch, "scan.pdf").pdfId;
    rig.native.fingerprints.set("/b/scan.pdf", { ...first, digest: "bb22" });
    await batch.continueFile(0);
    expect(file(batch, "scan.pdf").sourceChanged).toBe(true);
    rig.service.uploaded = [];
    await batch.startAfresh(0);
    expect(file(batch, "scan.pdf")).toMatchObject({ status: "done", outputPath: "/b/scan.md" });
    expect(file(batch, "scan.pdf").sourceChanged).toBeUndefined();
    await vi.waitFor(() => expect(rig.service.cleanedUp).toContain(oldJob));
    const newJobs = new Set(rig.service.uploaded.map(([id]) => id));
    expect(newJobs.has(oldJob!)).toBe(false);
    expect(rig.service.uploaded.map(([, page]) => page).sort()).toEqual([0, 1, 2]);
  });

  it("continues an unchanged source, and keeps the binding with the paused file across a restart", async () => {
    const rig = batchRig();
    await pausedOn(rig);
    const restored = createPdfBatch(batchRig("user-1", rig).deps);
    expect(restored.getState().files[0].source).toEqual({ pageCount: 3, fingerprint: first });
    restored.setOutputFormat("md");
    await restored.continueFile(0);
    expect(restored.getState().files[0]).toMatchObject({ status: "done", outputPath: "/b/scan.md" });
  });

  it("binds a file kept before bindings were kept at its next continue, without refusing it", async () => {
    const rig = batchRig();
    const batch = await pausedOn(rig);
    const record = JSON.parse(rig.storage.getItem(`${PAUSED_FILES_KEY_PREFIX}user-1`)!);
    delete record[0].source;
    rig.storage.setItem(`${PAUSED_FILES_KEY_PREFIX}user-1`, JSON.stringify(record));
    void batch;
    const restored = createPdfBatch(batchRig("user-1", rig).deps);
    expect(restored.getState().files[0].source).toBeUndefined();
    rig.native.fingerprints.set("/b/scan.pdf", { ...first, digest: "cc33" });
    restored.setOutputFormat("md");
    await restored.continueFile(0);
    expect(restored.getState().files[0].status).toBe("done");
  });
});

describe("the host keeps the right to open PDFs that hold a job", () => {
  it("from the job's making, until saved, started afresh or discarded; a restored list is not kept twice", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/k/a.pdf": 2 });
    rig.service.uploadError = (_id, page) => (page === 1 ? new Error("HTTP 502") : null);
    await batch.start();
    const first = file(batch, "a.pdf").pdfId!;
    await vi.waitFor(() => expect(rig.native.hostKeeps).toEqual([["keep", "/k/a.pdf", first]]));

    // The service forgot the job: the file starts afresh under a new one and is saved.
    rig.service.jobs.delete(first);
    rig.service.uploadError = () => null;
    await batch.continueFile(0);
    const second = rig.service.created[1][0];
    await vi.waitFor(() =>
      expect(rig.native.hostKeeps).toEqual([
        ["keep", "/k/a.pdf", first],
        ["forget", "/k/a.pdf"],
        ["keep", "/k/a.pdf", second],
        ["saved", "/k/a.pdf", second],
        ["forget", "/k/a.pdf"],
      ]),
    );
    // The host lets go of the saved file only once its job is gone from the service.
    expect(rig.service.cleanedUp).toContain(second);
  });

  it("a paused file brought back by a new batch is not kept again; discarding it forgets it", async () => {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/k/a.pdf": 2 });
    rig.service.uploadError = () => new Error("HTTP 502");
    await batch.start();
    batch.dispose();
    rig.native.hostKeeps = [];
    const again = createPdfBatch(batchRig("user-1", rig).deps);
    await again.discardFile(again.getState().files[0], 0);
    await vi.waitFor(() => expect(rig.native.hostKeeps).toEqual([["forget", "/k/a.pdf"]]));
  });

  it("a job the host cannot keep sends no page: the row pauses saying why, and Continue goes on once it can", async () => {
    const rig = batchRig();
    rig.native.hostKeepError = new Error("failed to keep the paused files: No space left on device");
    const batch = await batchWith(rig, { "/k/a.pdf": 2 });
    await batch.start();
    expect(file(batch, "a.pdf")).toMatchObject({ status: "attention" });
    expect(file(batch, "a.pdf").pdfId).toBeTruthy();
    expect(file(batch, "a.pdf").error).toMatchObject({ causeKey: "nativeErrors.diskFull" });
    expect(rig.service.uploaded).toEqual([]);
    expect(bridge.logText()).toContain("warning: [PDF OCR] Failed to keep /k/a.pdf for its paused job:");

    rig.native.hostKeepError = null;
    await batch.continueFile(0);
    expect(file(batch, "a.pdf")).toMatchObject({ status: "done" });
    expect(rig.service.created).toHaveLength(1);
    const job = rig.service.created[0][0];
    // Told again after the refusal; the last keep held, and the saved file is forgotten.
    await vi.waitFor(() =>
      expect(rig.native.hostKeeps.slice(-3)).toEqual([
        ["keep", "/k/a.pdf", job],
        ["saved", "/k/a.pdf", job],
        ["forget", "/k/a.pdf"],
      ]),
    );
  });

});

describe("after the program was killed, the host's list of paused PDFs is the one trusted", () => {
  /** A file paused with its first of three pages done; the page's storage as it was then. */
  async function pausedWithSnapshot() {
    const rig = batchRig();
    const batch = await batchWith(rig, { "/k/a.pdf": 3 });
    rig.service.uploadError = (_id, page) => (page === 1 ? new Error("HTTP 502") : null);
    await batch.start();
    rig.service.uploadError = () => null;
    const snapshot = rig.storage.getItem(`${PAUSED_FILES_KEY_PREFIX}user-1`);
    expect(snapshot).not.toBeNull();
    return { rig, batch, snapshot: snapshot!, pdfId: file(batch, "a.pdf").pdfId! };
  }

  it("a job whose record the page's storage lost comes back from the host, and Continue sends only what is missing", async () => {
    const { rig, batch, pdfId } = await pausedWithSnapshot();
    batch.dispose();
    rig.storage.removeItem(`${PAUSED_FILES_KEY_PREFIX}user-1`);
    const restarted = createPdfBatch(batchRig("user-1", rig).deps);
    await vi.waitFor(() => expect(restarted.getState().files).toHaveLength(1));
    expect(restarted.getState().files[0]).toMatchObject({
      path: "/k/a.pdf",
      name: "a.pdf",
      pageCount: 3,
      status: "attention",
      pdfId,
      error: says("Stopped. Continue when you are ready."),
    });
    expect(restarted.getState().outputFormat).toBe("md");
    await vi.waitFor(() => expect(kept(rig)).toHaveLength(1));
    rig.service.uploaded = [];
    await restarted.continueFile(0);
    expect(restarted.getState().files[0]).toMatchObject({ status: "done", outputPath: "/k/a.md" });
    expect(rig.service.uploaded.map(([, page]) => page)).toEqual([1, 2]);
  });

  it("a saved file whose stale record the page's storage still holds is not brought back as paused", async () => {
    const { rig, batch, snapshot } = await pausedWithSnapshot();
    await batch.continueFile(0);
    expect(file(batch, "a.pdf").status).toBe("done");
    await vi.waitFor(() => expect(rig.native.hostKept.size).toBe(0));
    batch.dispose();
    // Killed before the web engine wrote the change: the old record is what is on disk.
    rig.storage.setItem(`${PAUSED_FILES_KEY_PREFIX}user-1`, snapshot);
    const restarted = createPdfBatch(batchRig("user-1", rig).deps);
    await vi.waitFor(() => expect(restarted.getState().files).toEqual([]));
    expect(kept(rig)).toEqual([]);
    expect(rig.native.saved.size).toBe(1);
  });

  it("a file saved just before the program stopped is finished at the next start: its job deleted, then let go of", async () => {
    const { rig, batch, snapshot, pdfId } = await pausedWithSnapshot();
    // Saved, then stopped before the job was deleted on the service (here: the deletion fails).
    rig.service.cleanupError = new Error("HTTP 502");
    await batch.continueFile(0);
    expect(file(batch, "a.pdf")).toMatchObject({ status: "done", outputPath: "/k/a.md" });
    batch.dispose();
    expect(rig.native.hostKept.get("/k/a.pdf")).toMatchObject({ pdfId, savedAs: "/k/a.md" });
    rig.storage.setItem(`${PAUSED_FILES_KEY_PREFIX}user-1`, snapshot);

    // Another user's screen leaves it alone.
    const other = createPdfBatch(batchRig("user-2", rig).deps);
    await new Promise((r) => setTimeout(r, 20));
    expect(other.getState().files).toEqual([]);
    expect(rig.native.hostKept.has("/k/a.pdf")).toBe(true);
    other.dispose();

    rig.service.cleanupError = null;
    const restarted = createPdfBatch(batchRig("user-1", rig).deps);
    await vi.waitFor(() => expect(rig.native.hostKept.size).toBe(0));
    expect(restarted.getState().files).toEqual([]);
    expect(rig.service.cleanedUp).toContain(pdfId);
    expect(rig.service.jobs.has(pdfId)).toBe(false);
    expect([...rig.native.saved.keys()]).toEqual(["/k/a.md"]);
  });

  it("keeps another user's jobs and a host without a profile out of it", async () => {
    const { rig, batch, snapshot } = await pausedWithSnapshot();
    batch.dispose();
    const other = createPdfBatch(batchRig("user-2", rig).deps);
    await new Promise((r) => setTimeout(r, 20));
    expect(other.getState().files).toEqual([]);

    // The host keeps nothing beyond the session: the page's own records stand.
    rig.native.hostKept.clear();
    rig.native.hostAcrossSessions = false;
    rig.storage.setItem(`${PAUSED_FILES_KEY_PREFIX}user-1`, snapshot);
    const restarted = createPdfBatch(batchRig("user-1", rig).deps);
    await new Promise((r) => setTimeout(r, 20));
    expect(restarted.getState().files).toHaveLength(1);
  });
});

describe("reveal and output paths", () => {
  it("reveals the output file, and says so when it cannot", async () => {
    const rig = batchRig();
    const batch = createPdfBatch(rig.deps);
    await batch.revealOutputFile("/d/r.txt");
    expect(rig.native.revealed).toEqual(["/d/r.txt"]);
    rig.native.revealError = new Error("no file manager");
    await batch.revealOutputFile("/d/r.txt");
    expect(rig.notices).toEqual(["Failed to show the output file in the file manager"]);
    expect(bridge.logText()).toContain("error: [PDF OCR] Failed to reveal /d/r.txt:");
  });

  it.each([
    ["C:\\Scans\\report.pdf", "docx", "C:\\Scans\\report.docx"],
    ["/d/scan.final.pdf", "txt", "/d/scan.final.txt"],
    ["/d/report.PDF", "partial.md", "/d/report.partial.md"],
    ["C:\\my.docs\\scan", "txt", "C:\\my.docs\\scan.txt"],
    ["/home/u/v1.2/scan", "md", "/home/u/v1.2/scan.md"],
    ["/d/.hidden", "txt", "/d/.hidden.txt"],
  ])("output of %s as %s is %s", (source, ext, expected) => {
    expect(outputPathFor(source, ext)).toBe(expected);
  });
});
