import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../../bridge";
import { installFakeBridge } from "../../net/test-support/fakeBridge";
import {
  addField,
  canAddField,
  EXTRACTION_FIELDS_KEY,
  loadExtractionFields,
  saveExtractionFields,
  type FieldStorage,
} from "./fieldStore";

/** A storage of one map; `refuseWrites` makes every write throw as a full or blocked storage does. */
class MemoryStorage implements FieldStorage {
  values = new Map<string, string>();
  refuseWrites = false;
  getItem(key: string): string | null {
    return this.values.has(key) ? this.values.get(key)! : null;
  }
  setItem(key: string, value: string): void {
    if (this.refuseWrites) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    this.values.set(key, value);
  }
}

let storage: MemoryStorage;
let warn: { mock: { calls: unknown[][] } };

beforeEach(() => {
  installFakeBridge();
  storage = new MemoryStorage();
  warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

const warnings = () => warn.mock.calls.map((call) => call[0]);

describe("loading the saved field list", () => {
  it.each([
    // saved value, loaded list, value afterwards (undefined: left absent), warning
    [null, [], undefined, null],
    ["", [], "", null],
    ['["invoice number","date"]', ["invoice number", "date"], '["invoice number","date"]', null],
    ['[1,"total","  date  "]', ["total", "  date  "], '["total","  date  "]', null],
    // A field named twice (exactly or in another letter case) is kept once.
    ['["a","a",null,{"x":1},["b"],true,"A"]', ["a"], '["a"]', null],
    ['{"fields":["a"]}', [], "[]", null],
    ['"total"', [], "[]", null],
    ["not json", [], "[]", "[Image Extraction] Discarded invalid saved fields"],
    ['["a",', [], "[]", "[Image Extraction] Discarded invalid saved fields"],
  ])("saved %j loads as %j and is stored back as %j", (saved, loaded, after, warning) => {
    if (saved !== null) storage.values.set(EXTRACTION_FIELDS_KEY, saved);
    expect(loadExtractionFields(storage)).toEqual(loaded);
    expect(storage.getItem(EXTRACTION_FIELDS_KEY) ?? undefined).toBe(after);
    expect(warnings()).toEqual(warning ? [warning] : []);
  });

  it("loads an empty list when the storage cannot be read", () => {
    const broken: FieldStorage = {
      getItem: () => {
        throw new DOMException("denied", "SecurityError");
      },
      setItem: () => undefined,
    };
    expect(loadExtractionFields(broken)).toEqual([]);
  });
});

describe("saving the field list", () => {
  it("writes the texts of the list as a compact JSON array", () => {
    expect(saveExtractionFields(["total", 7, 'say "hi"', "date, time"], storage)).toEqual([
      "total",
      'say "hi"',
      "date, time",
    ]);
    expect(storage.getItem(EXTRACTION_FIELDS_KEY)).toBe('["total","say \\"hi\\"","date, time"]');
  });

  it("keeps a field once when an earlier list held it in two letter cases", () => {
    storage.values.set(EXTRACTION_FIELDS_KEY, '["Total","date","total","DATE"]');
    expect(loadExtractionFields(storage)).toEqual(["Total", "date"]);
    expect(storage.getItem(EXTRACTION_FIELDS_KEY)).toBe('["Total","date"]');
  });

  it("keeps the new list in force when the storage refuses the write", () => {
    storage.values.set(EXTRACTION_FIELDS_KEY, '["old"]');
    storage.refuseWrites = true;
    expect(saveExtractionFields(["new"], storage)).toEqual(["new"]);
    expect(storage.getItem(EXTRACTION_FIELDS_KEY)).toBe('["old"]');
    expect(warnings()).toEqual(["[Image Extraction] Failed to persist fields locally"]);
  });

  it("warns without storage at all", () => {
    expect(saveExtractionFields(["a"], null)).toEqual(["a"]);
    expect(warnings()).toEqual(["[Image Extraction] Failed to persist fields locally"]);
  });
});

describe("adding a field", () => {
  it.each([
    // list, input, can add, list afterwards
    [[], "  total  ", true, ["total"]],
    [[], "", false, []],
    [[], " \t ", false, []],
    // Letter case does not make another field.
    [["date"], "Date", false, ["date"]],
    [["Total"], " total ", false, ["Total"]],
    [["STRASSE"], "strasse", false, ["STRASSE"]],
    [["caf\u00e9"], "Cafe\u0301", false, ["caf\u00e9"]],
    [["cafe"], "caf\u00e9", true, ["cafe", "caf\u00e9"]],
    [["date"], " date ", false, ["date"]],
    // Commas, the Chinese and Japanese commas and line breaks separate names.
    [[], "invoice number, date, total amount", true, ["invoice number", "date", "total amount"]],
    [[], "a, b\u3001c", true, ["a", "b", "c"]],
    [[], "\u53d1\u7968\u53f7\uff0c\u65e5\u671f", true, ["\u53d1\u7968\u53f7", "\u65e5\u671f"]],
    [[], "a\nb\r\nc", true, ["a", "b", "c"]],
    [[], " , ,\u3001 ", false, []],
    [["date"], "Date, total, TOTAL", true, ["date", "total"]],
    [["a", "b"], "b, A", false, ["a", "b"]],
    [["a"], "\u3000b\u00a0", true, ["a", "b"]],
  ])("%j + %j: addable %s, gives %j", (list, input, addable, after) => {
    expect(canAddField(list, input)).toBe(addable);
    expect(addField(list, input)).toEqual(after);
  });
});
