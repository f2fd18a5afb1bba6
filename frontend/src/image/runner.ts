// The image batch: the list of picked images and the run that sends up to ten
// of them to the service at once. Plain state and operations; the screen
// subscribes and renders getState().
//
// A request is paid for. Its answer is kept with the row until the output file
// is saved, so when converting or saving fails the row keeps the answer and its
// retry only converts and saves again: no second request, no second charge.
// Folders that cannot be written are found before anything is sent.
import { AppLog, AppService, ImageService, appendExtension, baseName, ErrorKind } from "../bridge";
import { naturalOrder } from "../bridge/naturalOrder";
import { classifyNativeError, withNativeCause } from "../i18n/nativeErrors";
import type { ImageBatchDeps, ImageBatchInputs, ImageBatchNative, ImageProcessingSteps, ProcessImage } from "./deps";
import { isAcceptedImagePath } from "./formats";
import { prepareImage as realPrepareImage } from "./prepare";
import { NoTableForXlsxError } from "./process";
import { checkImageQuota as realCheckImageQuota } from "./protocol";
import type { ImageBatchCounts, ImageBatchFile, ImageBatchView, ImageFileOutcome, PreparedImage } from "./types";

/** The most images processed at the same time in one run. */
export const IMAGE_WORKER_LIMIT = 10;

/** Toast id shared by every "Please log in to continue" of a run, so that one toast shows. */
export const CREDIT_ERROR_TOAST_ID = "image-batch-credit-error";

/** The credit refresh after an image may take this long; a run never waits on it longer. */
export const CREDIT_REFRESH_TIMEOUT_MS = 15_000;

/**
 * The relay reports no upload progress, so a row says it waits for the service once its
 * upload would have ended at a common uplink (about 8 Mbit/s), and at the earliest after this.
 */
const MIN_SENDING_MS = 500;
const ASSUMED_UPLOAD_BYTES_PER_MS = 1024;

const GUARD_KEY_PREFIX = "image-batch-";
let guardSerial = 0;

/** A failure while reading, converting or compressing an image (its message kept). */
export class ImagePreparationError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ImagePreparationError";
  }
}

interface Inner {
  files: ReadonlyArray<ImageBatchFile>;
  isLoadingFiles: boolean;
  isCheckingQuota: boolean;
  isProcessing: boolean;
  isStopping: boolean;
  /** A run was asked for without an output format. */
  formatFlag: boolean;
  /** A run was asked for with an empty list. */
  listFlag: boolean;
  outputFormat: string;
  canProcess: boolean;
}

export function countImageFiles(files: ReadonlyArray<ImageBatchFile>): ImageBatchCounts {
  const n = { pending: 0, processing: 0, done: 0, error: 0, skipped: 0 };
  for (const f of files) n[f.status] += 1;
  return { pending: n.pending, processing: n.processing, completed: n.done, failed: n.error, skipped: n.skipped };
}

type Translate = (key: string, values?: Record<string, string | number>) => string;

/**
 * The status bar's summary line: progress or readiness, then the counts that
 * are not zero, joined by " · ". Empty for an empty list.
 */
export function imageBatchSummary(
  view: Pick<ImageBatchView, "files" | "counts" | "isProcessing" | "isComplete">,
  t: Translate,
): string {
  if (view.files.length === 0) return "";
  const { pending, processing, completed, failed, skipped } = view.counts;
  const total = pending + processing + completed + failed;
  const processed = completed + failed;
  const parts: string[] = [];
  if (view.isProcessing || (!view.isComplete && processed > 0 && pending > 0)) {
    parts.push(t("imageBatch.batchProgress", { processed, total }));
  } else if (view.isComplete) {
    parts.push(t("imageBatch.batchSummary"));
  } else {
    parts.push(t("imageBatch.batchReadySummary", { total: view.files.length }));
  }
  if (completed > 0) parts.push(t("imageBatch.batchSuccessCount", { count: completed }));
  if (failed > 0) parts.push(t("imageBatch.batchFailedCount", { count: failed }));
  if (!view.isProcessing && processed > 0 && pending > 0) parts.push(t("imageBatch.batchPendingCount", { count: pending }));
  if (skipped > 0) parts.push(t("imageBatch.batchSkipped", { count: skipped }));
  return parts.join(" \u00b7 ");
}

