// Rules of the sidebar that don't need React: the cookie, the narrow-window test
// and the toggle shortcut.

const SIDEBAR_COOKIE_NAME = "sidebar_state";
const SIDEBAR_COOKIE_MAX_AGE = 60 * 60 * 24 * 7;
/** Below this inner width the sidebar becomes a slide-over panel. */
const MOBILE_BREAKPOINT = 768;

/** The cookie line written on every change of `open`. It is never read back. */
export function sidebarCookie(open: boolean): string {
  return `${SIDEBAR_COOKIE_NAME}=${open ? "true" : "false"}; path=/; max-age=${SIDEBAR_COOKIE_MAX_AGE}`;
}

export function isNarrowWidth(innerWidth: number): boolean {
  return innerWidth < MOBILE_BREAKPOINT;
}

/**
 * Control+B or Command+B, by the key's place on the keyboard, so that it works
 * whatever the layout (on a Cyrillic one the key gives "и"). With Shift held it
 * is Control+Shift+B, which is left alone; so are Alt combinations (AltGr).
 */
export function isToggleShortcut(e: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey">): boolean {
  if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey) return false;
  // Synthetic events may carry no physical key; then the character decides.
  return e.code ? e.code === "KeyB" : e.key === "b";
}
