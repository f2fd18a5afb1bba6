// The PDF batch: the list of picked PDFs, the chosen format and the run that
// sends them to the service, several files at a time. Plain state and
// operations; the screen subscribes and renders getState().
import {
  AppLog,
  AppService,
  ErrorKind,
  ImageService,
  PDFService,
  baseName,
  isErrorKind,
  replaceExtension,
} from "../bridge";
import { naturalOrder } from "../bridge/naturalOrder";
import { withNativeCause } from "../i18n/nativeErrors";
import { isTimeoutError, timedOutError } from "../net/signals";
import type { PdfBatchDeps, PdfBatchNative, PdfBatchStorage, PdfJobProtocol } from "./deps";
import { defaultPageAssembler, type PageAssembler, type PageAssemblerFactory } from "./assemble";
import { createPdfProtocol } from "./protocol";
import { classifyPdfFailure } from "./rowState";
import { bindingOf, sourceChanged, SourceChangedError } from "./sourceBinding";
import {
  hostDetailsOf,
  pausedRecordOf,
  readHostDetails,
  readPausedFiles,
  reconcilePausedFiles,
  restoredFile,
  restoredFormat,
  writePausedFiles,
  type PausedFile,
} from "./pausedFiles";
import type {
  PdfBatchCounts,
  PdfBatchFile,
  PdfBatchPhase,
  PdfBatchProgress,
  PdfBatchView,
  PdfFileOutcome,
  PdfFilteredFile,
  PdfOutputFormat,
} from "./types";

export type { PdfBatchDeps } from "./deps";
export * from "./types";

const CREDIT_REFRESH_INTERVAL_MS = 10_000;
/** Longest wait for one refresh of the user's credits; a run never waits for one longer. */
export const CREDIT_REFRESH_TIMEOUT_MS = 15_000;
/**
 * Files that render and upload at once, each with its document open. They share
 * one pacer, so the service sees the upload rate of one large PDF however many
 * small files go up side by side.
 */
export const MAX_FILES_UPLOADING = 4;
/**
 * Files started and not yet settled, those whose pages have all gone up and that
 * only wait for their last results included. Waiting holds no document and
 * costs one read now and then, so for a folder of small files the service's
 * recognition time overlaps across files instead of adding up.
 */
export const MAX_FILES_IN_FLIGHT = 24;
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
  const isBusy = s.isLoadingFiles || isProcessing || s.isFinalizing;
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

/**
 * Where the output of `source` goes: the source path with its extension
 * replaced by `extension`. A file name without an extension gets one added,
 * so that the output lands beside the source and never takes the name of the
 * folder it is in (for a folder with a dot in its name) or of the source itself.
 */
export function outputPathFor(source: string, extension: string): string {
  const name = baseName(source);
  return name.lastIndexOf(".") > 0 ? replaceExtension(source, extension) : `${source}.${extension}`;
}

/** A failure of the local side (opening the PDF, writing the output): its reason is worth showing. */
class LocalFileError extends Error {}

/** Why a file opened for a run is given back untouched: the run ended before its turn came. */
class NotReachedError extends Error {}

/** Why a file in flight ends when the user stops the run. */
class StoppedError extends Error {
  constructor() {
    super("Stopped");
    this.name = "StoppedError";
  }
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

/** Places that a task waits for and gives back, first come first served. */
class Places {
  private free: number;
  private readonly waiting: Array<() => void> = [];

  constructor(count: number) {
    this.free = count;
  }

  async take(): Promise<void> {
    if (this.free > 0) {
      this.free -= 1;
      return;
    }
    await new Promise<void>((resolve) => this.waiting.push(resolve));
  }