/**
 * The counts of the list, kept up to date row by row: a worker's change of one row then costs
 * no pass over a list of thousands.
 */
class RowStats {
  pending = 0;
  processing = 0;
  done = 0;
  error = 0;
  skipped = 0;
  /** Failed rows that a retry takes. */
  retryable = 0;
  private readonly processingAt = new Set<number>();

  static of(files: ReadonlyArray<ImageBatchFile>): RowStats {
    const stats = new RowStats();
    for (let i = 0; i < files.length; i++) stats.count(files[i], i, 1);
    return stats;
  }

  /** Adds (1) or takes away (-1) the row at index. */
  count(f: ImageBatchFile, index: number, sign: 1 | -1): void {
    switch (f.status) {
      case "pending":
        this.pending += sign;
        break;
      case "processing":
        this.processing += sign;
        if (sign > 0) this.processingAt.add(index);
        else this.processingAt.delete(index);
        break;
      case "done":
        this.done += sign;
        break;
      case "error":
        this.error += sign;
        if (f.retry !== "none") this.retryable += sign;
        break;
      case "skipped":
        this.skipped += sign;
        break;
    }
  }

  /** Index of the last row being processed (at most one per worker), -1 when none. */
  lastProcessingIndex(): number {
    let last = -1;
    for (const i of this.processingAt) if (i > last) last = i;
    return last;
  }
}

function viewOf(s: Inner, stats: RowStats, t: Translate): ImageBatchView {
  const files = s.files;
  const counts = {
    pending: stats.pending,
    processing: stats.processing,
    completed: stats.done,
    failed: stats.error,
    skipped: stats.skipped,
  };
  const retryable = stats.retryable;
  const lastProcessingIndex = stats.lastProcessingIndex();
  const isComplete =
    counts.pending + counts.processing + counts.completed + counts.failed > 0 &&
    counts.pending === 0 &&
    counts.processing === 0 &&
    !s.isProcessing;
  const base = { files, counts, isProcessing: s.isProcessing, isComplete };
  return {
    ...base,
    outputFormat: s.outputFormat,
    isLoadingFiles: s.isLoadingFiles,
    isCheckingQuota: s.isCheckingQuota,
    controlsDisabled: s.isLoadingFiles || s.isCheckingQuota || s.isProcessing || isComplete,
    failureCount: retryable,
    isStopping: s.isStopping,
    outputFormatError: s.formatFlag && s.outputFormat === "",
    fileSelectionError: s.listFlag && s.files.length === 0,
    canProcess: s.canProcess,
    summary: imageBatchSummary(base, t),
    lastProcessingIndex,
  };
}

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : String(e);
}

/** The folder of a path as the host names it: without its last separator, except at a root. */
export function folderOf(path: string): string {
  const at = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (at < 0) return "";
  const folder = path.slice(0, at);
  // "/" and "C:\" keep their separator: without it they would name something else.
  return folder === "" || /^[A-Za-z]:$/.test(folder) ? path.slice(0, at + 1) : folder;
}

/** The request and conversion halves of a screen's processImage. */
function stepsOf(processImage: ProcessImage): ImageProcessingSteps {
  if (processImage.request && processImage.convert) {
    return { request: processImage.request, convert: processImage.convert };
  }
  // Without halves the whole call is the request, and its result is the file to save.
  return {
    request: (image, file) => processImage(image, file),
    convert: async (answer) => ({ content: String(answer) }),
  };
}

function preparedSize(image: PreparedImage): number {
  return typeof image.size === "number" && Number.isFinite(image.size) ? Math.max(0, image.size) : 0;
}

/** Releases what the host holds for a prepared image, when it holds anything. */
async function releaseHostImage(image: PreparedImage): Promise<void> {
  if (typeof image.handle === "string" && image.handle !== "") await ImageService.ReleaseHandle(image.handle);
}

