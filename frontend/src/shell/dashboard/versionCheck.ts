import { AppLog } from "../../bridge";
import { apiUrl, relayJson } from "../../net";

/** Reads the latest version text out of the answer's body; null when it names none. */
export function latestVersionFromBody(body: unknown): string | null {
  if (typeof body !== "object" || body === null || !("version" in body)) return null;
  const v = (body as { version: unknown }).version;
  return typeof v === "string" ? v : String(v);
}

/**
 * Asks the service for the latest client version: one unauthenticated GET
 * through the relay, no retry. The body is read whatever the status. Failures
 * are only logged and give null.
 */
export async function fetchLatestVersion(): Promise<string | null> {
  try {
    const res = await relayJson("GET", apiUrl("/desktop/version"), {}, undefined, 15000);
    return latestVersionFromBody(await res.json());
  } catch (err) {
    AppLog.error("Failed to fetch latest version:", err);
    return null;
  }
}
