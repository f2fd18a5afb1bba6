// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import type { Resource } from "i18next";
import {
  LANGUAGES,
  LANGUAGE_STORAGE_KEY,
  bundledResources,
  canonicalTag,
  changeLanguage,
  currentLanguage,
  initI18n,
  languageEntry,
  t,
} from "./index";

const tables: Resource = {
  en: { translation: { greet: { hello: "Hello" }, onlyEn: "English only", file: "Remove {{name}}", progress: "{{processed}} of {{total}}", n: "{{count}} files" } },
  de: { translation: { greet: { hello: "Hallo" }, file: "{{name}} entfernen", n: "{{count}} Dateien" } },
  fr: { translation: { greet: { hello: "Bonjour" } } },
  pt: { translation: { greet: { hello: "Olá" } } },
  ja: { translation: { greet: { hello: "こんにちは" } } },
  "zh-CN": { translation: { greet: { hello: "你好" } } },
  "zh-TW": { translation: { greet: { hello: "你好（繁）" } } },
  "zh-Hant": { translation: { script: "zh-Hant table" } },
};

function setSystemLanguages(languages: string[]): void {
  Object.defineProperty(window.navigator, "languages", { value: languages, configurable: true });
  Object.defineProperty(window.navigator, "language", { value: languages[0] ?? "", configurable: true });
}

beforeEach(() => {
  localStorage.clear();
  setSystemLanguages(["en-US", "en"]);
});

describe("language choice at start", () => {
  it.each([
    { stored: null, system: ["de-DE", "de"], active: "de-DE", text: "Hallo" },
    { stored: null, system: ["zh-HK", "zh"], active: "zh-HK", text: "Hello" },
    { stored: "fr", system: ["de-DE", "de"], active: "fr", text: "Bonjour" },
    { stored: "de-de", system: ["en"], active: "de-DE", text: "Hallo" },
    { stored: null, system: ["pt-BR"], active: "pt-BR", text: "Olá" },
    { stored: null, system: ["zh-CN"], active: "zh-CN", text: "你好" },
    { stored: null, system: ["zh-TW"], active: "zh-TW", text: "你好（繁）" },
    { stored: null, system: ["nb-NO", "nb"], active: "nb-NO", text: "Hello" },
    { stored: null, system: ["ja"], active: "ja", text: "こんにちは" },
    { stored: null, system: ["en_GB"], active: "en-GB", text: "Hello" },
    { stored: null, system: [], active: "en", text: "Hello" },
  ])("stored $stored, system $system → $active", async ({ stored, system, active, text }) => {
    if (stored) localStorage.setItem(LANGUAGE_STORAGE_KEY, stored);
    setSystemLanguages(system);
    await initI18n({ resources: tables });
    expect(currentLanguage()).toBe(active);
    expect(t("greet.hello")).toBe(text);
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe(active);
  });

  it("a regional code that no table carries marks no switcher entry, so the tooltip names English", async () => {
    setSystemLanguages(["de-DE"]);
    await initI18n({ resources: tables });
    expect(LANGUAGES.some((l) => l.code === currentLanguage())).toBe(false);
    expect(languageEntry(currentLanguage()).label).toBe("English");
    expect(languageEntry("ja").label).toBe("日本語");
  });
});

describe("changing the language", () => {
  it("takes effect at once, is stored, and wins at the next start", async () => {
    setSystemLanguages(["de-DE"]);
    await initI18n({ resources: tables });
    await changeLanguage("ja");
    expect(t("greet.hello")).toBe("こんにちは");
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("ja");
    expect(document.documentElement.lang).toBe("ja");
    await initI18n({ resources: tables }); // a restart
    expect(currentLanguage()).toBe("ja");
    expect(t("greet.hello")).toBe("こんにちは");
  });
});

describe("lookup chain", () => {
  it.each([
    { lang: "de-DE", key: "onlyEn", text: "English only" },
    { lang: "de", key: "missing.everywhere", text: "missing.everywhere" },
    { lang: "zh-Hant-TW", key: "script", text: "zh-Hant table" },
    { lang: "zh-Hant-TW", key: "greet.hello", text: "Hello" },
    { lang: "zh-HK", key: "greet.hello", text: "Hello" },
    { lang: "pt-BR", key: "greet.hello", text: "Olá" },
  ])("$lang, $key → $text", async ({ lang, key, text }) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, lang);
    await initI18n({ resources: tables });
    expect(t(key)).toBe(text);
  });
});

describe("placeholders", () => {
  beforeEach(async () => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, "en");
    await initI18n({ resources: tables });
  });

  it.each([
    { name: "<b>a&b</b> \"q\" 'x'.pdf", text: "Remove <b>a&b</b> \"q\" 'x'.pdf" },
    { name: "$t(greet.hello).jpg", text: "Remove $t(greet.hello).jpg" },
    { name: "{{count}}.png", text: "Remove {{count}}.png" },
    { name: "C:\\Users\\me\\x.pdf", text: "Remove C:\\Users\\me\\x.pdf" },
  ])("fills $name literally, without escaping", ({ name, text }) => {
    expect(t("file", { name })).toBe(text);
  });

  it("writes numbers as plain digits and picks no plural variant", async () => {
    expect(t("progress", { processed: 1234567, total: 2000000 })).toBe("1234567 of 2000000");
    expect(t("n", { count: 1 })).toBe("1 files");
    expect(t("n", { count: 0 })).toBe("0 files");
    await changeLanguage("de");
    expect(t("n", { count: 1 })).toBe("1 Dateien");
  });
});

describe("shipped tables", () => {
  it("the English version notice puts the version after the letter v", async () => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, "en");
    await initI18n();
    expect(bundledResources().en).toBeDefined();
    expect(t("dashboard.update.description", { current: "0.5.0" })).toContain("v0.5.0");
    expect(t("navigationGuard.defaultMessage")).toBe("An operation is in progress. If you leave now, your progress will be lost.");
  });
});

describe("canonicalTag", () => {
  it.each([
    ["de-de", "de-DE"],
    ["EN", "en"],
    ["zh-hant-tw", "zh-Hant-TW"],
    ["pt_br", "pt-BR"],
    ["zh-CN", "zh-CN"],
    ["es-419", "es-419"],
  ])("%s → %s", (input, out) => {
    expect(canonicalTag(input)).toBe(out);
  });
});

describe("LANGUAGES", () => {
  it("lists the fourteen languages in switcher order", () => {
    expect(LANGUAGES.map((l) => l.code)).toEqual(["en", "es", "fr", "de", "pt", "it", "nl", "pl", "uk", "ru", "ja", "ko", "zh-CN", "zh-TW"]);
  });
});
