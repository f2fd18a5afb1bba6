// The client half of the service's PDF job protocol: quota, job creation, page
// uploads, result reads from the hosted database, clean-up, and the job runner
// that uploads pages while it collects their results in page order.
import { AppLog, ErrorKind, PDFService } from "../bridge";
import { requireAccessToken } from "../account/account";
import { backend as defaultBackend, type BackendClient } from "../account/backend";
import { withRetry, shouldRetry } from "../net/retry";
import { relayJson, relayMultipart, type RelayResponse } from "../net/relay";
import { apiUrl } from "../net/settings";
import { delay, reasonOf } from "../net/signals";
import type { PdfJobProtocol } from "./deps";

export const PAGE_PACING_MS = 200;
export const POLL_INTERVAL_MS = 5000;
export const RECOGNITION_TIMEOUT_MS = 300_000;
export const RESULT_CHUNK_ROWS = 200;
const REQUEST_TIMEOUT_MS = 30_000;
const RETRY_DELAY_MS = 1000;
const RESULTS_TABLE = "desktop_pdf_pages";

export interface PdfProtocolOptions {
  /** The hosted backend client for the result reads and the access token. */
  backend?: BackendClient;
  /** Page rendering; the native renderer when absent. */
  renderPage?: (documentId: string, pageIndex: number) => Promise<string>;
  /** Milliseconds clock of the runner's time-outs. */
  now?: () => number;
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
  return new Error(text !== "" ? text : `HTTP ${res.status}`);
}

