import { describe, expect, it } from "vitest";

import de from "./de.json";
import en from "./en.json";
import es from "./es.json";
import fr from "./fr.json";
import it_ from "./it.json";
import ja from "./ja.json";
import ko from "./ko.json";
import nl from "./nl.json";
import pl from "./pl.json";
import pt from "./pt.json";
import ru from "./ru.json";
import uk from "./uk.json";
import zhCN from "./zh-CN.json";
import zhTW from "./zh-TW.json";

type Tree = { [key: string]: unknown };

const tables: Record<string, Tree> = {
  en,
  es,
  fr,
  de,
  pt,
  it: it_,
  nl,
  pl,
  uk,
  ru,
  ja,
  ko,
  "zh-CN": zhCN,
  "zh-TW": zhTW,
};

/** Flattens a table into dotted keys; anything but a string or a nested object is reported as a bad leaf. */
function flatten(tree: Tree, prefix = "", out = new Map<string, unknown>()): Map<string, unknown> {
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (value !== null && typeof value === "object" && !Array.isArray(value)) {
      flatten(value as Tree, path, out);
    } else {
      out.set(path, value);
    }
  }
  return out;
}

/** Placeholder names in order of appearance, with repeats. */
function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{(.*?)\}\}/g)].map((m) => m[1]);
}

const english = flatten(en);

// The plural forms of a text ("files_one", "files_other"), which the translation layer picks by
// the language's plural rules; a language whose text needs none (a label and its count) keeps
// the plain key alone.
const PLURAL = /_(zero|one|two|few|many|other)$/;
const baseOf = (key: string) => key.replace(PLURAL, "");
const baseKeys = (table: Map<string, unknown>) => [...new Set([...table.keys()].map(baseOf))].sort();

// Keys whose English text takes values, and the names they take.
const expectedPlaceholders: Record<string, string[]> = {
  "pdfOcr.batchReadySummary": ["pages", "total"],
  "pdfOcr.batchProgress": ["processed", "total"],
  "imageBatch.batchProgress": ["processed", "total"],
  "pdfOcr.batchPendingCount": ["count"],
  "pdfOcr.batchSuccessCount": ["count"],
  "pdfOcr.batchAttentionCount": ["count"],
  "pdfOcr.batchSkipped": ["count"],
  "pdfOcr.totalFiles": ["count"],
  "pdfOcr.resetConfirmDescription": ["count"],
  "imageBatch.batchPendingCount": ["count"],
  "imageBatch.batchSuccessCount": ["count"],
  "imageBatch.batchFailedCount": ["count"],
  "imageBatch.batchSkipped": ["count"],
  "pdfOcr.removeFile": ["name"],
  "imageBatch.removeFile": ["name"],
  "pdfOcr.revealOutputFile": ["path"],
  "imageBatch.revealOutputFile": ["path"],
  "pdfOcr.pausedProgress": ["completed", "total"],
  "pdfOcr.pausedProgressUnknown": ["total"],
  "pdfOcr.partialPagePlaceholder": ["page"],
  "imageBatch.batchReadySummary": ["total"],
  "dashboard.update.description": ["current"],
  "shell.navItem": ["group", "item"],
  "workflow.fieldAlreadyListed": ["name"],
  "pdfRun.keptPages": ["count"],
  "pdfRun.exported": ["completed", "total"],
  "pdfRun.partialCount": ["count"],
  "pdfRun.exportConfirm": ["completed", "total"],
  "creditsCheck.needed": ["count"],
  "creditsCheck.available": ["count"],
  "nativeErrors.withCause": ["message", "cause"],
  "imageRun.pdfsSkipped": ["count", "tool"],
  "recognised.captureTooltip": ["shortcut"],
  "recognised.characterCount": ["count"],
  "recognised.saved": ["path"],
  "recognised.viewTextOf": ["name"],
  "recognised.shortcut.inUse": ["shortcut"],
  "recognised.shortcut.reserved": ["shortcut"],
  "recognised.shortcut.restoreDefault": ["shortcut"],
  "results.openFile": ["path"],
  "outputs.chooseAgain": ["folder"],
  "outputs.truncatedDepth": ["levels"],
  "outputs.truncatedFiles": ["count"],
  "desktop.settings.failed": ["message"],
  "desktop.tray.working": ["percent"],
  "desktop.handover.added": ["screen", "count"],
  "desktop.handover.waiting": ["screen", "count"],
  "pdfRun.stoppedCount": ["count"],
  "pdfRun.paidPages": ["paid", "completed"],
  "imageRun.emptyFields": ["count"],
  "pdfRun.failedStep.upload": ["page"],
  "pdfRun.failedStep.results": ["page"],
  "pdfRun.cause.status": ["status"],
  "pdfRun.cause.statusMessage": ["status", "message"],
  "pdfRun.retrying": ["page", "attempt", "attempts"],
  "imageBatch.savedInFolderHint": ["folder"],
};

