// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../../bridge";
import { changeLanguage, initI18n } from "../../i18n";
import { installFakeBridge } from "../../net/test-support/fakeBridge";
import { TooltipProvider } from "../../ui/Tooltip";
import type { ImageBatchView, ImageMode } from "../types";
import { ImageBatchLayout } from "./ImageBatchScreen";
import { buttonNamed, click, mount, type Mounted } from "./test-support/dom";
import { recordingActions, rows, view, type RecordedCall } from "./test-support/views";

let shown: Mounted | null = null;
let calls: RecordedCall[];

interface Show {
  mode?: ImageMode;
  outputFormat?: string;
  canProcess?: boolean;
  onFormat?: (value: string) => void;
}

function layout(batch: ImageBatchView, { mode = "ocr", outputFormat = "", canProcess = true, onFormat = () => undefined }: Show = {}) {
  return (
    <TooltipProvider delayDuration={0}>
      <ImageBatchLayout
        mode={mode}
        batch={batch}
        actions={recordingActions(calls)}
        outputFormat={outputFormat}
        onOutputFormatChange={onFormat}
        canProcess={canProcess}
      />
    </TooltipProvider>
  );
}

async function show(batch: ImageBatchView, options?: Show) {
  shown = await mount(layout(batch, options));
  return shown.host;
}

const byTestId = (id: string) => shown!.host.querySelector<HTMLElement>(`[data-testid=${id}]`);
const button = (id: string) => byTestId(id) as HTMLButtonElement | null;
const formatItems = () => [...shown!.host.querySelectorAll<HTMLButtonElement>("[data-testid=format-toggle] button")];

beforeAll(async () => {
  localStorage.setItem("i18nextLng", "en");
  await initI18n();
});

beforeEach(() => {
  installFakeBridge();
  calls = [];
});

afterEach(async () => {
  await shown?.unmount();
  shown = null;
  setTransport(null);
  vi.restoreAllMocks();
});

