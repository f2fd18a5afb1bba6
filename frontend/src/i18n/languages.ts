/** The languages carried with the page, in the order the language switcher lists them. */
export const LANGUAGES: ReadonlyArray<{ code: string; label: string }> = Object.freeze([
  { code: "en", label: "English" },
  { code: "es", label: "Español" },
  { code: "fr", label: "Français" },
  { code: "de", label: "Deutsch" },
  { code: "pt", label: "Português" },
  { code: "it", label: "Italiano" },
  { code: "nl", label: "Nederlands" },
  { code: "pl", label: "Polski" },
  { code: "uk", label: "Українська" },
  { code: "ru", label: "Русский" },
  { code: "ja", label: "日本語" },
  { code: "ko", label: "한국어" },
  { code: "zh-CN", label: "简体中文" },
  { code: "zh-TW", label: "繁體中文" },
]);

const LANGUAGE_CODES: readonly string[] = LANGUAGES.map((l) => l.code);

/** Local-storage key under which the chosen language code is kept. */
export const LANGUAGE_STORAGE_KEY = "i18nextLng";

/**
 * A language tag in canonical form: language in lower case, script in title
 * case, region in upper case (de-de → de-DE, zh-hant-tw → zh-Hant-TW).
 * Underscores are read as hyphens.
 */
export function canonicalTag(tag: string): string {
  const cleaned = tag.trim().replace(/_/g, "-");
  if (LANGUAGE_CODES.includes(cleaned)) return cleaned;
  try {
    const c = Intl.getCanonicalLocales(cleaned)[0];
    if (c) return c;
  } catch {
    // Not a well-formed tag for Intl; fall back to plain case rules below.
  }
  return cleaned
    .split("-")
    .map((part, i) => {
      if (i === 0) return part.toLowerCase();
      if (/^[A-Za-z]{4}$/.test(part)) return part[0].toUpperCase() + part.slice(1).toLowerCase();
      if (/^([A-Za-z]{2}|\d{3})$/.test(part)) return part.toUpperCase();
      return part.toLowerCase();
    })
    .join("-");
}

/** The switcher entry whose code equals the active code, or English when none does. */
export function languageEntry(code: string): { code: string; label: string } {
  return LANGUAGES.find((l) => l.code === code) ?? LANGUAGES[0];
}
