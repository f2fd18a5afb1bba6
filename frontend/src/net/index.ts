export { settings, apiUrl, websitePage, supportMailto } from "./settings";
export type { Settings } from "./settings";
export { withRetry, shouldRetry } from "./retry";
export type { RetryOptions } from "./retry";
export { relayJson, relayMultipart, makeApiFile, RelayResponse } from "./relay";
export type { NamedContent } from "./relay";
export {
  linkSignals,
  delay,
  reasonOf,
  isAbortError,
  isTimeoutError,
  abortedError,
  timedOutError,
  makeDomError,
} from "./signals";
export type { LinkedSignal } from "./signals";