/** Maps a refused page upload. */
async function uploadError(res: RelayResponse): Promise<Error> {
  const text = errorTextOf(await bodyOf(res));
  if (res.status === 401) return new Error(ErrorKind.Unauthorized);
  if (res.status === 403 || text === ErrorKind.InsufficientCredits) return new Error(ErrorKind.InsufficientCredits);
  if (res.status === 404 || text === ErrorKind.PdfJobNotFound) return new Error(ErrorKind.PdfJobNotFound);
  return new Error(text);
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

export function createPdfProtocol(options: PdfProtocolOptions = {}): PdfJobProtocol & {
  submitPdfPage(pdfId: string, pageIndex: number, pageCount: number, jpegBase64: string, signal: AbortSignal): Promise<void>;
  readPdfPageResult(pdfId: string, pageIndex: number, signal: AbortSignal): Promise<string | null>;
} {
  const client = options.backend ?? defaultBackend;
  const renderPage = options.renderPage ?? PDFService.RenderPage;
  const now = options.now ?? (() => Date.now());

  /** One service request inside a retry attempt: a fresh token, then the relay unless cancelled. */
  async function send(signal: AbortSignal, request: (headers: Record<string, string>) => Promise<RelayResponse>) {
    const token = await requireAccessToken(client);
    if (signal.aborted) throw reasonOf(signal);
    return request({ Authorization: `Bearer ${token}` });
  }

  /** Quota check and job creation: 5xx is retried, any other answer ends the run and is mapped. */
  async function accountRequest(label: string, request: (headers: Record<string, string>) => Promise<RelayResponse>) {
    const res = await withRetry(
      async (signal) => {
        const r = await send(signal, request);
        if (r.status >= 500) throw new Error(`HTTP ${r.status}`);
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

  async function submitPdfPage(
    pdfId: string,
    pageIndex: number,
    pageCount: number,
    jpegBase64: string,
    signal: AbortSignal,
  ): Promise<void> {
    await withRetry(
      async (attempt) => {
        const res = await send(attempt, (headers) =>
          relayMultipart(
            apiUrl("/desktop/pdf/pages"),
            headers,
            { pdfId, pageIndex: String(pageIndex) },
            [{ fieldName: "image", fileName: `page-${pageIndex}.jpeg`, dataBase64: jpegBase64 }],
            REQUEST_TIMEOUT_MS,
          ),
        );
        if (!res.ok) throw await uploadError(res);
      },
      {
        retries: 5,
        delay: RETRY_DELAY_MS,
        timeout: REQUEST_TIMEOUT_MS,
        label: `PDF OCR ${pdfId} | Submit page ${pageOf(pageIndex)}/${pageCount}`,
        signal,
        shouldRetry: shouldRetry(ErrorKind.Unauthorized, ErrorKind.InsufficientCredits, ErrorKind.PdfJobNotFound),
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
        await requireAccessToken(client);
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

  async function fetchCompletedPdfPages(pdfId: string): Promise<Set<number>> {
    return withRetry(
      async (attempt) => {
        await requireAccessToken(client);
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
        await requireAccessToken(client);
        while (!finished) {
          const { data, error, status } = await client
            .from(RESULTS_TABLE)
            .select("page_index, result")
            .eq("pdf_id", pdfId)
            .gt("page_index", last)
            .order("page_index", { ascending: true })
            .limit(RESULT_CHUNK_ROWS)
            .abortSignal(attempt);
          if (error) throw databaseError(error, status);
          // A chunk that arrives after its attempt was abandoned must not move the position.
          if (attempt.aborted) throw reasonOf(attempt);
          const rows = (data ?? []) as Array<{ page_index: unknown; result: unknown }>;
          if (rows.length === 0) {
            finished = true;
            break;
          }
          for (const row of rows) {
            const index = Number(row.page_index);
            if (typeof row.result === "string" && Number.isInteger(index)) results.set(index, row.result);
          }
          last = Number(rows[rows.length - 1].page_index);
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

  async function runPdfJob(
    documentId: string,
    pdfId: string,
    pageCount: number,
    onPage: (pageIndex: number, markdown: string) => Promise<void> | void,
    completedPages: ReadonlySet<number>,
  ): Promise<void> {
    AppLog.info(`[PDF OCR] ${pdfId} | Started: ${pageCount} pages`);
    const job = new AbortController();
    const signal = job.signal;
    const uploadedAt = new Map<number, number>();
    let firstError: { error: unknown } | null = null;

    const fail = (error: unknown) => {
      if (!firstError) firstError = { error };
      if (!signal.aborted) job.abort(error);
    };
    const check = () => {
      if (signal.aborted) throw reasonOf(signal);
    };

    const nextToSubmit = (after: number): number => {
      for (let i = after + 1; i < pageCount; i++) if (!completedPages.has(i)) return i;
      return -1;
    };

    const submitter = async () => {
      for (let i = nextToSubmit(-1); i >= 0; i = nextToSubmit(i)) {
        check();
        const started = now();
        const jpeg = await renderPage(documentId, i);
        check();
        await submitPdfPage(pdfId, i, pageCount, jpeg, signal);
        uploadedAt.set(i, now());
        AppLog.info(`[PDF OCR] ${pdfId} | Page ${pageOf(i)}/${pageCount} submitted`);
        const elapsed = now() - started;
        if (nextToSubmit(i) >= 0 && elapsed < PAGE_PACING_MS) await delay(PAGE_PACING_MS - elapsed, signal);
      }
    };

    const poller = async () => {
      for (let i = 0; i < pageCount; i++) {
        for (;;) {
          check();
          if (!uploadedAt.has(i) && !completedPages.has(i)) {
            await delay(POLL_INTERVAL_MS, signal);
            continue;
          }
          const result = await readPdfPageResult(pdfId, i, signal);
          check();
          if (result !== null) {
            AppLog.info(`[PDF OCR] ${pdfId} | Page ${pageOf(i)}/${pageCount} received: ${result.length} characters`);
            await onPage(i, result);
            break;
          }
          const at = uploadedAt.get(i);
          if (at === undefined || now() - at >= RECOGNITION_TIMEOUT_MS) {
            throw new Error(`Page ${pageOf(i)}/${pageCount}: recognition timed out after 300s`);
          }
          await delay(POLL_INTERVAL_MS, signal);
        }
      }
    };

    await Promise.all([submitter().catch(fail), poller().catch(fail)]);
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
