// The common causes behind native and request failures, told in the user's
// language. Native errors arrive as English text ("failed to write 'a.md': No
// space left on device"); a row that appends that text shows English in every
// language. The common causes are recognised here and replaced by a translated
// phrase; anything else keeps the system's own wording. Callers log the raw
// error themselves, so nothing of it is lost.
import { t as activeT } from "./index";

export type NativeErrorKind =
  | "permissionDenied"
  | "diskFull"
  | "notFound"
  | "nameTooLong"
  | "readOnly"
  | "networkPathGone"
  | "timeout"
  | "serviceTimeout"
  | "noConnection";

type Translate = (key: string, values?: Record<string, string | number>) => string;

// Checked in order: the first match wins. The more specific readings come first
// ("Read-only file system" before access denied, "The network path was not
// found" before a missing file, "Connection timed out" before connection faults).
// The texts are those of POSIX strerror, Windows FormatMessage (English), libcurl
// and the page's own time-outs.
const PATTERNS: ReadonlyArray<readonly [NativeErrorKind, RegExp]> = [
  ["readOnly", /read-only file system|\bEROFS\b|media is write protected|write-protected/i],
  ["diskFull", /no space left|not enough space|disk is full|disk full|\bENOSPC\b|disk quota exceeded|\bEDQUOT\b/i],
  [
    "networkPathGone",
    /network path was not found|network name (?:cannot be found|is no longer available)|specified network name|network location cannot be reached|unexpected network error|stale (?:nfs )?file handle|\bESTALE\b|host is down|\bEHOSTDOWN\b|bad netpath|\bENOLINK\b/i,
  ],
  ["nameTooLong", /name too long|\bENAMETOOLONG\b|(?:file ?name|path|extension) (?:or extension )?is too long/i],
  [
    "notFound",
    /no such file or directory|\bENOENT\b|cannot find the (?:file|path) specified|system cannot find|file (?:does not|doesn't) exist|no longer exists/i,
  ],
  ["permissionDenied", /permission denied|access is denied|access denied|operation not permitted|\bEACCES\b|\bEPERM\b|sharing violation|being used by another process/i],
  ["serviceTimeout", /request timed out|^timed out$|operation timed out after|timeout was reached/i],
  ["timeout", /timed out|\btimeout\b|\bETIMEDOUT\b/i],
  [
    "noConnection",
    /could(?:n't| not) connect|failed to connect|connection refused|\bECONNREFUSED\b|could(?:n't| not) resolve|network is unreachable|\bENETUNREACH\b|no route to host|connection (?:was )?reset|\bECONNRESET\b|empty reply from server|failed to fetch|network error|ssl connect error/i,
  ],
];

/** The message of any thrown value ("" when it has none). */
function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return error === undefined || error === null ? "" : String(error);
}

/** Which common cause a failure stands for, or null when it is none of them. */
export function classifyNativeError(error: unknown): NativeErrorKind | null {
  const name = error !== null && typeof error === "object" ? (error as { name?: unknown }).name : undefined;
  if (name === "TimeoutError") return "serviceTimeout";
  const message = messageOf(error);
  if (message === "") return null;
  for (const [kind, pattern] of PATTERNS) if (pattern.test(message)) return kind;
  return null;
}

/**
 * The system's own wording of a cause that is none of the common ones: the end
 * of the first line after the last "context: " (native texts wrap their cause
 * under short contexts), or the whole first line.
 */
export function rawCause(error: unknown): string {
  const first = messageOf(error).split("\n")[0].trim();
  const at = first.lastIndexOf(": ");
  const tail = at >= 0 ? first.slice(at + 2).trim() : "";
  return tail !== "" ? tail : first;
}

/**
 * The cause of a failure in the active language: a translated phrase for the
 * common causes (permission, full disk, missing file, long name, read-only
 * disk, unreachable network location, time-outs, no connection), otherwise the
 * system's own wording (see rawCause). "" when the failure says nothing.
 */
export function nativeErrorCause(error: unknown, translate: Translate = activeT): string {
  const kind = classifyNativeError(error);
  return kind ? translate(`nativeErrors.${kind}`) : rawCause(error);
}

/**
 * A translated message followed by the failure's cause in the same language,
 * "Could not save: the disk is full". Just the message when the failure says
 * nothing. Log the raw error beside it: this text keeps only the cause.
 */
export function withNativeCause(message: string, error: unknown, translate: Translate = activeT): string {
  const cause = nativeErrorCause(error, translate);
  return cause === "" ? message : translate("nativeErrors.withCause", { message, cause });
}
