// What a PDF row says beyond its status: the stage of a file in flight, and
// for a failed file the reason in plain words and whether anything was paid
// for. The batch records them; the screen turns them into text.
import { ErrorKind, isErrorKind } from "../bridge";
import { classifyNativeError, rawCause } from "../i18n/nativeErrors";

/** Where a file in flight is: opening and checking, uploading pages, waiting for results, writing the output. */
export type PdfFileStage = "preparing" | "sending" | "waiting" | "saving";

/** Why a file failed, in the few words a user can act on. */
export type PdfFailureReason =
  | "service"
  | "connection"
  | "timeout"
  | "fileRead"
  | "fileSave"
  | "credits"
  | "signedOut"
  | "jobLost"
  | "stopped"
  | "sourceChanged"
  | "unknown";

export interface PdfFailure {
  readonly reason: PdfFailureReason;
  /** The failure came before any job existed for the file: nothing was sent, nothing charged. */
  readonly beforeJob: boolean;
}

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : "";
}

/**
 * The reason of a file's failure. `local` tells a failure of the local side
 * (reading the PDF, writing the output) from one of the service, whose error
 * text alone cannot.
 */
export function classifyPdfFailure(e: unknown, local: "read" | "save" | null, beforeJob: boolean): PdfFailure {
  const name = e !== null && typeof e === "object" ? (e as { name?: unknown }).name : undefined;
  const message = messageOf(e);
  let reason: PdfFailureReason;
  if (name === "StoppedError") reason = "stopped";
  else if (name === "SourceChangedError") reason = "sourceChanged";
  else if (isErrorKind(e, ErrorKind.Unauthorized)) reason = "signedOut";
  else if (isErrorKind(e, ErrorKind.InsufficientCredits)) reason = "credits";
  else if (isErrorKind(e, ErrorKind.PdfJobNotFound)) reason = "jobLost";
  else if (local === "read") reason = "fileRead";
  else if (local === "save") reason = "fileSave";
  else {
    // The same reading of native and request failures as the image rows'.
    const kind = classifyNativeError(e);
    if (kind === "serviceTimeout" || kind === "timeout") reason = "timeout";
    else if (kind === "noConnection") reason = "connection";
    else if (message !== "") reason = "service";
    else reason = "unknown";
  }
  return { reason, beforeJob };
}

/** The string-table key of a reason worth a line under the row's error, or null. */
export function reasonKey(reason: PdfFailureReason): string | null {
  switch (reason) {
    case "service":
      return "workflow.reasons.service";
    case "connection":
      return "workflow.reasons.connection";
    case "timeout":
      return "workflow.reasons.timeout";
    case "fileRead":
      return "workflow.reasons.fileRead";
    case "fileSave":
      return "workflow.reasons.fileSave";
    default:
      // The row's own text already says it (credits, sign-in, an expired job, a stop).
      return null;
  }
}

type Translate = (key: string, values?: Record<string, string | number>) => string;

/**
 * A text a row shows, kept as its string-table key and values, never as a rendered sentence:
 * a row outlives a change of language and a restart, and is read again in whatever language
 * is chosen then. A cause the system or the service gave in its own words is a value, since
 * nothing can translate it; a common cause is kept by its own key.
 */
export interface RowText {
  readonly key: string;
  readonly values?: Readonly<Record<string, string | number>>;
  /** The key of a common cause ("nativeErrors.diskFull"), told after the text. */
  readonly causeKey?: string;
  /** The values of the cause's text (the service's status and message). */
  readonly causeValues?: Readonly<Record<string, string | number>>;
  /** A cause in the system's or the service's own words, told after the text. */
  readonly cause?: string;
}

export function rowText(key: string, values?: Record<string, string | number>): RowText {
  return values ? { key, values } : { key };
}

/** `key`'s text followed by the cause of `e`: a common cause by its key, otherwise the system's words. */
export function rowTextWithCause(key: string, e: unknown, values?: Record<string, string | number>): RowText {
  const base = rowText(key, values);
  const kind = classifyNativeError(e);
  if (kind) return { ...base, causeKey: `nativeErrors.${kind}` };
  const raw = rawCause(e);
  return raw !== "" ? { ...base, cause: raw } : base;
}

