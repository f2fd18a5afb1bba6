import { beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport, type HostPreparedImage, type SaveFileChoice } from "../../bridge";
import { installFakeBridge } from "../../net/test-support/fakeBridge";
import { characterCount, RecognisedTextController, type RecognisedTextDeps } from "./controller";
import { UnusableAnswerError } from "../protocol";

const image = (name = "clipboard.png"): HostPreparedImage => ({ handle: "h-1", size: 10, name, type: "image/webp", width: 4, height: 4 });

interface Harness {
  controller: RecognisedTextController;
  deps: RecognisedTextDeps;
  notices: string[];
  copied: string[];
  written: Array<[string, string]>;
}

function harness(over: Partial<RecognisedTextDeps> = {}, desktop: Partial<RecognisedTextDeps["desktop"]> = {}): Harness {
  const notices: string[] = [];
  const copied: string[] = [];
  const written: Array<[string, string]> = [];
  const deps: RecognisedTextDeps = {
    desktop: {
      PasteImage: vi.fn(async () => image()),
      CaptureArea: vi.fn(async () => image("screen-capture.png")),
      CopyText: vi.fn(async (text: string) => void copied.push(text)),
      ChooseSaveFile: vi.fn(async (): Promise<SaveFileChoice> => ({ path: "/home/u/notes.md", format: "md", cancelled: false })),
      WriteChosenFile: vi.fn(async (path: string, content: string) => void written.push([path, content])),
      Notify: vi.fn(async () => true),
      ...desktop,
    },
    recognise: vi.fn(async () => "Hello **world**"),
    encode: vi.fn(async (format: string, text: string) => `${format}:${text}`),
    t: (key, values) => (values ? `${key} ${JSON.stringify(values)}` : key),
    notifySuccess: (m, d) => void notices.push(`success: ${m}${d ? ` / ${d}` : ""}`),
    notifyError: (m) => void notices.push(`error: ${m}`),
    notifyInfo: (m) => void notices.push(`info: ${m}`),
    openCreditsDialog: vi.fn(),
    refreshUser: vi.fn(async () => undefined),
    ...over,
  };
  return { controller: new RecognisedTextController(deps), deps, notices, copied, written };
}

beforeEach(() => {
  // Log lines go to the native log through the bridge.
  installFakeBridge();
  return () => setTransport(null);
});

describe("paste", () => {
  it("recognises the clipboard's image and shows its text", async () => {
    const h = harness();
    await h.controller.paste();
    expect(h.deps.recognise).toHaveBeenCalledWith(image());
    expect(h.controller.getSnapshot()).toMatchObject({ open: true, status: "done", text: "Hello **world**", source: "clipboard", busy: "" });
    expect(h.deps.refreshUser).toHaveBeenCalledTimes(1);
    expect(h.copied).toEqual([]); // a paste leaves the clipboard alone
  });

  it("a clipboard without an image says so and sends nothing", async () => {
    const h = harness({}, { PasteImage: vi.fn(async () => null) });
    await h.controller.paste();
    expect(h.notices).toEqual(["info: recognised.noImage"]);
    expect(h.deps.recognise).not.toHaveBeenCalled();
    expect(h.deps.refreshUser).not.toHaveBeenCalled();
    expect(h.controller.getSnapshot().open).toBe(false);
  });

  it("an image that cannot be prepared is reported and nothing is sent", async () => {
    const h = harness({}, { PasteImage: vi.fn(async () => Promise.reject(new Error("failed to decode the image"))) });
    await h.controller.paste();
    expect(h.notices).toEqual(["error: imageBatch.errorLoadingFile"]);
    expect(h.deps.recognise).not.toHaveBeenCalled();
    expect(h.controller.getSnapshot()).toMatchObject({ open: false, busy: "" });
  });

  it("a second paste while one is under way does nothing", async () => {
    let release!: (v: HostPreparedImage | null) => void;
    const h = harness({}, { PasteImage: vi.fn(() => new Promise<HostPreparedImage | null>((r) => (release = r))) });
    const first = h.controller.paste();
    await h.controller.paste();
    await h.controller.capture();
    expect(h.deps.desktop.PasteImage).toHaveBeenCalledTimes(1);
    expect(h.deps.desktop.CaptureArea).not.toHaveBeenCalled();
    release(null);
    await first;
  });

  it.each([
    ["Insufficient credits", "imageBatch.errorInsufficientCredits", true],
    ["Unauthorized", "imageBatch.errorNotLoggedIn", false],
    ["Request failed", "imageBatch.errorProcessing", false],
    [
      new UnusableAnswerError("notJson"),
      'nativeErrors.withCause {"message":"imageRun.answerUnusable","cause":"imageRun.unusable.notJson"}',
      false,
    ],
  ])("a refusal %s shows %s in the panel", async (message, text, dialog) => {
    const failure = message instanceof Error ? message : new Error(message);
    const h = harness({ recognise: vi.fn(async () => Promise.reject(failure)) });
    await h.controller.paste();
    expect(h.controller.getSnapshot()).toMatchObject({ open: true, status: "failed", error: text, busy: "" });
    expect(h.deps.openCreditsDialog).toHaveBeenCalledTimes(dialog ? 1 : 0);
    expect(h.deps.refreshUser).toHaveBeenCalledTimes(1);
  });
});