/** What one run works with, fixed when it starts. */
interface Run {
  steps: ImageProcessingSteps;
  outputFormat: string;
  /** Stop was asked for: no row starts any more. */
  stopped: boolean;
}

/** How processing one row ended; "returned" puts it back to pending untouched (stopped before sending). */
type RowOutcome = ImageFileOutcome | "returned";

export class ImageBatchRunner {
  private inner: Inner;
  private view: ImageBatchView;
  private readonly listeners = new Set<() => void>();
  private readonly native: ImageBatchNative;
  private readonly prepareImage: (path: string) => Promise<PreparedImage>;
  private readonly checkQuota: (count: number) => Promise<boolean>;
  private readonly probeFolder: (folder: string) => Promise<void>;
  private readonly releaseImage: (image: PreparedImage) => Promise<void>;
  private readonly guardKey = `${GUARD_KEY_PREFIX}${++guardSerial}`;
  private guardOn = false;
  private shown = true;
  /** The run being checked or processed, if any. */
  private run: Run | null = null;
  /** Paid answers whose output file is not saved yet, by the row's path. */
  private readonly kept = new Map<string, unknown>();
  private stats = new RowStats();

  constructor(
    private readonly deps: ImageBatchDeps,
    private inputs: ImageBatchInputs,
  ) {
    this.native = deps.native ?? AppService;
    this.prepareImage = deps.prepareImage ?? realPrepareImage;
    this.checkQuota = deps.checkImageQuota ?? ((count) => realCheckImageQuota(count, deps));
    this.probeFolder = deps.probeFolder ?? ((folder) => AppService.ProbeFolderWritable(folder));
    this.releaseImage = deps.releaseImage ?? releaseHostImage;
    this.inner = {
      files: [],
      isLoadingFiles: false,
      isCheckingQuota: false,
      isProcessing: false,
      isStopping: false,
      formatFlag: false,
      listFlag: false,
      outputFormat: inputs.outputFormat,
      canProcess: inputs.canProcess ?? true,
    };
    this.view = viewOf(this.inner, this.stats, deps.t);
  }

  /** The current snapshot; the same object until something changes. */
  getState = (): ImageBatchView => this.view;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** Takes the screen's current inputs (call from an effect, not during render). */
  setInputs = (inputs: ImageBatchInputs): void => {
    this.inputs = inputs;
    const canProcess = inputs.canProcess ?? true;
    if (inputs.outputFormat !== this.inner.outputFormat || canProcess !== this.inner.canProcess) {
      this.update({ outputFormat: inputs.outputFormat, canProcess });
    }
  };

  /**
   * Marks the screen as shown; the returned function marks it gone (drops the
   * guard, keeps a run from starting after a pending pre-check).
   */
  mount = (): (() => void) => {
    this.shown = true;
    this.syncGuard();
    return () => {
      this.shown = false;
      this.syncGuard();
    };
  };

  selectFiles = async (): Promise<void> => {
    if (this.inner.isLoadingFiles) return;
    this.update({ isLoadingFiles: true });
    try {
      const paths = await this.native.SelectImageFiles();
      if (Array.isArray(paths) && paths.length > 0) this.addPaths(paths);
    } catch (e) {
      AppLog.error("[Image] Native file selection failed", e);
      this.deps.notifyError(this.deps.t("imageBatch.errorLoadingFile"));
    } finally {
      this.update({ isLoadingFiles: false });
    }
  };

  selectFolder = async (): Promise<void> => {
    if (this.inner.isLoadingFiles) return;
    this.update({ isLoadingFiles: true });
    try {
      const result = await this.native.SelectImageFolder();
      if (result && !result.cancelled) {
        const paths = Array.isArray(result.paths) ? result.paths : [];
        if (paths.length === 0) this.deps.notifyError(this.deps.t("imageBatch.noImagesInFolder"));
        // Listed as the file manager lists them: n1, n2, n10.
        else this.addPaths(naturalOrder(paths));
        // The folder's PDFs belong to the PDF tool; say so rather than drop them unseen.
        const pdfs = typeof result.pdfCount === "number" && result.pdfCount > 0 ? Math.floor(result.pdfCount) : 0;
        if (pdfs > 0) this.deps.notifyInfo?.(this.pdfsSkippedText(pdfs));
      }
    } catch (e) {
      AppLog.error("[Image] Native folder selection failed", e);
      this.deps.notifyError(this.deps.t("imageBatch.errorLoadingFile"));
    } finally {
      this.update({ isLoadingFiles: false });
    }
  };

