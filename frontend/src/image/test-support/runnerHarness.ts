// A runner wired to stand-ins: native calls, preparation, processing and the
// credit check are answered by the test, and everything the user would be told
// is recorded.
import { vi } from "vitest";
import type { ImageSelectionResult } from "../../bridge";
import { t } from "../../i18n";
import type { ImageBatchDeps, ImageBatchInputs, ImageProcessingSteps, ProcessImage } from "../deps";
import { RunScheduler, type RunAccount } from "../../run/scheduler";
import { ImageBatchRunner } from "../runner";
import type { ImageBatchFile, PreparedImage } from "../types";

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise callback run. */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}

export function preparedFor(path: string): PreparedImage {
  const name = path.split(/[\\/]/).pop() ?? path;
  // Prepared bytes stay in the host; the page holds their handle and size.
  return { name, type: "image/webp", handle: `h-${name}`, size: 3 };
}

export interface RunnerHarness {
  runner: ImageBatchRunner;
  deps: ImageBatchDeps;
  inputs: ImageBatchInputs;
  errors: Array<{ message: string; id?: string }>;
  dialogs: () => number;
  guards: Map<string, { message?: string }>;
  saved: Array<{ path: string; content: string }>;
  refreshes: () => number;
  native: {
    SelectImageFiles: ReturnType<typeof vi.fn<() => Promise<string[]>>>;
    SelectImageFolder: ReturnType<typeof vi.fn<() => Promise<ImageSelectionResult | null>>>;
    SaveFileUnique: ReturnType<typeof vi.fn<(path: string, content: string) => Promise<string>>>;
    RevealInFinder: ReturnType<typeof vi.fn<(path: string) => Promise<void>>>;
  };
  prepare: ReturnType<typeof vi.fn<(path: string) => Promise<PreparedImage>>>;
  process: ReturnType<typeof vi.fn<ProcessImage>>;
  /** With `steps`: the request half (the answer) and the conversion half (answer → output). */
  request: ReturnType<typeof vi.fn<ImageProcessingSteps["request"]>>;
  convert: ReturnType<typeof vi.fn<ImageProcessingSteps["convert"]>>;
  /** Folders probed, in order; a folder in `unwritable` fails with its error. */
  probed: string[];
  unwritable: Map<string, Error>;
  released: PreparedImage[];
  /** The service's credit check: the total asked for; refuses by failing with "Insufficient credits". */
  quota: ReturnType<typeof vi.fn<(total: number) => Promise<void>>>;
  /** The program's scheduler, of this runner alone (no pacing). */
  scheduler: RunScheduler;
  /** The accounts the runs were bound to, in order; `end(i)` ends the i-th one's session. */
  accounts: RunAccount[];
  end(i: number): void;
  refreshUser: ReturnType<typeof vi.fn<() => Promise<void>>>;
  /** Adds files and waits for nothing: the list as the pickers would leave it. */
  add(...paths: string[]): void;
  statuses(): string[];
  files(): ReadonlyArray<ImageBatchFile>;
}

export interface RunnerOptions {
  outputFormat?: string;
  canProcess?: boolean;
  /**
   * Gives processImage its request and conversion halves (as the real modes do): `request`
   * answers "answer of <name>", `convert` turns an answer into its Base64.
   */
  steps?: boolean;
}

export function makeRunner(options: RunnerOptions = {}): RunnerHarness {
  const errors: Array<{ message: string; id?: string }> = [];
  let dialogs = 0;
  let refreshes = 0;
  const guards = new Map<string, { message?: string }>();
  const saved: Array<{ path: string; content: string }> = [];
  const native = {
    SelectImageFiles: vi.fn(async (): Promise<string[]> => []),
    SelectImageFolder: vi.fn(async (): Promise<ImageSelectionResult | null> => null),
    SaveFileUnique: vi.fn(async (path: string, content: string) => {
      saved.push({ path, content });
      return path;
    }),
    RevealInFinder: vi.fn(async (_path: string) => undefined),
  };
  const prepare = vi.fn(async (path: string) => preparedFor(path));
  const process = vi.fn<ProcessImage>(async (image) => btoa(`result of ${image.name}`));
  const request = vi.fn<ImageProcessingSteps["request"]>(async (image) => `answer of ${image.name}`);
  const convert = vi.fn<ImageProcessingSteps["convert"]>(async (answer) => ({ content: btoa(String(answer)) }));
  const probed: string[] = [];
  const unwritable = new Map<string, Error>();
  const released: PreparedImage[] = [];
  const quota = vi.fn(async (_total: number): Promise<void> => undefined);
  const scheduler = new RunScheduler({ pacingMs: 0 });
  const accounts: RunAccount[] = [];
  const endings: AbortController[] = [];
  const refreshUser = vi.fn(async () => {
    refreshes++;
  });
  const deps: ImageBatchDeps = {
    refreshUser,
    openCreditsDialog: () => {
      dialogs++;
    },
    notifyError: (message, o) => {
      errors.push(o?.id ? { message, id: o.id } : { message });
    },
    t,
    guard: {
      register: (key, record) => {
        guards.set(key, record);
      },
      unregister: (key) => {
        guards.delete(key);
      },
    },
    native,
    prepareImage: prepare,
    checkCredits: (total) => quota(total),
    scheduler,
    runAccount: () => {
      const ending = new AbortController();
      endings.push(ending);
      const account: RunAccount = {
        userId: "user-1",
        accessToken: async () => {
          if (ending.signal.aborted) throw new Error("Unauthorized");
          return `token-${accounts.length}`;
        },
        ended: ending.signal,
      };
      accounts.push(account);
      return account;
    },
    probeFolder: async (folder) => {
      probed.push(folder);
      const failure = unwritable.get(folder);
      if (failure) throw failure;
    },
    releaseImage: async (image) => {
      released.push(image);
    },
  };
  const whole: ProcessImage = (image, file) => process(image, file);
  const processImage: ProcessImage = options.steps
    ? Object.assign(whole, {
        request: (image: PreparedImage, file: ImageBatchFile, accessToken?: () => Promise<string>) =>
          request(image, file, accessToken),
        convert: (answer: unknown, file: ImageBatchFile) => convert(answer, file),
      })
    : whole;
  const inputs: ImageBatchInputs = {
    outputFormat: options.outputFormat ?? "md",
    processImage,
    canProcess: options.canProcess ?? true,
    onInvalidProcess: vi.fn(),
    onReset: vi.fn(),
  };
  const runner = new ImageBatchRunner(deps, inputs);
  return {
    runner,
    deps,
    inputs,
    errors,
    dialogs: () => dialogs,
    guards,
    saved,
    refreshes: () => refreshes,
    native,
    prepare,
    process,
    request,
    convert,
    probed,
    unwritable,
    released,
    quota,
    scheduler,
    accounts,
    end: (i) => endings[i]?.abort(new Error("Unauthorized")),
    refreshUser,
    add: (...paths) => runner.addPaths(paths),
    statuses: () => runner.getState().files.map((f) => f.status),
    files: () => runner.getState().files,
  };
}
