export const ErrorKind = {
  Unauthorized: "Unauthorized",
  InsufficientCredits: "Insufficient credits",
  PdfJobNotFound: "PDF job not found",
} as const;
export type ErrorKind = (typeof ErrorKind)[keyof typeof ErrorKind];

/** True when `e` is a failure of the given kind (its message is exactly the kind's text). */
export function isErrorKind(e: unknown, kind: ErrorKind): boolean {
  return e instanceof Error ? e.message === kind : false;
}
