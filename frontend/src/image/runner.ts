// The image batch of one screen: the list of picked images and the runs over it, which send up
// to ten of them to the service at once. Plain state and operations; the screen subscribes and
// renders getState(). What happens to each image is in ./work.
//
// A run is a client of the program's scheduler: each image to send is admitted for one credit
// beside everything else in flight (PDF pages, other screens' images) and waits while that does
// not fit; the run works for the account that started it and ends when its session ends.
//
// Paid answers whose output is not saved yet are kept with their rows, so a retry only saves
// them; clearing the list or removing such a row asks first. Folders that cannot be written are
// found before anything is sent.
import { requireAccessToken } from "../account/account";
import { AppLog, AppService, ErrorKind, ImageService, baseName, isErrorKind } from "../bridge";
import { naturalOrder } from "../bridge/naturalOrder";
import { withNativeCause } from "../i18n/nativeErrors";
import type { ImageBatchDeps, ImageBatchInputs, ImageBatchNative, ImageProcessingSteps } from "./deps";
import { isAcceptedImagePath } from "./formats";
import { prepareImage as realPrepareImage } from "./prepare";
import { programScheduler } from "../run";
import { untilCancelled, type Admission, type Release, type RunAccount, type RunScheduler } from "../run/scheduler";
import { requireImageCredits } from "./protocol";
import type { ImageBatchFile, ImageBatchView, PreparedImage } from "./types";
import { RowStats, viewOf, type ImageBatchState } from "./view";
import { stepsOf, workImage, type ImageWorkContext } from "./work";

export { countImageFiles, imageBatchSummary } from "./view";
export { ImagePreparationError } from "./work";

/** The most images processed at the same time in one run. */
export const IMAGE_WORKER_LIMIT = 10;

/** Toast id shared by every "Please log in to continue" of a run, so that one toast shows. */
export const CREDIT_ERROR_TOAST_ID = "image-batch-credit-error";

/** The credit refresh after an image may take this long; a run never waits on it longer. */
export const CREDIT_REFRESH_TIMEOUT_MS = 15_000;

const GUARD_KEY_PREFIX = "image-batch-";
let guardSerial = 0;

/** A path's name below the folder `root` it was found in; its base name when it is not below it. */
export function nameUnder(root: string, path: string): string {
  const folder = root.replace(/[\\/]+$/, "");
  if (folder !== "" && path.length > folder.length + 1 && path.startsWith(folder) && /[\\/]/.test(path[folder.length])) {
    return path.slice(folder.length + 1);
  }
  return baseName(path);
}

/** The folder of a path as the host names it: without its last separator, except at a root. */
export function folderOf(path: string): string {
  const at = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (at < 0) return "";
  const folder = path.slice(0, at);
  // "/" and "C:\" keep their separator: without it they would name something else.
  return folder === "" || /^[A-Za-z]:$/.test(folder) ? path.slice(0, at + 1) : folder;
}

/** Releases what the host holds for a prepared image, when it holds anything. */
async function releaseHostImage(image: PreparedImage): Promise<void> {
  if (typeof image.handle === "string" && image.handle !== "") await ImageService.ReleaseHandle(image.handle);
}

/** A run account that sends the page session's token and never ends. */
const NEVER = new AbortController().signal;
function sessionAccount(): RunAccount {
  return { userId: "", accessToken: () => requireAccessToken(), ended: NEVER };
}

/** What one run works with, fixed when it starts. */
interface Run {
  steps: ImageProcessingSteps;
  outputFormat: string;
  account: RunAccount & { dispose?(): void };
  /** Stop was asked for: no row starts any more. */
  stopped: boolean;
  /** A refusal that holds for the whole run (credits, session): no row starts any more. */
  aborted: boolean;
  /** Cancelled by Stop or a refusal: every wait of the run gives up. */
  readonly halt: AbortController;
}

export class ImageBatchRunner {
  private inner: ImageBatchState;
  private view: ImageBatchView;
  private readonly listeners = new Set<() => void>();
  private readonly native: ImageBatchNative;
  private readonly prepareImage: (path: string) => Promise<PreparedImage>;
  private readonly checkCredits: (total: number, account: RunAccount) => Promise<void>;
  private readonly scheduler: RunScheduler;
  private readonly probeFolder: (folder: string) => Promise<void>;
  private readonly releaseImage: (image: PreparedImage) => Promise<void>;
  private readonly guardKey = `${GUARD_KEY_PREFIX}${++guardSerial}`;
  private guardOn = false;
  private shown = true;
  /** The run being checked or processed, if any. */
  private run: Run | null = null;
  /** Paid answers whose output file is not saved yet, by the row's path. */
  private readonly kept = new Map<string, { answer: unknown }>();
  private stats = new RowStats();