  private pdfsSkippedText(count: number): string {
    const t = this.deps.t;
    const tool = t("shell.navItem", { group: t("sidebar.pdf"), item: t("sidebar.pdfOcr") });
    return t("imageRun.pdfsSkipped", { count, tool });
  }

  /** Adds paths as the pickers do (also used for dropped files). */
  addPaths = (paths: ReadonlyArray<string>): void => {
    const known = new Set(this.inner.files.map((f) => f.path));
    const added: ImageBatchFile[] = [];
    for (const path of paths) {
      if (typeof path !== "string" || path === "" || known.has(path)) continue;
      known.add(path);
      added.push(
        isAcceptedImagePath(path)
          ? { path, name: baseName(path), status: "pending" }
          : { path, name: baseName(path), status: "skipped", error: this.deps.t("imageBatch.errorUnsupportedFile") },
      );
    }
    if (added.length > 0) this.update({ files: [...this.inner.files, ...added] });
  };

  removeFile = (index: number): void => {
    if (this.busy() || index < 0 || index >= this.inner.files.length) return;
    this.kept.delete(this.inner.files[index].path);
    this.update({ files: this.inner.files.filter((_, i) => i !== index) });
  };

  revealOutputFile = async (path: string): Promise<void> => {
    try {
      await this.native.RevealInFinder(path);
    } catch (e) {
      AppLog.error("[Image] Failed to reveal an output file", e);
      this.deps.notifyError(this.deps.t("imageBatch.errorRevealFile"));
    }
  };

  start = async (): Promise<void> => {
    if (this.busy()) return;
    const files = this.inner.files;
    const listFlag = files.length === 0;
    const formatFlag = this.inputs.outputFormat === "";
    this.update({ listFlag, formatFlag });
    if (listFlag || formatFlag) return;
    if (!(this.inputs.canProcess ?? true)) {
      this.inputs.onInvalidProcess?.();
      return;
    }
    const indexes: number[] = [];
    files.forEach((f, i) => {
      if (f.status === "pending") indexes.push(i);
    });
    if (indexes.length === 0) return;
    await this.runRows(indexes, this.newRun());
  };

  retryFailed = async (): Promise<void> => {
    if (this.busy()) return;
    if (this.inputs.outputFormat === "") {
      this.update({ formatFlag: true });
      return;
    }
    if (!(this.inputs.canProcess ?? true)) {
      this.inputs.onInvalidProcess?.();
      return;
    }
    const indexes: number[] = [];
    const files = this.inner.files.map((f, i): ImageBatchFile => {
      // A failure that would repeat the same way is not retried.
      if (f.status !== "error" || f.retry === "none") return f;
      indexes.push(i);
      return { path: f.path, name: f.name, status: "pending" };
    });
    if (indexes.length === 0) return;
    const run = this.newRun();
    this.update({ files });
    await this.runRows(indexes, run);
  };

  /**
   * Stops the run: rows whose request has been sent finish and are saved (they are paid for),
   * no further row starts, and the rows not started stay pending for a later start.
   */
  stop = (): void => {
    const run = this.run;
    if (!run || run.stopped) return;
    run.stopped = true;
    this.update({ isStopping: true, files: this.withoutQueuedStage(this.inner.files) });
  };

  reset = (): void => {
    if (this.busy()) return;
    this.kept.clear();
    this.update({ files: [], formatFlag: false, listFlag: false });
    this.inputs.onReset?.();
  };

