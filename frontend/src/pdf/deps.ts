// What the PDF batch needs from outside itself. The screen wires the real
// native services, service protocol and account; tests pass stand-ins.
import type { BackendClient } from "../account/backend";
import type { HostBytes, HostPausedList, PDFOpenResult, PDFSelectionResult } from "../bridge";
import type { PageAssemblerFactory } from "./assemble";
import type { PdfJobRunOptions } from "./protocol";
import type { RunAccount, RunScheduler } from "../run/scheduler";
import type { PdfBatchProgress } from "./types";

/** The native calls the batch makes (PDFService, ImageService's byte store and AppService). */
export interface PdfBatchNative {
  OpenPDF(path: string): Promise<PDFOpenResult | null>;
  ClosePDF(documentId: string): Promise<void>;
  /** A page as Base64, for whatever needs its bytes in the page (nothing on the run's path). */
  RenderPage(documentId: string, pageIndex: number): Promise<string>;
  /** A page rendered into the host's byte store, for upload by handle. */
  RenderPageHandle(documentId: string, pageIndex: number): Promise<HostBytes>;
  ReleaseHandle(handle: string): Promise<void>;
  SelectPDFFiles(): Promise<string[]>;
  SelectPDFFolder(): Promise<PDFSelectionResult | null>;
  /**
   * Saves the output that finishes `account`'s job `pdfId` of the PDF at `pdfPath` under
   * `wantedPath`'s name (or the first free numbered one); the host keeps the job as saved there
   * until it is forgotten, so a program killed before the job is deleted never saves it a second time.
   */
  SavePdfOutput(account: string, pdfPath: string, pdfId: string, wantedPath: string, contentBase64: string): Promise<string>;
  RevealInFinder(path: string): Promise<void>;
  /**
   * Keeps the host's right to open this PDF across restarts while `account`'s job `pdfId` holds
   * its progress, with what shows its row again (on disk when this returns). The host keeps each
   * account's entries apart: another account's job on the same PDF is left alone.
   */
  KeepPausedPDF(account: string, path: string, pdfId: string, details: Record<string, unknown>, sourceRoot?: string): Promise<void>;
  /** Forgets `account`'s entry for the PDF if it still holds job `pdfId`. */
  ForgetPausedPDF(account: string, path: string, pdfId: string): Promise<void>;
  /** The PDFs the host keeps for `account`'s paused jobs. */
  ListPausedPDFs(account: string): Promise<HostPausedList>;
}

/** The service job operations the batch calls. */
export interface PdfJobProtocol {
  checkPdfQuota(pages: number): Promise<void>;
  createPdfJob(pdfId: string, pageCount: number): Promise<void>;
  fetchCompletedPdfPages(pdfId: string): Promise<Set<number>>;
  readCompletedPdfResults(pdfId: string): Promise<Map<number, string>>;
  cleanupPdfJob(pdfId: string): Promise<void>;
  runPdfJob(
    documentId: string,
    pdfId: string,
    pageCount: number,
    onPage: (pageIndex: number, markdown: string) => Promise<void> | void,
    completedPages: ReadonlySet<number>,
    options?: PdfJobRunOptions,
  ): Promise<void>;
}

/** The close guard registry of the page (navigation guard provider). */
export interface PdfBatchGuard {
  register(key: string, record: { message?: string }): void;
  unregister(key: string): void;
}

/** The key-value storage that keeps paused jobs across screens and restarts. */
export interface PdfBatchStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface PdfBatchDeps {
  /** Re-reads the user's row (and so the credit balance); may fail. */
  refreshUser(): Promise<void>;
  /** Opens the insufficient-credits dialog. */
  openCreditsDialog(): void;
  /**
   * The signed-in user the batch works for, fixed for the batch's life. Paused
   * jobs are kept under this id; null keeps nothing.
   */
  userId: string | null;
  guard: PdfBatchGuard;
  /** Shows an error notification. */
  notifyError(message: string): void;
  /** The text of a string-table key with its placeholders filled. */
  t(key: string, values?: Record<string, string | number>): string;
  /** Native calls; the real bridge when absent. */
  native?: PdfBatchNative;
  /** Service job operations; the real protocol when absent. */
  protocol?: PdfJobProtocol;
  /** The hosted backend client of the real protocol; the page's own when absent. */
  backend?: BackendClient;
  /** Where paused jobs are kept; the page's local storage when absent (none when unavailable). */
  storage?: PdfBatchStorage | null;
  /** Milliseconds clock for the credit refresh throttle; Date.now when absent. */
  now?: () => number;
  /** New job ids; a random version 4 UUID when absent. */
  newId?: () => string;
  /** How pages become an output file; in a worker where there are workers, else on this thread, when absent. */
  assembler?: PageAssemblerFactory;
  /**
   * The scanned folders whose tree the outputs of files picked from them mirror: kept with a
   * paused file by the host, and told again when the file comes back after a restart.
   */
  sourceRoots?: {
    /** The folder scanned for `path`, or "". */
    rootOf(path: string): string;
    remember(path: string, root: string): void;
  };
  /** The program's run scheduler when absent. */
  scheduler?: RunScheduler;
  /**
   * The account a run (or an operation on a paused file) works for, made when it starts and
   * disposed of at its end; one that sends the page session's token when absent.
   */
  runAccount?: () => RunAccount & { dispose?(): void };
  /** Told after every change while a run goes on, and null when it ends (window title). */
  onProgress?: (progress: PdfBatchProgress | null) => void;
}
