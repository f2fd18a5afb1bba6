// The PDF screen's list: the picked PDFs, the chosen format, and the runs that send them to
// the service as one client of the program's run scheduler. What happens to one file in a run
// is PdfFileRun's (fileRun.ts); what is kept of files holding a job is PausedKeeping's. Plain
// state and operations; the screen subscribes and renders getState().
import { AppLog, AppService, ErrorKind, ImageService, PDFService, baseName, isErrorKind } from "../bridge";
import { naturalOrder } from "../bridge/naturalOrder";
import { requireAccessToken } from "../account/account";
import { backend as pageBackend, tokenBackendClient } from "../account/backend";
import { isTimeoutError, timedOutError } from "../net/signals";
import { programScheduler } from "../run";
import { BATCH_ENGINE_SLOTS, MAX_IN_FLIGHT, untilCancelled, type Release, type RunAccount, type RunScheduler } from "../run/scheduler";
import type { PdfBatchDeps, PdfBatchNative, PdfBatchStorage, PdfJobProtocol } from "./deps";
import { defaultPageAssembler, type PageAssembler, type PageAssemblerFactory } from "./assemble";
import { LocalFileError, PdfFileRun, StoppedError, localFailure, messageOf, outputPathFor, type FileRunDeps, type FileRunResult } from "./fileRun";
import { createPdfProtocol } from "./protocol";
import { PausedKeeping } from "./pausedKeeping";
import { rowText } from "./rowState";
import {
  readPausedFiles,
  reconcilePausedFiles,
  restoredFile,
  restoredFormat,
  type PausedFile,
} from "./pausedFiles";
import type {
  PdfBatchCounts,
  PdfBatchFile,
  PdfBatchPhase,
  PdfBatchProgress,
  PdfBatchView,
  PdfFilteredFile,
  PdfOutputFormat,
} from "./types";

export type { PdfBatchDeps } from "./deps";
export * from "./types";
export { outputPathFor } from "./fileRun";

const CREDIT_REFRESH_INTERVAL_MS = 10_000;
/** Longest wait for one refresh of the user's credits; a run never waits for one longer. */
export const CREDIT_REFRESH_TIMEOUT_MS = 15_000;
/**
 * Files that render and upload at once, each with its document open: the engine's documents
 * that batch work may hold (one stays free for interactive use). They share the program's
 * pacer, so the service sees the upload rate of one large PDF however many small files go
 * up side by side.
 */
export const MAX_FILES_UPLOADING = BATCH_ENGINE_SLOTS;
/**
 * Files started and not yet settled, those whose pages have all gone up and that
 * only wait for their last results included. Waiting holds no document and
 * costs one read now and then, so for a folder of small files the service's
 * recognition time overlaps across files instead of adding up.
 */
export const MAX_FILES_IN_FLIGHT = MAX_IN_FLIGHT;
/** Least time between two notices of a run's progress to the screen, for lists longer than the next. */
export const RUN_NOTIFY_INTERVAL_MS = 200;
/** A list this long is cheap to draw: every change of a run is told at once. */
export const RUN_NOTIFY_EVERY_CHANGE_UP_TO = 20;

interface Inner {
  phase: PdfBatchPhase;
  files: PdfBatchFile[];
  outputFormat: PdfOutputFormat | "";
  attempted: boolean;
  isLoadingFiles: boolean;
  /** The host's first list of paused PDFs has not been brought in yet: nothing may run. */
  isReconciling: boolean;
  isFinalizing: boolean;
  isStopping: boolean;
  currentFileIndex: number;
  onlyAttention: boolean;
  confirmDiscardPath: string | null;
  confirmReset: boolean;
}

export function countFiles(files: ReadonlyArray<PdfBatchFile>): PdfBatchCounts {
  let totalPages = 0;
  const n = { pending: 0, processing: 0, done: 0, attention: 0, skipped: 0, discarded: 0 };
  for (const f of files) {
    totalPages += f.pageCount;
    n[f.status] += 1;
  }
  return {
    total: files.length,
    totalPages,
    pending: n.pending,
    processing: n.processing,
    completed: n.done,
    attention: n.attention,
    skipped: n.skipped,
    discarded: n.discarded,
    processable: n.pending + n.processing + n.done + n.attention + n.discarded,
    settled: n.done + n.attention + n.discarded,
  };
}

function viewOf(s: Inner): PdfBatchView {
  const counts = countFiles(s.files);
  const filteredFiles: PdfFilteredFile[] = [];
  s.files.forEach((file, originalIndex) => {
    if (!s.onlyAttention || file.status === "attention") filteredFiles.push({ file, originalIndex });
  });
  const isProcessing = s.phase === "processing";
  const isBusy = s.isLoadingFiles || s.isReconciling || isProcessing || s.isFinalizing;
  return {
    phase: s.phase,
    files: s.files,
    filteredFiles,
    outputFormat: s.outputFormat,
    outputFormatError: s.attempted && s.phase === "setup" && s.outputFormat === "",
    fileSelectionError: s.attempted && s.phase === "setup" && s.files.length === 0,
    isLoadingFiles: s.isLoadingFiles,
    isProcessing,
    isFinalizing: s.isFinalizing,
    isStopping: s.isStopping,
    isBusy,
    isComplete: s.phase === "settled" && counts.processable > 0 && counts.pending === 0 && counts.attention === 0,
    controlsDisabled: s.phase !== "setup" || isBusy,
    counts,
    currentFileIndex: s.currentFileIndex,
    onlyAttention: s.onlyAttention,
    confirmDiscardPath: s.confirmDiscardPath,
    confirmReset: s.confirmReset,
  };
}