describe("capture", () => {
  it("copies the text and announces the number of characters", async () => {
    const h = harness({ recognise: vi.fn(async () => "Größe 日本 👍") });
    await h.controller.capture();
    expect(h.deps.desktop.CaptureArea).toHaveBeenCalledWith("recognised.captureHint");
    expect(h.copied).toEqual(["Größe 日本 👍"]);
    expect(h.deps.desktop.Notify).toHaveBeenCalledWith("recognised.textCopied", 'recognised.characterCount {"count":10}');
    expect(h.notices).toEqual([]); // the system showed it
    expect(h.controller.getSnapshot()).toMatchObject({ open: true, status: "done", source: "screen", text: "Größe 日本 👍" });
  });

  it("says it in the window when the system shows no notification", async () => {
    const h = harness({}, { Notify: vi.fn(async () => false) });
    await h.controller.capture();
    expect(h.notices).toEqual(['success: recognised.textCopied / recognised.characterCount {"count":15}']);
  });

  it("a cancelled capture charges nothing and says nothing", async () => {
    const h = harness({}, { CaptureArea: vi.fn(async () => null) });
    await h.controller.capture();
    expect(h.deps.recognise).not.toHaveBeenCalled();
    expect(h.notices).toEqual([]);
    expect(h.controller.getSnapshot()).toMatchObject({ open: false, busy: "" });
  });

  it("an area without text leaves the clipboard as it was", async () => {
    const h = harness({ recognise: vi.fn(async () => "  \n") });
    await h.controller.capture();
    expect(h.copied).toEqual([]);
    expect(h.deps.desktop.Notify).toHaveBeenCalledWith("recognised.noText", "");
  });

  it("a failed recognition copies nothing", async () => {
    const h = harness({ recognise: vi.fn(async () => Promise.reject(new Error("Request failed"))) });
    await h.controller.capture();
    expect(h.copied).toEqual([]);
    expect(h.deps.desktop.Notify).not.toHaveBeenCalled();
    expect(h.controller.getSnapshot().status).toBe("failed");
  });
});

describe("the panel's actions", () => {
  it("shows a row's kept text without a request", () => {
    const h = harness();
    h.controller.showText("row text", "scan.jpg");
    expect(h.controller.getSnapshot()).toMatchObject({ open: true, status: "done", text: "row text", source: "row", name: "scan.jpg" });
    expect(h.deps.recognise).not.toHaveBeenCalled();
    h.controller.close();
    expect(h.controller.getSnapshot().open).toBe(false);
  });

  it("copies the text", async () => {
    const h = harness();
    h.controller.showText("abc", "a.png");
    await h.controller.copyText();
    expect(h.copied).toEqual(["abc"]);
    expect(h.notices).toEqual(['success: recognised.textCopied / recognised.characterCount {"count":3}']);
  });

  it("saves in the format of the chosen name, only to the chosen path", async () => {
    const h = harness();
    h.controller.showText("# Title", "scan.jpg");
    await h.controller.saveAs();
    expect(h.deps.desktop.ChooseSaveFile).toHaveBeenCalledWith("recognised.saveDialogTitle", "scan.jpg.txt");
    expect(h.deps.encode).toHaveBeenCalledWith("md", "# Title");
    expect(h.written).toEqual([["/home/u/notes.md", "md:# Title"]]);
    expect(h.notices).toEqual(['success: recognised.saved {"path":"/home/u/notes.md"}']);
  });

  it("suggests a neutral name for pasted and captured text", async () => {
    const h = harness();
    await h.controller.paste();
    await h.controller.saveAs();
    expect(h.deps.desktop.ChooseSaveFile).toHaveBeenCalledWith("recognised.saveDialogTitle", "recognised.defaultFileName.txt");
  });

  it("a cancelled dialog writes nothing", async () => {
    const h = harness({}, { ChooseSaveFile: vi.fn(async () => ({ path: "", format: "", cancelled: true })) });
    h.controller.showText("x", "a.png");
    await h.controller.saveAs();
    expect(h.written).toEqual([]);
    expect(h.notices).toEqual([]);
  });

  it("a failed write is reported", async () => {
    const h = harness({}, { WriteChosenFile: vi.fn(async () => Promise.reject(new Error("failed to create \"/x\": Permission denied"))) });
    h.controller.showText("x", "a.png");
    await h.controller.saveAs();
    expect(h.notices).toHaveLength(1);
    expect(h.notices[0]).toMatch(/^error: /);
  });
});

it("counts characters as a reader does", () => {
  expect(characterCount("")).toBe(0);
  expect(characterCount("abc")).toBe(3);
  expect(characterCount("日本語")).toBe(3);
  expect(characterCount("👍🏽")).toBe(2); // a code point each, like the system's own counters
  expect(characterCount("a\nb")).toBe(3);
});
