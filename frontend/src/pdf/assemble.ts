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
/**
 * Pages each worker is given at a time while helpers share the work: enough
 * that none waits for the page's thread between pages, few enough that the
 * workers finish a backlog at about the same time.
 */
const PAGES_AT_A_TIME = 6;

type Pending = { resolve: (content: string | undefined) => void; reject: (error: Error) => void };

/** A page waiting on the page's thread for a worker to convert it. */
interface WaitingPage {
  job: number;
  format: PdfOutputFormat;
  pageIndex: number;
  markdown: string;
  resolve: () => void;
  reject: (error: Error) => void;
}

/** A helper stopped while it held the page: the page is given to another worker. */
class HelperLost extends Error {}

/**
 * A worker that only converts pages and holds none: when many pages come at
 * once (a job continued with every page already read), it converts some of
 * them beside the worker holding the job, and each part it makes is put into
 * the job there. One that fails is not started again.
 */
class ConversionHelper {
  private worker: Worker | null = null;
  private nextRequest = 1;
  private readonly converting = new Map<number, { resolve: (part: PagePart) => void; reject: (error: Error) => void }>();
  ready = false;
  failed = false;

  constructor(
    private readonly startWorker: () => Worker,
    private readonly onReady: () => void,
  ) {}

  get running(): boolean {
    return this.worker !== null;
  }

  /** Pages given to it and not yet answered. */
  get load(): number {
    return this.converting.size;
  }

  start(): void {
    if (this.worker || this.failed) return;
    const worker = this.startWorker();
    worker.onmessage = (event: MessageEvent<AssembleAnswer>) => {
      const answer = event.data;
      if ("ready" in answer) {
        this.ready = true;
        this.onReady();
        return;
      }
      const pending = this.converting.get(answer.request);
      if (!pending) return;
      this.converting.delete(answer.request);
      if (!answer.ok) pending.reject(new Error(answer.message));
      else if (answer.part === undefined) pending.reject(new Error("the conversion helper made no page"));
      else pending.resolve(answer.part);
    };
    worker.onerror = (event: ErrorEvent) => {
      event.preventDefault();
      AppLog.warn("[PDF OCR] Conversion helper stopped:", event.message || "it could not be started");
      this.failed = true;
      this.stop();
    };
    worker.onmessageerror = () => {
      this.failed = true;
      this.stop();
    };
    this.worker = worker;
  }

  convert(format: PdfOutputFormat, markdown: string): Promise<PagePart> {
    const worker = this.worker;
    if (!worker || !this.ready) return Promise.reject(new HelperLost("the conversion helper is not running"));
    const request = this.nextRequest++;
    return new Promise((resolve, reject) => {
      this.converting.set(request, { resolve, reject });
      worker.postMessage({ kind: "convert", request, format, markdown } satisfies AssembleRequest);
    });
  }

  /** Ends the worker; the pages it held go back to whoever gave them. */
  stop(): void {
    this.worker?.terminate();
    this.worker = null;
    this.ready = false;
    const lost = [...this.converting.values()];
    this.converting.clear();
    for (const pending of lost) pending.reject(new HelperLost("the conversion helper stopped"));
  }
}

