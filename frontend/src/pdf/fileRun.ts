// What happens to one PDF file in a run, in order: it waits for its turn, opens its document,
// reads what its job already holds, is admitted by the program's scheduler (its missing pages
// reserved beside everything else in flight), has its job made and kept by the host, sends its
// pages and collects their results, saves its output and lets its job go. Whatever happens, the
// file ends in one of a few states (saved, paused with its job, failed before any job, not
// reached); its row changes only through the events it sends.
import { AppLog, ErrorKind, baseName, isErrorKind, replaceExtension } from "../bridge";
import { linkSignals, type LinkedSignal } from "../net/signals";
import { untilCancelled, type Admission, type RunAccount, type RunScheduler } from "../run/scheduler";
import type { PageAssembler, PageAssemblerFactory } from "./assemble";
import type { PdfBatchNative, PdfJobProtocol } from "./deps";
import { classifyPdfFailure, failedStepText, renderRowText, rowText, type FailedStep, type RowText } from "./rowState";
import { bindingOf, sourceChanged, SourceChangedError } from "./sourceBinding";
import type { PdfBatchFile, PdfOutputFormat } from "./types";

/**
 * Where the output of `source` goes: the source path with its extension
 * replaced by `extension`. A file name without an extension gets one added,
 * so that the output lands beside the source and never takes the name of the
 * folder it is in (for a folder with a dot in its name) or of the source itself.
 */
export function outputPathFor(source: string, extension: string): string {
  const name = baseName(source);
  return name.lastIndexOf(".") > 0 ? replaceExtension(source, extension) : `${source}.${extension}`;
}

/** A failure of the local side (opening the PDF, writing the output): its reason is worth showing. */
export class LocalFileError extends Error {}

export function localFailure(e: unknown): LocalFileError {
  return new LocalFileError(messageOf(e));
}

/** Why a file in flight ends when the user stops the run. */
export class StoppedError extends Error {
  constructor() {
    super("Stopped");
    this.name = "StoppedError";
  }
}

/** Why a file opened for a run is given back untouched: the run ended before its turn came. */
class NotReachedError extends Error {}

export function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : "";
}

/** What a file's run reaches outside itself. */
export interface FileRunDeps {
  native: Pick<PdfBatchNative, "OpenPDF" | "ClosePDF">;
  /** The service's job operations, sending the run account's token. */
  protocol: PdfJobProtocol;
  scheduler: RunScheduler;
  account: RunAccount;
  assembler: PageAssemblerFactory;
  newId(): string;
  t(key: string, values?: Record<string, string | number>): string;
  /** Waits until the host keeps job `pdfId` of the file on disk; fails when it refuses. */
  keptByHost(path: string, pdfId: string): Promise<void>;
  /** Saves the output that finishes the job (failing with a LocalFileError); the path written. */
  saveJobOutput(path: string, pdfId: string, wantedPath: string, content: string): Promise<string>;
  /** Deletes a saved file's job, then has the host forget the file. */
  deleteSavedJob(path: string, pdfId: string, failureLine: string): Promise<void>;
  closeDocument(documentId: string, path: string): Promise<void>;
}

/** What a file's run tells its list. */
export interface FileRunEvents {
  /** The file's row changes (a field patched to undefined goes away). */
  change(patch: Partial<PdfBatchFile>): void;
  /** The file's credits were checked and its job made, or it ended before: the next file's turn. */
  admitted(): void;
  /** The file's document is closed: its engine place is free. */
  documentClosed(): void;
  /** A page's result came in. */
  pageReceived(): void;
  /** A save the run stopped waiting for finished after all, under `written`. */
  lateSave(pdfId: string, written: string): void;
}

/** How a file's run ended; "aborted" ends the admission of further files, with what to tell the user. */
export type FileRunResult =
  | { outcome: "success" | "failed" | "notReached" }
  | { outcome: "aborted"; notice: "credits" | "message"; message: string };

export interface FileRunOptions {
  file: PdfBatchFile;
  format: PdfOutputFormat;
  /** Settles when the file before this one has been admitted (credits go one file after another). */
  turn: Promise<void>;
  /** Whether the run still starts files, asked once the turn came. */
  mayStart(): boolean;
  /** This file ends the run's admissions (credits, sign-in, quota), before the next file's turn. */
  endAdmissions(): void;
  /** The run's Stop (and its account's end). */
  signal: AbortSignal;
}