/** Progress of a run for a window title, from a view. */
export function progressOf(view: PdfBatchView): PdfBatchProgress {
  const current = view.currentFileIndex >= 0 ? view.files[view.currentFileIndex] : undefined;
  return {
    filesDone: view.counts.settled,
    filesTotal: view.counts.processable,
    currentName: current?.name ?? null,
    currentPagesDone: current ? Math.min(current.completedPagesCount ?? 0, current.pageCount) : 0,
    currentPageCount: current?.pageCount ?? 0,
  };
}

/** Fails with "TimeoutError" when `p` has not settled within `ms`. */
function withinTime<T>(p: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(timedOutError()), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

/** One run of the list over some of its files. */
interface Run {
  readonly format: PdfOutputFormat;
  /** The account the run works for: its requests carry this account's token. */
  readonly account: RunAccount & { dispose?(): void };
  /** Cancelled by stop(): the files in flight pause with their jobs, every wait gives up. */
  readonly stop: AbortController;
  /** Settles when the run has ended, however it ended. */
  readonly ended: Promise<void>;
  /** Whether more files may start; false once the run is stopped or a file ended it. */
  admitting: boolean;
  /** Files being processed, in the order they started (for the current file). */
  readonly started: number[];
  /** Notices already shown in this run: several files failing alike say it once. */
  readonly notices: Set<string>;
  creditsDialogOpened: boolean;
  lastCreditRefresh: number;
}

export function defaultNative(): PdfBatchNative {
  return {
    OpenPDF: PDFService.OpenPDF,
    ClosePDF: PDFService.ClosePDF,
    RenderPage: PDFService.RenderPage,
    RenderPageHandle: PDFService.RenderPageHandle,
    ReleaseHandle: ImageService.ReleaseHandle,
    SelectPDFFiles: AppService.SelectPDFFiles,
    SelectPDFFolder: AppService.SelectPDFFolder,
    SavePdfOutput: (account, pdfPath, pdfId, wantedPath, contentBase64) =>
      AppService.SavePdfOutput(account, pdfPath, pdfId, { path: wantedPath }, contentBase64),
    RevealInFinder: AppService.RevealInFinder,
    KeepPausedPDF: AppService.KeepPausedPDF,
    ForgetPausedPDF: AppService.ForgetPausedPDF,
    ListPausedPDFs: AppService.ListPausedPDFs,
  };
}

function pageStorage(): PdfBatchStorage | null {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
}

function randomId(): string {
  return crypto.randomUUID();
}

const NEVER = new AbortController().signal;

let guardKeys = 0;

export class PdfBatch {
  private inner: Inner = {
    phase: "setup",
    files: [],
    outputFormat: "",
    attempted: false,
    isLoadingFiles: false,
    isReconciling: false,
    isFinalizing: false,
    isStopping: false,
    currentFileIndex: -1,
    onlyAttention: false,
    confirmDiscardPath: null,
    confirmReset: false,
  };
  private view: PdfBatchView;
  private readonly listeners = new Set<() => void>();
  private disposed = false;
  private readonly guardKey = `pdf-ocr-${++guardKeys}`;
  private guarded = false;

  private readonly native: PdfBatchNative;
  private readonly storage: PdfBatchStorage | null;
  private readonly now: () => number;
  private readonly newId: () => string;
  private readonly assembler: PageAssemblerFactory;
  private readonly scheduler: RunScheduler;
  private readonly keeping: PausedKeeping;
  private run: Run | null = null;
  /** Settles once the host's first list of paused PDFs has been brought in (or could not be read). */
  private readonly firstReconcile: Promise<void>;
  /** Rendered pages this batch holds in the host and has not let go of. */
  private readonly heldPages = new Set<string>();
  /** The credit refresh under way, and whether another was asked for while it ran. */
  private refreshing: Promise<void> | null = null;
  private refreshAgain = false;
  /** A notice of run progress waiting for its turn, and when the listeners were last told. */
  private notifyTimer: ReturnType<typeof setTimeout> | null = null;
  private lastNotified = -Infinity;

  constructor(private readonly deps: PdfBatchDeps) {
    this.native = deps.native ?? defaultNative();
    this.storage = deps.storage === undefined ? pageStorage() : deps.storage;
    this.now = deps.now ?? (() => Date.now());
    this.newId = deps.newId ?? randomId;
    this.assembler = deps.assembler ?? defaultPageAssembler;
    this.scheduler = deps.scheduler ?? programScheduler();
    this.keeping = new PausedKeeping(deps.userId, this.storage, this.native, this.now, (path) => deps.sourceRoots?.rootOf(path) ?? "");
    this.restorePausedFiles();
    if (this.keeping.active) this.inner = { ...this.inner, isReconciling: true };
    this.view = viewOf(this.inner);
    this.firstReconcile = this.reconcileWithHost().finally(() => {
      if (this.inner.isReconciling) this.update({ isReconciling: false });
      this.askRestoredProgress();
    });
  }

  getState = (): PdfBatchView => this.view;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** Stops telling the screen about changes. A run that goes on still finishes and keeps its files. */
  dispose = (): void => {
    this.disposed = true;
    this.listeners.clear();
    if (this.notifyTimer !== null) clearTimeout(this.notifyTimer);
    this.notifyTimer = null;
  };

  /** Settles once the list may run: the host's first list of paused PDFs has been brought in. */
  ready = (): Promise<void> => this.firstReconcile;

  // ---- the account and the service ----

  /** The account a run (or an operation on a paused file) works for, bound to this list's user. */
  private newAccount(): RunAccount & { dispose?(): void } {
    const made = this.deps.runAccount?.();
    if (made) return made;
    const client = this.deps.backend ?? pageBackend;
    return { userId: this.deps.userId ?? "", accessToken: () => requireAccessToken(client), ended: NEVER };
  }

  /** The service's job operations sending `account`'s token, sharing the program's pacer. */
  private protocolFor(account: RunAccount): PdfJobProtocol {
    if (this.deps.protocol) return this.deps.protocol;
    return createPdfProtocol({
      backend: this.deps.backend ?? tokenBackendClient(() => account.accessToken()),
      accessToken: () => account.accessToken(),
      pacer: this.scheduler.pacer,
      renderPageHandle: async (id, page) => {
        const rendered = await this.native.RenderPageHandle(id, page);
        if (rendered.handle) this.heldPages.add(rendered.handle);
        return rendered;
      },
      releaseHandle: async (handle) => {
        await this.native.ReleaseHandle(handle);
        this.heldPages.delete(handle);
      },
    });
  }

  /** Runs `work` with the service's operations for this list's account, outside any run. */
  private async withService<T>(work: (protocol: PdfJobProtocol) => Promise<T>): Promise<T> {
    const account = this.newAccount();
    try {
      return await work(this.protocolFor(account));
    } finally {
      account.dispose?.();
    }
  }

  // ---- adding files ----

  selectFiles = async (): Promise<void> => {
    if (!this.canAdd()) return;
    let paths: string[] | null | undefined;
    try {
      paths = await this.native.SelectPDFFiles();
    } catch (e) {
      this.deps.notifyError(this.loadingError(e));
      return;
    }
    if (!paths || paths.length === 0) return;
    await this.addPaths(paths);
  };

  selectFolder = async (): Promise<void> => {
    if (!this.canAdd()) return;
    let result: Awaited<ReturnType<PdfBatchNative["SelectPDFFolder"]>>;
    try {
      result = await this.native.SelectPDFFolder();
    } catch (e) {
      this.deps.notifyError(this.loadingError(e));
      return;
    }
    if (!result || result.cancelled) return;
    if (!result.paths || result.paths.length === 0) {
      this.deps.notifyError(this.deps.t("pdfOcr.noPdfInFolder"));
      return;
    }
    // Listed as the file manager lists them: n1, n2, n10.
    await this.addPaths(naturalOrder(result.paths));
  };

  /** Adds PDFs by path (from a picker or a drop), each inspected for its page count. */
  addPaths = async (paths: string[]): Promise<void> => {
    if (!this.canAdd()) return;
    const listed = new Set(this.inner.files.map((f) => f.path));
    const fresh: string[] = [];
    for (const p of paths) {
      if (typeof p !== "string" || p === "" || listed.has(p)) continue;
      listed.add(p);
      fresh.push(p);
    }
    if (fresh.length === 0) return;

    this.update({ isLoadingFiles: true });
    const records: PdfBatchFile[] = [];
    try {
      for (const path of fresh) records.push(await this.inspect(path));
    } finally {
      const present = new Set(this.inner.files.map((f) => f.path));
      this.update({
        files: [...this.inner.files, ...records.filter((r) => !present.has(r.path))],
        isLoadingFiles: false,
      });
    }
  };

  private async inspect(path: string): Promise<PdfBatchFile> {
    let documentId: string | null = null;
    try {
      const opened = await this.native.OpenPDF(path);
      if (opened?.documentId) documentId = opened.documentId;
      if (!opened || !(opened.pageCount > 0)) throw new Error("Failed to open PDF");
      return { path, name: baseName(path), pageCount: opened.pageCount, status: "pending" };
    } catch (e) {
      AppLog.error(`[PDF OCR] Failed to inspect ${path}:`, e);
      return { path, name: baseName(path), pageCount: 0, status: "skipped", error: rowText("pdfOcr.errorLoadingFile") };
    } finally {
      if (documentId) await this.closeDocument(documentId, path);
    }
  }

  private closeDocument = async (documentId: string, path: string): Promise<void> => {
    try {
      await this.native.ClosePDF(documentId);
    } catch (e) {
      AppLog.error(`[PDF OCR] Failed to close ${path}:`, e);
    }
  };

  /** Files may be added while the host's first list comes in (a run may not start then). */
  private canAdd(): boolean {
    const s = this.inner;
    return s.phase === "setup" && !s.isLoadingFiles && !s.isFinalizing;
  }

  private loadingError(e: unknown): string {
    const message = messageOf(e);
    const text = this.deps.t("pdfOcr.errorLoadingFile");
    return message ? `${text}: ${message}` : text;
  }

  setOutputFormat = (value: PdfOutputFormat | ""): void => {
    if (!this.canAdd()) return;
    this.update({ outputFormat: value });
  };

  // ---- running ----

  start = async (): Promise<void> => {
    await this.firstReconcile;
    if (this.view.isBusy) return;
    this.update({ attempted: true });
    if (this.inner.files.length === 0 || this.inner.outputFormat === "") return;
    const indexes: number[] = [];
    this.inner.files.forEach((f, i) => {
      if (f.status === "pending" || f.status === "attention") indexes.push(i);
    });
    await this.runBatch(indexes);
  };

  continueFile = async (index: number): Promise<void> => {
    await this.firstReconcile;
    if (this.view.isBusy) return;
    if (this.inner.outputFormat === "") {
      this.update({ attempted: true });
      return;
    }
    await this.runBatch([index]);
  };

  /**
   * Pauses the files in flight with their jobs kept, and starts no more: files
   * not yet reached stay pending. Every wait of the run (a file's turn, an open,
   * a save, a credit refresh) gives up. Resolves once the run has come to rest
   * (at once when none goes on).
   */
  stop = (): Promise<void> => {
    const run = this.run;
    if (!run) return Promise.resolve();
    if (!run.stop.signal.aborted) {
      run.admitting = false;
      this.update({ isStopping: true });
      run.stop.abort(new StoppedError());
    }
    return run.ended;
  };

  /**
   * Runs the files in list order, several at a time: a file starts once the scheduler
   * gives it a place in flight and an engine document, opens its PDF, and is admitted
   * (its credits reserved, its job made) once the file before it has been. Files may
   * finish in any order. The run ends when the account that started it signs out.
   *
   * A file whose pages do not fit beside what the files in flight still need waits for them;
   * when nothing else runs and it still does not fit, it is stopped with "Insufficient credits"
   * before its job is made and the run starts no later file: those stay pending, untouched and
   * unpaid (even a smaller one that would fit), the credits dialog tells what finishing the
   * list needs, and Continue goes on from there once credits were added.
   */
  private async runBatch(indexes: number[]): Promise<void> {
    const format = this.inner.outputFormat;
    if (indexes.length === 0 || format === "") return;
    let ended!: () => void;
    const account = this.newAccount();
    const run: Run = {
      format,
      account,
      stop: new AbortController(),
      ended: new Promise<void>((resolve) => (ended = resolve)),
      admitting: true,
      started: [],
      notices: new Set(),
      creditsDialogOpened: false,
      lastCreditRefresh: this.now(),
    };
    this.run = run;
    const endOfAccount = () => (run.admitting = false);
    account.ended.addEventListener("abort", endOfAccount, { once: true });
    const inFlight = new Set<Promise<void>>();
    try {
      this.update({ phase: "processing" });
      const deps = this.fileRunDeps(account);
      let previousAdmission: Promise<void> = Promise.resolve();
      for (const index of indexes) {
        if (!run.admitting) break;
        const file = this.inner.files[index];
        if (!file || file.status === "skipped" || file.status === "discarded") continue;
        let place: Release;
        let engine: Release;
        try {
          place = await this.scheduler.inFlight(run.stop.signal, account.ended);
          try {
            engine = await this.scheduler.engine("batch", run.stop.signal, account.ended);
          } catch (e) {
            place();
            throw e;
          }
        } catch {
          break;
        }
        if (!run.admitting) {
          engine();
          place();
          break;
        }
        let admitted!: () => void;
        const admission = new Promise<void>((resolve) => (admitted = resolve));
        const fileRun = new PdfFileRun(
          {
            file,
            format,
            turn: previousAdmission,
            mayStart: () => run.admitting,
            endAdmissions: () => (run.admitting = false),
            signal: run.stop.signal,
          },
          deps,
          {
            change: (patch) => this.patchFile(file.path, patch, patch.status === "processing" ? { currentFileIndex: index } : {}),
            admitted,
            documentClosed: engine,
            pageReceived: () => {
              if (this.now() - run.lastCreditRefresh > CREDIT_REFRESH_INTERVAL_MS) {
                run.lastCreditRefresh = this.now();
                void this.refreshCredits(run);
              }
            },
            lateSave: (pdfId, written) => this.savedAfterAll(file.path, pdfId, written),
          },
        );
        run.started.push(index);
        const task = fileRun.start().then(
          (result) => {
            this.fileEnded(run, index, file, result);
            void this.refreshCredits(run);
          },
          (e: unknown) => AppLog.error("[PDF OCR] File run failed:", e),
        );
        const settled = task.finally(() => {
          engine();
          place();
          inFlight.delete(settled);
          if (run.started.includes(index)) this.update({ currentFileIndex: this.currentAfter(run, index) });
        });
        inFlight.add(settled);
        previousAdmission = admission;
      }
      await Promise.all(inFlight);
      // A refresh that hangs holds the run's end no longer than Stop.
      if (this.refreshing) await untilCancelled(this.refreshing, run.stop.signal).catch(() => undefined);
    } finally {
      await Promise.all(inFlight);
      account.ended.removeEventListener("abort", endOfAccount);
      account.dispose?.();
      this.run = null;
      this.releaseHeldPages();
      this.update({ currentFileIndex: -1, phase: "settled", isStopping: false });
      ended();
    }
  }

  private fileRunDeps(account: RunAccount): FileRunDeps {
    return {
      native: this.native,
      protocol: this.protocolFor(account),
      scheduler: this.scheduler,
      account,
      assembler: this.assembler,
      newId: this.newId,
      t: this.deps.t,
      keptByHost: (path, pdfId) =>
        this.keeping.keptByHost(
          this.inner.files.find((f) => f.path === path),
          this.inner.outputFormat,
          pdfId,
        ),
      saveJobOutput: (path, pdfId, wantedPath, content) => this.saveJobOutput(path, pdfId, wantedPath, content),
      deleteSavedJob: (path, pdfId, failureLine) => this.deleteSavedJob(path, pdfId, failureLine),
      closeDocument: this.closeDocument,
    };
  }

  /** What a file's end means for the run: one the run never reached is put back as it was. */
  private fileEnded(run: Run, index: number, file: PdfBatchFile, result: FileRunResult): void {
    if (result.outcome === "notReached") {
      // Another file ended the run (signed out, credits, quota) while this one waited its turn.
      this.restoreFile(file.path, file);
      return;
    }
    if (result.outcome !== "aborted") return;
    // No file after this one starts (decided before the next is let in); those in flight go on.
    run.admitting = false;
    if (result.notice === "credits") {
      if (!run.creditsDialogOpened) this.deps.openCreditsDialog();
      run.creditsDialogOpened = true;
    } else {
      if (!run.notices.has(result.message)) this.deps.notifyError(result.message);
      run.notices.add(result.message);
    }
  }

  /**
   * A save the run stopped waiting for (a folder that stopped answering) that finished after
   * all: the row still paused with that job is saved, and the job goes.
   */
  private savedAfterAll(path: string, pdfId: string, written: string): void {
    AppLog.info(`[PDF OCR] ${pdfId} Saved as ${written} after the run stopped waiting`);
    const file = this.inner.files.find((f) => f.path === path);
    if (file && file.pdfId === pdfId && file.status === "attention") {
      this.patchFile(path, {
        status: "done",
        stage: undefined,
        error: undefined,
        failure: undefined,
        outputPath: written,
        pdfId: undefined,
        paidPagesCount: undefined,
        source: undefined,
        completedPagesCount: file.pageCount,
      });
    }
    void this.deleteSavedJob(path, pdfId, "[PDF OCR] Completed PDF cleanup failed:");
  }

  /**
   * Lets go of every page this batch still holds in the host, once a run has ended: each page
   * is let go of after its upload, so only one whose release failed is left. The host's store
   * is shared with image preparation and screen captures, whose bytes must stay.
   */
  private releaseHeldPages(): void {
    for (const handle of [...this.heldPages]) {
      this.native.ReleaseHandle(handle).then(
        () => this.heldPages.delete(handle),
        (e: unknown) => AppLog.warn("[PDF OCR] Failed to release a rendered page:", e),
      );
    }
  }

  /**
   * Reads the user's credits again, within a time limit. Asked while a refresh
   * runs, it makes one more after it instead of one per file that ended meanwhile.
   */
  private refreshCredits(run: Run): Promise<void> {
    // A run whose account signed out reads nobody's credits.
    if (run.account.ended.aborted) return Promise.resolve();
    if (this.refreshing) {
      this.refreshAgain = true;
      return this.refreshing;
    }
    const refresh = async () => {
      do {
        this.refreshAgain = false;
        try {
          await withinTime(this.deps.refreshUser(), CREDIT_REFRESH_TIMEOUT_MS);
        } catch (e) {
          AppLog.error("[PDF OCR] Failed to refresh credits:", e);
          // One that hung is not followed at once by another that would hang as well.
          if (isTimeoutError(e)) this.refreshAgain = false;
        }
      } while (this.refreshAgain);
    };
    const refreshing = refresh().finally(() => {
      if (this.refreshing === refreshing) this.refreshing = null;
    });
    this.refreshing = refreshing;
    return refreshing;
  }

  /** The file started last of those still processing, once `index` no longer is. */
  private currentAfter(run: Run, index: number): number {
    const at = run.started.indexOf(index);
    if (at >= 0) run.started.splice(at, 1);
    return run.started.length > 0 ? run.started[run.started.length - 1] : -1;
  }

  // ---- paused files ----

  exportPartial = async (file: PdfBatchFile, index: number): Promise<void> => {
    await this.firstReconcile;
    const current = this.inner.files[index];
    if (!current || current.path !== file.path || !current.pdfId || this.view.isBusy) return;
    const format = this.inner.outputFormat;
    if (format === "") {
      this.update({ attempted: true });
      return;
    }
    const pdfId = current.pdfId;
    const path = current.path;
    this.update({ isFinalizing: true });
    let output: PageAssembler | null = null;
    try {
      await this.withService(async (protocol) => {
        const results = await protocol.readCompletedPdfResults(pdfId);
        if (results.size === 0) {
          // The results table reads the same for a job with nothing recognised yet and for
          // one the service has forgotten; only the job itself tells them apart.
          await failIfJobGone(protocol, pdfId);
          this.deps.notifyError(this.deps.t("pdfOcr.exportPartialEmpty"));
          return;
        }
        output = this.assembler(format, current.pageCount);
        for (let page = 1; page <= current.pageCount; page++) {
          const markdown = results.get(page - 1) ?? this.deps.t("pdfOcr.partialPagePlaceholder", { page });
          await output.add(page - 1, markdown);
        }
        const content = await output.finish();
        const written = await this.saveJobOutput(path, pdfId, outputPathFor(path, `partial.${format}`), content);
        let recognised = 0;
        for (const i of results.keys()) if (i >= 0 && i < current.pageCount) recognised++;
        this.patchFile(path, {
          status: "done",
          outputPath: written,
          pdfId: undefined,
          paidPagesCount: undefined,
          error: undefined,
          failure: undefined,
          source: undefined,
          sourceChanged: undefined,
          completedPagesCount: recognised,
          completedPagesUnknown: undefined,
        });
        await this.deleteSavedJob(path, pdfId, "[PDF OCR] Exported PDF cleanup failed:", protocol);
      });
    } catch (e) {
      AppLog.error(`[PDF OCR] ${pdfId} | Partial export failed:`, e);
      if (isErrorKind(e, ErrorKind.PdfJobNotFound)) {
        this.patchFile(path, { status: "attention", pdfId: undefined, paidPagesCount: undefined, error: rowText("pdfOcr.errorJobExpired") });
      }
      const text = this.deps.t("pdfOcr.errorExportPartial");
      this.deps.notifyError(e instanceof LocalFileError && e.message ? `${text}: ${e.message}` : text);
    } finally {
      (output as PageAssembler | null)?.release?.();
      this.update({ isFinalizing: false });
    }
  };

  /**
   * Saves the output that finishes job `pdfId`. The host keeps the job as saved from the moment
   * the output has its name until deleteSavedJob forgets it: a program killed in between is
   * told at its next start that the job is finished, so its output is never saved twice.
   */
  private async saveJobOutput(path: string, pdfId: string, wantedPath: string, content: string): Promise<string> {
    let written: string;
    try {
      written = await this.native.SavePdfOutput(this.deps.userId ?? "", path, pdfId, wantedPath, content);
    } catch (e) {
      throw localFailure(e);
    }
    this.keeping.saved(path);
    return written;
  }

  /**
   * Deletes a saved file's job on the service, then has the host forget the file. A job the
   * service could not delete stays with the host, which names it again at the next start.
   */
  private async deleteSavedJob(path: string, pdfId: string, failureLine: string, protocol?: PdfJobProtocol): Promise<void> {
    try {
      if (protocol) await protocol.cleanupPdfJob(pdfId);
      else await this.withService((p) => p.cleanupPdfJob(pdfId));
    } catch (e) {
      if (!isErrorKind(e, ErrorKind.PdfJobNotFound)) {
        AppLog.warn(failureLine, e);
        return;
      }
    }
    this.keeping.forgetSaved(path, pdfId);
  }

  discardFile = async (file: PdfBatchFile, index: number): Promise<void> => {
    await this.firstReconcile;
    const current = this.inner.files[index];
    if (!current || current.path !== file.path || !current.pdfId || this.view.isBusy) return;
    const pdfId = current.pdfId;
    this.update({ isFinalizing: true });
    // Forgotten first: a program killed before the job is deleted leaves only a job that
    // expires on the service, never a row whose job is gone.
    this.patchFile(current.path, {
      status: "discarded",
      pdfId: undefined,
      paidPagesCount: undefined,
      error: undefined,
      failure: undefined,
      source: undefined,
      sourceChanged: undefined,
      completedPagesUnknown: undefined,
    });
    await this.keeping.settled();
    try {
      await this.withService((p) => p.cleanupPdfJob(pdfId));
    } catch (e) {
      AppLog.warn("[PDF OCR] Discarded PDF cleanup failed:", e);
    }
    this.update({ confirmDiscardPath: null, isFinalizing: false });
  };

  /**
   * Gives up a paused file's job (its pages are not kept) and processes the file
   * from its first page with a new one: for a source that changed since.
   */
  startAfresh = async (index: number): Promise<void> => {
    await this.firstReconcile;
    const current = this.inner.files[index];
    if (!current || this.view.isBusy) return;
    if (this.inner.outputFormat === "") {
      this.update({ attempted: true });
      return;
    }
    if (current.pdfId) this.cleanUpInBackground(current.pdfId, "[PDF OCR] Abandoned job cleanup failed:");
    this.patchFile(current.path, {
      pdfId: undefined,
      paidPagesCount: undefined,
      completedPagesCount: 0,
      source: undefined,
      sourceChanged: undefined,
      error: undefined,
      failure: undefined,
    });
    await this.runBatch([index]);
  };

  /**
   * Takes a file off the list. A file that holds a job (paid progress) goes only
   * with `discardProgress`: the screen asks the user first, as for Discard.
   */
  removeFile = (index: number, options: { discardProgress?: boolean } = {}): void => {
    // Indexes of a run in progress must stay valid.
    if (this.view.isBusy) return;
    const file = this.inner.files[index];
    if (!file) return;
    if (file.pdfId && !options.discardProgress) return;
    const files = this.inner.files.filter((_, i) => i !== index);
    this.update({
      files,
      confirmDiscardPath: this.inner.confirmDiscardPath === file.path ? null : this.inner.confirmDiscardPath,
    });
    if (file.pdfId) this.cleanUpInBackground(file.pdfId, "[PDF OCR] Removed file cleanup failed:");
  };

  revealOutputFile = async (path: string): Promise<void> => {
    try {
      await this.native.RevealInFinder(path);
    } catch (e) {
      AppLog.error(`[PDF OCR] Failed to reveal ${path}:`, e);
      this.deps.notifyError(this.deps.t("pdfOcr.errorRevealFile"));
    }
  };

  // ---- reset and view toggles ----

  requestReset = (): void => {
    if (this.view.isBusy || this.inner.files.length === 0) return;
    if (this.inner.files.some((f) => f.pdfId)) this.update({ confirmReset: true });
    else this.reset();
  };

  cancelReset = (): void => {
    this.update({ confirmReset: false });
  };

  reset = (): void => {
    if (this.view.isBusy) return;
    for (const f of this.inner.files) {
      if (f.pdfId) this.cleanUpInBackground(f.pdfId, "[PDF OCR] Reset cleanup failed:");
    }
    this.update({
      files: [],
      outputFormat: "",
      attempted: false,
      confirmDiscardPath: null,
      confirmReset: false,
      onlyAttention: false,
      currentFileIndex: -1,
      phase: "setup",
    });
  };

  setOnlyAttention = (on: boolean): void => {
    this.update({ onlyAttention: on });
  };

  setConfirmDiscardPath = (path: string | null): void => {
    this.update({ confirmDiscardPath: path });
  };

  private cleanUpInBackground(pdfId: string, failureLine: string): void {
    this.withService((p) => p.cleanupPdfJob(pdfId)).catch((e: unknown) => AppLog.warn(failureLine, e));
  }

  // ---- state ----

  /** Puts a record back as it was (a file the run opened but never reached). */
  private restoreFile(path: string, record: PdfBatchFile): void {
    const index = this.inner.files.findIndex((f) => f.path === path);
    if (index < 0) return;
    const files = this.inner.files.slice();
    files[index] = record;
    const run = this.run;
    const also: Partial<Inner> = run && run.started.includes(index) ? { currentFileIndex: this.currentAfter(run, index) } : {};
    this.update({ ...also, files });
  }

  private patchFile(path: string, patch: Partial<PdfBatchFile>, also: Partial<Inner> = {}): void {
    const index = this.inner.files.findIndex((f) => f.path === path);
    if (index < 0) return;
    const files = this.inner.files.slice();
    const next = { ...files[index], ...patch } as PdfBatchFile & Record<string, unknown>;
    // A field patched to undefined is absent, as the record's optional fields are.
    for (const key of Object.keys(patch)) if (next[key] === undefined) delete next[key];
    files[index] = next;
    // A file that stops processing is no longer the current one, in the same change.
    const run = this.run;
    if (run && patch.status && patch.status !== "processing" && run.started.includes(index)) {
      also = { ...also, currentFileIndex: this.currentAfter(run, index) };
    }
    this.update({ ...also, files });
  }

  private update(patch: Partial<Inner>): void {
    const before = this.inner;
    let next = { ...before, ...patch };
    if (next.onlyAttention && !next.files.some((f) => f.status === "attention")) next = { ...next, onlyAttention: false };
    const changed = (Object.keys(next) as Array<keyof Inner>).some((k) => next[k] !== before[k]);
    if (!changed) return;
    this.inner = next;
    this.view = viewOf(next);
    this.keeping.follow(next.files, next.outputFormat);
    this.followGuard();
    if (this.disposed) return;
    if (this.deps.onProgress && (next.phase === "processing" || before.phase === "processing")) {
      this.deps.onProgress(next.phase === "processing" ? progressOf(this.view) : null);
    }
    // With several files in flight a run's own progress (its files' records, the current file)
    // changes many times a second, and drawing a long list each time takes the page's thread from
    // the run. Anything else (the user's own actions, the run starting or ending) is told at once.
    const runProgress =
      before.phase === "processing" &&
      next.phase === "processing" &&
      next.files.length > RUN_NOTIFY_EVERY_CHANGE_UP_TO &&
      (Object.keys(patch) as Array<keyof Inner>).every((k) => k === "files" || k === "currentFileIndex");
    this.notify(runProgress);
  }

  /**
   * Tells the listeners that the state changed. Changes of a run's progress are told at
   * most once per RUN_NOTIFY_INTERVAL_MS, the latest one always, so that drawing the list
   * does not take the page's thread from the run; getState() is always up to date.
   */
  private notify(throttled: boolean): void {
    if (throttled) {
      if (this.notifyTimer !== null) return;
      const wait = this.lastNotified + RUN_NOTIFY_INTERVAL_MS - Date.now();
      if (wait > 0) {
        this.notifyTimer = setTimeout(() => {
          this.notifyTimer = null;
          this.notifyNow();
        }, wait);
        return;
      }
    }
    this.notifyNow();
  }

  private notifyNow(): void {
    if (this.notifyTimer !== null) clearTimeout(this.notifyTimer);
    this.notifyTimer = null;
    if (this.disposed) return;
    this.lastNotified = Date.now();
    for (const l of [...this.listeners]) l();
  }

  private followGuard(): void {
    const processing = this.inner.phase === "processing";
    if (processing === this.guarded) return;
    this.guarded = processing;
    if (processing) this.deps.guard.register(this.guardKey, { message: this.deps.t("pdfOcr.leaveWarning") });
    else this.deps.guard.unregister(this.guardKey);
  }

  private restorePausedFiles(): void {
    const { userId } = this.deps;
    if (!userId || !this.storage) return;
    const records = readPausedFiles(this.storage, userId);
    if (records.length === 0) return;
    // What the service holds of each is asked once the host's list is in: unknown until then.
    const files = records.map((r) => ({ ...restoredFile(r), completedPagesUnknown: true }));
    this.inner = { ...this.inner, files, outputFormat: restoredFormat(records) };
    // The host kept these when they paused.
    this.keeping.restored(files, this.inner.outputFormat);
  }

  /**
   * Brings the restored list in line with the host's list of paused PDFs, which is on disk
   * before any page of a job is paid for (the page's own storage may lag behind a killed
   * program): rows the host no longer keeps go, jobs it keeps for this user come back. Only
   * rows untouched since they were restored change. Nothing runs before the first one ended.
   */
  private async reconcileWithHost(): Promise<void> {
    const { userId } = this.deps;
    if (!userId || !this.storage) return;
    let host;
    try {
      host = await this.native.ListPausedPDFs(userId);
    } catch (e) {
      AppLog.warn("[PDF OCR] Failed to read the host's paused files:", e);
      return;
    }
    while (this.run) await this.run.ended;
    // A file from a scanned folder saves into the same place of the mirrored tree as before.
    for (const entry of host.files) if (entry.sourceRoot) this.deps.sourceRoots?.remember(entry.path, entry.sourceRoot);
    // Jobs whose output was saved before the program stopped: only the job is left to delete.
    const saved = host.files.filter((f) => f.savedAs !== undefined);
    if (saved.length > 0) host = { ...host, files: host.files.filter((f) => f.savedAs === undefined) };
    for (const entry of saved) {
      AppLog.info(`[PDF OCR] ${entry.pdfId} Saved as ${entry.savedAs} before the program stopped; deleting its job`);
      void this.deleteSavedJob(entry.path, entry.pdfId, "[PDF OCR] Saved PDF cleanup failed:");
    }
    const local = readPausedFiles(this.storage, userId);
    const { records, dropped } = reconcilePausedFiles(local, host);
    const untouched = (file: PdfBatchFile) => this.keeping.isKept(file) && file.status === "attention";
    const gone = new Set(dropped);
    const byPath = new Map(records.map((r) => [r.path, r] as const));
    const files: PdfBatchFile[] = [];
    for (const file of this.inner.files) {
      if (!untouched(file)) {
        files.push(file);
        continue;
      }
      if (gone.has(file.path)) {
        AppLog.info(`[PDF OCR] ${file.pdfId} No longer kept by the host: ${file.name} is off the list`);
        // The host holds nothing for it: nothing to forget there.
        this.keeping.goneFromHost(file.path);
        continue;
      }
      const record = byPath.get(file.path);
      if (record && record.pdfId !== file.pdfId) {
        files.push(this.restoredFromHost(record));
        this.keeping.hostKnows(record);
      } else {
        files.push(file);
      }
    }
    const listed = new Set(this.inner.files.map((f) => f.path));
    for (const record of records) {
      if (listed.has(record.path)) continue;
      AppLog.info(`[PDF OCR] ${record.pdfId} Kept by the host: ${record.name} is back on the list`);
      files.push(this.restoredFromHost(record));
      this.keeping.hostKnows(record);
    }
    if (files.length === this.inner.files.length && files.every((f, i) => f === this.inner.files[i])) return;
    const outputFormat = this.inner.outputFormat === "" ? restoredFormat(records) : this.inner.outputFormat;
    this.update({ files, outputFormat });
  }

  /** A row for a job the host keeps: its last error went with the page's record, so it says it was stopped. */
  private restoredFromHost(record: PausedFile): PdfBatchFile {
    const stopped = !record.error;
    return {
      ...restoredFile({
        ...record,
        error: record.error ?? rowText("pdfRun.stopped"),
        failure: record.failure ?? (stopped ? { reason: "stopped", beforeJob: false } : undefined),
      }),
      completedPagesUnknown: true,
    };
  }

  /**
   * Asks the service what each restored row's job holds: a row brought back after a crash shows
   * its pages done (unknown until the answer) and can be exported at once. A row the user
   * touched meanwhile keeps what its run found.
   */
  private askRestoredProgress(): void {
    const asked = this.inner.files.filter((f) => f.completedPagesUnknown && f.pdfId);
    if (asked.length === 0) return;
    void this.withService(async (protocol) => {
      for (const row of asked) {
        const pdfId = row.pdfId as string;
        let count: number | null = null;
        try {
          const done = await protocol.fetchCompletedPdfPages(pdfId);
          count = 0;
          for (const i of done) if (i >= 0 && i < row.pageCount) count++;
        } catch (e) {
          AppLog.warn(`[PDF OCR] Failed to query completed pages for ${pdfId}:`, e);
          // A job the service forgot has nothing to show; Continue starts it afresh.
          if (isErrorKind(e, ErrorKind.PdfJobNotFound)) count = 0;
        }
        const now = this.inner.files.find((f) => f.path === row.path);
        if (now === undefined || now.pdfId !== pdfId || !now.completedPagesUnknown || now.status !== "attention") continue;
        if (count === null) continue;
        this.patchFile(row.path, { completedPagesCount: count, completedPagesUnknown: undefined });
      }
    });
  }
}

/** Fails with "PDF job not found" when the service no longer knows the job; other failures only log. */
async function failIfJobGone(protocol: PdfJobProtocol, pdfId: string): Promise<void> {
  try {
    await protocol.fetchCompletedPdfPages(pdfId);
  } catch (e) {
    if (isErrorKind(e, ErrorKind.PdfJobNotFound)) throw e;
    AppLog.warn(`[PDF OCR] Failed to query completed pages for ${pdfId}:`, e);
  }
}

/** Makes a batch for a screen; the screen's hook wires the real dependencies. */
export function createPdfBatch(deps: PdfBatchDeps): PdfBatch {
  return new PdfBatch(deps);
}
