// The client half of the service's PDF job protocol: quota, job creation, page
// uploads, result reads from the hosted database, clean-up, and the job runner
// that uploads pages while it collects their results in page order.
import { AppLog, ErrorKind, ImageService, PDFService, type HostBytes } from "../bridge";
import { requireAccessToken } from "../account/account";
import { backend as defaultBackend, type BackendClient } from "../account/backend";
import { withRetry, shouldRetry } from "../net/retry";
import { relayJson, relayMultipart, type RelayResponse } from "../net/relay";
import { apiUrl } from "../net/settings";
import { linkSignals, reasonOf } from "../net/signals";
import type { PdfJobProtocol } from "./deps";
import { Gate, Pacer, Wake } from "./pacing";

export const PAGE_PACING_MS = 200;
/** Waits before the poller's first looks after a job's first (and after its last) upload; then every POLL_INTERVAL_MS. */
export const FIRST_POLL_WAITS_MS: readonly number[] = [1000, 2000];
export const POLL_INTERVAL_MS = 5000;
export const RECOGNITION_TIMEOUT_MS = 300_000;
export const RESULT_CHUNK_ROWS = 200;
const REQUEST_TIMEOUT_MS = 30_000;
/** An upload attempt gets one more second for every this many bytes of body. */
const UPLOAD_BYTES_PER_SECOND = 64 * 1024;
/** The relay's own ceiling on a request's time. */
const RELAY_MAX_TIMEOUT_MS = 600_000;
const RETRY_DELAY_MS = 1000;
const RESULTS_TABLE = "desktop_pdf_pages";

/**
 * The time limit of one upload attempt for a body of `bytes`: 30 s plus 1 s per
 * 64 KiB, so that a large page on a slow line is not cut off on every attempt.
 */
export function uploadTimeoutMs(bytes: number): number {
  const extra = Math.ceil(Math.max(0, bytes) / UPLOAD_BYTES_PER_SECOND) * 1000;
  return Math.min(RELAY_MAX_TIMEOUT_MS, REQUEST_TIMEOUT_MS + extra);
}

/** A rendered page: kept by the host under a handle (the run's way), or as Base64 text. */
export type PdfPageImage = { handle: string; size: number } | { dataBase64: string };

function bytesOf(image: PdfPageImage): number {
  if ("handle" in image) return image.size;
  return Math.floor((image.dataBase64.length * 3) / 4);
}

export interface PdfProtocolOptions {
  /** The hosted backend client for the result reads and the access token. */
  backend?: BackendClient;
  /** Renders a page into the host's byte store; the native renderer when absent. */
  renderPageHandle?: (documentId: string, pageIndex: number) => Promise<HostBytes>;
  /** Lets go of a rendered page held by the host; the host store's release when absent. */
  releaseHandle?: (handle: string) => Promise<void>;
  /** Milliseconds clock of the runner's time-outs and poll schedule. */
  now?: () => number;
  /** What every upload attempt waits for; one of this protocol's own when absent. */
  pacer?: Pacer;
  /**
   * The token every request carries (a run's own account's); the backend client's session
   * when absent.
   */
  accessToken?: () => Promise<string>;
}

/** What a job run may be given beyond its pages. */
export interface PdfJobRunOptions {
  /** Ends the run at once with the signal's reason (the uploads already made stay made). */
  signal?: AbortSignal;
  /** Told once, when no page of this run will be rendered or uploaded any more. */
  onUploadsEnded?: () => void;
  /** Told of every page the service accepted (and so charged) in this run. */
  onPageSent?: (pageIndex: number) => void;
  /** Told when a page's upload failed and is tried again: the attempt about to be made, of how many. */
  onRetry?: (pageIndex: number, attempt: number, attempts: number) => void;
}

/** What a failed step of a job run knows beyond its message: the page it was at, the service's status. */
export interface PdfStepDetails {
  /** The step that failed: sending a page, or reading the results. */
  step?: "upload" | "results";
  /** The page (from 1) the step was at. */
  page?: number;
  /** The HTTP status the service answered with, where it answered. */
  status?: number;
}

/** Adds what is known of where an error came from, for the row that tells it. */
function withDetails(e: unknown, details: PdfStepDetails): unknown {
  if (e instanceof Error) {
    const known = e as Error & PdfStepDetails;
    if (known.step === undefined && details.step !== undefined) known.step = details.step;
    if (known.page === undefined && details.page !== undefined) known.page = details.page;
    if (known.status === undefined && details.status !== undefined) known.status = details.status;
  }
  return e;
}

type Body = Record<string, unknown>;

