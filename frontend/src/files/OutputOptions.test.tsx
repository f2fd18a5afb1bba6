// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { changeLanguage, initI18n } from "../i18n";
import { flush, mount, type Mounted } from "../image/screens/test-support/dom";
import { OutputOptions } from "./OutputOptions";
import { OutputRouting, type OutputNative } from "./outputRouting";
import type { SettingsStorage } from "./outputTarget";

let shown: Mounted | null = null;

beforeAll(async () => {
  await initI18n();
  await changeLanguage("en");
});

afterEach(async () => {
  await shown?.unmount();
  shown = null;
});

function storage(initial?: object): SettingsStorage {
  const data = new Map<string, string>();
  if (initial) data.set("quillan.outputs.image-table", JSON.stringify(initial));
  return { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
}

function native(picked: string, truncated?: string): OutputNative {
  return {
    SelectOutputFolder: async () => ({ path: picked, cancelled: picked === "" }),
    SaveFileUnique: async (p) => p,
    SaveFileUniqueIn: async (f, r) => `${f}/${r}`,
    SavePdfOutput: async () => "",
    SelectPDFFolderWith: async () => null,
    SelectImageFolderWith: async () => ({ paths: ["/in/a.jpg"], cancelled: false, root: "/in", truncated }),
  };
}

const q = (sel: string) => shown!.host.querySelector(sel) as HTMLInputElement | null;

describe("OutputOptions", () => {
  it("switches to a picked folder, shows it, and says when a scan stopped at a limit", async () => {
    const routing = new OutputRouting("image-table", { native: native("/picked-out", "depth"), storage: storage() });
    shown = await mount(<OutputOptions screen="image-table" routing={routing} />);
    expect(q("[data-testid=save-results-beside]")!.checked).toBe(true);
    await act(async () => q("[data-testid=save-results-folder]")!.click());
    await flush();
    expect(q("[data-testid=save-results-folder]")!.checked).toBe(true);
    expect(shown.host.querySelector("[data-testid=output-folder-path]")?.textContent).toBe("/picked-out");
    await act(async () => q("[data-testid=include-subfolders]")!.click());
    expect(routing.get().includeSubfolders).toBe(true);
    await act(async () => void (await routing.selectFolder("image")));
    expect(shown.host.querySelector("[role=status]")?.textContent).toBe(
      "Only 32 folder levels were searched; deeper folders were left out.",
    );
  });

  it("asks for a folder remembered from an earlier run to be picked again, meanwhile saving next to each file", async () => {
    const routing = new OutputRouting("image-table", {
      native: native(""),
      storage: storage({ mode: "folder", folder: "/from-last-run", includeSubfolders: true }),
    });
    shown = await mount(<OutputOptions screen="image-table" routing={routing} disabled />);
    expect(q("[data-testid=save-results-beside]")!.checked).toBe(true);
    expect(q("[data-testid=include-subfolders]")!.checked).toBe(true);
    expect(q("[data-testid=include-subfolders]")!.disabled).toBe(true);
    expect(shown.host.querySelector("[data-testid=output-folder-again]")?.textContent).toContain("/from-last-run");
  });
});
