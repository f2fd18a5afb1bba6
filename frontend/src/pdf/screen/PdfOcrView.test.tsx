// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage, initI18n } from "../../i18n";
import { TooltipProvider } from "../../ui/Tooltip";
import { countFiles } from "../batch";
import { renderRowText } from "../rowState";
import { englishText } from "../test-support/fakeBatchDeps";
import type { PdfBatchFile, PdfBatchPhase, PdfBatchView, PdfFileStatus } from "../types";
import type { PdfBatchActions } from "./actions";
import { PdfOcrView } from "./PdfOcrView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** A file in a status, written "name:status:pages[:completed][:pdfId]" to keep the tables short. */
function file(short: string, extra: Partial<PdfBatchFile> = {}): PdfBatchFile {
  const [name, status, pages, completed, pdfId] = short.split(":");
  return {
    path: `/docs/${name}`,
    name,
    status: status as PdfFileStatus,
    pageCount: Number(pages ?? 0),
    ...(completed ? { completedPagesCount: Number(completed) } : {}),
    ...(pdfId ? { pdfId } : {}),
    ...extra,
  };
}

interface ViewInput {
  phase?: PdfBatchPhase;
  files?: PdfBatchFile[];
  outputFormat?: PdfBatchView["outputFormat"];
  attempted?: boolean;
  isLoadingFiles?: boolean;
  isFinalizing?: boolean;
  currentFileIndex?: number;
  onlyAttention?: boolean;
  confirmDiscardPath?: string | null;
  confirmReset?: boolean;
}

/** A snapshot as the batch derives it from its own state. */
function makeView(input: ViewInput = {}): PdfBatchView {
  const phase = input.phase ?? "setup";
  const files = input.files ?? [];
  const counts = countFiles(files);
  const isProcessing = phase === "processing";
  const isBusy = Boolean(input.isLoadingFiles) || isProcessing || Boolean(input.isFinalizing);
  const outputFormat = input.outputFormat ?? "";
  return {
    phase,
    files,
    filteredFiles: files
      .map((f, originalIndex) => ({ file: f, originalIndex }))
      .filter(({ file: f }) => !input.onlyAttention || f.status === "attention"),
    outputFormat,
    outputFormatError: Boolean(input.attempted) && phase === "setup" && outputFormat === "",
    fileSelectionError: Boolean(input.attempted) && phase === "setup" && files.length === 0,
    isLoadingFiles: Boolean(input.isLoadingFiles),
    isProcessing,
    isFinalizing: Boolean(input.isFinalizing),
    isBusy,
    isComplete: phase === "settled" && counts.processable > 0 && counts.pending === 0 && counts.attention === 0,
    controlsDisabled: phase !== "setup" || isBusy,
    counts,
    currentFileIndex: input.currentFileIndex ?? -1,
    onlyAttention: Boolean(input.onlyAttention),
    confirmDiscardPath: input.confirmDiscardPath ?? null,
    confirmReset: Boolean(input.confirmReset),
  };
}

function makeActions(): PdfBatchActions & Record<string, ReturnType<typeof vi.fn>> {
  const names = [
    "selectFiles",
    "selectFolder",
    "setOutputFormat",
    "start",
    "continueFile",
    "startAfresh",
    "exportPartial",
    "discardFile",
    "removeFile",
    "revealOutputFile",
    "requestReset",
    "cancelReset",
    "reset",
    "setOnlyAttention",
    "setConfirmDiscardPath",
  ];
  return Object.fromEntries(names.map((n) => [n, vi.fn()])) as unknown as PdfBatchActions & Record<string, ReturnType<typeof vi.fn>>;
}

let host: HTMLDivElement;
let root: Root;
let actions: ReturnType<typeof makeActions>;

function show(view: PdfBatchView) {
  act(() => {
    root.render(
      <TooltipProvider>
        <PdfOcrView view={view} actions={actions} />
      </TooltipProvider>,
    );
  });
}

const q = <E extends Element = HTMLElement>(sel: string) => document.querySelector<E>(sel);
const qa = (sel: string) => [...document.querySelectorAll<HTMLElement>(sel)];
const testId = (id: string) => q(`[data-testid="${id}"]`);
const text = (el: Element | null) => el?.textContent ?? null;
const click = (el: Element | null) => {
  if (!el) throw new Error("nothing to click");
  act(() => (el as HTMLElement).click());
};
const buttonsIn = (el: Element | null) => [...(el?.querySelectorAll("button") ?? [])].map((b) => b.textContent);

beforeAll(async () => {
  await initI18n();
});