describe("image screen controls", () => {
  // state, batch, canProcess, then what the user sees:
  // pickers/toggle disabled, retry (null: absent), reset text, reset disabled, action text, action disabled, remove buttons
  const cases: Array<
    [string, ImageBatchView, boolean, boolean, [string, boolean] | null, string, boolean, string, boolean, number]
  > = [
    ["empty list", view([]), true, false, null, "Clear list", true, "Start recognition", false, 0],
    ["pending rows", view(rows("pending", "pending")), true, false, null, "Clear list", false, "Start recognition", false, 2],
    ["picker open", view(rows("pending"), { isLoadingFiles: true }), true, true, null, "Clear list", true, "Start recognition", true, 0],
    [
      "pre-check of a retry",
      view(rows("pending", "error"), { isCheckingQuota: true }),
      true,
      true,
      ["Checking quota...", true],
      "Clear list",
      true,
      "Checking quota...",
      true,
      0,
    ],
    [
      "run going on",
      view(rows("done", "processing", "pending", "error"), { isProcessing: true }),
      true,
      true,
      ["Retry failed files", true],
      "Clear list",
      true,
      "Start recognition",
      true,
      0,
    ],
    ["all succeeded", view(rows("done", "done")), true, true, null, "Process another batch", false, "Start recognition", true, 2],
    [
      "finished with failures",
      view(rows("done", "error", "skipped")),
      true,
      true,
      ["Retry failed files", false],
      "Process another batch",
      false,
      "Start recognition",
      true,
      3,
    ],
    ["only skipped rows", view(rows("skipped", "skipped")), true, false, null, "Clear list", false, "Start recognition", true, 2],
    [
      "stopped early, rows left pending",
      view(rows("done", "error", "pending")),
      true,
      false,
      ["Retry failed files", false],
      "Clear list",
      false,
      "Start recognition",
      false,
      3,
    ],
    [
      "no fields with failures and pending rows",
      view(rows("error", "pending")),
      false,
      false,
      ["Retry failed files", true],
      "Clear list",
      false,
      "Start recognition",
      true,
      2,
    ],
    ["no fields and an empty list", view([]), false, false, null, "Clear list", true, "Start recognition", true, 0],
  ];

  it.each(cases)(
    "%s",
    async (_name, batch, canProcess, locked, retry, resetText, resetDisabled, actionText, actionDisabled, removes) => {
      await show(batch, { canProcess });
      expect(button("image-select-files")!.disabled).toBe(locked);
      expect(button("image-select-folder")!.disabled).toBe(locked);
      expect(formatItems().map((b) => b.disabled)).toEqual([locked, locked, locked]);
      const retryButton = button("image-retry");
      expect(retryButton && [retryButton.textContent, retryButton.disabled]).toEqual(retry);
      expect(button("image-reset")!.textContent).toBe(resetText);
      expect(button("image-reset")!.disabled).toBe(resetDisabled);
      expect(button("image-start")!.textContent).toBe(actionText);
      expect(button("image-start")!.disabled).toBe(actionDisabled);
      expect(shown!.host.querySelectorAll("[data-testid=batch-row-remove]").length).toBe(removes);
    },
  );

  it.each([
    ["ocr", "Start recognition", ["Text", "Markdown", "Word"]],
    ["table", "Extract Tables", ["CSV", "XLSX"]],
    ["extraction", "Extract Data", ["CSV", "XLSX"]],
  ] as const)("the %s screen offers %s and the formats %j", async (mode, action, formats) => {
    await show(view([]), { mode });
    expect(button("image-start")!.textContent).toBe(action);
    expect(formatItems().map((b) => b.textContent)).toEqual(formats);
  });

  it("shows spinners instead of the picker icon while a picker is open and for the pre-check", async () => {
    await show(view(rows("error", "pending"), { isLoadingFiles: true }));
    expect(button("image-select-files")!.querySelector(".animate-spin")).not.toBeNull();
    await shown!.rerender(layout(view(rows("error", "pending"), { isCheckingQuota: true })));
    expect(button("image-select-files")!.querySelector(".animate-spin")).toBeNull();
    expect(button("image-retry")!.querySelector(".animate-spin")).not.toBeNull();
    expect(button("image-start")!.querySelector(".animate-spin")).not.toBeNull();
  });

  it("calls the batch operations from its buttons", async () => {
    await show(view(rows("done", "error", "pending")));
    await click(button("image-select-files"));
    await click(button("image-select-folder"));
    await click(button("image-retry"));
    await click(button("image-start"));
    await click(buttonNamed(shown!.host, "Remove img2.jpg"));
    await click(buttonNamed(shown!.host, "Show /scans/img1.jpg.md in the file manager"));
    await click(button("image-reset"));
    expect(calls).toEqual([
      ["selectFiles"],
      ["selectFolder"],
      ["retryFailed"],
      ["start"],
      ["requestRemove", 1],
      ["revealOutputFile", "/scans/img1.jpg.md"],
      ["requestReset"],
    ]);
  });
});

describe("kept paid answers", () => {
  const kept = () => {
    const files = rows("done", "error", "error");
    files[1] = { ...files[1], error: "Could not save", note: "The result is kept", retry: "save" };
    return files;
  };
  const dialog = () => document.querySelector<HTMLElement>("[data-testid=image-reset-dialog]");
  const inDialog = (id: string) => document.querySelector<HTMLButtonElement>(`[data-testid=${id}]`);

  it("Clear list asks in a dialog while answers are kept: Cancel keeps, confirming clears", async () => {
    await show(view(kept(), { confirmReset: true }));
    expect(dialog()?.textContent).toContain("Clear the list and drop paid results?");
    await click(inDialog("image-reset-cancel"));
    await click(inDialog("image-reset-confirm"));
    expect(calls).toEqual([["cancelReset"], ["reset"]]);
    await shown!.rerender(layout(view(kept())));
    expect(dialog()).toBeNull();
  });

  it("the × of a row holding a paid answer asks in the row: Remove drops it, Keep keeps it", async () => {
    const files = kept();
    await show(view(files, { confirmRemovePath: files[1].path }));
    const question = byTestId("image-remove-confirm")!;
    expect(question.closest("[data-testid=batch-row]")?.getAttribute("data-path")).toBe(files[1].path);
    expect(question.textContent).toBe("Remove this image and drop its paid result?Remove and dropKeep");
    // The row that asks offers no second ×; the others keep theirs.
    expect(buttonNamed(shown!.host, "Remove img2.jpg")).toBeNull();
    expect(buttonNamed(shown!.host, "Remove img3.jpg")).not.toBeNull();
    await click(button("image-remove-keep"));
    await click(button("image-remove-yes"));
    expect(calls).toEqual([["cancelRemove"], ["removeFile", 1]]);
  });
});

