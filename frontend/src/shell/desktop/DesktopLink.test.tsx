// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { beforeAll, describe, expect, it } from "vitest";
import type { TrayTexts } from "../../bridge";
import { changeLanguage, initI18n } from "../../i18n";
import { clearRunProgress, showRunProgress } from "../windowTitle";
import { DesktopLink, KEEP_IN_TRAY_KEY } from "./DesktopLink";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeAll(async () => {
  localStorage.setItem("i18nextLng", "en");
  await initI18n();
});

describe("the tray's texts and keeping in the tray", () => {
  it("follow the language and a run's figure, and the stored choice is told at start", async () => {
    localStorage.setItem(KEEP_IN_TRAY_KEY, "1");
    const texts: TrayTexts[] = [];
    const keep: boolean[] = [];
    const shell = {
      SetKeepInTray: async (on: boolean) => void keep.push(on),
      SetTrayTexts: async (t: TrayTexts) => void texts.push(t),
    };
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(<DesktopLink shell={shell} />));
    expect(keep).toEqual([true]);
    expect(texts.at(-1)).toEqual({
      show: "Show window",
      capture: "Capture screen area",
      paste: "Paste image",
      quit: "Quit",
      tooltip: "Quillan Desktop — Idle",
    });
    await act(async () => showRunProgress("test-run", 37, 100));
    expect(texts.at(-1)?.tooltip).toBe("Quillan Desktop — Working: 37%");
    await act(async () => clearRunProgress("test-run"));
    expect(texts.at(-1)?.tooltip).toBe("Quillan Desktop — Idle");
    await act(async () => void (await changeLanguage("de")));
    expect(texts.at(-1)?.show).toBe("Fenster anzeigen");
    await act(async () => void (await changeLanguage("en")));
    await act(async () => root.unmount());
    localStorage.removeItem(KEEP_IN_TRAY_KEY);
  });
});