async function bodyOf(res: RelayResponse): Promise<Body> {
  try {
    const v = await res.json();
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Body) : {};
  } catch {
    return {};
  }
}

function errorTextOf(body: Body): string {
  return typeof body.error === "string" ? body.error : "";
}

/** Maps a refused quota check or job creation. */
async function accountError(res: RelayResponse): Promise<Error> {
  const text = errorTextOf(await bodyOf(res));
  if (text === ErrorKind.Unauthorized || res.status === 401) return new Error(ErrorKind.Unauthorized);
  if (text === ErrorKind.InsufficientCredits || res.status === 403) return new Error(ErrorKind.InsufficientCredits);
  return withDetails(new Error(text !== "" ? text : `HTTP ${res.status}`), { status: res.status }) as Error;
}

/** Maps a refused page upload. */
async function uploadError(res: RelayResponse): Promise<Error> {
  const text = errorTextOf(await bodyOf(res));
  if (res.status === 401) return new Error(ErrorKind.Unauthorized);
  if (res.status === 403 || text === ErrorKind.InsufficientCredits) return new Error(ErrorKind.InsufficientCredits);
  if (res.status === 404 || text === ErrorKind.PdfJobNotFound) return new Error(ErrorKind.PdfJobNotFound);
  return withDetails(new Error(text), { status: res.status }) as Error;
}

interface DbError {
  message?: string;
}

function databaseError(error: DbError, status: number | undefined): Error {
  if (status === 401) return new Error(ErrorKind.Unauthorized);
  return new Error(typeof error.message === "string" ? error.message : String(error));
}

function pageOf(pageIndex: number): number {
  return pageIndex + 1;
}

/** The wait before the poller's look number `look` (0-based) after the schedule started. */
function pollOffsetMs(look: number): number {
  let at = 0;
  for (let n = 0; n <= look; n++) at += n < FIRST_POLL_WAITS_MS.length ? FIRST_POLL_WAITS_MS[n] : POLL_INTERVAL_MS;
  return at;
}

interface ResultRow {
  page_index: number;
  result: string | null;
}

