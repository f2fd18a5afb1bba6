// The PDF screen's batch for as long as the program runs: switching to another
// screen and back shows the same list, states and results. The batch is made
// on the first visit of a signed-in user and kept here, outside the screen's
// components; the screen links it to the page's account, guard and dialogs on
// every visit.
import { toast } from "sonner";
import { t } from "../../i18n";
import { clearRunProgress, showRunProgress } from "../../shell/windowTitle";
import { rememberedFormat, rememberFormat } from "../../ui/batch/rememberedFormat";
import { outputRouting } from "../../files/outputRouting";
import { routedPdfNative } from "../../files/routedNative";
import { backend } from "../../account/backend";
import { sessionRunAccount, type SessionSource } from "../../run";
import { createPdfBatch, defaultNative, outputPathFor, type PdfBatch, type PdfBatchDeps } from "../batch";
import { isPdfOutputFormat, PDF_OUTPUT_FORMATS, type PdfBatchFile, type PdfBatchView, type PdfOutputFormat } from "../types";
import type { PdfBatchActions } from "./actions";

export type PdfBatchOverrides = Partial<Pick<PdfBatchDeps, "native" | "protocol" | "storage" | "now" | "newId">>;

/** What the batch reaches on the page; the screen replaces them on every visit. */
export interface PdfScreenLinks {
  refreshUser(): Promise<void>;
  /** Opens the insufficient-credits dialog with what finishing the list needs. */
  openCreditsDialog(request: { needed: number }): void;
  guard: {
    register(key: string, record: { message?: string; stop?: () => Promise<void> | void; stopHint?: string }): void;
    unregister(key: string): void;
  };
}

/** The screen's operations: the batch's own, with what the screen adds around them. */
export type PdfScreenActions = PdfBatchActions;

const SCREEN = "pdf-ocr";
const FORMATS = PDF_OUTPUT_FORMATS.map((f) => f.value);
const FINALIZING_GUARD = "pdf-ocr-finalizing";
const TITLE_OWNER = "pdf-ocr";

/** The pages a file still needs to be finished (its recognised pages are kept). */
function pagesLeft(file: PdfBatchFile): number {
  if (file.status !== "pending" && file.status !== "attention" && file.status !== "processing") return 0;
  return Math.max(0, file.pageCount - Math.min(file.completedPagesCount ?? 0, file.pageCount));
}

/** Pages done of a file in a run: all of a saved file, else those recognised so far. */
function pagesDone(file: PdfBatchFile): number {
  if (file.status === "done") return Math.min(file.completedPagesCount ?? file.pageCount, file.pageCount);
  return Math.min(file.completedPagesCount ?? 0, file.pageCount);
}

export class PdfScreenStore {
  readonly batch: PdfBatch;
  readonly actions: PdfScreenActions;
  private links: PdfScreenLinks;
  /** The paths the current (or last) run was started over. */
  private runPaths = new Set<string>();
  private finalizingGuard = false;
  private readonly unsubscribe: () => void;

  constructor(
    readonly userId: string | null,
    links: PdfScreenLinks,
    overrides?: PdfBatchOverrides,
  ) {
    this.links = links;
    const routing = outputRouting("pdf-ocr");
    this.batch = createPdfBatch({
      refreshUser: () => this.links.refreshUser(),
      openCreditsDialog: () => this.links.openCreditsDialog({ needed: this.creditsNeeded() }),
      userId,
      guard: {
        register: (key, record) =>
          this.links.guard.register(key, {
            ...record,
            stop: () => this.batch.stop(),
            stopHint: t("workflow.stopPdfHint"),
          }),
        unregister: (key) => this.links.guard.unregister(key),
      },
      notifyError: (message) => {
        toast.error(message);
      },
      t,
      // Results go where the screen's "Save results" choice sends them.
      native: routedPdfNative(defaultNative(), routing),
      sourceRoots: {
        // Outputs are named after their source: the root recorded for the source's output names.
        rootOf: (path) => routing.roots.rootOfOutput(outputPathFor(path, "txt")) ?? "",
        remember: (path, root) => routing.roots.record([path], root),
      },
      // A run sends this user's token only, and ends when this user's session does.
      ...(userId ? { runAccount: () => sessionRunAccount(backend.auth as unknown as SessionSource, userId) } : {}),
      ...overrides,
    });
    // A list brought back from paused files names its format; otherwise the one last chosen here.
    if (this.batch.getState().outputFormat === "") this.applyRememberedFormat();
    this.unsubscribe = this.batch.subscribe(() => this.followRun());
    this.actions = this.makeActions();
  }

  /** The page's current account, guard and dialog (a new visit brings new ones). */
  link(links: PdfScreenLinks): void {
    this.links = links;
  }

