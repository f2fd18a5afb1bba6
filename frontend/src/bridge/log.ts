import { LogService } from "./services";

function errorToRecord(e: Error): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of Object.keys(e)) out[k] = (e as unknown as Record<string, unknown>)[k];
  out.name = e.name;
  out.message = e.message;
  out.stack = e.stack;
  return out;
}

function isErrorLike(v: unknown): v is Error {
  if (v instanceof Error) return true;
  // DOMException (AbortError, TimeoutError) is an Error in browsers but not always in other hosts.
  return typeof DOMException !== "undefined" && v instanceof DOMException;
}

/** Joins log values into one message: texts as they are, other values as JSON with errors expanded. */
export function joinLogMessage(values: unknown[]): string {
  return values
    .map((v) => {
      if (typeof v === "string") return v;
      try {
        const json = JSON.stringify(v, function (this: unknown, key: string, value: unknown) {
          // The replacer receives toJSON'd values; look at the holder's raw value for errors.
          const raw = key === "" ? v : (this as Record<string, unknown>)[key];
          return isErrorLike(raw) ? errorToRecord(raw) : value;
        });
        return json === undefined ? "" : json;
      } catch {
        return String(v);
      }
    })
    .join(" ");
}

type Level = "log" | "info" | "warn" | "error" | "debug";

function emit(level: Level, values: unknown[]): void {
  // eslint-disable-next-line no-console
  console[level](...values);
  const message = joinLogMessage(values);
  const send =
    level === "warn"
      ? LogService.Warning
      : level === "error"
        ? LogService.Error
        : level === "debug"
          ? LogService.Debug
          : LogService.Info;
  try {
    send(message).catch(() => undefined);
  } catch {
    // The native log is best effort; it never stops the caller.
  }
}

export const AppLog = {
  log: (...values: unknown[]): void => emit("log", values),
  info: (...values: unknown[]): void => emit("info", values),
  warn: (...values: unknown[]): void => emit("warn", values),
  error: (...values: unknown[]): void => emit("error", values),
  debug: (...values: unknown[]): void => emit("debug", values),
};
