// One image prepared by the host (pasted or captured) sent to the text recognition endpoint:
// its bytes go from the host's store by handle, never through the page.
import { AppLog, ImageService, type APIFile, type HostPreparedImage } from "../../bridge";
import { requireAccessToken } from "../../account/account";
import { relayMultipart, withRetry } from "../../net";
import {
  IMAGE_REQUEST_TIMEOUT_MS,
  IMAGE_REQUESTS,
  imageEndpoint,
  responseErrorText,
  UnusableAnswerError,
  type AccessTokenSource,
} from "../protocol";

/** The recognised Markdown of an OCR answer; absent or not text counts as empty. */
export function recognisedTextOf(body: unknown): string {
  if (body === null || typeof body !== "object" || Array.isArray(body)) return "";
  const text = (body as Record<string, unknown>).text;
  return typeof text === "string" ? text : "";
}

export interface RecogniseOptions {
  accessToken?: AccessTokenSource;
  /** Gives the host's bytes back; the host's handle release when absent. */
  release?: (handle: string) => Promise<void>;
}

/**
 * Recognises the text of a host-held image like a picked image on the Text screen: one
 * request of at most 300 s, never repeated (it is paid for). Fails with the service's
 * `error` text ("Unauthorized", "Insufficient credits", ...) or the relay's, or with
 * UnusableAnswerError when a 2xx answer is not JSON. The host's bytes
 * are given back whatever the outcome.
 */
export async function recogniseHostImage(image: HostPreparedImage, options: RecogniseOptions = {}): Promise<string> {
  const accessToken = options.accessToken ?? (() => requireAccessToken());
  const release = options.release ?? ((handle: string) => ImageService.ReleaseHandle(handle));
  const file: APIFile = { fieldName: "image", fileName: image.name, dataBase64: "", handle: image.handle };
  try {
    const body = await withRetry(
      async () => {
        const token = await accessToken();
        const res = await relayMultipart(imageEndpoint("ocr"), { Authorization: `Bearer ${token}` }, {}, [file], IMAGE_REQUEST_TIMEOUT_MS);
        if (!res.ok) throw new Error(responseErrorText(res));
        try {
          return await res.json();
        } catch {
          // Answered, and so paid for, but unreadable: said as such rather than as a failed request.
          throw new UnusableAnswerError("notJson");
        }
      },
      { label: IMAGE_REQUESTS.ocr.label, retries: 0, delay: 0, timeout: IMAGE_REQUEST_TIMEOUT_MS },
    );
    return recognisedTextOf(body);
  } finally {
    await release(image.handle).catch((e: unknown) => AppLog.warn("[Image] Failed to release a prepared image:", e));
  }
}
