import { describe, expect, it } from "vitest";
import { displayShortcut } from "./shortcutText";
import { CAPTURE_SHORTCUT_STORAGE_KEY, loadShortcutChoice, saveShortcutChoice, shortcutFromKeyEvent } from "./shortcutSettings";

const press = (code: string, key: string, mods: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {}) =>
  shortcutFromKeyEvent({ code, key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });

describe("recording a shortcut", () => {
  it.each([
    ["KeyQ", "q", { ctrlKey: true, altKey: true }, "Ctrl+Alt+Q"],
    ["KeyQ", "й", { ctrlKey: true, altKey: true }, "Ctrl+Alt+Q"], // by the physical key, whatever the layout
    ["KeyA", "A", { ctrlKey: true, shiftKey: true }, "Ctrl+Shift+A"],
    ["Digit5", "%", { altKey: true, shiftKey: true }, "Alt+Shift+5"],
    ["F9", "F9", { metaKey: true }, "Meta+F9"],
    ["F24", "F24", { ctrlKey: true }, "Ctrl+F24"],
    ["Space", " ", { ctrlKey: true, altKey: true }, "Ctrl+Alt+Space"],
    ["PrintScreen", "PrintScreen", { altKey: true }, "Alt+Print"],
  ])("%s (%s) gives a shortcut", (code, key, mods, text) => {
    expect(press(code, key, mods)).toEqual({ kind: "shortcut", text });
  });

  it.each([
    ["KeyC", "c", { ctrlKey: true }, "Ctrl+C"],
    ["KeyV", "v", { ctrlKey: true }, "Ctrl+V"],
    ["KeyX", "x", { ctrlKey: true }, "Ctrl+X"],
    ["KeyZ", "z", { ctrlKey: true }, "Ctrl+Z"],
    ["KeyA", "a", { ctrlKey: true }, "Ctrl+A"],
    ["KeyZ", "Z", { ctrlKey: true, shiftKey: true }, "Ctrl+Shift+Z"],
    ["F4", "F4", { altKey: true }, "Alt+F4"],
    ["Tab", "Tab", { altKey: true }, "Alt+Tab"],
    ["Delete", "Delete", { ctrlKey: true, altKey: true }, "Ctrl+Alt+Delete"],
  ])("%s (%s) is a common editing or system shortcut", (code, key, mods, text) => {
    expect(press(code, key, mods)).toEqual({ kind: "reserved", text });
  });

  it.each([
    ["ShiftLeft", "Shift", { shiftKey: true }],
    ["ControlLeft", "Control", { ctrlKey: true }],
    ["AltRight", "AltGraph", { altKey: true, ctrlKey: true }],
  ])("a modifier alone (%s) waits for the key", (code, key, mods) => {
    expect(press(code, key, mods)).toEqual({ kind: "incomplete" });
  });

  it.each([
    ["KeyQ", "q", {}],
    ["KeyQ", "Q", { shiftKey: true }],
    ["Escape", "Escape", { ctrlKey: true }],
    ["Enter", "Enter", { altKey: true }],
    ["Semicolon", ";", { ctrlKey: true }],
    ["F25", "F25", { ctrlKey: true }],
  ])("%s with %j cannot be a shortcut", (code, key, mods) => {
    expect(press(code, key, mods)).toEqual({ kind: "invalid" });
  });
});

describe("the remembered choice", () => {
  const storage = () => {
    const map = new Map<string, string>();
    return {
      getItem: (k: string) => map.get(k) ?? null,
      setItem: (k: string, v: string) => void map.set(k, v),
      map,
    };
  };

  it("round-trips", () => {
    const s = storage();
    saveShortcutChoice({ shortcut: "Alt+F9", enabled: false }, s);
    expect(JSON.parse(s.map.get(CAPTURE_SHORTCUT_STORAGE_KEY)!)).toEqual({ shortcut: "Alt+F9", enabled: false });
    expect(loadShortcutChoice(s)).toEqual({ shortcut: "Alt+F9", enabled: false });
  });

  it.each([["nothing", null], ["not JSON", "{"], ["a list", "[1]"], ["wrong types", '{"shortcut":5,"enabled":"yes"}']])(
    "%s gives the default",
    (_what, value) => {
      const s = storage();
      if (value !== null) s.setItem(CAPTURE_SHORTCUT_STORAGE_KEY, value);
      expect(loadShortcutChoice(s)).toEqual({ shortcut: "", enabled: true });
    },
  );

  it("a storage that refuses is no error", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    expect(loadShortcutChoice(broken)).toEqual({ shortcut: "", enabled: true });
    expect(() => saveShortcutChoice({ shortcut: "", enabled: true }, broken)).not.toThrow();
  });
});

it("names the Meta key as the system does", () => {
  expect(displayShortcut("Ctrl+Meta+Q", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)")).toBe("Ctrl+Win+Q");
  expect(displayShortcut("Ctrl+Meta+Q", "Mozilla/5.0 (X11; Linux x86_64)")).toBe("Ctrl+Super+Q");
  expect(displayShortcut("Ctrl+Alt+Q", "X11")).toBe("Ctrl+Alt+Q");
});