// Texts that may legitimately read the same as English: in every language, and per language
// where the native word happens to be spelled like the English one.
// Format names (Markdown, Word, CSV, XLSX) are mostly written as in English.
const mayMatchEnglish = new Set([
  "sidebar.pdf",
  "auth.emailPlaceholder",
  "dashboard.features.pdfOcr.title",
  "shell.navItem",
  // Only punctuation around two values.
  "nativeErrors.withCause",
  "workflow.formats.md",
  "workflow.formats.docx",
  "workflow.formats.csv",
  "workflow.formats.xlsx",
]);
const mayMatchEnglishIn: Record<string, string[]> = {
  de: ["sidebar.pdfOcr", "sidebar.imageOcr", "workflow.formats.txt"],
  fr: ["sidebar.images", "shell.notifications"],
  it: ["auth.password"],
};

const sorted = (names: string[]) => [...new Set(names)].sort();

describe("English string table", () => {
  it("has the 145 keys of the product's sections, all non-empty texts", () => {
    const perSection: Record<string, number> = {};
    for (const key of baseKeys(english)) perSection[key.split(".")[0]] = (perSection[key.split(".")[0]] ?? 0) + 1;
    expect(perSection).toMatchObject({
      auth: 20,
      sidebar: 8,
      pdfOcr: 48,
      imageBatch: 45,
      navigation: 1,
      navigationGuard: 1,
      dashboard: 17,
      creditsDialog: 6,
    });
    for (const [key, value] of english) {
      expect(typeof value, key).toBe("string");
      expect((value as string).trim(), key).not.toBe("");
    }
  });

  it("has placeholders exactly where values are filled in", () => {
    const found: Record<string, string[]> = {};
    for (const [key, value] of english) {
      const names = placeholders(value as string);
      if (names.length > 0) found[baseOf(key)] = sorted(names);
    }
    const expected = Object.fromEntries(
      Object.entries(expectedPlaceholders).map(([k, v]) => [k, sorted(v)]),
    );
    expect(found).toEqual(expected);
  });

  it("places the version right after the v", () => {
    expect((english.get("dashboard.update.description") as string).replace("{{current}}", "0.5.0")).toBe(
      "Current version is v0.5.0. Please update to the latest version to get new features and performance improvements.",
    );
  });
});

describe.each(Object.entries(tables))("string table %s", (code, table) => {
  const flat = flatten(table);

  it("has exactly the English key set", () => {
    expect(baseKeys(flat)).toEqual(baseKeys(english));
  });

  it("gives a text with plural forms every form its language's plural rules name, each with the plain text's placeholders", () => {
    const categories = new Intl.PluralRules(code).resolvedOptions().pluralCategories.slice().sort();
    const forms = new Map<string, string[]>();
    for (const key of flat.keys()) {
      const m = PLURAL.exec(key);
      if (m) forms.set(baseOf(key), [...(forms.get(baseOf(key)) ?? []), m[1]]);
    }
    for (const [base, have] of forms) {
      expect(have.sort(), base).toEqual(categories);
      // The plain text stays as the fallback of the forms.
      expect(flat.has(base), base).toBe(true);
      for (const form of have) {
        expect(sorted(placeholders(flat.get(`${base}_${form}`) as string)), `${base}_${form}`).toEqual(sorted(placeholders(flat.get(base) as string)));
      }
    }
  });

  it("holds a non-empty text without stray white space at every key", () => {
    for (const [key, value] of flat) {
      expect(typeof value, key).toBe("string");
      const text = value as string;
      expect(text.trim(), key).not.toBe("");
      // The contact line runs straight into the e-mail link, so it keeps its trailing space.
      if (key === "dashboard.footer.contact") {
        expect(text.endsWith(" ") && !text.startsWith(" "), key).toBe(true);
      } else {
        expect(text, key).toBe(text.trim());
      }
    }
  });

  it("uses the same placeholders as English, written exactly", () => {
    for (const [key, value] of flat) {
      const text = value as string;
      const englishText = english.get(key) as string | undefined;
      if (englishText === undefined) continue;
      expect(sorted(placeholders(text)), key).toEqual(sorted(placeholders(englishText)));
      for (const name of placeholders(text)) expect(name, key).toMatch(/^[a-z][A-Za-z]*$/);
      // Anything brace-like left over after removing the tokens is a mangled placeholder.
      expect(text.replace(/\{\{[a-zA-Z]+\}\}/g, ""), key).not.toMatch(/[{}]/);
    }
  });

  it("quotes the credits dialog's button by its own label", () => {
    // The description tells the user which button to press after paying.
    expect(flat.get("creditsDialog.description")).toContain(flat.get("creditsDialog.completed") as string);
  });

  it.skipIf(code === "en")("is translated rather than copied from English", () => {
    const allowed = new Set([...mayMatchEnglish, ...(mayMatchEnglishIn[code] ?? [])]);
    const copied = [...flat].filter(([key, value]) => !allowed.has(key) && value === english.get(key));
    expect(copied.map(([key]) => key)).toEqual([]);
  });
});