  give(): void {
    const next = this.waiting.shift();
    if (next) next();
    else this.free += 1;
  }
}

/** One run of the batch over some of its files. */
interface Run {
  readonly format: PdfOutputFormat;
  /** Cancelled by stop(): the files in flight pause with their jobs. */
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

/** How processFile and the run loop tell each other about the stages of a file. */
interface FileHooks {
  /** Settles when the file before this one has been let in: credits are checked one file after another. */
  turn: Promise<void>;
  /** The file's credits are checked and its job exists (or it failed before): the next file's turn. */
  admitted(): void;
  /** The file no longer needs its upload place (its document is closed). */
  releasePlace(): void;
}

function localFailure(e: unknown): LocalFileError {
  const message = e instanceof Error ? e.message : typeof e === "string" ? e : "";
  return new LocalFileError(message);
}

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return "";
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
    SavePdfOutput: (pdfPath, pdfId, wantedPath, contentBase64) =>
      AppService.SavePdfOutput(pdfPath, pdfId, { path: wantedPath }, contentBase64),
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

let guardKeys = 0;

export class PdfBatch {
  private inner: Inner = {
    phase: "setup",
    files: [],
    outputFormat: "",
    attempted: false,
    isLoadingFiles: false,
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
  private readonly protocol: PdfJobProtocol;
  private readonly storage: PdfBatchStorage | null;
  private readonly now: () => number;
  private readonly newId: () => string;
  private readonly assembler: PageAssemblerFactory;
  /** What this batch last kept for each file path holding a job (identity of the record and its text). */
  private readonly kept = new Map<string, { file: PdfBatchFile; format: PdfOutputFormat | ""; text: string }>();
  /** What the host was last told to keep for each path (the job and the binding of its source). */
  private readonly hostKept = new Map<string, string>();
  /** Keeps the host refused, by path, until a later keep of the path succeeds. */
  private readonly hostKeepFailures = new Map<string, { pdfId: string; error: unknown }>();
  /** Keep and forget calls go to the host one after another, so they arrive in the order made. */
  private hostKeeping: Promise<void> = Promise.resolve();
  private run: Run | null = null;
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
    this.protocol =
      deps.protocol ??
      createPdfProtocol({
        backend: deps.backend,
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
    this.storage = deps.storage === undefined ? pageStorage() : deps.storage;
    this.now = deps.now ?? (() => Date.now());
    this.newId = deps.newId ?? randomId;
    this.assembler = deps.assembler ?? defaultPageAssembler;
    this.restorePausedFiles();
    this.view = viewOf(this.inner);
    void this.reconcileWithHost();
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
      return { path, name: baseName(path), pageCount: 0, status: "skipped", error: this.deps.t("pdfOcr.errorLoadingFile") };
    } finally {
      if (documentId) await this.close(documentId, path);
    }
  }

  private async close(documentId: string, path: string): Promise<void> {
    try {
      await this.native.ClosePDF(documentId);
    } catch (e) {
      AppLog.error(`[PDF OCR] Failed to close ${path}:`, e);
    }
  }

  private canAdd(): boolean {
    return this.inner.phase === "setup" && !this.view.isBusy;
  }

  private loadingError(e: unknown): string {
    const message = messageOf(e);
    const text = this.deps.t("pdfOcr.errorLoadingFile");
    return message ? `${text}: ${message}` : text;
  }

  setOutputFormat = (value: PdfOutputFormat | ""): void => {
    if (this.inner.phase !== "setup" || this.view.isBusy) return;
    this.update({ outputFormat: value });
  };

  // ---- running ----

  start = async (): Promise<void> => {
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
    if (this.view.isBusy) return;
    if (this.inner.outputFormat === "") {
      this.update({ attempted: true });
      return;
    }
    await this.runBatch([index]);
  };

  /**
   * Pauses the files in flight with their jobs kept, and starts no more: files
   * not yet reached stay pending. A file whose every page is in is still saved.
   * Resolves once the run has come to rest (at once when none goes on).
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
   * Runs the files in list order, several at a time: a file starts while fewer
   * than MAX_FILES_UPLOADING files upload and fewer than MAX_FILES_IN_FLIGHT are
   * under way, opens its PDF, and has its credits checked and its job made once
   * the file before it has. Files may finish in any order.
   */
  private async runBatch(indexes: number[]): Promise<void> {
    const format = this.inner.outputFormat;
    if (indexes.length === 0 || format === "") return;
    let ended!: () => void;
    const run: Run = {
      format,
      stop: new AbortController(),
      ended: new Promise<void>((resolve) => (ended = resolve)),
      admitting: true,
      started: [],
      notices: new Set(),
      creditsDialogOpened: false,
      lastCreditRefresh: this.now(),
    };
    this.run = run;
    this.update({ phase: "processing" });
    const uploading = new Places(MAX_FILES_UPLOADING);
    const inFlight = new Set<Promise<void>>();
    let previousAdmission: Promise<void> = Promise.resolve();
    try {
      for (const index of indexes) {
        if (!run.admitting) break;
        const file = this.inner.files[index];
        if (!file || file.status === "skipped" || file.status === "discarded") continue;
        while (inFlight.size >= MAX_FILES_IN_FLIGHT) await Promise.race(inFlight);
        await uploading.take();
        if (!run.admitting) {
          uploading.give();
          break;
        }
        let admitted!: () => void;
        const admission = new Promise<void>((resolve) => (admitted = resolve));
        let placeGiven = false;
        const hooks: FileHooks = {
          turn: previousAdmission,
          admitted,
          releasePlace: () => {
            if (placeGiven) return;
            placeGiven = true;
            uploading.give();
          },
        };
        const task = this.processFile(index, run, hooks).then(
          () => void this.refreshCredits(),
          (e: unknown) => AppLog.error("[PDF OCR] File run failed:", e),
        );
        inFlight.add(task);
        void task.finally(() => inFlight.delete(task));
        previousAdmission = admission;
      }
      await Promise.all(inFlight);
      await this.refreshing;
    } finally {
      this.run = null;
      this.releaseHeldPages();
      this.update({ currentFileIndex: -1, phase: "settled", isStopping: false });
      ended();
    }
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
  private refreshCredits(): Promise<void> {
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

  private async processFile(index: number, run: Run, hooks: FileHooks): Promise<PdfFileOutcome> {
    const format = run.format;
    const file = this.inner.files[index];
    const path = file.path;
    run.started.push(index);
    this.patchFile(
      path,
      {
        status: "processing",
        stage: "preparing",
        error: undefined,
        failure: undefined,
        outputPath: undefined,
        completedPagesCount: file.completedPagesCount ?? 0,
      },
      { currentFileIndex: index },
    );

    let jobId = file.pdfId ?? this.newId();
    // A file that holds a job keeps it through failures that come before the
    // job is looked at (a drive that is briefly gone, a refused open).
    let jobExists = file.pdfId !== undefined;
    let startCount = file.completedPagesCount ?? 0;
    const completed = new Set<number>();
    let received = 0;
    let quotaFailed = false;
    let pageCount = file.pageCount;
    let documentId: string | null = null;
    let documentClosed = false;
    let savingOutput = false;
    let output: PageAssembler | null = null;
    const shownCount = () => Math.min(pageCount, Math.max(startCount, completed.size + received));
    const stopped = run.stop.signal;
    const checkStopped = () => {
      if (stopped.aborted) throw new StoppedError();
    };
    const closeDocument = async () => {
      if (!documentId || documentClosed) return;
      documentClosed = true;
      await this.close(documentId, path);
    };

    try {
      checkStopped();
      let opened: Awaited<ReturnType<PdfBatchNative["OpenPDF"]>>;
      try {
        opened = await this.native.OpenPDF(path);
      } catch (e) {
        throw localFailure(e);
      }
      if (opened?.documentId) documentId = opened.documentId;
      if (!opened || !(opened.pageCount > 0)) throw new LocalFileError("Failed to open PDF");
      // A job holds the pages of the document it was made for, by number only.
      const openedAs = bindingOf(opened);
      if (file.pdfId && file.source && sourceChanged(file.source, openedAs)) throw new SourceChangedError();
      pageCount = opened.pageCount;
      this.patchFile(path, {
        pageCount,
        completedPagesCount: shownCount(),
        source: file.pdfId && file.source ? file.source : openedAs,
        sourceChanged: undefined,
      });
      await hooks.turn;
      checkStopped();
      if (!run.admitting) throw new NotReachedError();

      if (file.pdfId) {
        try {
          const done = await this.protocol.fetchCompletedPdfPages(jobId);
          for (const i of done) if (i >= 0 && i < pageCount) completed.add(i);
          startCount = Math.max(startCount, completed.size);
        } catch (e) {
          AppLog.warn(`[PDF OCR] Failed to query completed pages for ${jobId}:`, e);
          if (!isErrorKind(e, ErrorKind.PdfJobNotFound)) {
            // Without the progress nothing says which pages are paid for: pause the
            // file with its job rather than check credits for, and send, every page again.
            throw e;
          }
          jobId = this.newId();
          jobExists = false;
          startCount = 0;
          this.patchFile(path, { pdfId: undefined, completedPagesCount: 0 });
        }
        checkStopped();
      }

      const toDo = Math.max(0, pageCount - completed.size);
      if (toDo > 0) {
        try {
          await this.protocol.checkPdfQuota(toDo);
        } catch (e) {
          quotaFailed = true;
          throw e;
        }
      }

      if (!jobExists) {
        await this.protocol.createPdfJob(jobId, pageCount);
        jobExists = true;
        this.patchFile(path, { pdfId: jobId });
        AppLog.info(`[PDF OCR] ${jobId} Job created; ${pageCount} pages`);
      }
      // No page is paid for before the host has the job on disk: a program killed after
      // this finds it again at its next start.
      try {
        await this.keptByHost(path, jobId);
      } catch (e) {
        throw localFailure(e);
      }
      hooks.admitted();
      checkStopped();
      this.patchFile(path, { stage: "sending" });

      output = this.assembler(format, pageCount);
      const pages = output;
      // Conversions are handed to the assembler without waiting for each: it takes
      // them in order, and the output waits for all of them.
      const conversions: Promise<void>[] = [];
      let conversionFailure: { error: unknown } | null = null;
      await this.protocol.runPdfJob(
        documentId as string,
        jobId,
        pageCount,
        (pageIndex, markdown) => {
          // A page that cannot be converted stops the job before more pages are paid for.
          if (conversionFailure) throw conversionFailure.error;
          const converting = pages.add(pageIndex, markdown);
          converting.catch((error: unknown) => {
            conversionFailure ??= { error };
          });
          conversions.push(converting);
          if (!completed.has(pageIndex)) {
            received += 1;
            this.patchFile(path, { completedPagesCount: shownCount() });
          }
          if (this.now() - run.lastCreditRefresh > CREDIT_REFRESH_INTERVAL_MS) {
            run.lastCreditRefresh = this.now();
            void this.refreshCredits();
          }
        },
        completed,
        {
          signal: stopped,
          onUploadsEnded: () => {
            if (!stopped.aborted) this.patchFile(path, { stage: "waiting" });
            // The document is needed for nothing more: let the next file have its place.
            void closeDocument().finally(hooks.releasePlace);
          },
        },
      );
      await Promise.all(conversions);

      this.patchFile(path, { stage: "saving" });
      const content = await output.finish();
      savingOutput = true;
      const written = await this.saveJobOutput(path, jobId, outputPathFor(path, format), content);
      this.patchFile(path, {
        status: "done",
        stage: undefined,
        outputPath: written,
        pdfId: undefined,
        source: undefined,
        completedPagesCount: pageCount,
      });
      await this.deleteSavedJob(path, jobId, "[PDF OCR] Completed PDF cleanup failed:");
      return "success";
    } catch (e) {
      const t = this.deps.t;
      if (e instanceof NotReachedError) {
        // Another file ended the run (signed out, credits, quota) while this one waited its turn.
        this.restoreFile(path, file);
        return "failed";
      }
      if (e instanceof StoppedError) {
        AppLog.info(`[PDF OCR] File ${file.name} stopped`);
        // A file with a job pauses with it; one stopped before its job was made waits to be started.
        if (jobExists) {
          this.patchFile(path, {
            status: "attention",
            stage: undefined,
            error: t("pdfRun.stopped"),
            failure: classifyPdfFailure(e, null, false),
            pdfId: jobId,
            completedPagesCount: shownCount(),
          });
        } else {
          this.patchFile(path, { status: "pending", stage: undefined, error: undefined, completedPagesCount: shownCount() });
        }
        return "failed";
      }
      if (e instanceof SourceChangedError) {
        AppLog.warn(`[PDF OCR] ${jobId} | ${file.name} is not the document its job was made for; not continued`);
        // The job and its pages stay: they can still be exported, or dropped for a fresh start.
        this.patchFile(path, {
          status: "attention",
          stage: undefined,
          error: t("pdfRun.sourceChanged"),
          failure: classifyPdfFailure(e, null, false),
          sourceChanged: true,
          pdfId: jobId,
        });
        return "failed";
      }
      AppLog.error(`[PDF OCR] File ${file.name} failed:`, e);
      const unauthorized = isErrorKind(e, ErrorKind.Unauthorized);
      const noCredits = !unauthorized && isErrorKind(e, ErrorKind.InsufficientCredits);
      let error: string;
      if (unauthorized) error = t("pdfOcr.errorNotLoggedIn");
      else if (noCredits) error = t("pdfOcr.errorInsufficientCredits");
      else if (quotaFailed) error = messageOf(e) ? `${t("pdfOcr.errorQuota")}: ${messageOf(e)}` : t("pdfOcr.errorQuota");
      // The system's cause, in the user's language where it is a common one.
      else if (e instanceof LocalFileError && e.message) error = withNativeCause(t("pdfOcr.errorProcessing"), e, t);
      else error = t("pdfOcr.errorProcessing");
      const keepJob = jobExists && !isErrorKind(e, ErrorKind.PdfJobNotFound);
      const local = e instanceof LocalFileError ? (savingOutput ? "save" : "read") : null;
      this.patchFile(path, {
        status: "attention",
        stage: undefined,
        failure: classifyPdfFailure(e, local, !jobExists),
        error,
        pdfId: keepJob ? jobId : undefined,
        completedPagesCount: shownCount(),
      });
      if (noCredits || unauthorized || quotaFailed) {
        // No file after this one starts (decided before the next is let in); those in flight go on.
        run.admitting = false;
        if (noCredits) {
          if (!run.creditsDialogOpened) this.deps.openCreditsDialog();
          run.creditsDialogOpened = true;
        } else {
          if (!run.notices.has(error)) this.deps.notifyError(error);
          run.notices.add(error);
        }
        return "aborted";
      }
      return "failed";
    } finally {
      hooks.admitted();
      output?.release?.();
      await closeDocument();
      hooks.releasePlace();
      if (run.started.includes(index)) this.update({ currentFileIndex: this.currentAfter(run, index) });
    }
  }

  // ---- paused files ----

  exportPartial = async (file: PdfBatchFile, index: number): Promise<void> => {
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
      const results = await this.protocol.readCompletedPdfResults(pdfId);
      if (results.size === 0) {
        // The results table reads the same for a job with nothing recognised yet and for
        // one the service has forgotten; only the job itself tells them apart.
        await this.failIfJobGone(pdfId);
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
        error: undefined,
        failure: undefined,
        source: undefined,
        sourceChanged: undefined,
        completedPagesCount: recognised,
      });
      await this.deleteSavedJob(path, pdfId, "[PDF OCR] Exported PDF cleanup failed:");
    } catch (e) {
      AppLog.error(`[PDF OCR] ${pdfId} | Partial export failed:`, e);
      if (isErrorKind(e, ErrorKind.PdfJobNotFound)) {
        this.patchFile(path, { status: "attention", pdfId: undefined, error: this.deps.t("pdfOcr.errorJobExpired") });
      }
      const text = this.deps.t("pdfOcr.errorExportPartial");
      this.deps.notifyError(e instanceof LocalFileError && e.message ? `${text}: ${e.message}` : text);
    } finally {
      output?.release?.();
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
      written = await this.native.SavePdfOutput(path, pdfId, wantedPath, content);
    } catch (e) {
      throw localFailure(e);
    }
    // Forgotten by deleteSavedJob once the job is gone, not when the row lets go of it.
    this.hostKept.delete(path);
    return written;
  }

  /**
   * Deletes a saved file's job on the service, then has the host forget the file. A job the
   * service could not delete stays with the host, which names it again at the next start.
   */
  private async deleteSavedJob(path: string, pdfId: string, failureLine: string): Promise<void> {
    try {
      await this.protocol.cleanupPdfJob(pdfId);
    } catch (e) {
      if (!isErrorKind(e, ErrorKind.PdfJobNotFound)) {
        AppLog.warn(failureLine, e);
        return;
      }
    }
    this.toHost(async () => {
      // The file was kept again for a new job meanwhile: that entry stays.
      if (this.hostKept.has(path)) return;
      await this.native.ForgetPausedPDF(path);
    }, `[PDF OCR] Failed to forget ${path}:`);
  }

  /** Fails with "PDF job not found" when the service no longer knows the job; other failures only log. */
  private async failIfJobGone(pdfId: string): Promise<void> {
    try {
      await this.protocol.fetchCompletedPdfPages(pdfId);
    } catch (e) {
      if (isErrorKind(e, ErrorKind.PdfJobNotFound)) throw e;
      AppLog.warn(`[PDF OCR] Failed to query completed pages for ${pdfId}:`, e);
    }
  }

  discardFile = async (file: PdfBatchFile, index: number): Promise<void> => {
    const current = this.inner.files[index];
    if (!current || current.path !== file.path || !current.pdfId || this.view.isBusy) return;
    const pdfId = current.pdfId;
    this.update({ isFinalizing: true });
    // Forgotten first: a program killed before the job is deleted leaves only a job that
    // expires on the service, never a row whose job is gone.
    this.patchFile(current.path, {
      status: "discarded",
      pdfId: undefined,
      error: undefined,
      failure: undefined,
      source: undefined,
      sourceChanged: undefined,
    });
    await this.hostKeeping;
    try {
      await this.protocol.cleanupPdfJob(pdfId);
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
    const current = this.inner.files[index];
    if (!current || this.view.isBusy) return;
    if (this.inner.outputFormat === "") {
      this.update({ attempted: true });
      return;
    }
    if (current.pdfId) this.cleanUpInBackground(current.pdfId, "[PDF OCR] Abandoned job cleanup failed:");
    this.patchFile(current.path, {
      pdfId: undefined,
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
    this.protocol.cleanupPdfJob(pdfId).catch((e: unknown) => AppLog.warn(failureLine, e));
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
    this.keepPausedFiles();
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
    const files = records.map(restoredFile);
    this.inner = { ...this.inner, files, outputFormat: restoredFormat(records) };
    for (const file of files) {
      const record = pausedRecordOf(file, this.inner.outputFormat, 0);
      this.kept.set(file.path, { file, format: this.inner.outputFormat, text: textOf(record) });
      // The host kept these when they paused.
      if (record) this.hostKept.set(file.path, hostKeyOf(record));
    }
  }

  /**
   * Brings the restored list in line with the host's list of paused PDFs, which is on disk
   * before any page of a job is paid for (the page's own storage may lag behind a killed
   * program): rows the host no longer keeps go, jobs it keeps for this user come back. Only
   * rows untouched since they were restored change; while a run goes on it waits for its end.
   */
  private async reconcileWithHost(): Promise<void> {
    const { userId } = this.deps;
    if (!userId || !this.storage) return;
    let host;
    try {
      host = await this.native.ListPausedPDFs();
    } catch (e) {
      AppLog.warn("[PDF OCR] Failed to read the host's paused files:", e);
      return;
    }
    while (this.run) await this.run.ended;
    // Jobs whose output was saved before the program stopped: only the job is left to delete.
    const saved = host.files.filter((f) => f.savedAs !== undefined);
    if (saved.length > 0) host = { ...host, files: host.files.filter((f) => f.savedAs === undefined) };
    for (const entry of saved) {
      if (readHostDetails(entry.details)?.userId !== userId) continue;
      AppLog.info(`[PDF OCR] ${entry.pdfId} Saved as ${entry.savedAs} before the program stopped; deleting its job`);
      void this.deleteSavedJob(entry.path, entry.pdfId, "[PDF OCR] Saved PDF cleanup failed:");
    }
    const local = readPausedFiles(this.storage, userId);
    const { records, dropped } = reconcilePausedFiles(local, host, userId);
    const untouched = (file: PdfBatchFile) => {
      const kept = this.kept.get(file.path);
      return kept !== undefined && kept.file === file && file.status === "attention";
    };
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
        this.hostKept.delete(file.path);
        continue;
      }
      const record = byPath.get(file.path);
      if (record && record.pdfId !== file.pdfId) {
        files.push(this.restoredFromHost(record));
        this.hostKept.set(file.path, hostKeyOf(record));
      } else {
        files.push(file);
      }
    }
    const listed = new Set(this.inner.files.map((f) => f.path));
    for (const record of records) {
      if (listed.has(record.path)) continue;
      AppLog.info(`[PDF OCR] ${record.pdfId} Kept by the host: ${record.name} is back on the list`);
      files.push(this.restoredFromHost(record));
      this.hostKept.set(record.path, hostKeyOf(record));
    }
    if (files.length === this.inner.files.length && files.every((f, i) => f === this.inner.files[i])) return;
    const outputFormat = this.inner.outputFormat === "" ? restoredFormat(records) : this.inner.outputFormat;
    this.update({ files, outputFormat });
  }

  /** A row for a job the host keeps: its last error went with the page's record, so it says it was stopped. */
  private restoredFromHost(record: PausedFile): PdfBatchFile {
    return restoredFile({ ...record, error: record.error ?? this.deps.t("pdfRun.stopped") });
  }

  /** Writes the changed records of files that hold a job, and forgets those that no longer do. */
  private keepPausedFiles(): void {
    const { userId } = this.deps;
    if (!userId || !this.storage) return;
    const format = this.inner.outputFormat;
    const changes = new Map<string, PausedFile | null>();
    const present = new Set<string>();
    for (const file of this.inner.files) {
      present.add(file.path);
      const previous = this.kept.get(file.path);
      if (previous && previous.file === file && previous.format === format) continue;
      const record = pausedRecordOf(file, format, this.now());
      const text = textOf(record);
      if (record) {
        if (previous?.text !== text) changes.set(file.path, record);
        this.kept.set(file.path, { file, format, text });
      } else if (previous) {
        changes.set(file.path, null);
        this.kept.delete(file.path);
      }
    }
    for (const path of [...this.kept.keys()]) {
      if (present.has(path)) continue;
      changes.set(path, null);
      this.kept.delete(path);
    }
    writePausedFiles(this.storage, userId, changes);
    this.keepHostGrants(changes);
  }

  /**
   * Tells the host which PDFs hold a job, so that it keeps the right to open them
   * (and save their outputs) across restarts: from the moment a file's job is made,
   * so that a run cut short by a crash can be continued, until the file is saved,
   * discarded, started afresh or taken off the list, with what shows its row again.
   * Failures are logged and remembered: a run sends no page of a job the host refused
   * (keptByHost).
   */
  private keepHostGrants(changes: ReadonlyMap<string, PausedFile | null>): void {
    const userId = this.deps.userId ?? "";
    for (const [path, record] of changes) {
      const known = this.hostKept.get(path);
      if (record) {
        const key = hostKeyOf(record);
        if (known === key) continue;
        this.hostKept.set(path, key);
        const pdfId = record.pdfId;
        const details = hostDetailsOf(userId, record);
        this.toHost(async () => {
          try {
            await this.native.KeepPausedPDF(path, pdfId, { ...details });
            this.hostKeepFailures.delete(path);
          } catch (e) {
            this.hostKeepFailures.set(path, { pdfId, error: e });
            // Told again at the file's next run.
            if (this.hostKept.get(path) === key) this.hostKept.delete(path);
            throw e;
          }
        }, `[PDF OCR] Failed to keep ${path} for its paused job:`);
      } else if (known !== undefined) {
        this.hostKept.delete(path);
        this.toHost(() => this.native.ForgetPausedPDF(path), `[PDF OCR] Failed to forget ${path}:`);
      }
    }
  }

  /**
   * Waits until the host keeps this job (telling it again when an earlier keep failed);
   * fails when the host refuses.
   */
  private async keptByHost(path: string, pdfId: string): Promise<void> {
    const { userId } = this.deps;
    if (!userId || !this.storage) return;
    const file = this.inner.files.find((f) => f.path === path);
    const record = file ? pausedRecordOf(file, this.inner.outputFormat, this.now()) : null;
    if (record && record.pdfId === pdfId && this.hostKept.get(path) !== hostKeyOf(record)) {
      this.keepHostGrants(new Map([[path, record]]));
    }
    await this.hostKeeping;
    const failure = this.hostKeepFailures.get(path);
    if (failure && failure.pdfId === pdfId) throw failure.error;
  }

  private toHost(call: () => Promise<void>, failureLine: string): void {
    this.hostKeeping = this.hostKeeping.then(call).catch((e: unknown) => AppLog.warn(failureLine, e));
  }
}

/** What of a record the host keeps: a change of job or of the source's binding is told again. */
function hostKeyOf(record: PausedFile): string {
  return JSON.stringify([record.pdfId, record.source ?? null]);
}

/** A record's content without its time, to tell whether it changed. */
function textOf(record: PausedFile | null): string {
  if (!record) return "";
  const { savedAt: _savedAt, ...rest } = record;
  return JSON.stringify(rest);
}

/** Makes a batch for a screen; the screen's hook wires the real dependencies. */
export function createPdfBatch(deps: PdfBatchDeps): PdfBatch {
  return new PdfBatch(deps);
}
