// The image batch: the list of picked images and the run that sends up to ten
// of them to the service at once. Plain state and operations; the screen
// subscribes and renders getState().
import { AppLog, AppService, appendExtension, baseName, ErrorKind } from "../bridge";
import type { ImageBatchDeps, ImageBatchInputs, ImageBatchNative, ProcessImage } from "./deps";
import { isAcceptedImagePath } from "./formats";
import { prepareImage as realPrepareImage } from "./prepare";
import { checkImageQuota as realCheckImageQuota } from "./protocol";
import type { ImageBatchCounts, ImageBatchFile, ImageBatchView, ImageFileOutcome } from "./types";

/** The most images processed at the same time in one run. */
export const IMAGE_WORKER_LIMIT = 10;

/** Toast id shared by every "Please log in to continue" of a run, so that one toast shows. */
export const CREDIT_ERROR_TOAST_ID = "image-batch-credit-error";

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

function viewOf(s: Inner, t: Translate): ImageBatchView {
  const counts = countImageFiles(s.files);
  const isComplete =
    counts.pending + counts.processing + counts.completed + counts.failed > 0 &&
    counts.pending === 0 &&
    counts.processing === 0 &&
    !s.isProcessing;
  let lastProcessingIndex = -1;
  s.files.forEach((f, i) => {
    if (f.status === "processing") lastProcessingIndex = i;
  });
  const base = { files: s.files, counts, isProcessing: s.isProcessing, isComplete };
  return {
    ...base,
    outputFormat: s.outputFormat,
    isLoadingFiles: s.isLoadingFiles,
    isCheckingQuota: s.isCheckingQuota,
    controlsDisabled: s.isLoadingFiles || s.isCheckingQuota || s.isProcessing || isComplete,
    failureCount: counts.failed,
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

/** What one run works with, fixed when it starts. */
interface Run {
  processImage: ProcessImage;
  outputFormat: string;
}

export class ImageBatchRunner {
  private inner: Inner;
  private view: ImageBatchView;
  private readonly listeners = new Set<() => void>();
  private readonly native: ImageBatchNative;
  private readonly prepareImage: (path: string) => Promise<import("./types").PreparedImage>;
  private readonly checkQuota: (count: number) => Promise<boolean>;
  private readonly guardKey = `${GUARD_KEY_PREFIX}${++guardSerial}`;
  private guardOn = false;
  private shown = true;

  constructor(
    private readonly deps: ImageBatchDeps,
    private inputs: ImageBatchInputs,
  ) {
    this.native = deps.native ?? AppService;
    this.prepareImage = deps.prepareImage ?? realPrepareImage;
    this.checkQuota = deps.checkImageQuota ?? ((count) => realCheckImageQuota(count, deps));
    this.inner = {
      files: [],
      isLoadingFiles: false,
      isCheckingQuota: false,
      isProcessing: false,
      formatFlag: false,
      listFlag: false,
      outputFormat: inputs.outputFormat,
      canProcess: inputs.canProcess ?? true,
    };
    this.view = viewOf(this.inner, deps.t);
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
        else this.addPaths(paths);
      }
    } catch (e) {
      AppLog.error("[Image] Native folder selection failed", e);
      this.deps.notifyError(this.deps.t("imageBatch.errorLoadingFile"));
    } finally {
      this.update({ isLoadingFiles: false });
    }
  };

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
    const run: Run = { processImage: this.inputs.processImage, outputFormat: this.inputs.outputFormat };
    if (!(await this.precheck(indexes.length))) return;
    await this.runWorkers(indexes, files, run);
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
      if (f.status !== "error") return f;
      indexes.push(i);
      return { path: f.path, name: f.name, status: "pending" };
    });
    if (indexes.length === 0) return;
    const run: Run = { processImage: this.inputs.processImage, outputFormat: this.inputs.outputFormat };
    this.update({ files });
    if (!(await this.precheck(indexes.length))) return;
    await this.runWorkers(indexes, files, run);
  };

  reset = (): void => {
    if (this.busy()) return;
    this.update({ files: [], formatFlag: false, listFlag: false });
    this.inputs.onReset?.();
  };

  private busy(): boolean {
    return this.inner.isLoadingFiles || this.inner.isCheckingQuota || this.inner.isProcessing;
  }

  /** The credit pre-check; true when the run may go on. */
  private async precheck(count: number): Promise<boolean> {
    this.update({ isCheckingQuota: true });
    let allowed = false;
    try {
      allowed = await this.checkQuota(count);
    } catch (e) {
      // The check tells the user itself; a failure of the check as such is only logged.
      AppLog.error("[Image] Credit check failed:", e);
      allowed = false;
    } finally {
      if (this.shown) this.update({ isCheckingQuota: false });
      else this.inner = { ...this.inner, isCheckingQuota: false };
    }
    return allowed && this.shown;
  }

  private async runWorkers(indexes: number[], list: ReadonlyArray<ImageBatchFile>, run: Run): Promise<void> {
    if (indexes.length === 0) return;
    this.update({ isProcessing: true });
    let cursor = 0;
    let stop = false;
    const worker = async (): Promise<void> => {
      while (!stop) {
        const at = cursor++;
        if (at >= indexes.length) return;
        const index = indexes[at];
        const row = list[index];
        if (!row || row.status === "skipped") continue;
        const outcome = await this.processFile(row, index, run);
        try {
          await this.deps.refreshUser();
        } catch (e) {
          AppLog.error("[Image] Failed to refresh credits:", e);
        }
        if (outcome === "aborted") stop = true;
      }
    };
    try {
      const workers: Promise<void>[] = [];
      const limit = Math.max(1, Math.min(this.deps.workerLimit ?? IMAGE_WORKER_LIMIT, IMAGE_WORKER_LIMIT));
      for (let i = 0; i < Math.min(limit, indexes.length); i++) workers.push(worker());
      await Promise.allSettled(workers);
    } finally {
      this.update({ isProcessing: false });
    }
  }

  private async processFile(row: ImageBatchFile, index: number, run: Run): Promise<ImageFileOutcome> {
    const t = this.deps.t;
    this.patchRow(index, { path: row.path, name: row.name, status: "processing" });
    let content: string;
    try {
      let image;
      try {
        image = await this.prepareImage(row.path);
      } catch (e) {
        throw new ImagePreparationError(messageOf(e));
      }
      content = await run.processImage(image, row);
    } catch (e) {
      AppLog.error("[Image] Failed to process an image", e);
      const message = messageOf(e);
      let text: string;
      if (e instanceof ImagePreparationError) text = t("imageBatch.errorLoadingFile");
      else if (message === ErrorKind.Unauthorized) text = t("imageBatch.errorNotLoggedIn");
      else if (message === ErrorKind.InsufficientCredits) text = t("imageBatch.errorInsufficientCredits");
      else text = t("imageBatch.errorProcessing");
      this.patchRow(index, { path: row.path, name: row.name, status: "error", error: text });
      if (e instanceof ImagePreparationError) return "failed";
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
    let outputPath: string;
    try {
      outputPath = await this.native.SaveFileUnique(appendExtension(row.path, run.outputFormat), content);
    } catch (e) {
      AppLog.error("[Image] Failed to save a local result", e);
      this.patchRow(index, { path: row.path, name: row.name, status: "error", error: t("imageBatch.errorSaving") });
      return "failed";
    }
    this.patchRow(index, { path: row.path, name: row.name, status: "done", outputPath });
    return "success";
  }

  /** Replaces the row at index (rows are addressed by index while a run goes on). */
  private patchRow(index: number, row: ImageBatchFile): void {
    const files = this.inner.files.slice();
    if (index < 0 || index >= files.length || files[index].path !== row.path) return;
    files[index] = row;
    this.update({ files });
  }

  private syncGuard(): void {
    const want = this.shown && (this.inner.isCheckingQuota || this.inner.isProcessing);
    if (want === this.guardOn) return;
    this.guardOn = want;
    if (want) this.deps.guard.register(this.guardKey, { message: this.deps.t("imageBatch.leaveWarning") });
    else this.deps.guard.unregister(this.guardKey);
  }

  private update(patch: Partial<Inner>): void {
    this.inner = { ...this.inner, ...patch };
    this.view = viewOf(this.inner, this.deps.t);
    this.syncGuard();
    for (const l of [...this.listeners]) l();
  }
}

/** Makes the runner of one screen. */
export function createImageBatchRunner(deps: ImageBatchDeps, inputs: ImageBatchInputs): ImageBatchRunner {
  return new ImageBatchRunner(deps, inputs);
}