  dispose(): void {
    this.unsubscribe();
    this.batch.dispose();
    this.releaseFinalizingGuard();
    clearRunProgress(TITLE_OWNER);
  }

  private applyRememberedFormat(): void {
    const format = rememberedFormat(SCREEN, FORMATS);
    if (isPdfOutputFormat(format)) this.batch.setOutputFormat(format);
  }

  /** Pages that finishing every waiting and paused file would cost. */
  private creditsNeeded(): number {
    return this.batch.getState().files.reduce((sum, f) => sum + pagesLeft(f), 0);
  }

  private makeActions(): PdfScreenActions {
    const b = this.batch;
    const actions: PdfScreenActions = {
      selectFiles: () => b.selectFiles(),
      selectFolder: () => b.selectFolder(),
      setOutputFormat: (value: PdfOutputFormat | "") => {
        b.setOutputFormat(value);
        if (b.getState().outputFormat === value) rememberFormat(SCREEN, value);
      },
      start: () => {
        const view = b.getState();
        if (!view.isBusy) this.runPaths = new Set(view.files.filter((f) => f.status === "pending" || f.status === "attention").map((f) => f.path));
        return b.start();
      },
      continueFile: (index: number) => {
        const view = b.getState();
        const file = view.files[index];
        if (!view.isBusy && file) this.runPaths = new Set([file.path]);
        return b.continueFile(index);
      },
      startAfresh: (index: number) => {
        const view = b.getState();
        const file = view.files[index];
        if (!view.isBusy && file) this.runPaths = new Set([file.path]);
        return b.startAfresh(index);
      },
      exportPartial: (file, index) => this.holdWhileFinalizing("pdfRun.exportRunning", () => b.exportPartial(file, index)),
      discardFile: (file, index) => this.holdWhileFinalizing("pdfRun.discardRunning", () => b.discardFile(file, index)),
      removeFile: (index, options) => b.removeFile(index, options),
      revealOutputFile: (path: string) => b.revealOutputFile(path),
      requestReset: () => {
        b.requestReset();
        this.afterReset();
      },
      cancelReset: () => b.cancelReset(),
      reset: () => {
        b.reset();
        this.afterReset();
      },
      setOnlyAttention: (on: boolean) => b.setOnlyAttention(on),
      setConfirmDiscardPath: (path: string | null) => b.setConfirmDiscardPath(path),
      stop: () => void b.stop(),
    };
    return actions;
  }

  /** An emptied list starts again with the format last chosen. */
  private afterReset(): void {
    const view = this.batch.getState();
    if (view.phase === "setup" && view.files.length === 0 && view.outputFormat === "") this.applyRememberedFormat();
  }

  /**
   * An export or a discard finishes even when the user wants to leave: leaving
   * half-way would bring the file back as paused while its job is being
   * cleaned up. The guard holds until it has ended; it cannot be stopped.
   */
  private async holdWhileFinalizing(messageKey: string, work: () => Promise<void>): Promise<void> {
    if (this.batch.getState().isBusy) return work();
    this.finalizingGuard = true;
    this.links.guard.register(FINALIZING_GUARD, { message: t(messageKey) });
    try {
      await work();
    } finally {
      this.releaseFinalizingGuard();
    }
  }

  private releaseFinalizingGuard(): void {
    if (!this.finalizingGuard) return;
    this.finalizingGuard = false;
    this.links.guard.unregister(FINALIZING_GUARD);
  }

  /** The window title shows the pages done of the pages in the run while it goes on. */
  private followRun(): void {
    const view: PdfBatchView = this.batch.getState();
    if (view.phase !== "processing") {
      clearRunProgress(TITLE_OWNER);
      return;
    }
    let done = 0;
    let total = 0;
    for (const file of view.files) {
      if (!this.runPaths.has(file.path)) continue;
      total += file.pageCount;
      done += pagesDone(file);
    }
    showRunProgress(TITLE_OWNER, done, total);
  }
}

// One batch per signed-in user: signing out and in again as someone else shows
// that user's own list, and coming back shows the first one's again.
const stores = new Map<string | null, PdfScreenStore>();

/** The kept batch of this user, made on the first visit. */
export function pdfScreenStore(userId: string | null, links: PdfScreenLinks, overrides?: PdfBatchOverrides): PdfScreenStore {
  let store = stores.get(userId);
  if (!store) {
    store = new PdfScreenStore(userId, links, overrides);
    stores.set(userId, store);
  } else {
    store.link(links);
  }
  return store;
}

/** Drops every kept batch (tests; a run that goes on still finishes and keeps its files). */
export function forgetPdfScreen(): void {
  for (const store of stores.values()) store.dispose();
  stores.clear();
}