  private busy(): boolean {
    return this.inner.isLoadingFiles || this.inner.isCheckingQuota || this.inner.isProcessing;
  }

  private newRun(): Run {
    return { steps: stepsOf(this.inputs.processImage), outputFormat: this.inputs.outputFormat, stopped: false };
  }

  /**
   * The checks before a run, then the run: rows in folders that cannot be written fail without
   * a request; the credits are checked for the rows that still need one; then the workers go.
   */
  private async runRows(indexes: number[], run: Run): Promise<void> {
    this.run = run;
    this.update({ isCheckingQuota: true });
    let go = false;
    let runnable: number[] = [];
    try {
      runnable = await this.failUnwritableFolders(indexes);
      const toSend = runnable.filter((i) => !this.kept.has(this.inner.files[i].path)).length;
      go = toSend === 0 ? true : await this.precheck(toSend);
    } finally {
      if (this.shown) this.update({ isCheckingQuota: false });
      else this.inner = { ...this.inner, isCheckingQuota: false };
    }
    try {
      if (go && this.shown && !run.stopped && runnable.length > 0) await this.runWorkers(runnable, run);
    } finally {
      this.run = null;
      if (this.inner.isStopping) this.update({ isStopping: false });
    }
  }

  /** The credit pre-check; true when the run may go on. */
  private async precheck(count: number): Promise<boolean> {
    try {
      return await this.checkQuota(count);
    } catch (e) {
      // The check tells the user itself; a failure of the check as such is only logged.
      AppLog.error("[Image] Credit check failed:", e);
      return false;
    }
  }

  /**
   * Probes each folder of the rows once; rows in a folder where no file can be created fail
   * at once, before anything is sent or charged. The indexes of the other rows.
   */
  private async failUnwritableFolders(indexes: number[]): Promise<number[]> {
    const t = this.deps.t;
    const verdicts = new Map<string, unknown>(); // folder -> the probe's failure, or null
    for (const i of indexes) {
      const folder = folderOf(this.inner.files[i].path);
      if (verdicts.has(folder)) continue;
      try {
        await this.probeFolder(folder);
        verdicts.set(folder, null);
      } catch (e) {
        AppLog.error("[Image] An output folder cannot be written", e);
        verdicts.set(folder, e ?? new Error("the folder cannot be written"));
      }
    }
    const runnable: number[] = [];
    let files: ImageBatchFile[] | null = null;
    for (const i of indexes) {
      const row = this.inner.files[i];
      const failure = verdicts.get(folderOf(row.path));
      if (failure === null || failure === undefined) {
        runnable.push(i);
        continue;
      }
      files ??= this.inner.files.slice();
      const kept = this.kept.has(row.path);
      files[i] = {
        path: row.path,
        name: row.name,
        status: "error",
        error: withNativeCause(t("imageRun.folderNotWritable"), failure, t),
        note: t(kept ? "imageRun.resultKept" : "imageRun.notCharged"),
        ...(kept ? { retry: "save" as const } : {}),
      };
    }
    if (files) this.update({ files });
    return runnable;
  }

  private async runWorkers(indexes: number[], run: Run): Promise<void> {
    const list = this.inner.files;
    // Every row of the run shows that it waits its turn.
    const queued = list.slice();
    for (const i of indexes) if (queued[i].status === "pending") queued[i] = { ...queued[i], stage: "queued" };
    this.update({ isProcessing: true, files: queued });
    let cursor = 0;
    let aborted = false;
    const worker = async (): Promise<void> => {
      while (!aborted && !run.stopped) {
        const at = cursor++;
        if (at >= indexes.length) return;
        const index = indexes[at];
        const row = list[index];
        if (!row || row.status === "skipped") continue;
        const { outcome, sent } = await this.processFile(row, index, run);
        if (sent) await this.refreshCredits();
        if (outcome === "aborted") aborted = true;
      }
    };
    try {
      const workers: Promise<void>[] = [];
      const limit = Math.max(1, Math.min(this.deps.workerLimit ?? IMAGE_WORKER_LIMIT, IMAGE_WORKER_LIMIT));
      for (let i = 0; i < Math.min(limit, indexes.length); i++) workers.push(worker());
      await Promise.allSettled(workers);
    } finally {
      // Rows never taken (a stop, an abort) stay pending without a stage.
      this.update({ isProcessing: false, files: this.withoutQueuedStage(this.inner.files) });
    }
  }

