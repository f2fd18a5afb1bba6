// Stand-ins for what the PDF batch reaches outside itself: the native PDF and
// file services (PDFs by path, a folder of saved files that never overwrites),
// and a service that keeps jobs and recognises pages, with faults to script.
import { ErrorKind, base64ToBytes, type HostBytes, type HostPausedList, type PDFOpenResult, type PDFSelectionResult } from "../../bridge";
import type { PdfBatchDeps, PdfBatchNative, PdfJobProtocol } from "../deps";
import type { PdfJobRunOptions } from "../protocol";
import { RunScheduler, untilCancelled } from "../../run/scheduler";
import englishTable from "../../i18n/locales/en.json";
import { readRowText, renderRowText } from "../rowState";

interface HostKeptEntry {
  pdfId: string;
  details: unknown;
  keptAt: number;
  savedAs?: string;
  sourceRoot?: string;
}

export class FakeNative implements PdfBatchNative {
  /** Page count of each PDF by path; an Error makes opening fail with it. */
  pdfs = new Map<string, number | Error>();
  /** What OpenPDF reports of a file's identity (size, time, digest), by path. */
  fingerprints = new Map<string, { size: number; modifiedMs: number; digest: string }>();
  /** Files written, by path, as text. */
  saved = new Map<string, string>();
  savedBytes = new Map<string, Uint8Array>();
  open = new Set<string>();
  opened: string[] = [];
  closed: string[] = [];
  revealed: string[] = [];
  saveError: Error | null = null;
  revealError: Error | null = null;
  pickFiles: () => Promise<string[]> = async () => [];
  pickFolder: () => Promise<PDFSelectionResult | null> = async () => null;
  /** Called while a document is open, to hold an inspection. */
  onOpen: (path: string) => Promise<void> | void = () => undefined;
  /** Rendered pages the host holds, by handle. */
  held = new Map<string, { documentId: string; pageIndex: number }>();
  /** Every handle released one by one. */
  released: string[] = [];
  /** Handles whose next release fails once. */
  releaseFailsOnce = new Set<string>();
  /** The most pages the host held at once (in all, and of one document), the most renders and open documents at once. */
  mostHeld = 0;
  mostHeldOfOneDocument = 0;
  mostRendering = 0;
  mostOpen = 0;
  /** Time a render takes (ms; 0 answers at once). */
  renderMs = 0;
  /** Pages rendered, as "documentId:pageIndex", in the order the renders started. */
  renders: string[] = [];
  /** Keep and forget calls and the saves of jobs the host kept, in the order made. */
  hostKeeps: Array<["keep", string, string] | ["forget", string] | ["saved", string, string]> = [];
  /** Every keep, forget, list and save of a job as called: the method, then its arguments (account first). */
  hostCalls: Array<[string, ...string[]]> = [];
  hostKeepError: Error | null = null;
  /** What the host keeps for paused jobs, by account, then by path in the order kept (as its grant store does). */
  hostKeptBy = new Map<string, Map<string, HostKeptEntry>>();
  /** The entries of "user-1", the rigs' usual account. */
  get hostKept(): Map<string, HostKeptEntry> {
    return this.hostKeptOf("user-1");
  }

  hostKeptOf(account: string): Map<string, HostKeptEntry> {
    let kept = this.hostKeptBy.get(account);
    if (!kept) this.hostKeptBy.set(account, (kept = new Map()));
    return kept;
  }
  /** False: the host keeps nothing beyond the session, and the page's records stand alone. */
  hostAcrossSessions = true;
  private rendering = 0;
  private ids = 0;
  private handles = 0;

  async OpenPDF(path: string): Promise<PDFOpenResult | null> {
    this.opened.push(path);
    await this.onOpen(path);
    const pages = this.pdfs.get(path);
    if (pages instanceof Error) throw pages;
    if (pages === undefined) throw new Error(`failed to open PDF: no such file ${path}`);
    const documentId = `doc-${++this.ids}`;
    this.open.add(documentId);
    this.mostOpen = Math.max(this.mostOpen, this.open.size);
    const fingerprint = this.fingerprints.get(path);
    return fingerprint ? { documentId, pageCount: pages, fingerprint } : { documentId, pageCount: pages };
  }

  async ClosePDF(documentId: string): Promise<void> {
    this.closed.push(documentId);
    this.open.delete(documentId);
  }

  async RenderPage(): Promise<string> {
    return "SlBFRw==";
  }

