// How one output file is made from its recognised pages: each page is
// converted as it arrives, and at the end the ready parts are only joined or
// assembled. In the window this happens in a worker, so that converting and
// packing a long document never holds up the page; elsewhere (tests, Node) on
// the calling thread.
import { AppLog } from "../bridge/log";
import type { AssembleAnswer, AssembleRequest } from "./assembleMessages";
import { assembleOutput, convertPage, type PagePart } from "./pageParts";
import type { PdfOutputFormat } from "./types";

export { assembleOutput, convertPage, type PagePart } from "./pageParts";

/** Collects one file's pages as they arrive and makes its output at the end. */
export interface PageAssembler {
  /** Takes one page's Markdown (each page once, in any order) and converts it now. */
  add(pageIndex: number, markdown: string): Promise<void>;
  /** The output file's content, Base64, from every page added, in page order. */
  finish(): Promise<string>;
  /** Lets go of the converted pages when no output will be made from them (a failed run). */
  release?(): void;
}

/** Makes the assembler of one output file; a worker-backed one can stand in for the default. */
export type PageAssemblerFactory = (format: PdfOutputFormat, pageCount: number) => PageAssembler;

/** Converts and assembles on the calling thread. */
export const convertAsPagesArrive: PageAssemblerFactory = (format, pageCount) => {
  let parts = new Array<PagePart>(pageCount).fill("");
  return {
    add: async (pageIndex, markdown) => {
      parts[pageIndex] = await convertPage(format, markdown);
    },
    finish: () => assembleOutput(format, parts),
    release: () => {
      parts = new Array<PagePart>(pageCount).fill("");
    },
  };
};

// ---------------------------------------------------------------------------
// In a worker

/** How long an idle worker is kept for the next file before its memory is given back. */
const IDLE_WORKER_MS = 30_000;

type Pending = { resolve: (content: string | undefined) => void; reject: (error: Error) => void };

/**
 * The page's side of the conversion worker: one worker for all jobs, started on
 * first use. A worker that cannot start at all (its code fails to load) is not
 * tried again, and its jobs are made on the page's own thread instead; one that
 * fails later takes its jobs with it, and the next job starts a new worker.
 */
export class AssembleWorkerHost {
  private worker: Worker | null = null;
  /** Counts the workers started; a job belongs to the worker that was running when it opened. */
  private generation = 0;
  private started: Promise<void> = Promise.resolve();
  private markStarted: { resolve: () => void; reject: (error: Error) => void } | null = null;
  private unusable = false;
  private lostReason: Error | null = null;
  private nextJob = 1;
  private nextRequest = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly openJobs = new Map<number, number>();
  private idleTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly startWorker: () => Worker,
    private readonly idleMs = IDLE_WORKER_MS,
  ) {}

  readonly factory: PageAssemblerFactory = (format, pageCount) => {
    if (this.unusable) return convertAsPagesArrive(format, pageCount);
    const job = this.open(format, pageCount);
    let finished = false;
    // Nothing is sent before the worker has started, so a worker that never starts loses no page.
    let here: PageAssembler | null = null;
    const inWorker = this.started.then(
      () => true,
      () => {
        this.openJobs.delete(job);
        here = convertAsPagesArrive(format, pageCount);
        return false;
      },
    );
    return {
      add: async (pageIndex, markdown) => {
        if (!(await inWorker)) return here!.add(pageIndex, markdown);
        await this.request(job, (request) => ({ kind: "add", job, request, pageIndex, markdown }));
      },
      finish: async () => {
        if (!(await inWorker)) return here!.finish();
        try {
          const content = await this.request(job, (request) => ({ kind: "finish", job, request }));
          if (typeof content !== "string") throw new Error("the conversion worker made no output");
          return content;
        } finally {
          finished = true;
          this.release(job);
        }
      },
      release: () => {
        here?.release?.();
        if (!finished) this.release(job);
      },
    };
  };

  private open(format: PdfOutputFormat, pageCount: number): number {
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = null;
    if (!this.worker) this.launch();
    const job = this.nextJob++;
    this.openJobs.set(job, this.generation);
    this.post({ kind: "open", job, format, pageCount });
    return job;
  }

  private request(job: number, make: (request: number) => AssembleRequest): Promise<string | undefined> {
    const generation = this.openJobs.get(job);
    if (generation === undefined) return Promise.reject(new Error("the output job has ended"));
    if (generation !== this.generation || !this.worker) {
      return Promise.reject(this.lostReason ?? new Error("the conversion worker stopped"));
    }
    const request = this.nextRequest++;
    return new Promise((resolve, reject) => {
      this.pending.set(request, { resolve, reject });
      this.post(make(request));
    });
  }

  private release(job: number): void {
    const generation = this.openJobs.get(job);
    if (generation === undefined) return;
    this.openJobs.delete(job);
    if (generation === this.generation && this.worker) this.post({ kind: "release", job });
    if (this.openJobs.size === 0 && this.worker && !this.idleTimer) {
      this.idleTimer = setTimeout(() => {
        this.idleTimer = null;
        if (this.openJobs.size === 0) this.stop();
      }, this.idleMs);
    }
  }

  private launch(): void {
    this.generation += 1;
    this.lostReason = null;
    this.started = new Promise<void>((resolve, reject) => (this.markStarted = { resolve, reject }));
    // Nobody may be waiting yet; the jobs that are read the outcome themselves.
    this.started.catch(() => undefined);
    const worker = this.startWorker();
    worker.onmessage = (event: MessageEvent<AssembleAnswer>) => {
      const answer = event.data;
      if ("ready" in answer) {
        this.markStarted?.resolve();
        this.markStarted = null;
        return;
      }
      const pending = this.pending.get(answer.request);
      if (!pending) return;
      this.pending.delete(answer.request);
      if (answer.ok) pending.resolve(answer.content);
      else pending.reject(new Error(answer.message));
    };
    worker.onerror = (event: ErrorEvent) => {
      event.preventDefault();
      const reason = new Error(`the conversion worker stopped: ${event.message || "it could not be started"}`);
      if (this.markStarted) {
        AppLog.warn("[PDF OCR] Conversion worker could not start; converting on the page instead:", reason);
        this.unusable = true;
        this.markStarted.reject(reason);
        this.markStarted = null;
        this.stop();
        return;
      }
      this.lose(reason);
    };
    worker.onmessageerror = () => this.lose(new Error("the conversion worker sent an unreadable answer"));
    this.worker = worker;
  }

  /** The worker failed: every job it held is lost, and the next job starts a new one. */
  private lose(reason: Error): void {
    AppLog.error("[PDF OCR] Conversion worker failed:", reason);
    this.lostReason = reason;
    this.stop();
    for (const pending of this.pending.values()) pending.reject(reason);
    this.pending.clear();
  }

  private stop(): void {
    this.worker?.terminate();
    this.worker = null;
  }

  private post(message: AssembleRequest): void {
    this.worker?.postMessage(message);
  }
}

let pageHost: AssembleWorkerHost | null = null;

/** Converts and assembles in the page's conversion worker. */
export const convertInWorker: PageAssemblerFactory = (format, pageCount) => {
  pageHost ??= new AssembleWorkerHost(
    () => new Worker(new URL("./assemble.worker.ts", import.meta.url), { type: "module", name: "output" }),
  );
  return pageHost.factory(format, pageCount);
};

/** The worker where workers exist (the window), else the calling thread (tests, Node). */
export const defaultPageAssembler: PageAssemblerFactory = (format, pageCount) =>
  (typeof Worker === "undefined" ? convertAsPagesArrive : convertInWorker)(format, pageCount);
