// @vitest-environment happy-dom
// The panel, the Text screen's toolbar and the shortcut settings with the real page providers;
// the host and the service answer through the fake bridge.
import { act } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { AuthProvider } from "../../account/AuthProvider";
import { CreditsDialogProvider } from "../../account/CreditsDialog";
import { FakeBackend } from "../../account/test-support/fakeBackend";
import { CAPTURE_SHORTCUT_EVENT, MethodId, setTransport } from "../../bridge";
import { initI18n } from "../../i18n";
import { installFakeBridge, type FakeBridge } from "../../net/test-support/fakeBridge";
import { AppToaster } from "../../shell/AppToaster";
import { TooltipProvider } from "../../ui/Tooltip";
import { click, flush, mount, pressKey, type Mounted } from "../screens/test-support/dom";
import { RecognisedTextProvider } from "./RecognisedTextProvider";
import { RecognisedTextToolbar } from "./RecognisedTextToolbar";
import { RowTextButton } from "./RowTextButton";
import { rowTexts } from "./rowTexts";
import { CAPTURE_SHORTCUT_STORAGE_KEY } from "./shortcutSettings";

vi.mock("../../account/account", async (importActual) => ({
  ...(await importActual<typeof import("../../account/account")>()),
  requireAccessToken: async () => "test-token",
}));

let bridge: FakeBridge;
let shown: Mounted | null = null;
let clipboard: unknown;
let copied: string[];
let shortcutCalls: unknown[][];
let grabbable: (shortcut: string) => boolean;

const q = <T extends HTMLElement = HTMLButtonElement>(id: string) => document.querySelector<T>(`[data-testid=${id}]`);
const toasts = () => [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.textContent ?? "");
const panel = () => q<HTMLElement>("recognised-panel");

async function open() {
  const backend = new FakeBackend();
  backend.session = backend.makeSession("u1");
  shown = await mount(
    <AuthProvider client={backend.client}>
      <TooltipProvider delayDuration={0}>
        <CreditsDialogProvider>
          <RecognisedTextProvider>
            <input data-testid="some-field" />
            <RecognisedTextToolbar />
            <RowTextButton path="/scans/a.jpg" name="a.jpg" outputPath="/scans/a.jpg.md" />
            <RowTextButton path="/scans/a.jpg" name="a.jpg" outputPath="/scans/a.jpg.csv" />
          </RecognisedTextProvider>
        </CreditsDialogProvider>
        <AppToaster />
      </TooltipProvider>
    </AuthProvider>,
  );
  await flush();
}

beforeAll(async () => {
  localStorage.setItem("i18nextLng", "en");
  await initI18n();
});

beforeEach(() => {
  localStorage.removeItem(CAPTURE_SHORTCUT_STORAGE_KEY);
  rowTexts.clear();
  bridge = installFakeBridge();
  clipboard = { handle: "h-1", size: 100, name: "clipboard.png", type: "image/webp", width: 20, height: 10 };
  copied = [];
  shortcutCalls = [];
  grabbable = () => true;
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  bridge
    .on(MethodId.DesktopService_PasteImage, () => clipboard)
    .on(MethodId.DesktopService_CaptureArea, () => ({ ...(clipboard as object), name: "screen-capture.png" }))
    .on(MethodId.DesktopService_CopyText, ([text]) => {
      copied.push(text as string);
      return null;
    })
    .on(MethodId.DesktopService_Notify, () => false)
    .on(MethodId.DesktopService_SetCaptureShortcut, (args) => {
      shortcutCalls.push(args);
      const [shortcut, enabled] = args as [string, boolean];
      const wanted = shortcut || "Ctrl+Alt+Q";
      const active = enabled && grabbable(wanted);
      return { shortcut: wanted, defaultShortcut: "Ctrl+Alt+Q", supported: true, active, error: enabled && !active ? "in use" : "" };
    })
    .on(MethodId.ImageService_ReleaseHandle, () => null)
    .on(MethodId.APIService_DoMultipart, () => ({ status: 200, body: JSON.stringify({ text: "Invoice 42\nTotal 9.50" }) }));
});

afterEach(async () => {
  await shown?.unmount();
  shown = null;
  setTransport(null);
  vi.restoreAllMocks();
});

afterAll(() => localStorage.clear());

