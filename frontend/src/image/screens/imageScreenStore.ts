// Each image screen's runner for as long as the program runs: switching to
// another screen and back shows the same rows, states and results, and the
// same output format. Kept per screen and signed-in user, outside the screen's
// components; the screen links it to the page's account, guard and dialogs on
// every visit.
import { toast } from "sonner";
import { t } from "../../i18n";
import { clearRunProgress, showRunProgress } from "../../shell/windowTitle";
import { rememberedFormat, rememberFormat } from "../../ui/batch/rememberedFormat";
import { AppService } from "../../bridge";
import { backend } from "../../account/backend";
import { sessionRunAccount, type SessionSource } from "../../run";
import { outputRouting } from "../../files/outputRouting";
import { routedImageNative } from "../../files/routedNative";
import type { ImageBatchDeps, ImageBatchInputs } from "../deps";
import { createImageBatchRunner, type ImageBatchRunner } from "../runner";
import { IMAGE_OUTPUT_FORMATS, type ImageBatchFile, type ImageMode } from "../types";
import type { ImageBatchActions } from "./batchProps";

/** What the runner reaches on the page; the screen replaces them on every visit. */
export interface ImageScreenLinks {
  refreshUser(): Promise<void>;
  openCreditsDialog(request: { needed: number }): void;
  guard: {
    register(key: string, record: { message?: string; stop?: () => Promise<void> | void; stopHint?: string }): void;
    unregister(key: string): void;
  };
}

/** A row that a run would still send (and pay for). */
function needsRequest(file: ImageBatchFile): boolean {
  return file.status === "pending" || (file.status === "error" && file.retry === undefined);
}

export class ImageScreenStore {
  readonly runner: ImageBatchRunner;
  readonly actions: ImageBatchActions;
  /** The output format shown on the screen. */
  format: string;
  private links: ImageScreenLinks;
  /** The rows the current (or last) run was started over. */
  private runPaths = new Set<string>();
  private readonly unsubscribe: () => void;
  private readonly titleOwner: string;

  constructor(
    readonly mode: ImageMode,
    readonly userId: string | null,
    links: ImageScreenLinks,
    inputs: ImageBatchInputs,
    overrides?: Partial<ImageBatchDeps>,
  ) {
    this.links = links;
    this.titleOwner = `image-${mode}`;
    this.format = inputs.outputFormat || this.remembered();
    const deps: ImageBatchDeps = {
      refreshUser: () => this.links.refreshUser(),
      openCreditsDialog: () => this.links.openCreditsDialog({ needed: this.runner.getState().files.filter(needsRequest).length }),
      notifyError: (message, options) => {
        toast.error(message, options?.id ? { id: options.id } : undefined);
      },
      notifyInfo: (message) => {
        toast.info(message);
      },
      t,
      guard: {
        register: (key, record) =>
          this.links.guard.register(key, {
            ...record,
            stop: () => this.runner.stop(),
            stopHint: t("workflow.stopImagesHint"),
          }),
        unregister: (key) => this.links.guard.unregister(key),
      },
      // Results go where the screen's "Save results" choice sends them; a picked output folder
      // needs no probe of the sources' folders (its own saves report a failure).
      native: routedImageNative(AppService, outputRouting(`image-${mode}`)),
      probeFolder: (folder) =>
        outputRouting(`image-${mode}`).activeFolder() ? Promise.resolve() : AppService.ProbeFolderWritable(folder),
      // Each run works for this screen's user: its requests carry that account's token, and it
      // ends when that account's session ends, whoever signs in meanwhile.
      ...(userId ? { runAccount: () => sessionRunAccount(backend.auth as unknown as SessionSource, userId) } : {}),
      ...overrides,
    };
    this.runner = createImageBatchRunner(deps, { ...inputs, outputFormat: this.format });
    this.unsubscribe = this.runner.subscribe(() => this.followRun());
    const r = this.runner;
    this.actions = {
      selectFiles: () => r.selectFiles(),
      selectFolder: () => r.selectFolder(),
      removeFile: (index: number) => r.removeFile(index),
      requestRemove: (index: number) => r.requestRemove(index),
      cancelRemove: () => r.cancelRemove(),
      revealOutputFile: (path: string) => r.revealOutputFile(path),
      start: () => {
        if (!this.busy()) this.runPaths = new Set(r.getState().files.filter((f) => f.status === "pending").map((f) => f.path));
        return r.start();
      },
      retryFailed: () => {
        if (!this.busy()) this.runPaths = new Set(r.getState().files.filter((f) => f.status === "error" && f.retry !== "none").map((f) => f.path));
        return r.retryFailed();
      },
      reset: () => r.reset(),
      requestReset: () => r.requestReset(),
      cancelReset: () => r.cancelReset(),
      stop: () => r.stop(),
    };
  }

  /** The page's current account, guard and dialog (a new visit brings new ones). */
  link(links: ImageScreenLinks): void {
    this.links = links;
  }

  /** The format last chosen on this screen, or "". */
  remembered(): string {
    return rememberedFormat(`image-${this.mode}`, IMAGE_OUTPUT_FORMATS[this.mode].map((f) => f.value));
  }

  /** Keeps the screen's chosen format here and for the next start of the program. */
  chooseFormat(value: string): void {
    this.format = value;
    rememberFormat(`image-${this.mode}`, value);
  }

  /** The format a list starts with again once it was cleared: the one last chosen. */
  formatAfterReset(): string {
    this.format = this.remembered() || this.format;
    return this.format;
  }

  dispose(): void {
    this.unsubscribe();
    clearRunProgress(this.titleOwner);
  }

  private busy(): boolean {
    const v = this.runner.getState();
    return v.isLoadingFiles || v.isCheckingQuota || v.isProcessing;
  }

  /** The window title shows the images done of the images in the run while it goes on. */
  private followRun(): void {
    const view = this.runner.getState();
    if (!view.isProcessing) {
      clearRunProgress(this.titleOwner);
      return;
    }
    let done = 0;
    let total = 0;
    for (const file of view.files) {
      if (!this.runPaths.has(file.path)) continue;
      total += 1;
      if (file.status === "done" || file.status === "error") done += 1;
    }
    showRunProgress(this.titleOwner, done, total);
  }
}

const stores = new Map<string, ImageScreenStore>();

/** The kept runner of this screen for this user, made on the first visit. */
export function imageScreenStore(
  mode: ImageMode,
  userId: string | null,
  links: ImageScreenLinks,
  inputs: () => ImageBatchInputs,
  overrides?: Partial<ImageBatchDeps>,
): ImageScreenStore {
  const key = `${mode}\u0000${userId ?? ""}`;
  let store = stores.get(key);
  if (!store) {
    store = new ImageScreenStore(mode, userId, links, inputs(), overrides);
    stores.set(key, store);
  } else {
    store.link(links);
  }
  return store;
}

/** Drops every kept runner (tests). */
export function forgetImageScreens(): void {
  for (const store of stores.values()) store.dispose();
  stores.clear();
}
