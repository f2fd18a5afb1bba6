/** A shortcut's text as this system names its keys: the Meta key is "Win" on Windows, "Super" elsewhere. */
export function displayShortcut(text: string, platform: string = typeof navigator === "undefined" ? "" : navigator.userAgent): string {
  const meta = /Windows/i.test(platform) ? "Win" : "Super";
  return text
    .split("+")
    .map((part) => (part === "Meta" ? meta : part))
    .join("+");
}