describe("paste", () => {
  it("Ctrl+V outside text fields recognises the clipboard's image into the panel", async () => {
    await open();
    const prevented = await pressKey(document.body, "v", { code: "KeyV", ctrlKey: true });
    await flush();
    expect(prevented).toBe(true);
    expect(bridge.callsOf(MethodId.DesktopService_PasteImage)).toHaveLength(1);
    expect(panel()?.textContent).toContain("Recognised text");
    expect(panel()?.textContent).toContain("Image from the clipboard");
    expect(q<HTMLTextAreaElement>("recognised-text")?.value).toBe("Invoice 42\nTotal 9.50");
    expect(q<HTMLTextAreaElement>("recognised-text")?.readOnly).toBe(true);

    await click(q("recognised-copy"));
    await flush();
    expect(copied).toEqual(["Invoice 42\nTotal 9.50"]);
    expect(toasts().some((t) => t.includes("Text copied") && t.includes("21 characters"))).toBe(true);

    await pressKey(q("recognised-text")!, "Escape");
    await flush();
    expect(panel()).toBeNull();
  });

  it("Ctrl+V in a text field pastes text there, not an image", async () => {
    await open();
    const prevented = await pressKey(q("some-field")!, "v", { code: "KeyV", ctrlKey: true });
    await flush();
    expect(prevented).toBe(false);
    expect(bridge.callsOf(MethodId.DesktopService_PasteImage)).toHaveLength(0);
  });

  it("a clipboard without an image says so and sends nothing", async () => {
    clipboard = null;
    await open();
    await click(q("paste-image"));
    await flush();
    expect(toasts()).toContain("The clipboard holds no image");
    expect(bridge.callsOf(MethodId.APIService_DoMultipart)).toHaveLength(0);
    expect(panel()).toBeNull();
  });
});

describe("capture", () => {
  it("the global shortcut captures, copies and shows the text", async () => {
    await open();
    expect(shortcutCalls.at(-1)).toEqual(["", true]); // held once someone is signed in
    await act(async () => bridge.emit(CAPTURE_SHORTCUT_EVENT, null));
    await flush();
    expect(bridge.callsOf(MethodId.DesktopService_CaptureArea)).toEqual([["Drag over the area to recognise · Enter for the whole screen · Esc to cancel"]]);
    expect(copied).toEqual(["Invoice 42\nTotal 9.50"]);
    expect(bridge.callsOf(MethodId.DesktopService_Notify)).toEqual([["Text copied", "21 characters"]]);
    expect(panel()?.textContent).toContain("Area of the screen");
  });

  it("the button's tooltip names the shortcut in force", async () => {
    await open();
    expect(q("capture-area")?.getAttribute("aria-keyshortcuts")).toBe("Control+Alt+Q");
  });
});

describe("shortcut settings", () => {
  it("records, takes and remembers a new combination", async () => {
    await open();
    await click(q("capture-shortcut-settings"));
    await flush();
    expect(shortcutCalls.at(-1)).toEqual(["", false]); // let go while recording
    const field = q<HTMLInputElement>("capture-shortcut-field")!;
    expect(field.value).toBe("Ctrl+Alt+Q");
    await pressKey(field, "F9", { code: "F9", altKey: true, shiftKey: true });
    expect(field.value).toBe("Alt+Shift+F9");
    await click(q("capture-shortcut-save"));
    await flush();
    expect(shortcutCalls).toContainEqual(["Alt+Shift+F9", true]);
    expect(JSON.parse(localStorage.getItem(CAPTURE_SHORTCUT_STORAGE_KEY)!)).toEqual({ shortcut: "Alt+Shift+F9", enabled: true });
    expect(q("capture-shortcut-dialog")).toBeNull();
  });

  it("a combination another program holds is refused and not remembered", async () => {
    grabbable = (s) => s !== "Ctrl+Shift+F1";
    await open();
    await click(q("capture-shortcut-settings"));
    await flush();
    const field = q<HTMLInputElement>("capture-shortcut-field")!;
    await pressKey(field, "F1", { code: "F1", ctrlKey: true, shiftKey: true });
    await click(q("capture-shortcut-save"));
    await flush();
    expect(q("capture-shortcut-problem")?.textContent).toBe("Ctrl+Shift+F1 is already used by another program. Choose another combination.");
    expect(localStorage.getItem(CAPTURE_SHORTCUT_STORAGE_KEY)).toBeNull();
    expect(q("capture-shortcut-dialog")).not.toBeNull();
  });

  it("a key that cannot be a shortcut is explained", async () => {
    await open();
    await click(q("capture-shortcut-settings"));
    await flush();
    const field = q<HTMLInputElement>("capture-shortcut-field")!;
    await pressKey(field, "q", { code: "KeyQ" });
    expect(q("capture-shortcut-problem")?.textContent).toContain("Use Ctrl, Alt or the Windows (Super) key");
    expect(field.value).toBe("Ctrl+Alt+Q");
  });
});

it("a finished row's View text shows its kept text without a request", async () => {
  await open();
  expect(q("row-view-text")).toBeNull();
  await act(async () => rowTexts.set("/scans/a.jpg", "kept text"));
  expect(document.querySelectorAll("[data-testid=row-view-text]")).toHaveLength(1); // not on a table's row
  await click(q("row-view-text"));
  await flush();
  expect(q<HTMLTextAreaElement>("recognised-text")?.value).toBe("kept text");
  expect(panel()?.textContent).toContain("a.jpg");
  expect(bridge.callsOf(MethodId.APIService_DoMultipart)).toHaveLength(0);
});