export class PdfFileRun {
  private readonly link: LinkedSignal;
  private readonly signal: AbortSignal;

  constructor(
    private readonly options: FileRunOptions,
    private readonly deps: FileRunDeps,
    private readonly events: FileRunEvents,
  ) {
    this.link = linkSignals([options.signal, deps.account.ended]);
    this.signal = this.link.signal;
  }

  /** Ends this file as Stop ends a run: a file with a job pauses with it. */
  stop(): void {
    this.link.abort(new StoppedError());
  }

  /** Waits for `p` unless the file is stopped first; what `p` gives later goes to `late`. */
  private async wait<T>(p: Promise<T>, late?: (value: T) => void): Promise<T> {
    try {
      return await untilCancelled(p, this.signal);
    } catch (e) {
      if (this.signal.aborted && late) p.then(late, () => undefined);
      throw e;
    }
  }

  async start(): Promise<FileRunResult> {
    const { file, format } = this.options;
    const { protocol, t } = this.deps;
    const path = file.path;
    const signal = this.signal;
    let jobId = file.pdfId ?? this.deps.newId();
    // A file that holds a job keeps it through failures that come before the
    // job is looked at (a drive that is briefly gone, a refused open).
    let jobExists = file.pdfId !== undefined;
    let startCount = file.completedPagesCount ?? 0;
    const completed = new Set<number>();
    let received = 0;
    let quotaFailed = false;
    let pageCount = file.pageCount;
    let documentId: string | null = null;
    let savingOutput = false;
    // The step the file is at, to tell which one failed.
    let step: FailedStep = "open";
    let admission: Admission | null = null;
    let output: PageAssembler | null = null;
    const shownCount = () => Math.min(pageCount, Math.max(startCount, completed.size + received));
    // Pages this job holds, paid for whether or not their results came back: those known from
    // before, those it has finished, and those sent in this run.
    let startPaid = file.pdfId ? (file.paidPagesCount ?? file.completedPagesCount ?? 0) : 0;
    const sent = new Set<number>();
    const paidCount = () => Math.min(pageCount, Math.max(startPaid, shownCount(), new Set([...completed, ...sent]).size));
    const checkStopped = () => {
      if (signal.aborted) throw signal.reason;
    };
    let closed = false;
    const closeDocument = async () => {
      if (closed) return;
      closed = true;
      const id = documentId;
      documentId = null;
      if (id) await this.deps.closeDocument(id, path);
      this.events.documentClosed();
    };

    try {
      this.events.change({
        status: "processing",
        stage: "preparing",
        retry: undefined,
        error: undefined,
        failure: undefined,
        outputPath: undefined,
        completedPagesCount: file.completedPagesCount ?? 0,
        completedPagesUnknown: undefined,
      });
      checkStopped();
      let opened: Awaited<ReturnType<PdfBatchNative["OpenPDF"]>>;
      try {
        // A document that opens after Stop is closed again at once.
        opened = await this.wait(this.deps.native.OpenPDF(path), (late) => {
          if (late?.documentId) void this.deps.closeDocument(late.documentId, path);
        });
      } catch (e) {
        throw signal.aborted ? e : localFailure(e);
      }
      if (opened?.documentId) documentId = opened.documentId;
      if (!opened || !(opened.pageCount > 0)) throw new LocalFileError("Failed to open PDF");
      // A job holds the pages of the document it was made for, by number only.
      const openedAs = bindingOf(opened);
      if (file.pdfId && file.source && sourceChanged(file.source, openedAs)) throw new SourceChangedError();
      pageCount = opened.pageCount;
      this.events.change({
        pageCount,
        completedPagesCount: shownCount(),
        source: file.pdfId && file.source ? file.source : openedAs,
        sourceChanged: undefined,
      });
      await this.wait(this.options.turn);
      if (!this.options.mayStart()) throw new NotReachedError();

      if (file.pdfId) {
        step = "progress";
        try {
          const done = await this.wait(protocol.fetchCompletedPdfPages(jobId));
          for (const i of done) if (i >= 0 && i < pageCount) completed.add(i);
          startCount = Math.max(startCount, completed.size);
        } catch (e) {
          checkStopped();
          AppLog.warn(`[PDF OCR] Failed to query completed pages for ${jobId}:`, e);
          // Without the progress nothing says which pages are paid for: pause the
          // file with its job rather than check credits for, and send, every page again.
          if (!isErrorKind(e, ErrorKind.PdfJobNotFound)) throw e;
          jobId = this.deps.newId();
          jobExists = false;
          startCount = 0;
          startPaid = 0;
          this.events.change({ pdfId: undefined, completedPagesCount: 0, paidPagesCount: undefined });
        }
      }

      // Admitted once the balance covers these pages beside everything else in flight.
      const toDo = Math.max(0, pageCount - completed.size);
      try {
        admission = await this.deps.scheduler.admit({
          source: "pdf",
          label: `PDF ${file.name}`,
          account: this.deps.account,
          credits: toDo,
          checkCredits: (total) => protocol.checkPdfQuota(total),
          signal,
        });
      } catch (e) {
        if (!signal.aborted) quotaFailed = true;
        throw e;
      }
      // Stopped while the credits were checked: no job is made.
      checkStopped();

      if (!jobExists) {
        step = "create";
        await protocol.createPdfJob(jobId, pageCount);
        jobExists = true;
        this.events.change({ pdfId: jobId });
        AppLog.info(`[PDF OCR] ${jobId} Job created; ${pageCount} pages`);
      }
      // No page is paid for before the host has the job on disk: a program killed after
      // this finds it again at its next start.
      step = "keep";
      try {
        await this.wait(this.deps.keptByHost(path, jobId));
      } catch (e) {
        throw signal.aborted ? e : localFailure(e);
      }
      this.events.admitted();
      checkStopped();
      this.events.change({ stage: "sending" });
      step = "pages";

      output = this.deps.assembler(format, pageCount);
      const pages = output;
      // Conversions are handed to the assembler without waiting for each: it takes
      // them in order, and the output waits for all of them.
      const conversions: Promise<void>[] = [];
      let conversionFailure: { error: unknown } | null = null;
      const held = admission;
      await protocol.runPdfJob(
        documentId as string,
        jobId,
        pageCount,
        (pageIndex, markdown) => {
          // A page that cannot be converted stops the job before more pages are paid for.
          if (conversionFailure) throw conversionFailure.error;
          const converting = pages.add(pageIndex, markdown);
          converting.catch((error: unknown) => {
            conversionFailure ??= { error };
          });
          conversions.push(converting);
          if (!completed.has(pageIndex)) {
            received += 1;
            this.events.change({ completedPagesCount: shownCount() });
          }
          this.events.pageReceived();
        },
        completed,
        {
          signal,
          onPageSent: (pageIndex) => {
            held.paid(1);
            sent.add(pageIndex);
            this.events.change({ paidPagesCount: paidCount(), retry: undefined });
          },
          // Said on the row while it goes on: a silent wait would read as a hang.
          onRetry: (pageIndex, attempt, attempts) => this.events.change({ retry: { page: pageIndex + 1, attempt, attempts } }),
          onUploadsEnded: () => {
            if (!signal.aborted) this.events.change({ stage: "waiting" });
            // The document is needed for nothing more: let the next file have its place.
            void closeDocument();
          },
        },
      );
      step = "convert";
      await Promise.all(conversions);

      this.events.change({ stage: "saving" });
      const content = await output.finish();
      savingOutput = true;
      step = "save";
      const saving = this.deps.saveJobOutput(path, jobId, outputPathFor(path, format), content);
      const written = await this.wait(saving, (late) => this.events.lateSave(jobId, late));
      this.events.change({
        status: "done",
        stage: undefined,
        retry: undefined,
        outputPath: written,
        pdfId: undefined,
        source: undefined,
        completedPagesCount: pageCount,
        paidPagesCount: undefined,
      });
      // Deleting the job goes on after a Stop; the file is saved.
      await this.wait(this.deps.deleteSavedJob(path, jobId, "[PDF OCR] Completed PDF cleanup failed:")).catch(() => undefined);
      return { outcome: "success" };
    } catch (e) {
      if (e instanceof NotReachedError) return { outcome: "notReached" };
      if (e instanceof StoppedError) {
        AppLog.info(`[PDF OCR] File ${file.name} stopped`);
        // A file with a job pauses with it; one stopped before its job was made waits to be started.
        if (jobExists) {
          this.events.change({
            status: "attention",
            stage: undefined,
            retry: undefined,
            error: rowText("pdfRun.stopped"),
            failure: classifyPdfFailure(e, null, false),
            pdfId: jobId,
            completedPagesCount: shownCount(),
            paidPagesCount: paidCount(),
          });
        } else {
          this.events.change({ status: "pending", stage: undefined, retry: undefined, error: undefined, completedPagesCount: shownCount() });
        }
        return { outcome: "failed" };
      }
      if (e instanceof SourceChangedError) {
        AppLog.warn(`[PDF OCR] ${jobId} | ${file.name} is not the document its job was made for; not continued`);
        // The job and its pages stay: they can still be exported, or dropped for a fresh start.
        this.events.change({
          status: "attention",
          stage: undefined,
          retry: undefined,
          error: rowText("pdfRun.sourceChanged"),
          failure: classifyPdfFailure(e, null, false),
          sourceChanged: true,
          pdfId: jobId,
        });
        return { outcome: "failed" };
      }
      AppLog.error(`[PDF OCR] File ${file.name} failed:`, e);
      // A "not found" from a page's upload may be any gateway's: the job is let go of only
      // once its own progress query says the service has forgotten it.
      const jobGone = jobExists && isErrorKind(e, ErrorKind.PdfJobNotFound) && (await this.jobGone(jobId));
      const unconfirmed = jobExists && isErrorKind(e, ErrorKind.PdfJobNotFound) && !jobGone;
      const unauthorized = isErrorKind(e, ErrorKind.Unauthorized);
      const noCredits = !unauthorized && isErrorKind(e, ErrorKind.InsufficientCredits);
      let error: RowText;
      if (unauthorized) error = rowText("pdfOcr.errorNotLoggedIn");
      else if (noCredits) error = rowText("pdfOcr.errorInsufficientCredits");
      else if (quotaFailed) error = messageOf(e) ? { key: "pdfOcr.errorQuota", cause: messageOf(e) } : rowText("pdfOcr.errorQuota");
      // The system's cause, in the user's language where it is a common one.
      else error = failedStepText(e, step, e instanceof LocalFileError);
      const local = e instanceof LocalFileError ? (savingOutput ? "save" : "read") : null;
      this.events.change({
        status: "attention",
        stage: undefined,
        retry: undefined,
        failure: unconfirmed ? { reason: "service", beforeJob: false } : classifyPdfFailure(e, local, !jobExists),
        error,
        pdfId: jobExists && !jobGone ? jobId : undefined,
        completedPagesCount: shownCount(),
        paidPagesCount: jobExists && !jobGone ? paidCount() : undefined,
      });
      if (noCredits || unauthorized || quotaFailed) {
        // Decided before the next file is let in: no file after this one starts.
        this.options.endAdmissions();
        return { outcome: "aborted", notice: noCredits ? "credits" : "message", message: renderRowText(error, t) };
      }
      return { outcome: "failed" };
    } finally {
      admission?.release();
      this.events.admitted();
      output?.release?.();
      await closeDocument();
      this.link.dispose();
    }
  }

  /**
   * Whether the service has really forgotten job `pdfId`: only its progress query saying so
   * counts. Any other answer, or none before Stop, keeps the job.
   */
  private async jobGone(pdfId: string): Promise<boolean> {
    try {
      await this.wait(this.deps.protocol.fetchCompletedPdfPages(pdfId));
      AppLog.warn(`[PDF OCR] ${pdfId} | A "not found" answer, but the service still has the job: kept`);
      return false;
    } catch (e) {
      if (isErrorKind(e, ErrorKind.PdfJobNotFound)) return true;
      AppLog.warn(`[PDF OCR] ${pdfId} | Could not confirm that the job is gone; kept:`, e);
      return false;
    }
  }
}