beforeEach(() => {
  actions = makeActions();
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("summary line", () => {
  it.each<[string, ViewInput, string]>([
    ["an empty list", {}, ""],
    ["three files in setup", { files: [file("a:pending:2"), file("b:pending:3"), file("c:pending:5")] }, "3 files · 10 total pages"],
    ["only unreadable files", { files: [file("a:skipped:0"), file("b:skipped:0")] }, "2 files · 2 skipped"],
    ["setup with one unreadable", { files: [file("a:pending:3"), file("b:skipped:0")] }, "2 files · 3 total pages · 1 skipped"],
    [
      "a run after one done and one failed",
      {
        phase: "processing",
        files: [file("a:done:1"), file("b:attention:2"), file("c:processing:3"), file("d:pending:4")],
        currentFileIndex: 2,
      },
      "2 / 4 files processed · 1 succeeded · 1 need attention",
    ],
    ["a run where every file was done", { phase: "settled", files: ["a", "b", "c", "d"].map((n) => file(`${n}:done:1`)) }, "Completed · 4 succeeded"],
    [
      "a run stopped for credits",
      { phase: "settled", files: [file("a:done:1"), file("b:attention:2"), file("c:pending:3"), file("d:skipped:0")] },
      "2 / 3 files processed · 1 succeeded · 1 need attention · 1 pending · 1 skipped",
    ],
    [
      "a settled run with a discarded file",
      { phase: "settled", files: [file("a:done:1"), file("b:discarded:2")] },
      "Completed · 1 succeeded",
    ],
    [
      "a second run over a failed file (no pending count while processing)",
      { phase: "processing", files: [file("a:done:1"), file("b:processing:2"), file("c:pending:3")], currentFileIndex: 1 },
      "1 / 3 files processed · 1 succeeded",
    ],
  ])("%s", (_name, input, want) => {
    show(makeView(input));
    const line = testId("batch-summary");
    expect(line?.getAttribute("aria-live")).toBe("polite");
    expect(text(line)).toBe(want);
  });
});

describe("summary bar buttons", () => {
  type Want = { reset: string | null; resetEnabled?: boolean; start: string | null; startEnabled?: boolean };
  it.each<[string, ViewInput, Want]>([
    ["empty setup", {}, { reset: "Clear list", resetEnabled: false, start: "Start OCR", startEnabled: true }],
    ["setup with files", { files: [file("a:pending:1")] }, { reset: "Clear list", resetEnabled: true, start: "Start OCR", startEnabled: true }],
    ["setup with only unreadable files", { files: [file("a:skipped:0")] }, { reset: "Clear list", resetEnabled: true, start: "Start OCR", startEnabled: false }],
    ["setup while files load", { files: [file("a:pending:1")], isLoadingFiles: true }, { reset: "Clear list", resetEnabled: false, start: "Start OCR", startEnabled: false }],
    ["processing", { phase: "processing", files: [file("a:processing:1")], currentFileIndex: 0 }, { reset: null, start: null }],
    ["all done", { phase: "settled", files: [file("a:done:1")] }, { reset: "Process another batch", resetEnabled: true, start: null }],
    [
      "settled with a failure",
      { phase: "settled", files: [file("a:done:1"), file("b:attention:2")] },
      { reset: "Clear list", resetEnabled: true, start: "Continue processing", startEnabled: true },
    ],
    [
      "settled while exporting",
      { phase: "settled", files: [file("b:attention:2:1:job")], isFinalizing: true },
      { reset: "Clear list", resetEnabled: false, start: "Continue processing", startEnabled: false },
    ],
    ["settled with nothing processable", { phase: "settled", files: [file("a:skipped:0"), file("b:discarded:1")] }, { reset: "Process another batch", resetEnabled: true, start: null }],
  ])("%s", (_name, input, want) => {
    show(makeView(input));
    const reset = testId("pdf-reset") as HTMLButtonElement | null;
    const start = testId("pdf-start") as HTMLButtonElement | null;
    expect(text(reset)).toBe(want.reset);
    expect(text(start)).toBe(want.start);
    if (reset) expect(!reset.disabled).toBe(want.resetEnabled);
    if (start) expect(!start.disabled).toBe(want.startEnabled);
  });

  it("start and reset call the batch", () => {
    show(makeView({ files: [file("a:pending:1")] }));
    click(testId("pdf-start"));
    click(testId("pdf-reset"));
    expect(actions.start).toHaveBeenCalledTimes(1);
    expect(actions.requestReset).toHaveBeenCalledTimes(1);
  });
});

describe("toolbar", () => {
  it("an empty screen pressed Start marks both pickers and the format selector", () => {
    show(makeView({ attempted: true }));
    expect(testId("pdf-select-files")?.dataset.invalid).toBe("true");
    expect(testId("pdf-select-folder")?.dataset.invalid).toBe("true");
    const group = testId("format-toggle");
    expect(group?.getAttribute("aria-invalid")).toBe("true");
    const description = document.getElementById(group?.getAttribute("aria-describedby") ?? "");
    expect(description?.textContent).toBe("Please select an output format");
    expect(description?.className).toContain("sr-only");
    // Said in words next to Start, and announced.
    const hint = testId("start-hint");
    expect(hint?.getAttribute("role")).toBe("alert");
    expect(hint?.textContent).toBe("Add files to start. Choose an output format to start.");
  });

  it("marks clear once a file and a format are there", () => {
    show(makeView({ attempted: true, files: [file("a:pending:1")], outputFormat: "md" }));
    expect(testId("pdf-select-files")?.dataset.invalid).toBeUndefined();
    const group = testId("format-toggle");
    expect(group?.getAttribute("aria-invalid")).toBeNull();
    expect(group?.getAttribute("aria-describedby")).toBeNull();
    expect(testId("start-hint")?.textContent).toBe("");
  });

  it("names the format group by its label and offers the three formats in order", () => {
    show(makeView({ outputFormat: "md" }));
    const group = testId("format-toggle");
    expect(document.getElementById(group?.getAttribute("aria-labelledby") ?? "")?.textContent).toBe("Output format");
    const items = [...(group?.querySelectorAll("button") ?? [])];
    expect(items.map((b) => b.textContent)).toEqual(["Text", "Markdown", "Word"]);
    expect(items.map((b) => b.getAttribute("aria-checked"))).toEqual(["false", "true", "false"]);
  });

  it.each([
    ["choosing another format sets it", "Word", "docx"],
    ["pressing the chosen format clears it", "Markdown", ""],
  ])("%s", (_name, label, want) => {
    show(makeView({ outputFormat: "md" }));
    click(qa('[data-testid="format-toggle"] button').find((b) => b.textContent === label) ?? null);
    expect(actions.setOutputFormat).toHaveBeenCalledWith(want);
  });

  it.each<[string, ViewInput]>([
    ["while files load", { isLoadingFiles: true }],
    ["while processing", { phase: "processing", files: [file("a:processing:1")] }],
    ["after a run", { phase: "settled", files: [file("a:done:1")] }],
  ])("pickers and format are disabled %s", (_name, input) => {
    show(makeView(input));
    expect((testId("pdf-select-files") as HTMLButtonElement).disabled).toBe(true);
    expect((testId("pdf-select-folder") as HTMLButtonElement).disabled).toBe(true);
    for (const b of qa('[data-testid="format-toggle"] button')) expect((b as HTMLButtonElement).disabled).toBe(true);
  });

  it("shows a spinner instead of the upload icon while files load", () => {
    show(makeView({ isLoadingFiles: true }));
    expect(testId("pdf-select-files")?.querySelector(".animate-spin")).not.toBeNull();
  });
});

describe("file list", () => {
  it("an empty list shows the title and the hint", () => {
    show(makeView());
    expect(text(testId("batch-empty"))).toBe("PDF Text RecognitionSelect multiple PDF files or a folder containing PDFs");
  });

  it("keeps file names away from the analytics capture", () => {
    show(makeView({ files: [file("a:pending:1")] }));
    expect(testId("pdf-file-list")?.classList.contains("ph-no-capture")).toBe(true);
  });

  it.each<[string, PdfBatchFile, string, string]>([
    ["pending", file("a.pdf:pending:3"), "none", ""],
    ["processing", file("a.pdf:processing:5:2"), "working", "2 / 5"],
    ["processing a count beyond the pages", file("a.pdf:processing:5:7"), "working", "5 / 5"],
    // The output path, then "Open" beside it.
    ["done", file("a.pdf:done:1", { outputPath: "/docs/a (2).txt" }), "success", "/docs/a (2).txtOpen"],
    ["skipped", file("a.pdf:skipped:0", { error: { key: "pdfOcr.errorLoadingFile" } }), "inactive", "Failed to load PDF file"],
    ["discarded", file("a.pdf:discarded:4"), "inactive", "Discarded"],
    ["attention", file("a.pdf:attention:4"), "problem", "OCR processing failed"],
  ])("a %s row", (_name, f, tone, details) => {
    show(makeView({ phase: f.status === "processing" ? "processing" : "settled", files: [f] }));
    const row = testId("batch-row");
    expect(row?.querySelector("[data-tone]")?.getAttribute("data-tone")).toBe(tone);
    const name = row?.querySelector('[data-testid="batch-row-name"]');
    expect(name?.textContent).toBe("a.pdf");
    expect(name?.className.includes("text-muted-foreground")).toBe(f.status === "discarded");
    const detailText = (row?.textContent ?? "").replace("a.pdf", "").replace(/Continue processing|Retry from scratch|Export completed pages|Discard$/g, "");
    expect(detailText).toBe(details);
  });

  it("the processing bar follows the page count", () => {
    show(makeView({ phase: "processing", files: [file("a:processing:4:1")] }));
    const bar = q('[role="progressbar"] > div');
    expect(bar?.getAttribute("style")).toContain("width: 25%");
  });

  it("a done row's link shows the output in the file manager", () => {
    show(makeView({ phase: "settled", files: [file("a.pdf:done:1", { outputPath: "/docs/a.docx" })] }));
    const link = testId("batch-row-output");
    expect(link?.getAttribute("aria-label")).toBe("Show /docs/a.docx in the file manager");
    click(link);
    expect(actions.revealOutputFile).toHaveBeenCalledWith("/docs/a.docx");
  });

  it("remove buttons carry the file name, use the list index, and go away while busy", () => {
    const files = [file("a.pdf:done:1"), file("b.pdf:attention:2"), file("c.pdf:attention:3")];
    show(makeView({ phase: "settled", files, onlyAttention: true }));
    const removes = qa('[data-testid="batch-row-remove"]');
    expect(removes.map((b) => b.getAttribute("aria-label"))).toEqual(["Remove b.pdf", "Remove c.pdf"]);
    click(removes[1]);
    expect(actions.removeFile).toHaveBeenCalledWith(2);
    show(makeView({ phase: "settled", files, isFinalizing: true }));
    expect(qa('[data-testid="batch-row-remove"]')).toHaveLength(0);
  });
});

describe("attention region", () => {
  it.each<[string, PdfBatchFile, string | null, string[]]>([
    ["a failure without saved progress", file("a.pdf:attention:8"), null, ["Retry from scratch"]],
    [
      "a failure with 3 of 8 pages recognised",
      file("a.pdf:attention:8:3:job-1", { error: { key: "pdfOcr.errorQuota", cause: "limit" } }),
      "3 / 8 pages recognized",
      ["Continue processing", "Export completed pages", "Discard"],
    ],
    ["a job kept before any page came back", file("a.pdf:attention:8:0:job-1"), "0 / 8 pages recognized", ["Continue processing", "Export completed pages", "Discard"]],
    ["a failure that lost its job but kept a count", file("a.pdf:attention:8:2"), "2 / 8 pages recognized", ["Retry from scratch"]],
  ])("%s", (_name, f, progress, buttons) => {
    show(makeView({ phase: "settled", files: [f] }));
    const region = testId("pdf-attention");
    expect(text(testId("pdf-attention-error"))).toBe(f.error ? renderRowText(f.error, englishText) : "OCR processing failed");
    expect(text(testId("pdf-attention-progress"))).toBe(progress);
    expect(buttonsIn(region)).toEqual(buttons);
  });

  it("each button calls the batch with the file's index in the whole list", () => {
    const paused = file("b.pdf:attention:8:3:job-1");
    show(makeView({ phase: "settled", files: [file("a.pdf:done:1"), paused], onlyAttention: true }));
    click(testId("pdf-continue-file"));
    click(testId("pdf-discard"));
    click(testId("pdf-export-partial"));
    // Exporting asks first, saying that the rest of the job ends with it.
    expect(actions.exportPartial).not.toHaveBeenCalled();
    expect(text(testId("pdf-export-confirm"))).toContain("Export 3 of 8 pages?");
    click(testId("pdf-export-yes"));
    expect(actions.continueFile).toHaveBeenCalledWith(1);
    expect(actions.exportPartial).toHaveBeenCalledWith(paused, 1);
    expect(actions.setConfirmDiscardPath).toHaveBeenCalledWith("/docs/b.pdf");
  });

  it("asks before discarding, only on the file in question", () => {
    const paused = [file("a.pdf:attention:8:3:job-1"), file("b.pdf:attention:4:1:job-2")];
    show(makeView({ phase: "settled", files: paused, confirmDiscardPath: "/docs/b.pdf" }));
    const confirm = testId("pdf-discard-confirm");
    expect(confirm?.closest('[data-testid="batch-row"]')?.getAttribute("data-path")).toBe("/docs/b.pdf");
    expect(qa('[data-testid="pdf-attention"]')).toHaveLength(1);
    expect(text(confirm)).toBe("Discard saved progress?DiscardKeep");
    click(testId("pdf-discard-yes"));
    click(testId("pdf-discard-keep"));
    expect(actions.discardFile).toHaveBeenCalledWith(paused[1], 1);
    expect(actions.setConfirmDiscardPath).toHaveBeenCalledWith(null);
  });

  it.each<[string, ViewInput]>([
    ["exporting", { isFinalizing: true }],
    ["processing another file", { phase: "processing" }],
  ])("every button is disabled while %s", (_name, input) => {
    const files = [file("a.pdf:attention:8:3:job-1"), file("b.pdf:attention:4:1:job-2")];
    show(makeView({ phase: "settled", files, confirmDiscardPath: "/docs/b.pdf", ...input }));
    const buttons = qa('[data-testid="pdf-attention"] button, [data-testid="pdf-discard-confirm"] button') as HTMLButtonElement[];
    expect(buttons.length).toBe(5);
    for (const b of buttons) expect(b.disabled).toBe(true);
  });
});

describe("attention filter", () => {
  it.each([
    [false, "false"],
    [true, "true"],
  ])("shows the count and flips the filter (on: %s)", (on, pressed) => {
    show(makeView({ phase: "settled", files: [file("a:attention:1"), file("b:done:1"), file("c:attention:2")], onlyAttention: on }));
    const toggle = testId("pdf-attention-filter");
    expect(text(toggle)).toBe("Needs attention (2)");
    expect(toggle?.getAttribute("aria-pressed")).toBe(pressed);
    expect(qa('[data-testid="batch-row"]')).toHaveLength(on ? 2 : 3);
    click(toggle);
    expect(actions.setOnlyAttention).toHaveBeenCalledWith(!on);
  });

  it("is absent without files needing attention", () => {
    show(makeView({ phase: "settled", files: [file("a:done:1")] }));
    expect(testId("pdf-attention-filter")).toBeNull();
  });

  it("with nothing left to show offers to view all files", () => {
    show(makeView({ phase: "processing", files: [file("a:processing:1")], onlyAttention: true }));
    expect(text(testId("pdf-no-attention"))).toBe("No files need attentionView all files");
    click(testId("pdf-view-all"));
    expect(actions.setOnlyAttention).toHaveBeenCalledWith(false);
  });
});

describe("reset confirmation", () => {
  const files = [file("a.pdf:attention:8:3:job-1"), file("b.pdf:done:1"), file("c.pdf:attention:4:1:job-2"), file("d.pdf:attention:2")];

  it("counts the files with saved progress and answers with the batch's operations", () => {
    show(makeView({ phase: "settled", files, confirmReset: true }));
    const dialog = testId("pdf-reset-dialog");
    expect(dialog?.getAttribute("role")).toBe("dialog");
    expect(dialog?.textContent).toContain("Clear the list and discard progress?");
    expect(dialog?.textContent).toContain(
      "2 paused file(s) still have saved progress. Clearing the list will discard that progress. Files already exported remain on disk.",
    );
    click(testId("pdf-reset-confirm"));
    expect(actions.reset).toHaveBeenCalledTimes(1);
    click(testId("pdf-reset-cancel"));
    expect(actions.cancelReset).toHaveBeenCalledTimes(1);
  });

  it("Escape closes it through cancelReset", () => {
    show(makeView({ phase: "settled", files, confirmReset: true }));
    act(() => {
      testId("pdf-reset-dialog")?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(actions.cancelReset).toHaveBeenCalledTimes(1);
    expect(actions.reset).not.toHaveBeenCalled();
  });

  it("is closed unless asked for", () => {
    show(makeView({ phase: "settled", files }));
    expect(testId("pdf-reset-dialog")).toBeNull();
  });
});

describe("a file exported in part", () => {
  const partial = file("a.pdf:done:12:7", { outputPath: "/docs/a.partial.docx" });

  it("has its own mark and says how much it holds; the summary counts it apart", () => {
    show(makeView({ phase: "settled", files: [partial, file("b.pdf:done:3:3", { outputPath: "/docs/b.docx" })] }));
    const [row, whole] = qa('[data-testid="batch-row"]');
    expect([row.dataset.status, row.dataset.partial]).toEqual(["done", "true"]);
    expect(row.querySelector("[data-tone]")?.getAttribute("data-tone")).toBe("partial");
    expect(text(row.querySelector('[data-testid="pdf-partial"]'))).toBe("Exported 7 / 12 pages");
    expect([whole.dataset.status, whole.dataset.partial]).toEqual(["done", undefined]);
    expect(whole.querySelector('[data-testid="pdf-partial"]')).toBeNull();
    expect(text(testId("batch-summary"))).toBe("Completed · 1 succeeded · 1 exported in part");
  });

  it("counts nothing as succeeded when every saved file is partial", () => {
    show(makeView({ phase: "settled", files: [partial] }));
    expect(text(testId("batch-summary"))).toBe("Completed · 1 exported in part");
  });
});

describe("exporting completed pages", () => {
  it("Cancel in the confirmation exports nothing and gives the focus back to the button", () => {
    show(makeView({ phase: "settled", files: [file("a.pdf:attention:8:3:job-1")] }));
    testId("pdf-export-partial")!.focus();
    click(testId("pdf-export-partial"));
    expect(text(testId("pdf-export-confirm"))).toBe(
      "Export 3 of 8 pages? Missing pages are marked in the file. The saved progress ends with the export: the other pages cannot be recognized later.ExportCancel",
    );
    expect(document.activeElement?.getAttribute("data-testid")).toBe("pdf-export-no");
    click(testId("pdf-export-no"));
    expect(actions.exportPartial).not.toHaveBeenCalled();
    expect(testId("pdf-export-confirm")).toBeNull();
    expect(testId("pdf-attention")).not.toBeNull();
  });

  it("is unavailable while no page is done, says why, and does nothing when pressed", async () => {
    show(makeView({ phase: "settled", files: [file("a.pdf:attention:12:0:job-1")] }));
    expect(text(testId("pdf-attention-progress"))).toBe("0 / 12 pages recognized");
    const button = testId("pdf-export-partial") as HTMLButtonElement;
    expect(button.getAttribute("aria-disabled")).toBe("true");
    // Still focusable, so that its tooltip can say why.
    expect(button.disabled).toBe(false);
    click(button);
    expect(testId("pdf-export-confirm")).toBeNull();
    expect(actions.exportPartial).not.toHaveBeenCalled();
    await act(async () => {
      button.focus();
      await new Promise((r) => setTimeout(r, 10));
    });
    expect(document.body.textContent).toContain("No page has been recognized yet, so there is nothing to export.");
  });
});

describe("removing a file", () => {
  it("removes a file without saved progress at once", () => {
    show(makeView({ files: [file("a.pdf:pending:2")] }));
    click(testId("batch-row-remove"));
    expect(actions.removeFile).toHaveBeenCalledWith(0);
  });

  it("asks before dropping paid progress; Keep for later keeps it", () => {
    show(makeView({ phase: "settled", files: [file("a.pdf:done:1"), file("b.pdf:attention:8:3:job-1")] }));
    click(qa('[data-testid="batch-row-remove"]')[1]);
    expect(actions.removeFile).not.toHaveBeenCalled();
    const question = testId("pdf-remove-confirm");
    expect(question?.closest('[data-testid="batch-row"]')?.getAttribute("data-path")).toBe("/docs/b.pdf");
    expect(text(question)).toBe("Remove this file and discard its saved progress?Remove and discardKeep for later");
    expect(document.activeElement?.getAttribute("data-testid")).toBe("pdf-remove-keep");
    click(testId("pdf-remove-keep"));
    expect(testId("pdf-remove-confirm")).toBeNull();
    expect(actions.removeFile).not.toHaveBeenCalled();

    click(qa('[data-testid="batch-row-remove"]')[1]);
    click(testId("pdf-remove-yes"));
    expect(actions.removeFile).toHaveBeenCalledWith(1, { discardProgress: true });
  });
});

describe("why a file failed", () => {
  it.each<[string, PdfBatchFile, string[]]>([
    [
      "a service error with pages kept",
      file("a.pdf:attention:12:7:job-1", { error: { key: "pdfOcr.errorProcessing" }, failure: { reason: "service", beforeJob: false } } as Partial<PdfBatchFile>),
      ["The service answered with an error.", "7 recognized pages are kept."],
    ],
    [
      "no connection with one page kept",
      file("a.pdf:attention:12:1:job-1", { failure: { reason: "connection", beforeJob: false } } as Partial<PdfBatchFile>),
      ["No connection to the service.", "1 recognized page is kept."],
    ],
    [
      "an unreadable PDF before any job",
      file("a.pdf:attention:12", { failure: { reason: "fileRead", beforeJob: true } } as Partial<PdfBatchFile>),
      ["The file could not be read.", "Nothing was charged."],
    ],
    [
      "a save that failed, every page kept",
      file("a.pdf:attention:4:4:job-1", { failure: { reason: "fileSave", beforeJob: false } } as Partial<PdfBatchFile>),
      ["The result could not be saved.", "4 recognized pages are kept."],
    ],
    [
      "a time-out",
      file("a.pdf:attention:4:0:job-1", { failure: { reason: "timeout", beforeJob: false } } as Partial<PdfBatchFile>),
      ["The service took too long to answer."],
    ],
    ["credits, said by the row itself", file("a.pdf:attention:4", { error: { key: "pdfOcr.errorInsufficientCredits" }, failure: { reason: "credits", beforeJob: true } } as Partial<PdfBatchFile>), ["Nothing was charged."]],
    ["a row restored without a cause", file("a.pdf:attention:4:2:job-1"), ["2 recognized pages are kept."]],
  ])("%s", (_name, f, notes) => {
    show(makeView({ phase: "settled", files: [f] }));
    expect(qa('[data-testid="pdf-attention"] [data-testid="batch-row-note"]').map((n) => n.textContent)).toEqual(notes);
  });
});

describe("rows during a run", () => {
  it("say which stage each file is in: waiting files are queued", () => {
    const files = [
      file("a.pdf:processing:8:3", { stage: "sending" } as Partial<PdfBatchFile>),
      file("b.pdf:processing:2:0", { stage: "saving" } as Partial<PdfBatchFile>),
      file("c.pdf:pending:2"),
    ];
    show(makeView({ phase: "processing", files, currentFileIndex: 0 }));
    expect(qa('[data-testid="batch-row-stage"]').map((n) => n.textContent)).toEqual(["Sending", "Saving", "Queued"]);
  });

  it("before a run a waiting file says nothing", () => {
    show(makeView({ files: [file("c.pdf:pending:2")] }));
    expect(testId("batch-row-stage")).toBeNull();
  });

  it("offer Stop, which says what it keeps and reads Stopping… until the run has paused", () => {
    const stop = vi.fn();
    actions.stop = stop;
    show(makeView({ phase: "processing", files: [file("a.pdf:processing:8:3")], currentFileIndex: 0 }));
    const button = testId("pdf-stop") as HTMLButtonElement;
    expect(button.textContent).toBe("Stop");
    expect(document.getElementById(button.getAttribute("aria-describedby") ?? "")?.textContent).toBe(
      "The files being processed pause with the pages already paid for kept: continuing them later does not charge those pages again. Files not started yet stay pending.",
    );
    click(button);
    expect(stop).toHaveBeenCalledTimes(1);
    show({ ...makeView({ phase: "processing", files: [file("a.pdf:processing:8:3")], currentFileIndex: 0 }), isStopping: true } as PdfBatchView);
    expect(testId("pdf-stop")?.textContent).toBe("Stopping…");
    expect((testId("pdf-stop") as HTMLButtonElement).disabled).toBe(true);
  });

  it("offer no Stop outside a run", () => {
    actions.stop = vi.fn();
    show(makeView({ phase: "settled", files: [file("a.pdf:done:1")] }));
    expect(testId("pdf-stop")).toBeNull();
  });
});

describe("output paths", () => {
  it("keep the end of a long name visible and the whole path in the accessible name", () => {
    const path = "/home/someone/Documents/Scans from the office scanner/2024/Quarterly report for the board (2).docx";
    show(makeView({ phase: "settled", files: [file("a.pdf:done:1:1", { outputPath: path })] }));
    const output = testId("batch-row-output");
    expect(output?.getAttribute("aria-label")).toBe(`Show ${path} in the file manager`);
    const parts = [...(output?.querySelectorAll('[data-testid="middle-truncated"] > span') ?? [])].map((s) => s.textContent);
    expect(parts.join("")).toBe(path);
    // The last 24 characters of the name never shrink; the rest may be cut with an ellipsis.
    expect(parts[1]).toBe("t for the board (2).docx");
  });
});

describe("a paused file whose PDF changed", () => {
  it("offers Export completed pages and Start afresh instead of Continue", () => {
    const changed = file("scan.pdf:attention:4:3:job-1", {
      error: { key: "pdfRun.sourceChanged" },
      sourceChanged: true,
    });
    show(makeView({ phase: "settled", files: [changed] }));
    expect(text(testId("pdf-attention-error"))).toBe("This PDF has changed since its progress was saved; continuing would mix two documents.");
    expect(buttonsIn(testId("pdf-attention"))).toEqual(["Start afresh", "Export completed pages", "Discard"]);
    click(testId("pdf-start-afresh"));
    expect(actions.startAfresh).toHaveBeenCalledWith(0);
    expect(actions.continueFile).not.toHaveBeenCalled();
  });
});

describe("a file the user stopped", () => {
  const stopped = (short: string, extra: Partial<PdfBatchFile> = {}) =>
    file(short, { error: { key: "pdfRun.stopped" }, failure: { reason: "stopped", beforeJob: false }, ...extra });

  afterEach(async () => {
    await changeLanguage("en");
  });

  it("is paused: its own mark, no error colour, counted as stopped, with the pages paid for", () => {
    show(
      makeView({
        phase: "settled",
        files: [stopped("a.pdf:attention:2:0:job-a", { paidPagesCount: 2 }), stopped("b.pdf:attention:4:1:job-b", { paidPagesCount: 2 }), file("c.pdf:pending:1")],
      }),
    );
    const rows = qa('[data-testid="batch-row"]');
    expect(rows.slice(0, 2).map((r) => r.querySelector("[data-tone]")?.getAttribute("data-tone"))).toEqual(["paused", "paused"]);
    const error = qa('[data-testid="pdf-attention-error"]')[0];
    expect(error.textContent).toBe("Stopped. Continue when you are ready.");
    expect(error.className).not.toContain("destructive");
    expect(qa('[data-testid="pdf-attention"] [data-testid="batch-row-note"]').map((n) => n.textContent)).toEqual([
      "Pages paid for: 2, recognized so far: 0. Continue does not charge them again.",
      "Pages paid for: 2, recognized so far: 1. Continue does not charge them again.",
    ]);
    expect(text(testId("batch-summary"))).toBe("0 / 3 files processed · 2 stopped · 1 pending");
  });

  it.each<[string, Partial<PdfBatchFile>, string[]]>([
    ["paid pages beyond those recognised", { paidPagesCount: 3 }, ["The service answered with an error.", "Pages paid for: 3, recognized so far: 1. Continue does not charge them again."]],
    ["no more paid than recognised", { paidPagesCount: 1 }, ["The service answered with an error.", "1 recognized page is kept."]],
  ])("a failed file with a job: %s", (_name, extra, notes) => {
    show(makeView({ phase: "settled", files: [file("a.pdf:attention:4:1:job-1", { failure: { reason: "service", beforeJob: false }, ...extra })] }));
    expect(qa('[data-testid="pdf-attention"] [data-testid="batch-row-note"]').map((n) => n.textContent)).toEqual(notes);
    expect(qa("[data-tone]")[0].getAttribute("data-tone")).toBe("problem");
  });

  it("says its reason again in the language chosen later", async () => {
    const view = makeView({ phase: "settled", files: [stopped("a.pdf:attention:2:0:job-a", { paidPagesCount: 2 })] });
    show(view);
    expect(text(testId("pdf-attention-error"))).toBe("Stopped. Continue when you are ready.");
    await act(async () => {
      await changeLanguage("ja");
    });
    show(view);
    expect(text(testId("pdf-attention-error"))).toBe("停止しました。準備ができたら再開してください。");
    expect(text(testId("pdf-attention-error"))).not.toContain("Stopped");
    expect(text(q('[data-testid="pdf-attention"] [data-testid="batch-row-note"]'))).toContain("支払い済みのページ: 2");
  });
});

describe("a file whose page is being sent again", () => {
  it("says it is retrying, with the attempt, instead of waiting silently", () => {
    show(makeView({ phase: "processing", files: [file("a.pdf:processing:4:1", { stage: "sending", retry: { page: 2, attempt: 2, attempts: 6 } })] }));
    expect(text(testId("batch-row-stage"))).toBe("Page 2 did not go through; retrying, attempt 2 of 6");
  });
});

describe("after Process another batch", () => {
  it("gives the focus to the first control once the list is empty", async () => {
    show(makeView({ phase: "settled", files: [file("a.pdf:done:1", { outputPath: "/docs/a.txt" })] }));
    const reset = testId("pdf-reset");
    reset?.focus();
    click(reset);
    expect(actions.requestReset).toHaveBeenCalledTimes(1);
    show(makeView({ phase: "setup", files: [] }));
    await vi.waitFor(() => expect(document.activeElement?.getAttribute("data-testid")).toBe("pdf-select-files"));
  });
});

describe("counts in English", () => {
  it.each<[string, PdfBatchFile[], string]>([
    ["one file", [file("a:pending:1")], "1 file · 1 total pages"],
    ["two files", [file("a:pending:1"), file("b:pending:2")], "2 files · 3 total pages"],
    ["one unreadable file", [file("a:skipped:0")], "1 file · 1 skipped"],
  ])("%s", (_name, files, line) => {
    show(makeView({ files }));
    expect(text(testId("batch-summary"))).toBe(line);
  });
});