describe("validation marks", () => {
  it.each([
    // file mark, format mark, chosen format → pickers marked, format marked
    [false, false, "", false, false],
    [true, false, "", true, false],
    [false, true, "", false, true],
    [true, true, "", true, true],
    // Choosing a format takes its marks away at once, before the runner's next snapshot.
    [false, true, "md", false, false],
  ])("file flag %s, format flag %s, format %j", async (fileError, formatError, format, pickersMarked, formatMarked) => {
    await show(view([], { fileSelectionError: fileError, outputFormatError: formatError }), { outputFormat: format });
    for (const id of ["image-select-files", "image-select-folder"]) {
      expect(button(id)!.className.includes("!border-destructive")).toBe(pickersMarked);
      expect(button(id)!.getAttribute("aria-invalid")).toBe(pickersMarked ? "true" : null);
    }
    const group = byTestId("format-toggle")!;
    const label = document.getElementById(group.getAttribute("aria-labelledby")!)!;
    expect(label.textContent).toBe("Output format");
    expect(label.className.includes("text-destructive")).toBe(formatMarked);
    expect(group.getAttribute("aria-invalid")).toBe(formatMarked ? "true" : null);
    expect(formatItems().every((b) => b.className.includes("border-destructive"))).toBe(formatMarked);
    const description = document.getElementById(group.getAttribute("aria-describedby") ?? "");
    expect(description?.textContent ?? null).toBe(formatMarked ? "Please select an output format" : null);
    if (formatMarked) expect(description!.className).toContain("sr-only");
    // Why the action did not begin, in words next to it, announced as an alert.
    const hint = byTestId("start-hint")!;
    expect(hint.getAttribute("role")).toBe("alert");
    expect(hint.textContent).toBe(
      [fileError && "Add files to start.", formatMarked && "Choose an output format to start."].filter(Boolean).join(" "),
    );
  });

  it("choosing a format reports it; choosing it again keeps it", async () => {
    const chosen: string[] = [];
    await show(view([]), { outputFormat: "md", onFormat: (v) => chosen.push(v) });
    await click(formatItems()[1]);
    await click(formatItems()[2]);
    expect(chosen).toEqual(["docx"]);
  });
});

describe("file list", () => {
  it.each([
    ["ocr", "Image Text Recognition", "Extract editable text from images."],
    ["table", "Table Extraction", "Convert tables in images into structured tabular data."],
    ["extraction", "Structured Extraction", "Extract custom fields from images."],
  ] as const)("an empty %s list shows its panel", async (mode, title, description) => {
    await show(view([]), { mode });
    const panel = byTestId("batch-empty")!;
    expect(panel.querySelector("h2")!.textContent).toBe(title);
    expect([...panel.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      `${description} Images aren't added to your cloud history. Results are saved next to each source image.`,
      "Supported formats: JPG, JPEG, PNG, WebP, BMP, HEIC, HEIF",
    ]);
    expect(byTestId("batch-summary")!.textContent).toBe("");
  });

  it("shows each row's icon and its second line by status", async () => {
    await show(view(rows("pending", "processing", "done", "error", "skipped"), { isProcessing: true }));
    const shownRows = [...shown!.host.querySelectorAll("[data-testid=batch-row]")];
    expect(shownRows.map((r) => r.querySelector("[data-tone]")!.getAttribute("data-tone"))).toEqual([
      "none",
      "working",
      "success",
      "problem",
      "inactive",
    ]);
    expect(shownRows.map((r) => r.querySelector("[data-testid=batch-row-name]")!.textContent)).toEqual([
      "img1.jpg",
      "img2.jpg",
      "img3.jpg",
      "img4.jpg",
      "img5.jpg",
    ]);
    const second = shownRows.map(
      (r) => r.querySelector("[data-testid=batch-row-output], [data-testid=batch-row-text]")?.textContent ?? "",
    );
    expect(second).toEqual(["", "", "/scans/img3.jpg.md", "Image processing failed", "Unsupported image format"]);
    expect(shownRows[3]!.querySelector("[data-testid=batch-row-text]")!.className).toContain("text-destructive");
    expect(shownRows[2]!.querySelector("[data-testid=batch-row-output] .font-mono")).not.toBeNull();
  });

  it("keeps the whole screen out of the analytics client's automatic capture", async () => {
    await show(view(rows("done")));
    const screen = byTestId("image-batch-screen")!;
    expect(screen.classList.contains("ph-no-capture")).toBe(true);
    expect(screen.contains(byTestId("image-batch-list"))).toBe(true);
  });

  it("announces the summary line politely", async () => {
    await show(view(rows("pending", "skipped")));
    const summary = byTestId("batch-summary")!;
    expect(summary.getAttribute("aria-live")).toBe("polite");
    expect(summary.textContent).toBe("2 images ready · 1 skipped");
    await act(async () => {
      await changeLanguage("de");
    });
    try {
      expect(summary.textContent).toBe("Bilder bereit: 2 · 1 übersprungen");
    } finally {
      await act(async () => {
        await changeLanguage("en");
      });
    }
  });
});