  /** Re-reads the account so the balance shown stays current; never holds the run for long. */
  private async refreshCredits(): Promise<void> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(
        () => reject(new Error(`the credit refresh took longer than ${CREDIT_REFRESH_TIMEOUT_MS} ms`)),
        CREDIT_REFRESH_TIMEOUT_MS,
      );
    });
    try {
      await Promise.race([this.deps.refreshUser(), limit]);
    } catch (e) {
      AppLog.error("[Image] Failed to refresh credits:", e);
    } finally {
      clearTimeout(timer);
    }
  }

  private async processFile(row: ImageBatchFile, index: number, run: Run): Promise<{ outcome: RowOutcome; sent: boolean }> {
    const t = this.deps.t;
    const base = { path: row.path, name: row.name };
    let answer: unknown;
    const wasKept = this.kept.has(row.path);
    if (wasKept) {
      answer = this.kept.get(row.path);
    } else {
      this.patchRow(index, { ...base, status: "processing", stage: "preparing" });
      let image: PreparedImage;
      try {
        try {
          image = await this.prepareImage(row.path);
        } catch (e) {
          throw new ImagePreparationError(messageOf(e));
        }
      } catch (e) {
        AppLog.error("[Image] Failed to process an image", e);
        this.patchRow(index, { ...base, status: "error", error: this.withKnownCause(t("imageBatch.errorLoadingFile"), e) });
        return { outcome: "failed", sent: false };
      }
      if (run.stopped) {
        // Stopped while this image was being prepared: it is not sent.
        this.release(image);
        this.patchRow(index, { ...base, status: "pending" });
        return { outcome: "returned", sent: false };
      }
      try {
        answer = await this.send(run, image, row, index);
      } catch (e) {
        return { outcome: this.requestFailed(e, index, base), sent: true };
      } finally {
        this.release(image);
      }
      // Paid for: kept until its output file is saved.
      this.kept.set(row.path, answer);
    }
    return { outcome: await this.saveOutput(run, answer, row, index), sent: !wasKept };
  }

  /** Sends a prepared image; the row says "Sending", then "Waiting for the service". */
  private async send(run: Run, image: PreparedImage, row: ImageBatchFile, index: number): Promise<unknown> {
    const base = { path: row.path, name: row.name, status: "processing" as const };
    this.patchRow(index, { ...base, stage: "sending" });
    const uploaded = Math.max(MIN_SENDING_MS, preparedSize(image) / ASSUMED_UPLOAD_BYTES_PER_MS);
    const timer = setTimeout(() => this.patchRow(index, { ...base, stage: "waiting" }), uploaded);
    try {
      return await run.steps.request(image, row);
    } finally {
      clearTimeout(timer);
    }
  }

  /** Row text and outcome of a failed request (nothing is kept: there is no answer). */
  private requestFailed(e: unknown, index: number, base: { path: string; name: string }): ImageFileOutcome {
    const t = this.deps.t;
    AppLog.error("[Image] Failed to process an image", e);
    const message = messageOf(e);
    let text: string;
    if (message === ErrorKind.Unauthorized) text = t("imageBatch.errorNotLoggedIn");
    else if (message === ErrorKind.InsufficientCredits) text = t("imageBatch.errorInsufficientCredits");
    else text = this.withKnownCause(t("imageBatch.errorProcessing"), e);
    this.patchRow(index, { ...base, status: "error", error: text });
    if (message === ErrorKind.InsufficientCredits) {
      this.deps.openCreditsDialog();
      return "aborted";
    }
    if (message === ErrorKind.Unauthorized) {
      this.deps.notifyError(text, { id: CREDIT_ERROR_TOAST_ID });
      return "aborted";
    }
    return "failed";
  }

  /** Converts a paid answer and saves it; on failure the answer stays kept for a retry without charge. */
  private async saveOutput(run: Run, answer: unknown, row: ImageBatchFile, index: number): Promise<ImageFileOutcome> {
    const t = this.deps.t;
    const base = { path: row.path, name: row.name };
    this.patchRow(index, { ...base, status: "processing", stage: "saving" });
    let output;
    try {
      output = await run.steps.convert(answer, row);
    } catch (e) {
      if (e instanceof NoTableForXlsxError) {
        // Converting this answer again would fail the same way: not offered for a retry.
        this.kept.delete(row.path);
        this.patchRow(index, { ...base, status: "error", error: t("imageRun.noTableForXlsx"), retry: "none" });
        return "failed";
      }
      AppLog.error("[Image] Failed to convert a result", e);
      this.patchRow(index, {
        ...base,
        status: "error",
        error: t("imageRun.couldNotConvert"),
        note: t("imageRun.resultKept"),
        retry: "save",
      });
      return "failed";
    }
    let outputPath: string;
    try {
      outputPath = await this.native.SaveFileUnique(appendExtension(row.path, run.outputFormat), output.content);
    } catch (e) {
      AppLog.error("[Image] Failed to save a local result", e);
      this.patchRow(index, {
        ...base,
        status: "error",
        error: withNativeCause(t("imageRun.couldNotSave"), e, t),
        note: t("imageRun.resultKept"),
        retry: "save",
      });
      return "failed";
    }
    this.kept.delete(row.path);
    const note =
      output.empty === "text" ? t("imageRun.noTextFound") : output.empty === "table" ? t("imageRun.noTableFound") : undefined;
    this.patchRow(index, { ...base, status: "done", outputPath, ...(note ? { note } : {}) });
    return "success";
  }

  /** The message with the failure's cause when it is a common one the user can act on. */
  private withKnownCause(message: string, e: unknown): string {
    return classifyNativeError(e) ? withNativeCause(message, e, this.deps.t) : message;
  }

  private release(image: PreparedImage): void {
    this.releaseImage(image).catch((e: unknown) => AppLog.warn("[Image] Failed to release a prepared image", e));
  }

  private withoutQueuedStage(files: ReadonlyArray<ImageBatchFile>): ReadonlyArray<ImageBatchFile> {
    let out: ImageBatchFile[] | null = null;
    for (let i = 0; i < files.length; i++) {
      const f = files[i];
      if (f.status !== "pending" || f.stage === undefined) continue;
      out ??= files.slice();
      const { stage: _stage, ...rest } = f;
      out[i] = rest;
    }
    return out ?? files;
  }

  /** Replaces the row at index (rows are addressed by index while a run goes on). */
  private patchRow(index: number, row: ImageBatchFile): void {
    const files = this.inner.files.slice();
    if (index < 0 || index >= files.length || files[index].path !== row.path) return;
    this.stats.count(files[index], index, -1);
    this.stats.count(row, index, 1);
    files[index] = row;
    this.update({ files }, true);
  }

  private syncGuard(): void {
    const want = this.shown && (this.inner.isCheckingQuota || this.inner.isProcessing);
    if (want === this.guardOn) return;
    this.guardOn = want;
    if (want) this.deps.guard.register(this.guardKey, { message: this.deps.t("imageBatch.leaveWarning") });
    else this.deps.guard.unregister(this.guardKey);
  }

  /** Applies a change; `counted` when the row counts were already brought up to date. */
  private update(patch: Partial<Inner>, counted = false): void {
    this.inner = { ...this.inner, ...patch };
    if (patch.files !== undefined && !counted) this.stats = RowStats.of(patch.files);
    this.view = viewOf(this.inner, this.stats, this.deps.t);
    this.syncGuard();
    for (const l of [...this.listeners]) l();
  }
}

/** Makes the runner of one screen. */
export function createImageBatchRunner(deps: ImageBatchDeps, inputs: ImageBatchInputs): ImageBatchRunner {
  return new ImageBatchRunner(deps, inputs);
}