/** A row's text in the current language. */
export function renderRowText(text: RowText, t: Translate): string {
  const message = t(text.key, text.values ? { ...text.values } : undefined);
  const cause = text.causeKey ? t(text.causeKey, text.causeValues ? { ...text.causeValues } : undefined) : (text.cause ?? "");
  return cause === "" ? message : t("nativeErrors.withCause", { message, cause });
}

const VALUE = (v: unknown): v is string | number => typeof v === "string" || (typeof v === "number" && Number.isFinite(v));

/**
 * A kept row text read back, or undefined when it is none (a sentence kept by an older version
 * in whatever language was chosen then is dropped: the row's reason says it again).
 */
export function readRowText(value: unknown): RowText | undefined {
  if (!value || typeof value !== "object") return undefined;
  const v = value as Record<string, unknown>;
  if (typeof v.key !== "string" || !/^[A-Za-z][\w.]*$/.test(v.key)) return undefined;
  const out: {
    key: string;
    values?: Record<string, string | number>;
    causeKey?: string;
    causeValues?: Record<string, string | number>;
    cause?: string;
  } = { key: v.key };
  const valuesOf = (x: unknown): Record<string, string | number> | undefined => {
    if (!x || typeof x !== "object") return undefined;
    const values: Record<string, string | number> = {};
    for (const [k, value] of Object.entries(x as Record<string, unknown>)) if (VALUE(value)) values[k] = value;
    return values;
  };
  const values = valuesOf(v.values);
  if (values) out.values = values;
  if (typeof v.causeKey === "string" && /^(nativeErrors|pdfRun\.cause)\.\w+$/.test(v.causeKey)) {
    out.causeKey = v.causeKey;
    const causeValues = valuesOf(v.causeValues);
    if (causeValues) out.causeValues = causeValues;
  }
  if (typeof v.cause === "string" && v.cause !== "") out.cause = v.cause;
  return out;
}

const REASONS: ReadonlySet<string> = new Set<PdfFailureReason>([
  "service",
  "connection",
  "timeout",
  "fileRead",
  "fileSave",
  "credits",
  "signedOut",
  "jobLost",
  "stopped",
  "sourceChanged",
  "unknown",
]);

/** A kept failure read back, or undefined. */
export function readFailure(value: unknown): PdfFailure | undefined {
  if (!value || typeof value !== "object") return undefined;
  const v = value as Record<string, unknown>;
  if (typeof v.reason !== "string" || !REASONS.has(v.reason)) return undefined;
  return { reason: v.reason as PdfFailureReason, beforeJob: v.beforeJob === true };
}

/** A row the user stopped is paused: not failed, and not done either. */
export function isPausedByUser(file: { status: string; failure?: PdfFailure }): boolean {
  return file.status === "attention" && file.failure?.reason === "stopped";
}

/** The steps of a file's run that can fail, as its row names them. */
export type FailedStep = "open" | "progress" | "create" | "keep" | "pages" | "convert" | "save";

/**
 * What a failed file's row says: which step failed (sending page 3, reading the results of
 * page 2...) and why, in the user's language: the service's status and message where it
 * answered with one, a common cause by its own words, otherwise the system's words.
 */
export function failedStepText(e: unknown, step: FailedStep, local: boolean): RowText {
  const details = (e !== null && typeof e === "object" ? e : {}) as { step?: unknown; page?: unknown; status?: unknown };
  const page = typeof details.page === "number" ? details.page : undefined;
  let key: string;
  if (details.step === "upload" && page !== undefined) key = "pdfRun.failedStep.upload";
  else if (details.step === "results" && page !== undefined) key = "pdfRun.failedStep.results";
  else if (step === "pages") key = "pdfRun.failedStep.pages";
  else key = `pdfRun.failedStep.${step}`;
  const values = page !== undefined && (details.step === "upload" || details.step === "results") ? { page } : undefined;
  const base = rowText(key, values);
  const status = typeof details.status === "number" ? details.status : undefined;
  if (!local && status !== undefined) {
    const message = messageOf(e).trim();
    // "HTTP 500" says nothing the status does not.
    return message === "" || message === `HTTP ${status}`
      ? { ...base, causeKey: "pdfRun.cause.status", causeValues: { status } }
      : { ...base, causeKey: "pdfRun.cause.statusMessage", causeValues: { status, message } };
  }
  return rowTextWithCause(key, e, values);
}