  async RenderPageHandle(documentId: string, pageIndex: number): Promise<HostBytes> {
    if (!this.open.has(documentId)) throw new Error("failed to render page: no such document");
    this.renders.push(`${documentId}:${pageIndex}`);
    this.rendering += 1;
    this.mostRendering = Math.max(this.mostRendering, this.rendering);
    try {
      if (this.renderMs > 0) await new Promise((r) => setTimeout(r, this.renderMs));
    } finally {
      this.rendering -= 1;
    }
    const handle = `h-${++this.handles}`;
    this.held.set(handle, { documentId, pageIndex });
    this.mostHeld = Math.max(this.mostHeld, this.held.size);
    this.mostHeldOfOneDocument = Math.max(this.mostHeldOfOneDocument, this.heldOf(documentId));
    return { handle, size: 70_000 };
  }

  async ReleaseHandle(handle: string): Promise<void> {
    if (this.releaseFailsOnce.delete(handle)) throw new Error("release failed");
    this.released.push(handle);
    this.held.delete(handle);
  }

  /** Pages of one document the host holds now. */
  heldOf(documentId: string): number {
    return [...this.held.values()].filter((h) => h.documentId === documentId).length;
  }

  async KeepPausedPDF(account: string, path: string, pdfId: string, details: Record<string, unknown>, sourceRoot = ""): Promise<void> {
    this.hostCalls.push(["keep", account, path, pdfId]);
    this.hostKeeps.push(["keep", path, pdfId]);
    if (this.hostKeepError) throw this.hostKeepError;
    const kept = this.hostKeptOf(account);
    kept.delete(path);
    kept.set(path, { pdfId, details: structuredClone(details), keptAt: Date.now(), ...(sourceRoot ? { sourceRoot } : {}) });
  }

  /** As the host: only the account's entry, and only while it holds that job. */
  async ForgetPausedPDF(account: string, path: string, pdfId: string): Promise<void> {
    this.hostCalls.push(["forget", account, path, pdfId]);
    this.hostKeeps.push(["forget", path]);
    if (this.hostKeepError) throw this.hostKeepError;
    const kept = this.hostKeptOf(account);
    if (kept.get(path)?.pdfId === pdfId) kept.delete(path);
  }

  async ListPausedPDFs(account: string): Promise<HostPausedList> {
    this.hostCalls.push(["list", account]);
    // Most recently kept first, as the host lists them.
    const files = [...this.hostKeptOf(account)].reverse().map(([path, k]) => ({ path, ...k }));
    return { acrossSessions: this.hostAcrossSessions, files };
  }

  async SelectPDFFiles(): Promise<string[]> {
    return this.pickFiles();
  }

  async SelectPDFFolder(): Promise<PDFSelectionResult | null> {
    return this.pickFolder();
  }

  /** As the host: the job the host keeps for the PDF is marked saved, until it is forgotten. */
  async SavePdfOutput(account: string, pdfPath: string, pdfId: string, wantedPath: string, contentBase64: string): Promise<string> {
    this.hostCalls.push(["save", account, pdfPath, pdfId]);
    const written = await this.saveUnique(wantedPath, contentBase64);
    const kept = this.hostKeptOf(account).get(pdfPath);
    if (kept && kept.pdfId === pdfId) {
      kept.savedAs = written;
      this.hostKeeps.push(["saved", pdfPath, pdfId]);
    }
    return written;
  }

  private async saveUnique(path: string, contentBase64: string): Promise<string> {
    if (this.saveError) throw this.saveError;
    let written = path;
    const dot = path.lastIndexOf(".");
    const stem = dot > Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) ? path.slice(0, dot) : path;
    const ext = path.slice(stem.length);
    for (let n = 2; this.saved.has(written); n++) written = `${stem} (${n})${ext}`;
    const bytes = base64ToBytes(contentBase64);
    this.savedBytes.set(written, bytes);
    this.saved.set(written, new TextDecoder().decode(bytes));
    return written;
  }

  async RevealInFinder(path: string): Promise<void> {
    if (this.revealError) throw this.revealError;
    this.revealed.push(path);
  }
}

interface Job {
  pageCount: number;
  results: Map<number, string>;
}

/**
 * The service side: jobs by id, each page recognised as "Page {n} of {id}"
 * when uploaded. Faults are scripted per operation.
 */
