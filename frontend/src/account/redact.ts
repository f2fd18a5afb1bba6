// Keeps secrets (access and refresh tokens) out of log lines and error texts.
import { joinLogMessage } from "../bridge";

const MASK = "[redacted]";

function scrubText(text: string, secrets: string[]): string {
  let out = text;
  for (const s of secrets) if (s) out = out.split(s).join(MASK);
  return out;
}

/**
 * Returns value unchanged when its log form holds none of the secrets;
 * otherwise a copy (an Error stays an Error) with every occurrence masked.
 */
export function redact(value: unknown, secrets: Array<string | null | undefined>): unknown {
  const list = secrets.filter((s): s is string => typeof s === "string" && s.length >= 8);
  if (list.length === 0) return value;
  const logged = joinLogMessage([value]);
  if (!list.some((s) => logged.includes(s))) return value;
  if (typeof value === "string") return scrubText(value, list);
  if (value instanceof Error || (typeof value === "object" && value !== null && "message" in value)) {
    const src = value as Error & Record<string, unknown>;
    const copy = new Error(scrubText(String(src.message ?? ""), list));
    copy.name = String(src.name ?? "Error");
    copy.stack = scrubText(String(src.stack ?? ""), list);
    for (const k of Object.keys(src)) {
      if (k === "message" || k === "name" || k === "stack") continue;
      try {
        (copy as unknown as Record<string, unknown>)[k] = JSON.parse(scrubText(JSON.stringify(src[k]) ?? "null", list));
      } catch {
        (copy as unknown as Record<string, unknown>)[k] = MASK;
      }
    }
    return copy;
  }
  try {
    return JSON.parse(scrubText(logged, list));
  } catch {
    return MASK;
  }
}