export function createPdfProtocol(options: PdfProtocolOptions = {}): PdfJobProtocol & {
  submitPdfPage(
    pdfId: string,
    pageIndex: number,
    pageCount: number,
    image: PdfPageImage,
    signal: AbortSignal,
    onRetry?: (attempt: number, attempts: number) => void,
  ): Promise<void>;
  readPdfPageResult(pdfId: string, pageIndex: number, signal: AbortSignal): Promise<string | null>;
} {
  const client = options.backend ?? defaultBackend;
  const renderPageHandle = options.renderPageHandle ?? PDFService.RenderPageHandle;
  const releaseHandle = options.releaseHandle ?? ImageService.ReleaseHandle;
  const now = options.now ?? (() => Date.now());
  // One pacer for every upload of this protocol, whatever job it belongs to, and one render at a time.
  const pacer = options.pacer ?? new Pacer(PAGE_PACING_MS, now);
  const renders = new Gate();
  const accessToken = options.accessToken ?? (() => requireAccessToken(client));

  /** One service request inside a retry attempt: a fresh token, then the relay unless cancelled. */
  async function send(signal: AbortSignal, request: (headers: Record<string, string>) => Promise<RelayResponse>) {
    const token = await accessToken();
    if (signal.aborted) throw reasonOf(signal);
    return request({ Authorization: `Bearer ${token}` });
  }

  /** Quota check and job creation: 5xx is retried, any other answer ends the run and is mapped. */
  async function accountRequest(label: string, request: (headers: Record<string, string>) => Promise<RelayResponse>) {
    const res = await withRetry(
      async (signal) => {
        const r = await send(signal, request);
        if (r.status >= 500) throw withDetails(new Error(`HTTP ${r.status}`), { status: r.status });
        return r;
      },
      { retries: 5, delay: RETRY_DELAY_MS, timeout: REQUEST_TIMEOUT_MS, label },
    );
    if (!res.ok) throw await accountError(res);
  }

  async function checkPdfQuota(pages: number): Promise<void> {
    await accountRequest(`PDF OCR | Check quota (${pages} pages)`, (headers) =>
      relayJson("GET", apiUrl(`/desktop?count=${pages}`), headers, undefined, REQUEST_TIMEOUT_MS),
    );
  }

  async function createPdfJob(pdfId: string, pageCount: number): Promise<void> {
    await accountRequest(`PDF OCR ${pdfId} | Create job`, (headers) =>
      relayJson("POST", apiUrl("/desktop/pdf"), headers, { pdfId, pageCount }, REQUEST_TIMEOUT_MS),
    );
  }

  /** Uploads one page; every attempt (retries too) waits its turn at the pacer and sends the same bytes. */
  async function submitPdfPage(
    pdfId: string,
    pageIndex: number,
    pageCount: number,
    image: PdfPageImage,
    signal: AbortSignal,
    onRetry?: (attempt: number, attempts: number) => void,
  ): Promise<void> {
    const timeout = uploadTimeoutMs(bytesOf(image));
    const file =
      "handle" in image
        ? { fieldName: "image", fileName: `page-${pageIndex}.jpeg`, dataBase64: "", handle: image.handle }
        : { fieldName: "image", fileName: `page-${pageIndex}.jpeg`, dataBase64: image.dataBase64 };
    await withRetry(
      async (attempt) => {
        const res = await send(attempt, async (headers) => {
          await pacer.next(attempt);
          return relayMultipart(apiUrl("/desktop/pdf/pages"), headers, { pdfId, pageIndex: String(pageIndex) }, [file], timeout);
        });
        if (!res.ok) throw await uploadError(res);
      },
      {
        retries: 5,
        delay: RETRY_DELAY_MS,
        timeout,
        label: `PDF OCR ${pdfId} | Submit page ${pageOf(pageIndex)}/${pageCount}`,
        signal,
        shouldRetry: shouldRetry(ErrorKind.Unauthorized, ErrorKind.InsufficientCredits, ErrorKind.PdfJobNotFound),
        ...(onRetry ? { onRetry } : {}),
      },
    );
  }

  async function cleanupPdfJob(pdfId: string): Promise<void> {
    await withRetry(
      async (attempt) => {
        const res = await send(attempt, (headers) =>
          relayJson("DELETE", apiUrl("/desktop/pdf/cleanup"), headers, { pdfId }, REQUEST_TIMEOUT_MS),
        );
        if (res.ok) return;
        if (res.status === 401) throw new Error(ErrorKind.Unauthorized);
        throw new Error(errorTextOf(await bodyOf(res)));
      },
      {
        retries: 3,
        delay: RETRY_DELAY_MS,
        timeout: REQUEST_TIMEOUT_MS,
        label: `PDF OCR ${pdfId} | Clean up results`,
        shouldRetry: shouldRetry(ErrorKind.Unauthorized),
      },
    );
  }

  async function readPdfPageResult(pdfId: string, pageIndex: number, signal: AbortSignal): Promise<string | null> {
    return withRetry(
      async (attempt) => {
        await accessToken();
        const { data, error, status } = await client
          .from(RESULTS_TABLE)
          .select("result")
          .eq("pdf_id", pdfId)
          .eq("page_index", pageIndex)
          .limit(1)
          .abortSignal(attempt);
        if (error) throw databaseError(error, status);
        const row = (data as Array<{ result?: unknown }> | null)?.[0];
        return row && typeof row.result === "string" ? row.result : null;
      },
      {
        retries: 5,
        delay: RETRY_DELAY_MS,
        timeout: REQUEST_TIMEOUT_MS,
        label: `PDF OCR ${pdfId} | Read page ${pageOf(pageIndex)}`,
        signal,
        shouldRetry: shouldRetry(ErrorKind.Unauthorized),
      },
    );
  }

  /** One chunk of result rows after page index `after`, in page order. */
  async function readChunk(pdfId: string, after: number, signal: AbortSignal): Promise<ResultRow[]> {
    const { data, error, status } = await client
      .from(RESULTS_TABLE)
      .select("page_index, result")
      .eq("pdf_id", pdfId)
      .gt("page_index", after)
      .order("page_index", { ascending: true })
      .limit(RESULT_CHUNK_ROWS)
      .abortSignal(signal);
    if (error) throw databaseError(error, status);
    // A chunk that arrives after its attempt was abandoned must not move anyone's position.
    if (signal.aborted) throw reasonOf(signal);
    const rows: ResultRow[] = [];
    for (const row of (data ?? []) as Array<{ page_index: unknown; result: unknown }>) {
      const index = Number(row.page_index);
      if (!Number.isInteger(index)) continue;
      rows.push({ page_index: index, result: typeof row.result === "string" ? row.result : null });
    }
    return rows;
  }

  /** The poller's read: the rows from page index `from` on, one chunk, retried like a page read. */
  async function readResultsFrom(pdfId: string, from: number, signal: AbortSignal): Promise<ResultRow[]> {
    return withRetry(
      async (attempt) => {
        await accessToken();
        return readChunk(pdfId, from - 1, attempt);
      },
      {
        retries: 5,
        delay: RETRY_DELAY_MS,
        timeout: REQUEST_TIMEOUT_MS,
        label: `PDF OCR ${pdfId} | Read pages from ${pageOf(from)}`,
        signal,
        shouldRetry: shouldRetry(ErrorKind.Unauthorized),
      },
    );
  }

  async function fetchCompletedPdfPages(pdfId: string): Promise<Set<number>> {
    return withRetry(
      async (attempt) => {
        await accessToken();
        const { data, error, status } = await client.rpc("get_completed_pdf_pages", { p_pdf_id: pdfId }).abortSignal(attempt);
        if (error) throw databaseError(error, status);
        if (data === null || data === undefined) throw new Error(ErrorKind.PdfJobNotFound);
        const list = (data as { completed_pages?: unknown }).completed_pages;
        const out = new Set<number>();
        if (Array.isArray(list)) {
          for (const v of list) if (Number.isInteger(v) && (v as number) >= 0) out.add(v as number);
        }
        return out;
      },
      {
        retries: 5,
        delay: RETRY_DELAY_MS,
        timeout: REQUEST_TIMEOUT_MS,
        label: `PDF OCR ${pdfId} | Resume completed pages`,
        shouldRetry: shouldRetry(ErrorKind.Unauthorized, ErrorKind.PdfJobNotFound),
      },
    );
  }

  async function readCompletedPdfResults(pdfId: string): Promise<Map<number, string>> {
    // Kept outside the attempts: a retried attempt goes on after the last chunk read.
    const results = new Map<number, string>();
    let last = -1;
    let finished = false;
    await withRetry(
      async (attempt) => {
        await accessToken();
        while (!finished) {
          const rows = await readChunk(pdfId, last, attempt);
          if (rows.length === 0) {
            finished = true;
            break;
          }
          for (const row of rows) if (row.result !== null) results.set(row.page_index, row.result);
          last = rows[rows.length - 1].page_index;
          if (rows.length < RESULT_CHUNK_ROWS) finished = true;
        }
      },
      {
        retries: 3,
        delay: RETRY_DELAY_MS,
        timeout: REQUEST_TIMEOUT_MS,
        label: `PDF OCR ${pdfId} | Chunked read completed results`,
        shouldRetry: shouldRetry(ErrorKind.Unauthorized),
      },
    );
    return results;
  }

  function release(image: PdfPageImage): void {
    if (!("handle" in image)) return;
    releaseHandle(image.handle).catch((e: unknown) => AppLog.warn("[PDF OCR] Failed to release a rendered page:", e));
  }

  async function runPdfJob(
    documentId: string,
    pdfId: string,
    pageCount: number,
    onPage: (pageIndex: number, markdown: string) => Promise<void> | void,
    completedPages: ReadonlySet<number>,
    run: PdfJobRunOptions = {},
  ): Promise<void> {
    AppLog.info(`[PDF OCR] ${pdfId} | Started: ${pageCount} pages`);
    const job = linkSignals([run.signal]);
    const signal = job.signal;
    const uploadedAt = new Map<number, number>();
    /** Pages handed to onPage; one whose result is already there is not uploaded again. */
    const handed = new Set<number>();
    // The poller's schedule: looks at fixed waits after `anchor` (the first upload, then the last).
    const schedule = { anchor: null as number | null, looks: 0 };
    const wake = new Wake();
    let firstError: { error: unknown } | null = null;

    const fail = (error: unknown) => {
      if (!firstError) firstError = { error };
      job.abort(error);
    };
    const check = () => {
      if (signal.aborted) throw reasonOf(signal);
    };
    const restartSchedule = () => {
      schedule.anchor = now();
      schedule.looks = 0;
      wake.notify();
    };
    const timedOut = (pageIndex: number) =>
      withDetails(new Error(`Page ${pageOf(pageIndex)}/${pageCount}: recognition timed out after 300s`), { step: "results", page: pageOf(pageIndex) });

    const nextToSubmit = (after: number): number => {
      for (let i = after + 1; i < pageCount; i++) if (!completedPages.has(i) && !handed.has(i)) return i;
      return -1;
    };

    /** Renders not yet settled: the document must outlive them. */
    const rendering = new Set<Promise<unknown>>();
    const render = (pageIndex: number): Promise<PdfPageImage> => {
      const image = renders.run(async (): Promise<PdfPageImage> => {
        check();
        const rendered = await renderPageHandle(documentId, pageIndex);
        if (!rendered.handle) throw new Error(`Page ${pageOf(pageIndex)}/${pageCount}: the renderer returned no image`);
        return { handle: rendered.handle, size: rendered.size };
      });
      const settled = image.then(
        () => undefined,
        () => undefined,
      );
      rendering.add(settled);
      void settled.then(() => rendering.delete(settled));
      return image;
    };

    // Renders page i + 1 while page i goes up: at most one page is rendered ahead, and the
    // pacer, not the render, decides when each upload starts.
    const submitter = async () => {
      let ahead: { index: number; image: Promise<PdfPageImage> } | null = null;
      /** Lets go of a page rendered ahead that will not be sent, once its render is done. */
      const dropAhead = () => {
        if (ahead) ahead.image.then(release, () => undefined);
        ahead = null;
      };
      let uploadedAny = false;
      try {
        for (let i = nextToSubmit(-1); i >= 0; ) {
          check();
          const image: PdfPageImage = ahead?.index === i ? await ahead.image : await render(i);
          ahead = null;
          const next = nextToSubmit(i);
          try {
            if (next >= 0) {
              ahead = { index: next, image: render(next) };
              ahead.image.catch(() => undefined);
            }
            if (!handed.has(i)) {
              try {
                await submitPdfPage(pdfId, i, pageCount, image, signal, (attempt, attempts) => run.onRetry?.(i, attempt, attempts));
              } catch (e) {
                throw signal.aborted ? e : withDetails(e, { step: "upload", page: pageOf(i) });
              }
              uploadedAt.set(i, now());
              run.onPageSent?.(i);
              AppLog.info(`[PDF OCR] ${pdfId} | Page ${pageOf(i)}/${pageCount} submitted`);
              if (!uploadedAny) restartSchedule();
              uploadedAny = true;
            }
          } finally {
            release(image);
          }
          // A page whose result came in meanwhile is not sent.
          i = next >= 0 && handed.has(next) ? nextToSubmit(next) : next;
          if (ahead && ahead.index !== i) dropAhead();
        }
      } finally {
        dropAhead();
        // The document is closed once this ends: no render may still be using it.
        while (rendering.size > 0) await Promise.all([...rendering]);
        // The last pages' results come soon after the last upload: look early again.
        if (uploadedAny) restartSchedule();
        run.onUploadsEnded?.();
      }
    };

    const poller = async () => {
      let next = 0;
      while (next < pageCount) {
        check();
        if (!completedPages.has(next)) {
          // Nothing of this job has gone up yet: nothing can be read until something does.
          if (schedule.anchor === null) {
            await wake.wait(undefined, signal);
            continue;
          }
          const wait = schedule.anchor + pollOffsetMs(schedule.looks) - now();
          if (wait > 0) {
            await wake.wait(wait, signal);
            continue;
          }
          schedule.looks += 1;
          if (!uploadedAt.has(next)) continue;
        }
        let rows: Awaited<ReturnType<typeof readResultsFrom>>;
        try {
          rows = await readResultsFrom(pdfId, next, signal);
        } catch (e) {
          throw signal.aborted ? e : withDetails(e, { step: "results", page: pageOf(next) });
        }
        check();
        let taken = 0;
        for (const row of rows) {
          if (row.page_index !== next || row.result === null) break;
          AppLog.info(`[PDF OCR] ${pdfId} | Page ${pageOf(next)}/${pageCount} received: ${row.result.length} characters`);
          handed.add(next);
          await onPage(next, row.result);
          check();
          next += 1;
          taken += 1;
        }
        if (next >= pageCount) break;
        // A whole chunk of finished pages: the next chunk may be finished too.
        if (taken === RESULT_CHUNK_ROWS) continue;
        const at = uploadedAt.get(next);
        if (at === undefined && completedPages.has(next)) throw timedOut(next);
        if (at !== undefined && now() - at >= RECOGNITION_TIMEOUT_MS) throw timedOut(next);
      }
    };

    try {
      await Promise.all([submitter().catch(fail), poller().catch(fail)]);
    } finally {
      job.dispose();
    }
    if (firstError) {
      const { error } = firstError;
      AppLog.error(`[PDF OCR] ${pdfId} | Failed:`, error);
      throw error;
    }
  }

  return {
    checkPdfQuota,
    createPdfJob,
    submitPdfPage,
    readPdfPageResult,
    fetchCompletedPdfPages,
    readCompletedPdfResults,
    cleanupPdfJob,
    runPdfJob,
  };
}

/** The protocol against the page's backend client and the native renderer. */
export const pdfProtocol = createPdfProtocol();