  constructor(
    private readonly deps: ImageBatchDeps,
    private inputs: ImageBatchInputs,
  ) {
    this.native = deps.native ?? AppService;
    this.prepareImage = deps.prepareImage ?? realPrepareImage;
    this.checkCredits = deps.checkCredits ?? ((total, account) => requireImageCredits(total, () => account.accessToken()));
    this.scheduler = deps.scheduler ?? programScheduler();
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
      confirmReset: false,
      confirmRemovePath: null,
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
      // Gone before the run's first image was admitted: the run does not go on unseen.
      const run = this.run;
      if (run && this.inner.isCheckingQuota && !run.stopped) {
        run.stopped = true;
        run.halt.abort(new Error("the screen was closed"));
      }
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
        else this.addPaths(naturalOrder(paths), typeof result.root === "string" ? result.root : "");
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

  /**
   * Adds paths as the pickers do (also used for dropped files). Files a folder scan found in
   * its sub-folders are named by their path under `root` ("sub/scan.png"), so that two
   * "scan.png" of different folders can be told apart.
   */
  addPaths = (paths: ReadonlyArray<string>, root = ""): void => {
    const known = new Set(this.inner.files.map((f) => f.path));
    const added: ImageBatchFile[] = [];
    for (const path of paths) {
      if (typeof path !== "string" || path === "" || known.has(path)) continue;
      known.add(path);
      added.push(
        isAcceptedImagePath(path)
          ? { path, name: nameUnder(root, path), status: "pending" }
          : { path, name: nameUnder(root, path), status: "skipped", error: this.deps.t("imageBatch.errorUnsupportedFile") },
      );
    }
    if (added.length > 0) this.update({ files: [...this.inner.files, ...added] });
  };

  removeFile = (index: number): void => {
    if (this.busy() || index < 0 || index >= this.inner.files.length) return;
    this.kept.delete(this.inner.files[index].path);
    this.update({ files: this.inner.files.filter((_, i) => i !== index), confirmRemovePath: null });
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
    run.halt.abort(new Error("stopped"));
    this.update({ isStopping: true, files: this.withoutQueuedStage(this.inner.files) });
  };

  /** "Clear list": clears at once, or asks first when paid answers not saved yet would be dropped. */
  requestReset = (): void => {
    if (this.busy()) return;
    if (this.kept.size > 0) this.update({ confirmReset: true });
    else this.reset();
  };

  cancelReset = (): void => {
    if (this.inner.confirmReset) this.update({ confirmReset: false });
  };

  /** Clears the list, dropping any kept answers (the confirmed form of requestReset). */
  reset = (): void => {
    if (this.busy()) return;
    this.kept.clear();
    this.update({ files: [], formatFlag: false, listFlag: false, confirmReset: false, confirmRemovePath: null });
    this.inputs.onReset?.();
  };

  /** A row's ×: removes it at once, or asks first when it holds a paid answer not saved yet. */
  requestRemove = (index: number): void => {
    if (this.busy() || index < 0 || index >= this.inner.files.length) return;
    const path = this.inner.files[index].path;
    if (this.kept.has(path)) this.update({ confirmRemovePath: path });
    else this.removeFile(index);
  };

  cancelRemove = (): void => {
    if (this.inner.confirmRemovePath !== null) this.update({ confirmRemovePath: null });
  };

  private busy(): boolean {
    return this.inner.isLoadingFiles || this.inner.isCheckingQuota || this.inner.isProcessing;
  }

  private newRun(): Run {
    return {
      steps: stepsOf(this.inputs.processImage),
      outputFormat: this.inputs.outputFormat,
      account: this.deps.runAccount?.() ?? sessionAccount(),
      stopped: false,
      aborted: false,
      halt: new AbortController(),
    };
  }

  /**
   * The checks before a run, then the run: rows in folders that cannot be written fail without
   * a request; then the workers go, each image admitted by the scheduler before it is sent.
   */
  private async runRows(indexes: number[], run: Run): Promise<void> {
    this.run = run;
    // The account's session ended: the run ends as with Stop; what was sent is still saved.
    const ended = () => {
      if (run.stopped || run.aborted) return;
      this.deps.notifyError(this.deps.t("imageBatch.errorNotLoggedIn"), { id: CREDIT_ERROR_TOAST_ID });
      this.halt(run);
    };
    run.account.ended.addEventListener("abort", ended);
    // "Checking credits" lasts until the run's first image was admitted or refused.
    this.update({ isCheckingQuota: true, confirmReset: false, confirmRemovePath: null });
    try {
      const runnable = await this.failUnwritableFolders(indexes);
      if (this.shown && !run.stopped && !run.aborted && runnable.length > 0) await this.runWorkers(runnable, run);
    } finally {
      // Told even when the screen is gone: it shows this state again when it comes back.
      if (this.inner.isCheckingQuota) this.update({ isCheckingQuota: false });
      run.account.ended.removeEventListener("abort", ended);
      run.account.dispose?.();
      this.run = null;
      if (this.inner.isStopping) this.update({ isStopping: false });
    }
  }

  /** Ends the taking of rows for a reason that holds for the whole run. */
  private halt(run: Run): void {
    run.aborted = true;
    if (!run.halt.signal.aborted) run.halt.abort(new Error("the run ended"));
  }

  /** Admits one image to send (one credit); null when it was not admitted (its row says why). */
  private async admit(row: ImageBatchFile, index: number, run: Run): Promise<Admission | null> {
    try {
      return await this.scheduler.admit({
        source: "image",
        label: `Image ${row.name}`,
        account: run.account,
        credits: 1,
        checkCredits: (total) => this.checkCredits(total, run.account),
        signal: run.halt.signal,
      });
    } catch (e) {
      const base = { path: row.path, name: row.name };
      const t = this.deps.t;
      // Stopped, or the run ended for another image's reason, while this one waited.
      if (run.halt.signal.aborted) {
        this.patchRow(index, { ...base, status: "pending" });
        return null;
      }
      this.halt(run);
      if (isErrorKind(e, ErrorKind.InsufficientCredits)) {
        // Nothing else of the account runs, so no wait can help: stopped before any request.
        this.patchRow(index, {
          ...base,
          status: "error",
          error: t("imageBatch.errorInsufficientCredits"),
          note: t("imageRun.notCharged"),
        });
        this.deps.openCreditsDialog();
        return null;
      }
      this.patchRow(index, { ...base, status: "pending" });
      if (isErrorKind(e, ErrorKind.Unauthorized) || run.account.ended.aborted) {
        this.deps.notifyError(t("imageBatch.errorNotLoggedIn"), { id: CREDIT_ERROR_TOAST_ID });
      } else {
        AppLog.error("[Image] Credit check failed:", e);
        this.deps.notifyError(`${t("imageBatch.errorQuota")}: ${e instanceof Error ? e.message : String(e)}`);
      }
      return null;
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
    const toAdmit = indexes.some((i) => !this.kept.has(list[i].path));
    this.update({ isProcessing: true, files: queued, ...(toAdmit ? {} : { isCheckingQuota: false }) });
    let cursor = 0;
    const worker = async (): Promise<void> => {
      while (!run.aborted && !run.stopped) {
        const at = cursor++;
        if (at >= indexes.length) return;
        const index = indexes[at];
        const row = list[index];
        if (!row || row.status === "skipped") continue;
        // A kept answer is paid for: it is saved without a credit.
        const kept = this.kept.get(row.path);
        let admission: Admission | null = null;
        let place: Release | null = null;
        let sent = false;
        try {
          if (!kept) {
            try {
              admission = await this.admit(row, index, run);
            } finally {
              if (this.inner.isCheckingQuota) this.update({ isCheckingQuota: false });
            }
            if (!admission) continue;
          }
          place = await this.scheduler.inFlight(run.halt.signal).catch(() => null);
          if (!place) {
            this.patchRow(index, { path: row.path, name: row.name, status: "pending" });
            continue;
          }
          const result = await workImage(row, kept, this.workContext(run), (next) => this.patchRow(index, next));
          if (result.keep) this.kept.set(row.path, result.keep);
          else this.kept.delete(row.path);
          if (result.abort === "credits") this.deps.openCreditsDialog();
          else if (result.abort === "signedOut") {
            this.deps.notifyError(this.deps.t("imageBatch.errorNotLoggedIn"), { id: CREDIT_ERROR_TOAST_ID });
          }
          if (result.outcome === "aborted") this.halt(run);
          sent = result.sent;
        } finally {
          place?.();
          admission?.release();
        }
        // After the image's credit and place are given back: the next ones need not wait for it.
        if (sent) await this.refreshCredits(run);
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

  private workContext(run: Run): ImageWorkContext {
    return {
      steps: run.steps,
      outputFormat: run.outputFormat,
      t: this.deps.t,
      prepareImage: this.prepareImage,
      releaseImage: this.releaseImage,
      saveFile: (path, content) => this.native.SaveFileUnique(path, content),
      stopped: () => run.stopped || run.aborted,
      accessToken: () => run.account.accessToken(),
      beforeSend: () => this.scheduler.pacer.next(run.halt.signal),
    };
  }

  /** Re-reads the account so the balance shown stays current; never holds the run for long. */
  private async refreshCredits(run: Run): Promise<void> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(
        () => reject(new Error(`the credit refresh took longer than ${CREDIT_REFRESH_TIMEOUT_MS} ms`)),
        CREDIT_REFRESH_TIMEOUT_MS,
      );
    });
    try {
      await untilCancelled(Promise.race([this.deps.refreshUser(), limit]), run.halt.signal);
    } catch (e) {
      if (!run.halt.signal.aborted) AppLog.error("[Image] Failed to refresh credits:", e);
    } finally {
      clearTimeout(timer);
    }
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
  private update(patch: Partial<ImageBatchState>, counted = false): void {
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
