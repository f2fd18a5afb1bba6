// The capture shortcut the user chose, remembered in the page's storage, and the reading of a
// key press as a shortcut's text ("Ctrl+Alt+Q") for the settings dialog.
import { AppLog } from "../../bridge";

export const CAPTURE_SHORTCUT_STORAGE_KEY = "quillan_capture_shortcut";

export interface CaptureShortcutChoice {
  /** The combination; "" means this platform's default. */
  shortcut: string;
  enabled: boolean;
}

export const DEFAULT_CHOICE: CaptureShortcutChoice = { shortcut: "", enabled: true };

export function loadShortcutChoice(storage: Pick<Storage, "getItem"> | undefined = globalThis.localStorage): CaptureShortcutChoice {
  let raw: string | null = null;
  try {
    raw = storage?.getItem(CAPTURE_SHORTCUT_STORAGE_KEY) ?? null;
  } catch {
    return DEFAULT_CHOICE;
  }
  if (!raw) return DEFAULT_CHOICE;
  try {
    const v: unknown = JSON.parse(raw);
    if (v && typeof v === "object" && !Array.isArray(v)) {
      const o = v as Record<string, unknown>;
      return {
        shortcut: typeof o.shortcut === "string" ? o.shortcut : "",
        enabled: typeof o.enabled === "boolean" ? o.enabled : true,
      };
    }
  } catch {
    // fall through
  }
  AppLog.warn("[Image] Discarded an unreadable capture shortcut setting");
  return DEFAULT_CHOICE;
}

export function saveShortcutChoice(choice: CaptureShortcutChoice, storage: Pick<Storage, "setItem"> | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(CAPTURE_SHORTCUT_STORAGE_KEY, JSON.stringify(choice));
  } catch (e) {
    AppLog.warn("[Image] Failed to remember the capture shortcut", e);
  }
}

/** What a key press in the recorder means. */
export type RecordedKeys =
  | { kind: "incomplete" } // only modifiers so far
  | { kind: "invalid" } // a key no shortcut can use, or no Ctrl/Alt/Meta
  | { kind: "reserved"; text: string } // a common editing or system shortcut (the host refuses it too)
  | { kind: "shortcut"; text: string };

/** The common editing and system shortcuts a global grab would take from every program. */
const RESERVED_SHORTCUTS = new Set([
  "Ctrl+A",
  "Ctrl+C",
  "Ctrl+V",
  "Ctrl+X",
  "Ctrl+Z",
  "Ctrl+Y",
  "Ctrl+Shift+Z",
  "Ctrl+Shift+V",
  "Alt+F4",
  "Alt+Tab",
  "Alt+Shift+Tab",
  "Ctrl+Alt+Delete",
]);

const MODIFIER_KEYS = new Set(["Control", "Alt", "AltGraph", "Shift", "Meta", "OS", "Super", "Hyper"]);

/** The key of a shortcut by the physical key pressed (independent of the keyboard layout). */
function keyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return `F${m[1]}`;
  switch (code) {
    case "Space":
      return "Space";
    case "PrintScreen":
      return "Print";
    case "Insert":
      return "Insert";
    case "Pause":
      return "Pause";
    default:
      return null;
  }
}

export function shortcutFromKeyEvent(e: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">): RecordedKeys {
  if (MODIFIER_KEYS.has(e.key)) return { kind: "incomplete" };
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  if (e.metaKey) parts.push("Meta");
  const key = keyName(e.code);
  // Tab and Delete are never a shortcut's key, but their system combinations get their own answer.
  const named = key ?? (e.code === "Tab" || e.code === "Delete" ? e.code : null);
  if (named && RESERVED_SHORTCUTS.has([...parts, named].join("+"))) return { kind: "reserved", text: [...parts, named].join("+") };
  if (!key || !(e.ctrlKey || e.altKey || e.metaKey)) return { kind: "invalid" };
  parts.push(key);
  return { kind: "shortcut", text: parts.join("+") };
}
