import { AppService } from "../bridge";

/**
 * Opens an address in the system browser or mail program. Failures are not
 * reported to the user: the link simply does nothing.
 */
export function openExternal(url: string): void {
  try {
    AppService.OpenBrowser(url).catch(() => undefined);
  } catch {
    // A missing bridge is the same as a failed open.
  }
}