describe("following the run", () => {
  let scrolled: number[];

  beforeEach(() => {
    scrolled = [];
    vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(function (this: HTMLElement, arg?: boolean | ScrollIntoViewOptions) {
      expect(arg).toEqual({ behavior: "smooth", block: "nearest" });
      const row = [...this.parentElement!.children].indexOf(this);
      scrolled.push(row);
    });
  });

  /** 40 rows: the first `done` finished, the next `working` processing, the rest pending. */
  function step(done: number, working: number, running = true): ImageBatchView {
    const statuses = Array.from({ length: 40 }, (_, i) =>
      i < done ? "done" : i < done + working ? "processing" : "pending",
    ) as Parameters<typeof rows>;
    return view(rows(...statuses), { isProcessing: running });
  }

  async function turnWheel() {
    const list = byTestId("image-batch-list")!;
    await act(async () => {
      list.dispatchEvent(new WheelEvent("wheel", { bubbles: true, deltaY: 100 }));
    });
  }

  it("keeps the last processing row in view, only forwards, until the wheel turns; then until no row is processing", async () => {
    await show(view(rows(...Array(40).fill("pending"))));
    await shown!.rerender(layout(step(0, 10)));
    await shown!.rerender(layout(step(1, 10)));
    // A worker finishing a row above the last one changes nothing.
    await shown!.rerender(layout(step(1, 10)));
    await shown!.rerender(layout(step(3, 10)));
    expect(scrolled).toEqual([9, 10, 12]);
    await turnWheel();
    await shown!.rerender(layout(step(5, 10)));
    await shown!.rerender(layout(step(20, 10)));
    expect(scrolled).toEqual([9, 10, 12]);
    // The run ends; the next one is followed again from its start.
    await shown!.rerender(layout(step(40, 0, false)));
    await shown!.rerender(layout(step(0, 1)));
    expect(scrolled).toEqual([9, 10, 12, 0]);
  });

  it("a wheel turn before a run keeps that run from following; the run after it follows", async () => {
    await show(view(rows(...Array(40).fill("pending"))));
    await turnWheel();
    await shown!.rerender(layout(step(0, 10)));
    await shown!.rerender(layout(step(5, 10)));
    expect(scrolled).toEqual([]);
    await shown!.rerender(layout(step(40, 0, false)));
    await shown!.rerender(layout(step(0, 10)));
    expect(scrolled).toEqual([9]);
  });

  it("a moment between rows with the run still going keeps the user's scrolling", async () => {
    await show(view(rows(...Array(40).fill("pending"))));
    await shown!.rerender(layout(step(0, 1)));
    await turnWheel();
    await shown!.rerender(layout(step(1, 0, true)));
    await shown!.rerender(layout(step(1, 1)));
    expect(scrolled).toEqual([0]);
  });
});
