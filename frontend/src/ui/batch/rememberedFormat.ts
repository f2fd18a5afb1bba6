// The output format last chosen on each screen, kept in the page's storage so
// that the next visit, the next batch and the next start of the program begin
// with it instead of with no format at all.

/** The storage key prefix; the screen's name follows it. */
export const REMEMBERED_FORMAT_KEY_PREFIX = "quillan_output_format:";

type FormatStorage = Pick<Storage, "getItem" | "setItem">;

function pageStorage(): FormatStorage | null {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
}

/** The format remembered for a screen when it is one of `allowed`, else "". */
export function rememberedFormat(screen: string, allowed: readonly string[], storage = pageStorage()): string {
  try {
    const value = storage?.getItem(REMEMBERED_FORMAT_KEY_PREFIX + screen) ?? "";
    return allowed.includes(value) ? value : "";
  } catch {
    return "";
  }
}

/** Remembers a screen's chosen format; an empty choice leaves the remembered one as it is. */
export function rememberFormat(screen: string, value: string, storage = pageStorage()): void {
  if (value === "") return;
  try {
    storage?.setItem(REMEMBERED_FORMAT_KEY_PREFIX + screen, value);
  } catch {
    // Storage switched off or full: the choice still holds for this visit.
  }
}
