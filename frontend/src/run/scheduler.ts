// The program's one scheduler of paid work. Every source of work (the PDF screen, the image
// screens, and later watch folders and the command line) asks it before it starts a piece of
// work and tells it when that piece ended:
//
//   const admission = await scheduler.admit({ source, label, account, credits, checkCredits, signal });
//   try { ... admission.paid(1) for every credit the service charged ... } finally { admission.release(); }
//
// - Credits are reserved across everything in flight of one account: a work item is admitted
//   only when the service says the balance covers its own credits plus what every admitted,
//   unfinished item of that account still needs. One that does not fit waits while others hold
//   a reservation (an item that ends without spending all of its own may make room), and fails
//   with "Insufficient credits" when nothing else does: then no wait can help. Items of one
//   account are admitted one after another, in the order they asked.
// - Places: `inFlight()` bounds the work started and not yet settled across all sources;
//   `engine("batch")` hands out the PDF engine's documents to batch work and always keeps one
//   for `engine("interactive")` (a review, a preview), which so never waits behind a batch.
// - `pacer` is the one upload pacer every page upload of every run goes through.
//
// Every wait gives up with the item's signal (Stop) or when the account's session ends.
// A work item names the account it runs for (RunAccount): its requests carry that account's
// token, never that of whoever is signed in when the request goes out.
import { ErrorKind, isErrorKind } from "../bridge";
import { reasonOf } from "../net/signals";
import { Pacer } from "../pdf/pacing";
import type { RunAccount } from "./account";

export type { RunAccount } from "./account";

/** Upload spacing of every page and image upload of the program. */
export const UPLOAD_PACING_MS = 200;
/** Documents the host's PDF engine holds open at once (its pool's size). */
export const ENGINE_SLOTS = 5;
/** Engine documents batch work may hold at once: one is always left for interactive use. */
export const BATCH_ENGINE_SLOTS = ENGINE_SLOTS - 1;
/** Work started and not yet settled, across every source. */
export const MAX_IN_FLIGHT = 24;

export type WorkSource = "pdf" | "image" | "watch" | "cli";

/** One piece of paid work: a PDF file's missing pages, an image, … */
export interface WorkItem {
  readonly source: WorkSource;
  /** Names the item in log lines. */
  readonly label: string;
  /** The account the work runs for and is paid by. */
  readonly account: RunAccount;
  /** Credits the item still needs to be finished: a PDF's missing pages, 1 for an image. */
  readonly credits: number;
  /**
   * Asks the service whether the account's balance covers `total` credits; fails with
   * "Insufficient credits" when it does not (any other failure ends the admission with it).
   */
  checkCredits(total: number, signal: AbortSignal): Promise<void>;
  /** Stop: every wait of the item gives up with the signal's reason. */
  readonly signal: AbortSignal;
}

/** An admitted item's hold on its credits. */
export interface Admission {
  /** Credits still reserved for the item. */
  readonly reserved: number;
  /** The service charged `credits` of the item's own: the reservation shrinks by as much. */
  paid(credits: number): void;
  /** The item ended (however it ended): what it did not spend is no longer reserved. Idempotent. */
  release(): void;
}

/** Gives back what was taken; calling it again does nothing. */
export type Release = () => void;

/** Waits for `p`, or fails with the reason of the first of `signals` to be cancelled. */
export function untilCancelled<T>(p: Promise<T>, ...signals: Array<AbortSignal | null | undefined>): Promise<T> {
  const live = signals.filter((s): s is AbortSignal => !!s);
  const aborted = live.find((s) => s.aborted);
  if (aborted) return Promise.reject(reasonOf(aborted));
  if (live.length === 0) return p;
  return new Promise<T>((resolve, reject) => {
    const listeners: Array<[AbortSignal, () => void]> = [];
    const settle = (finish: () => void) => {
      for (const [s, l] of listeners) s.removeEventListener("abort", l);
      finish();
    };
    for (const s of live) {
      const l = () => settle(() => reject(reasonOf(s)));
      listeners.push([s, l]);
      s.addEventListener("abort", l, { once: true });
    }
    p.then(
      (v) => settle(() => resolve(v)),
      (e: unknown) => settle(() => reject(e)),
    );
  });
}

/** Places taken first come first served; a waiter that gives up leaves the line. */
class Places {
  private free: number;
  private readonly waiting: Array<() => void> = [];

  constructor(count: number) {
    this.free = count;
  }

  get available(): number {
    return this.free;
  }

  async take(...signals: Array<AbortSignal | null | undefined>): Promise<Release> {
    if (this.free > 0 && this.waiting.length === 0) {
      this.free -= 1;
      return this.giver();
    }
    let granted!: () => void;
    const turn = new Promise<void>((resolve) => (granted = resolve));
    this.waiting.push(granted);
    try {
      await untilCancelled(turn, ...signals);
    } catch (e) {
      const at = this.waiting.indexOf(granted);
      if (at >= 0) this.waiting.splice(at, 1);
      // Granted just as the wait gave up: the place goes on to the next.
      else this.give();
      throw e;
    }
    return this.giver();
  }

