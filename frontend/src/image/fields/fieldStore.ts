// The extraction field list: its saved form in the page's local storage and
// the rules the editor applies to a new name.
import { AppLog } from "../../bridge";

/** The local-storage key of the saved field list (a compact JSON array of texts). */
export const EXTRACTION_FIELDS_KEY = "quillan_extraction_fields";

/** The part of the Web Storage interface the field list needs. */
export type FieldStorage = Pick<Storage, "getItem" | "setItem">;

function defaultStorage(): FieldStorage | null {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    // Some hosts throw on the mere access when storage is switched off.
    return null;
  }
}

/**
 * Whether two names stand for the same field. The service reads "Total" and
 * "total" as one field, so the list never holds both.
 */
export function sameFieldName(a: string, b: string): boolean {
  return a === b || a.normalize("NFC").toLowerCase() === b.normalize("NFC").toLowerCase();
}

/** The texts of the list, in order, without later names that repeat an earlier one. */
function onlyTexts(list: readonly unknown[]): string[] {
  const out: string[] = [];
  for (const item of list) {
    if (typeof item === "string" && !out.some((kept) => sameFieldName(kept, item))) out.push(item);
  }
  return out;
}

function write(storage: FieldStorage | null, fields: readonly string[]): void {
  try {
    if (!storage) throw new Error("local storage is not available");
    storage.setItem(EXTRACTION_FIELDS_KEY, JSON.stringify(fields));
  } catch (error) {
    AppLog.warn("[Image Extraction] Failed to persist fields locally", error);
  }
}

/**
 * Saves a new field list and returns it as it now stands: only its texts, in
 * their order, each field once. A refused write is logged; the returned list is
 * in force anyway.
 */
export function saveExtractionFields(fields: readonly unknown[], storage = defaultStorage()): string[] {
  const cleaned = onlyTexts(fields);
  write(storage, cleaned);
  return cleaned;
}

/**
 * Reads the saved field list when the extraction screen opens. An absent or
 * empty value is an empty list; a value that is not JSON is replaced by an
 * empty list; of an array only its texts are kept, and that cleaned list is
 * written back.
 */
export function loadExtractionFields(storage = defaultStorage()): string[] {
  let raw: string | null = null;
  try {
    raw = storage ? storage.getItem(EXTRACTION_FIELDS_KEY) : null;
  } catch {
    raw = null;
  }
  if (raw === null || raw === "") return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    AppLog.warn("[Image Extraction] Discarded invalid saved fields");
    write(storage, []);
    return [];
  }
  return saveExtractionFields(Array.isArray(parsed) ? parsed : [], storage);
}

// What separates names in one input: commas (Latin, and the Chinese and Japanese ones,
// full and half width) and the line breaks of a pasted list.
const SEPARATORS = /[,\uFF0C\u3001\uFF64\r\n]+/;

/** The names the editor would add for its input text, in order: each without surrounding white space, each once. */
export function fieldCandidates(input: string): string[] {
  const out: string[] = [];
  for (const part of input.split(SEPARATORS)) {
    const name = part.trim();
    if (name !== "" && !out.some((kept) => sameFieldName(kept, name))) out.push(name);
  }
  return out;
}

/** A field the input names again (letter case aside), or null. */
export function listedField(fields: readonly string[], input: string): string | null {
  for (const candidate of fieldCandidates(input)) {
    const listed = fields.find((field) => sameFieldName(field, candidate));
    if (listed !== undefined) return listed;
  }
  return null;
}

/** Whether the input names at least one field that can be added: one not in the list yet, whatever its letter case. */
export function canAddField(fields: readonly string[], input: string): boolean {
  return fieldCandidates(input).some((candidate) => !fields.some((field) => sameFieldName(field, candidate)));
}

/** The list with the input's new fields appended, or the same list when none can be added. */
export function addField(fields: readonly string[], input: string): readonly string[] {
  const added = fieldCandidates(input).filter((candidate) => !fields.some((field) => sameFieldName(field, candidate)));
  return added.length > 0 ? [...fields, ...added] : fields;
}

/** A pasted text as the one-line input takes it: its line breaks (a pasted list) become separators. */
export function pastedFieldText(text: string): string {
  return text
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "")
    .join(", ");
}