export class FakeService implements PdfJobProtocol {
  jobs = new Map<string, Job>();
  quotaAsked: number[] = [];
  created: Array<[string, number]> = [];
  uploaded: Array<[string, number]> = [];
  cleanedUp: string[] = [];
  /** The error each quota check fails with, if any. */
  quotaError: (pages: number) => Error | null = () => null;
  /** The account's balance: a quota check asks for no more, each accepted page costs one. Unlimited when null. */
  credits: number | null = null;
  /** Called at each quota check before it answers (a test may hold it there). */
  onQuota: (pages: number) => Promise<void> | void = () => undefined;
  createError: Error | null = null;
  completedError: Error | null = null;
  cleanupError: Error | null = null;
  /** The error a page's upload fails with, if any (the job fails there). */
  uploadError: (pdfId: string, page: number) => Error | null = () => null;
  /** Markdown the service recognises for a page. */
  recognise: (pdfId: string, page: number) => string = (pdfId, page) => `Page ${page + 1} of ${pdfId}`;
  /** Called before each page is handed over, so a test can look at the batch or move the clock. */
  beforePage: (page: number, pdfId: string) => Promise<void> | void = () => undefined;
  /** Called before each page's upload; a run's Stop ends the wait. */
  beforeUpload: (pdfId: string, page: number) => Promise<void> | void = () => undefined;
  /** Called once a run has uploaded its pages, before their results are handed over. */
  afterUploads: (pdfId: string) => Promise<void> | void = () => undefined;

  async checkPdfQuota(pages: number): Promise<void> {
    this.quotaAsked.push(pages);
    await this.onQuota(pages);
    const e = this.quotaError(pages);
    if (e) throw e;
    if (this.credits !== null && pages > this.credits) throw new Error(ErrorKind.InsufficientCredits);
  }

  async createPdfJob(pdfId: string, pageCount: number): Promise<void> {
    this.created.push([pdfId, pageCount]);
    if (this.createError) throw this.createError;
    this.jobs.set(pdfId, { pageCount, results: new Map() });
  }

  async fetchCompletedPdfPages(pdfId: string): Promise<Set<number>> {
    if (this.completedError) throw this.completedError;
    const job = this.jobs.get(pdfId);
    if (!job) throw new Error(ErrorKind.PdfJobNotFound);
    return new Set(job.results.keys());
  }

  async readCompletedPdfResults(pdfId: string): Promise<Map<number, string>> {
    // As the results table: a forgotten job has no rows, which reads as no results.
    return new Map(this.jobs.get(pdfId)?.results ?? []);
  }

  async cleanupPdfJob(pdfId: string): Promise<void> {
    this.cleanedUp.push(pdfId);
    if (this.cleanupError) throw this.cleanupError;
    this.jobs.delete(pdfId);
  }

  async runPdfJob(
    _documentId: string,
    pdfId: string,
    pageCount: number,
    onPage: (pageIndex: number, markdown: string) => Promise<void> | void,
    completedPages: ReadonlySet<number>,
    options: PdfJobRunOptions = {},
  ): Promise<void> {
    const job = this.jobs.get(pdfId);
    const stopped = () => {
      if (options.signal?.aborted) throw options.signal.reason;
    };
    try {
      for (let page = 0; page < pageCount; page++) {
        stopped();
        if (completedPages.has(page)) continue;
        await untilCancelled(Promise.resolve(this.beforeUpload(pdfId, page)), options.signal);
        const e = this.uploadError(pdfId, page);
        // As the protocol does: a refused upload names its page.
        if (e) throw Object.assign(e, { step: "upload", page: page + 1 });
        if (!job) throw new Error(ErrorKind.PdfJobNotFound);
        if (this.credits !== null) {
          if (this.credits <= 0) throw new Error(ErrorKind.InsufficientCredits);
          this.credits -= 1;
        }
        this.uploaded.push([pdfId, page]);
        job.results.set(page, this.recognise(pdfId, page));
        options.onPageSent?.(page);
      }
    } catch (e) {
      // The pages before the refused one were uploaded and are recognised, as on the service.
      await this.handOver(pdfId, job, pageCount, onPage, () => undefined, true);
      throw e;
    } finally {
      options.onUploadsEnded?.();
    }
    await this.afterUploads(pdfId);
    await this.handOver(pdfId, job, pageCount, onPage, stopped, false);
  }

  private async handOver(
    pdfId: string,
    job: Job | undefined,
    pageCount: number,
    onPage: (pageIndex: number, markdown: string) => Promise<void> | void,
    stopped: () => void,
    leadingOnly: boolean,
  ): Promise<void> {
    for (let page = 0; page < pageCount; page++) {
      stopped();
      const result = job?.results.get(page);
      if (result === undefined) {
        if (leadingOnly) return;
        throw new Error(`Page ${page + 1}/${pageCount}: recognition timed out after 300s`);
      }
      await this.beforePage(page, pdfId);
      await onPage(page, result);
    }
  }