  private giver(): Release {
    let given = false;
    return () => {
      if (given) return;
      given = true;
      this.give();
    };
  }

  private give(): void {
    const next = this.waiting.shift();
    if (next) next();
    else this.free += 1;
  }
}

interface Ticket {
  readonly label: string;
  credits: number;
  paid: number;
}

/** One account's admitted items and its line of items asking to be admitted. */
class AccountBook {
  readonly admitted = new Set<Ticket>();
  /** Settles when the item before the last in line has been admitted or given up. */
  line: Promise<void> = Promise.resolve();
  private changed: Array<() => void> = [];

  reserved(): number {
    let sum = 0;
    for (const t of this.admitted) sum += Math.max(0, t.credits - t.paid);
    return sum;
  }

  /** Settles at the next release of an admitted item. */
  nextRelease(): Promise<void> {
    return new Promise<void>((resolve) => this.changed.push(resolve));
  }

  released(): void {
    const waiting = this.changed;
    this.changed = [];
    for (const w of waiting) w();
  }
}

export interface SchedulerOptions {
  engineSlots?: number;
  inFlight?: number;
  pacingMs?: number;
  now?: () => number;
  /** Log lines of admissions; none when absent. */
  log?: (line: string) => void;
}

export class RunScheduler {
  /** The upload pacer every run shares. */
  readonly pacer: Pacer;
  private readonly books = new Map<string, AccountBook>();
  private readonly flight: Places;
  private readonly batchEngine: Places;
  private readonly allEngine: Places;
  private readonly log: (line: string) => void;

  constructor(options: SchedulerOptions = {}) {
    const engineSlots = options.engineSlots ?? ENGINE_SLOTS;
    this.pacer = new Pacer(options.pacingMs ?? UPLOAD_PACING_MS, options.now);
    this.flight = new Places(options.inFlight ?? MAX_IN_FLIGHT);
    // Batch work takes a place of both pools, interactive work only of the whole: a batch can
    // never hold the last document.
    this.batchEngine = new Places(Math.max(1, engineSlots - 1));
    this.allEngine = new Places(engineSlots);
    this.log = options.log ?? (() => undefined);
  }

  /**
   * Admits `item` once its credits fit beside those reserved for the account's admitted,
   * unfinished items (see the top of this file). Fails with "Insufficient credits" when they
   * do not fit and nothing else of the account holds a reservation, with the check's own
   * failure, or with the reason of the item's signal or of the account's end.
   */
  async admit(item: WorkItem): Promise<Admission> {
    const userId = item.account.userId;
    let book = this.books.get(userId);
    if (!book) {
      book = new AccountBook();
      this.books.set(userId, book);
    }
    const before = book.line;
    let done!: () => void;
    const mine = new Promise<void>((resolve) => (done = resolve));
    book.line = before.then(() => mine);
    const signals = [item.signal, item.account.ended];
    try {
      await untilCancelled(before, ...signals);
      for (;;) {
        const others = book.reserved();
        if (item.credits <= 0) break;
        const release = book.nextRelease();
        try {
          await untilCancelled(item.checkCredits(item.credits + others, item.signal), ...signals);
          break;
        } catch (e) {
          if (!isErrorKind(e, ErrorKind.InsufficientCredits) || others === 0) throw e;
        }
        this.log(`[Run] ${item.label} waits: ${item.credits} credits do not fit beside ${others} reserved`);
        await untilCancelled(release, ...signals);
      }
    } finally {
      done();
    }
    if (item.signal.aborted) throw reasonOf(item.signal);
    if (item.account.ended.aborted) throw reasonOf(item.account.ended);
    const ticket: Ticket = { label: item.label, credits: Math.max(0, item.credits), paid: 0 };
    book.admitted.add(ticket);
    const accountBook = book;
    let released = false;
    return {
      get reserved() {
        return released ? 0 : Math.max(0, ticket.credits - ticket.paid);
      },
      paid: (credits: number) => {
        if (!released && credits > 0) ticket.paid += credits;
      },
      release: () => {
        if (released) return;
        released = true;
        accountBook.admitted.delete(ticket);
        accountBook.released();
      },
    };
  }

  /** Credits reserved now for the account's admitted, unfinished items. */
  reservedFor(userId: string): number {
    return this.books.get(userId)?.reserved() ?? 0;
  }

  /** Admitted items of the account that have not ended. */
  admittedFor(userId: string): number {
    return this.books.get(userId)?.admitted.size ?? 0;
  }

  /** A place of work in flight (started, not yet settled), across every source. */
  inFlight(...signals: Array<AbortSignal | null | undefined>): Promise<Release> {
    return this.flight.take(...signals);
  }

  /**
   * A document of the PDF engine. Batch work never takes the last free one: an interactive
   * use waits only for another interactive use.
   */
  async engine(use: "batch" | "interactive", ...signals: Array<AbortSignal | null | undefined>): Promise<Release> {
    if (use === "interactive") return this.allEngine.take(...signals);
    const batch = await this.batchEngine.take(...signals);
    try {
      const all = await this.allEngine.take(...signals);
      return () => {
        all();
        batch();
      };
    } catch (e) {
      batch();
      throw e;
    }
  }
}
