// The translation layer: one string table per language, chosen at start from
// the stored choice or the system's languages, switchable at any time.
import i18next, { type i18n as I18n, type Resource } from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import { LANGUAGE_STORAGE_KEY, canonicalTag } from "./languages";

export { useTranslation } from "react-i18next";
export { LANGUAGES, LANGUAGE_STORAGE_KEY, canonicalTag, languageEntry } from "./languages";

type Table = Record<string, unknown>;

/** The string tables shipped in ./locales, keyed by language code. */
export function bundledResources(): Resource {
  const modules = import.meta.glob("./locales/*.json", { eager: true, import: "default" }) as Record<string, Table>;
  const out: Resource = {};
  for (const [path, table] of Object.entries(modules)) {
    const code = /\/([^/]+)\.json$/.exec(path)?.[1];
    if (code) out[code] = { translation: table };
  }
  return out;
}

interface I18nOptions {
  /** String tables to use instead of the shipped ones (tests). */
  resources?: Resource;
}

let instance: I18n = i18next;

/**
 * Sets up the translation layer; call before rendering. Lookups try the active
 * code, its language-script part, its language part, then English, and show
 * the key when no table has it.
 */
export async function initI18n(options: I18nOptions = {}): Promise<void> {
  const inst = i18next.createInstance();
  inst.use(LanguageDetector).use(initReactI18next);
  inst.on("languageChanged", (lng: string) => {
    if (typeof document !== "undefined" && document.documentElement) document.documentElement.lang = lng;
  });
  await inst.init({
    resources: options.resources ?? bundledResources(),
    fallbackLng: "en",
    load: "all",
    // Keys are dotted paths; a colon in a key is not a namespace.
    nsSeparator: false,
    keySeparator: ".",
    returnNull: false,
    interpolation: {
      // Texts are shown as plain text, never as markup: nothing is escaped, and
      // values (file names...) are inserted literally, never read as "{{...}}" or "$t(...)".
      escapeValue: false,
      skipOnVariables: true,
    },
    detection: {
      order: ["localStorage", "navigator"],
      lookupLocalStorage: LANGUAGE_STORAGE_KEY,
      caches: ["localStorage"],
      convertDetectedLanguage: canonicalTag,
    },
    react: { useSuspense: false },
  });
  instance = inst;
}

/** The active language code, such as "ja" or "de-DE". */
export function currentLanguage(): string {
  return instance.language || "en";
}

/** Makes code active, stores the choice and redraws every visible text. */
export async function changeLanguage(code: string): Promise<void> {
  await instance.changeLanguage(code);
}

/** The text of key in the active language with its {{name}} placeholders filled. */
export function t(key: string, values?: Record<string, string | number>): string {
  return String(instance.t(key, values as never));
}