  /** Makes a job with some pages already recognised, as a run that failed part-way leaves it. */
  seedJob(pdfId: string, pageCount: number, done: number[]): void {
    const results = new Map<number, string>();
    for (const page of done) results.set(page, this.recognise(pdfId, page));
    this.jobs.set(pdfId, { pageCount, results });
  }
}

/** A Storage kept in memory. */
export class MemoryStore {
  map = new Map<string, string>();
  getItem(k: string): string | null {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string): void {
    this.map.set(k, String(v));
  }
  removeItem(k: string): void {
    this.map.delete(k);
  }
}

export const EN: Record<string, string> = {
  "pdfOcr.noPdfInFolder": "No PDF files found in the selected folder",
  "pdfOcr.errorLoadingFile": "Failed to load PDF file",
  "pdfOcr.errorNotLoggedIn": "Please log in to continue",
  "pdfOcr.errorInsufficientCredits": "Insufficient credits",
  "pdfOcr.errorQuota": "Quota check failed",
  "pdfOcr.errorProcessing": "OCR processing failed",
  "pdfOcr.errorJobExpired": "Server job expired, retrying starts from the beginning",
  "pdfOcr.leaveWarning": "PDF OCR is in progress. Leaving now will cause the task to fail.",
  "pdfOcr.partialPagePlaceholder": "[Page {{page}} was not recognized]",
  "pdfOcr.errorExportPartial": "Failed to export completed pages",
  "pdfOcr.exportPartialEmpty": "No pages have been recognized yet",
  "pdfOcr.errorRevealFile": "Failed to show the output file in the file manager",
  "pdfRun.stopped": "Stopped. Continue when you are ready.",
  "pdfRun.sourceChanged": "This PDF has changed since its progress was saved; continuing would mix two documents.",
  // Which step of a file failed, and the service's answer, as a row tells them.
  ...Object.fromEntries(Object.entries(englishTable.pdfRun.failedStep).map(([key, text]) => [`pdfRun.failedStep.${key}`, text])),
  ...Object.fromEntries(Object.entries(englishTable.pdfRun.cause).map(([key, text]) => [`pdfRun.cause.${key}`, text])),
  // The common native causes, as a row tells them.
  ...Object.fromEntries(Object.entries(englishTable.nativeErrors).map(([key, text]) => [`nativeErrors.${key}`, text])),
};

export function englishText(key: string, values?: Record<string, string | number>): string {
  const text = EN[key];
  if (text === undefined) throw new Error(`no text for ${key}`);
  return text.replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values?.[name] ?? ""));
}

export interface BatchRig {
  native: FakeNative;
  service: FakeService;
  storage: MemoryStore;
  notices: string[];
  creditsDialogs: number;
  refreshes: number[];
  guards: Array<["register", string, string | undefined] | ["unregister", string]>;
  clock: { now: number };
  deps: PdfBatchDeps;
}

let rigs = 0;

export function batchRig(userId: string | null = "user-1", shared?: Partial<Pick<BatchRig, "native" | "service" | "storage">>): BatchRig {
  const rig = {
    native: shared?.native ?? new FakeNative(),
    service: shared?.service ?? new FakeService(),
    storage: shared?.storage ?? new MemoryStore(),
    notices: [] as string[],
    creditsDialogs: 0,
    refreshes: [] as number[],
    guards: [] as BatchRig["guards"],
    clock: { now: 1_000_000 },
  } as BatchRig;
  let ids = 0;
  const prefix = `r${++rigs}`;
  rig.deps = {
    refreshUser: async () => {
      rig.refreshes.push(rig.clock.now);
    },
    openCreditsDialog: () => {
      rig.creditsDialogs++;
    },
    userId,
    guard: {
      register: (key, record) => rig.guards.push(["register", key, record.message]),
      unregister: (key) => rig.guards.push(["unregister", key]),
    },
    notifyError: (message) => rig.notices.push(message),
    t: englishText,
    native: rig.native,
    protocol: rig.service,
    storage: rig.storage,
    now: () => rig.clock.now,
    newId: () => `${prefix}-job-${++ids}`,
    scheduler: new RunScheduler(),
  };
  return rig;
}

/** Matches a row's kept text whose English rendering is `text` (rows keep keys, not sentences). */
export function says(text: string): { asymmetricMatch(actual: unknown): boolean; toString(): string } {
  return {
    asymmetricMatch: (actual: unknown) => {
      const kept = readRowText(actual);
      return kept !== undefined && renderRowText(kept, englishText) === text;
    },
    toString: () => `says(${JSON.stringify(text)})`,
  };
}
