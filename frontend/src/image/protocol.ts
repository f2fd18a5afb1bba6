// The two requests of the image workflows, both through the native relay: the
// credit check before an image is admitted, and one multipart request per image
// whose answer holds the recognised content.
import { AppLog, type APIFile } from "../bridge";
import { requireAccessToken } from "../account/account";
import { apiUrl, relayJson, relayMultipart, withRetry, type RelayResponse } from "../net";
import type { ImageMode, PreparedImage } from "./types";

export interface ImageModeRequest {
  /** Path under the service's API base. */
  path: string;
  /** Name of the request in log lines. */
  label: string;
}

export const IMAGE_REQUESTS: Readonly<Record<ImageMode, ImageModeRequest>> = {
  ocr: { path: "/desktop/ocr", label: "Image OCR" },
  table: { path: "/desktop/table", label: "Image Table" },
  extraction: { path: "/desktop/extraction", label: "Image Extraction" },
};

/** The absolute address of a mode's endpoint. */
export function imageEndpoint(mode: ImageMode): string {
  return apiUrl(IMAGE_REQUESTS[mode].path);
}

/** A single image request may take this long, plus its upload time; it is never repeated. */
export const IMAGE_REQUEST_TIMEOUT_MS = 300_000;
/** Upload time granted per 64 KiB of image: a 3.5 MiB image gets 56 s, enough at 1 Mbit/s. */
export const IMAGE_UPLOAD_MS_PER_64KIB = 1_000;

/**
 * The time limit of one image request: the service's answer time, and on top of it the upload's,
 * growing with the image, so that a large image on a slow line is not cut off before the service
 * has even seen it.
 */
export function imageRequestTimeoutMs(image: PreparedImage): number {
  const size = typeof image.size === "number" && Number.isFinite(image.size) ? image.size : 0;
  return IMAGE_REQUEST_TIMEOUT_MS + Math.ceil(Math.max(0, size) / 65_536) * IMAGE_UPLOAD_MS_PER_64KIB;
}
export const QUOTA_CHECK_TIMEOUT_MS = 30_000;

/** Where the access token comes from; the signed-in session when not given. */
export type AccessTokenSource = () => Promise<string>;

const REQUEST_FAILED = "Request failed";

/** The reason of a failed answer: its JSON body's `error` text, else "Request failed". */
export function responseErrorText(res: RelayResponse): string {
  if (res.body === null) return REQUEST_FAILED;
  try {
    const body: unknown = JSON.parse(res.body);
    if (body !== null && typeof body === "object" && !Array.isArray(body)) {
      const error = (body as Record<string, unknown>).error;
      if (typeof error === "string") return error;
    }
  } catch {
    // not JSON
  }
  return REQUEST_FAILED;
}

/** Why an answer that was paid for cannot be turned into an output file. */
export type UnusableReason = "notJson" | "noTables" | "noData";

/**
 * A 2xx answer that cannot be used: its body is not JSON, or lacks the list its mode needs.
 * The service charged for it, so the image is never sent again for it.
 */
export class UnusableAnswerError extends Error {
  constructor(readonly reason: UnusableReason) {
    super(`the service's answer cannot be used (${reason})`);
    this.name = "UnusableAnswerError";
  }
}

/** The multipart file record of a prepared image: its name as it is; the host sends its (WebP) bytes from the handle. */
function imageFile(image: PreparedImage): APIFile {
  return { fieldName: "image", fileName: image.name, dataBase64: "", handle: image.handle };
}

/**
 * Sends one prepared image to an image endpoint and returns the parsed JSON
 * answer. One attempt of at most 300 s and 1 s per 64 KiB of image; a failure keeps its message (the
 * service's `error` text, "Request failed" or the relay's). A 2xx answer whose body is not JSON
 * fails with UnusableAnswerError: it was paid for.
 */
export async function sendImageRequest(
  label: string,
  url: string,
  image: PreparedImage,
  fields: Record<string, string> = {},
  accessToken: AccessTokenSource = () => requireAccessToken(),
): Promise<unknown> {
  const file = imageFile(image);
  const timeout = imageRequestTimeoutMs(image);
  return withRetry(
    async () => {
      const token = await accessToken();
      const res = await relayMultipart(url, { Authorization: `Bearer ${token}` }, fields, [file], timeout);
      if (!res.ok) throw new Error(responseErrorText(res));
      try {
        return await res.json();
      } catch (e) {
        AppLog.error(`[${label}] The service answered ${res.status} with a body that is not JSON`, e);
        throw new UnusableAnswerError("notJson");
      }
    },
    { label, retries: 0, delay: 0, timeout },
  );
}

/**
 * Asks the service whether the balance covers `total` credits, with the token of the run's
 * account. Fails with the service's reason ("Insufficient credits", "Unauthorized", …), or the
 * relay's, when it does not; tells the user nothing (the run does).
 */
export async function requireImageCredits(total: number, accessToken: AccessTokenSource): Promise<void> {
  if (!(total > 0)) return;
  const token = await accessToken();
  const res = await relayJson(
    "GET",
    apiUrl(`/desktop?count=${String(total)}`),
    { Authorization: `Bearer ${token}` },
    undefined,
    QUOTA_CHECK_TIMEOUT_MS,
  );
  if (!res.ok) throw new Error(responseErrorText(res));
}