/**
 * The page's side of the conversion worker: one worker for all jobs, started on
 * first use. A worker that cannot start at all (its code fails to load) is not
 * tried again, and its jobs are made on the page's own thread instead; one that
 * fails later takes its jobs with it, and the next job starts a new worker.
 *
 * With `helpers`, a backlog of pages to convert (more than the worker is given
 * at a time) starts up to that many helper workers, which convert pages beside
 * it; the worker keeps every job's parts and makes every output.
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
  private readonly helpers: ConversionHelper[];
  /** Pages waiting for a worker, oldest first, while helpers share the work. */
  private waiting: WaitingPage[] = [];
  /** Pages the job's worker converts now. */
  private converting = 0;
  /** Each job's pages not yet in it. */
  private readonly unsettled = new Map<number, Set<Promise<void>>>();

  constructor(
    private readonly startWorker: () => Worker,
    private readonly idleMs = IDLE_WORKER_MS,
    helpers = 0,
  ) {
    this.helpers = Array.from({ length: helpers }, () => new ConversionHelper(startWorker, () => this.pump()));
  }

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
    // Markdown is its own output: only converted formats are worth sharing.
    const shared = this.helpers.length > 0 && format !== "md";
    return {
      add: async (pageIndex, markdown) => {
        if (!(await inWorker)) return here!.add(pageIndex, markdown);
        if (shared) return this.enqueue({ job, format, pageIndex, markdown });
        await this.request(job, (request) => ({ kind: "add", job, request, pageIndex, markdown }));
      },
      finish: async () => {
        if (!(await inWorker)) return here!.finish();
        try {
          const unsettled = this.unsettled.get(job);
          if (unsettled) await Promise.allSettled([...unsettled]);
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

  /** Queues a page for whichever worker has room; settles once the page is in its job. */
  private enqueue(page: Omit<WaitingPage, "resolve" | "reject">): Promise<void> {
    const done = new Promise<void>((resolve, reject) => {
      this.waiting.push({ ...page, resolve, reject });
    });
    let unsettled = this.unsettled.get(page.job);
    if (!unsettled) this.unsettled.set(page.job, (unsettled = new Set()));
    const set = unsettled;
    const settled = done.then(
      () => undefined,
      () => undefined,
    );
    set.add(settled);
    void settled.then(() => {
      set.delete(settled);
      if (set.size === 0 && this.unsettled.get(page.job) === set) this.unsettled.delete(page.job);
    });
    this.pump();
    return done;
  }

  /** Hands waiting pages to the workers with room, the job's own worker first. */
  private pump(): void {
    while (this.waiting.length > 0) {
      let helper: ConversionHelper | null = null;
      for (const candidate of this.helpers) {
        if (candidate.ready && candidate.load < PAGES_AT_A_TIME && (!helper || candidate.load < helper.load)) helper = candidate;
      }
      if (this.converting < PAGES_AT_A_TIME && (!helper || this.converting <= helper.load)) {
        this.convertHere(this.waiting.shift()!);
      } else if (helper) {
        this.convertInHelper(helper, this.waiting.shift()!);
      } else {
        break;
      }
    }
    // More pages than the workers at work take: a helper that is not running yet can start.
    if (this.waiting.length > 0) for (const helper of this.helpers) helper.start();
  }

  private convertHere(page: WaitingPage): void {
    this.converting += 1;
    const { job, pageIndex, markdown } = page;
    this.request(job, (request) => ({ kind: "add", job, request, pageIndex, markdown }))
      .then(() => page.resolve(), page.reject)
      .finally(() => {
        this.converting -= 1;
        this.pump();
      });
  }

  private convertInHelper(helper: ConversionHelper, page: WaitingPage): void {
    const { job, pageIndex } = page;
    helper
      .convert(page.format, page.markdown)
      .then(
        (part) => this.request(job, (request) => ({ kind: "put", job, request, pageIndex, part })).then(() => page.resolve()),
        (error: Error) => {
          // The helper is gone, not the page: another worker converts it.
          if (error instanceof HelperLost && this.openJobs.has(job)) this.waiting.unshift(page);
          else throw error;
        },
      )
      .catch(page.reject)
      .finally(() => this.pump());
  }

  private release(job: number): void {
    if (this.waiting.some((page) => page.job === job)) {
      const ended = this.waiting.filter((page) => page.job === job);
      this.waiting = this.waiting.filter((page) => page.job !== job);
      for (const page of ended) page.reject(new Error("the output job has ended"));
    }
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
    for (const helper of this.helpers) helper.stop();
  }

  private post(message: AssembleRequest): void {
    this.worker?.postMessage(message);
  }
}

let pageHost: AssembleWorkerHost | null = null;

/** Helper workers beside the output worker: one fewer than the processors, the page's thread needing little. */
function helperCount(): number {
  const processors = typeof navigator === "undefined" ? 1 : navigator.hardwareConcurrency || 1;
  return Math.max(0, Math.min(2, processors - 1));
}

/** Converts and assembles in the page's conversion worker. */
export const convertInWorker: PageAssemblerFactory = (format, pageCount) => {
  pageHost ??= new AssembleWorkerHost(
    () => new Worker(new URL("./assemble.worker.ts", import.meta.url), { type: "module", name: "output" }),
    IDLE_WORKER_MS,
    helperCount(),
  );
  return pageHost.factory(format, pageCount);
};

/** The worker where workers exist (the window), else the calling thread (tests, Node). */
export const defaultPageAssembler: PageAssemblerFactory = (format, pageCount) =>
  (typeof Worker === "undefined" ? convertAsPagesArrive : convertInWorker)(format, pageCount);
