// @vitest-environment happy-dom
// The image list at scale: only rows in view are drawn, a change of one row redraws that row
// alone, the run is followed to rows not drawn yet, and the keyboard focus is never dropped.
import { act, createElement, forwardRef, Profiler, type ProfilerOnRenderCallback } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../../bridge";
import { changeLanguage, initI18n } from "../../i18n";
import { installFakeBridge } from "../../net/test-support/fakeBridge";
import { TooltipProvider } from "../../ui/Tooltip";
import type { ImageBatchFile, ImageBatchView } from "../types";
import { hasSecondLine, ImageBatchFileList, visibleRange } from "./ImageBatchFileList";
import { mount, pressKey, type Mounted } from "./test-support/dom";
import { recordingActions, view, type RecordedCall } from "./test-support/views";

const counter = vi.hoisted(() => ({ rows: 0 }));

// Every drawn row goes through FileRow: counting its renders counts the rows drawn.
vi.mock("../../ui/batch", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../ui/batch")>();
  const FileRow = forwardRef<HTMLLIElement, Parameters<typeof real.FileRow>[0]>(function CountedRow(props, ref) {
    counter.rows++;
    return createElement(real.FileRow, { ...props, ref });
  });
  return { ...real, FileRow };
});

const VIEW_HEIGHT = 600;
let shown: Mounted | null = null;
let calls: RecordedCall[];
const actions = () => recordingActions(calls);

function many(n: number, status: ImageBatchFile["status"] = "pending"): ImageBatchFile[] {
  return Array.from({ length: n }, (_, i) => ({ path: `/big/img${i + 1}.jpg`, name: `img${i + 1}.jpg`, status }));
}

function list(batch: ImageBatchView, acts = actions(), onRender?: ProfilerOnRenderCallback) {
  const inner = <ImageBatchFileList batch={batch} actions={acts} />;
  return <TooltipProvider delayDuration={0}>{onRender ? <Profiler id="list" onRender={onRender}>{inner}</Profiler> : inner}</TooltipProvider>;
}

const listEl = () => document.querySelector<HTMLElement>("[data-testid=image-batch-list]")!;
const drawn = () => [...document.querySelectorAll("[data-testid=batch-row]")].map((r) => r.getAttribute("data-path")!);

async function scrollTo(top: number) {
  await act(async () => {
    listEl().scrollTop = top;
    listEl().dispatchEvent(new Event("scroll"));
  });
}

beforeAll(async () => {
  localStorage.setItem("i18nextLng", "en");
  await initI18n();
});

beforeEach(() => {
  installFakeBridge();
  calls = [];
  counter.rows = 0;
  // The list follows the run by scrolling a drawn row into view; here it stays put.
  vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(() => undefined);
  // happy-dom lays nothing out: the list is as tall as a small window, rows as tall as counted.
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.getAttribute("data-testid") === "image-batch-list" ? VIEW_HEIGHT : 0;
  });
});

afterEach(async () => {
  await shown?.unmount();
  shown = null;
  setTransport(null);
  vi.restoreAllMocks();
});

describe("which rows are drawn", () => {
  it("draws the rows in view and a few around them, not 5,000", async () => {
    const batch = view(many(5000));
    shown = await mount(list(batch));
    const first = drawn();
    expect(first.length).toBeGreaterThanOrEqual(Math.ceil(VIEW_HEIGHT / 44));
    expect(first.length).toBeLessThan(40);
    expect(first[0]).toBe("/big/img1.jpg");
    // The rest of the list is there as room to scroll.
    const ul = listEl().querySelector("ul")!;
    expect(parseFloat(ul.style.paddingBottom)).toBe((5000 - first.length) * 44);

    await scrollTo(2500 * 44);
    const middle = drawn();
    expect(middle.length).toBeLessThan(40);
    expect(middle).toContain("/big/img2501.jpg");
    expect(middle).toContain("/big/img2510.jpg");
    expect(middle).not.toContain("/big/img1.jpg");
    expect(parseFloat(ul.style.paddingTop)).toBe((2500 - 8) * 44);
  });

  it.each([
    // offsets of four 10-high rows, view top and height → range with 8 rows of overscan
    [0, 15, [0, 3]],
    [25, 10, [0, 3]],
  ])("visibleRange at %s, %s high", (top, height, range) => {
    expect(visibleRange([0, 10, 20, 30, 40], 4, top, height)).toEqual(range);
  });

  it("finds the range of a long list by its offsets", () => {
    const offsets = Array.from({ length: 1001 }, (_, i) => i * 10);
    expect(visibleRange(offsets, 1000, 5000, 100)).toEqual([492, 517]);
    expect(visibleRange(offsets, 1000, 9990, 100)).toEqual([991, 999]);
    expect(visibleRange([0], 0, 0, 100)).toEqual([0, -1]);
  });

  it("counts each row with the height measured for rows like it", async () => {
    // Rows of one line measure 50, of two lines 80.
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      if (this.getAttribute("data-testid") !== "batch-row") return 0;
      return this.querySelector("[data-testid=batch-row-text], [data-testid=batch-row-output]") ? 80 : 50;
    });
    const files = many(1000).map((f, i) => (i % 2 === 0 ? f : { ...f, status: "error" as const, error: "Image processing failed" }));
    shown = await mount(list(view(files)));
    const ul = listEl().querySelector("ul")!;
    const total = parseFloat(ul.style.paddingTop) + parseFloat(ul.style.paddingBottom);
    const drawnRows = drawn().length;
    expect(total).toBe(500 * 130 - (Math.ceil(drawnRows / 2) * 50 + Math.floor(drawnRows / 2) * 80));
  });
});

describe("a change of one row", () => {
  it("redraws that row alone", async () => {
    const files = many(5000);
    const acts = actions();
    shown = await mount(list(view(files, { isProcessing: true }), acts));
    const perUpdate: number[] = [];
    let current = files;
    for (const i of [0, 1, 2, 3]) {
      current = current.slice();
      current[i] = { ...current[i], status: "processing", stage: "sending" };
      counter.rows = 0;
      await shown.rerender(list(view(current, { isProcessing: true }), acts));
      perUpdate.push(counter.rows);
    }
    // A worker's change redraws its row; nothing else.
    expect(perUpdate).toEqual([1, 1, 1, 1]);
  });

  it("the end of a run redraws the drawn rows once, as their remove buttons come back", async () => {
    const files = many(5000, "done").map((f) => ({ ...f, outputPath: `${f.path}.md` }));
    const acts = actions();
    shown = await mount(list(view(files, { isProcessing: true }), acts));
    const drawnRows = drawn().length;
    counter.rows = 0;
    await shown.rerender(list(view(files), acts));
    expect(counter.rows).toBe(drawnRows);
    expect(document.querySelectorAll("[data-testid=batch-row-remove]")).toHaveLength(drawnRows);
  });

  it("prints what a change costs with 5,000 rows", async () => {
    const files = many(5000);
    const acts = actions();
    let commits = 0;
    let duration = 0;
    const onRender: ProfilerOnRenderCallback = (_id, _phase, actual) => {
      commits++;
      duration += actual;
    };
    const started = performance.now();
    shown = await mount(list(view(files, { isProcessing: true }), acts, onRender));
    const mountMs = performance.now() - started;
    const mountRows = counter.rows;
    commits = 0;
    duration = 0;
    counter.rows = 0;
    let current = files;
    const updates = 200;
    for (let n = 0; n < updates; n++) {
      current = current.slice();
      // Rows near the top, which stay drawn whatever their heights.
      const i = n % 6;
      current[i] = { ...current[i], status: n % 2 ? "done" : "processing", stage: n % 2 ? undefined : "saving" };
      await shown.rerender(list(view(current, { isProcessing: true }), acts, onRender));
    }
    // Figures, not limits: a timed assertion would fail on a busy machine without a fault.
    console.info(
      `[image list] 5000 rows: mount drew ${mountRows} rows in ${mountMs.toFixed(1)} ms; ` +
        `${updates} single-row changes drew ${counter.rows} rows (${(counter.rows / updates).toFixed(2)} per change), ` +
        `render time ${(duration / Math.max(1, commits)).toFixed(2)} ms per change`,
    );
    expect(counter.rows).toBe(updates);
  });
});

describe("following the run", () => {
  it("scrolls to a processing row that is not drawn yet, by the least amount", async () => {
    const files = many(5000);
    const acts = actions();
    shown = await mount(list(view(files), acts));
    const scrolls: Array<ScrollToOptions | undefined> = [];
    listEl().scrollTo = ((options?: ScrollToOptions) => {
      scrolls.push(options);
    }) as typeof Element.prototype.scrollTo;
    const running = files.slice();
    running[3000] = { ...running[3000], status: "processing", stage: "preparing" };
    await shown.rerender(list(view(running, { isProcessing: true }), acts));
    // Rows of one line above it; the row itself has a second line (its stage).
    expect(scrolls).toEqual([{ top: 3000 * 44 + 68 - VIEW_HEIGHT, behavior: "smooth" }]);
  });

  it("keys that scroll the list by hand stop the following until no row is processing", async () => {
    const files = many(5000);
    const acts = actions();
    shown = await mount(list(view(files), acts));
    const scrolls: unknown[] = [];
    listEl().scrollTo = ((o?: ScrollToOptions) => scrolls.push(o)) as typeof Element.prototype.scrollTo;
    await pressKey(listEl(), "PageDown");
    const running = files.slice();
    running[3000] = { ...running[3000], status: "processing" };
    await shown.rerender(list(view(running, { isProcessing: true }), acts));
    expect(scrolls).toEqual([]);
    await shown.rerender(list(view(files), acts));
    const next = files.slice();
    next[4000] = { ...next[4000], status: "processing" };
    await shown.rerender(list(view(next, { isProcessing: true }), acts));
    expect(scrolls).toHaveLength(1);
  });
});

describe("keyboard", () => {
  it("the list takes the focus, and a focused row stays drawn when the list scrolls away from it", async () => {
    const files = many(5000);
    const acts = actions();
    shown = await mount(list(view(files), acts));
    expect(listEl().tabIndex).toBe(0);
    expect(listEl().getAttribute("aria-label")).toBe("Images");
    const remove = document.querySelector<HTMLButtonElement>("[data-path='/big/img2.jpg'] [data-testid=batch-row-remove]")!;
    await act(async () => remove.focus());
    await scrollTo(3000 * 44);
    expect(drawn()).toContain("/big/img2.jpg");
    expect(drawn()).toContain("/big/img3001.jpg");
    expect(document.activeElement).toBe(remove);
    // The rows between stand as one gap of their height.
    const gap = listEl().querySelector("li[role=presentation]") as HTMLElement;
    expect(parseFloat(gap.style.height)).toBe((3000 - 8 - 2) * 44);
    // Focus leaving the list lets the row go.
    await act(async () => remove.blur());
    await scrollTo(3001 * 44);
    expect(drawn()).not.toContain("/big/img2.jpg");
  });
});

describe("a row's second line", () => {
  const row = (f: Partial<ImageBatchFile>): ImageBatchFile => ({ path: "/a/1.jpg", name: "1.jpg", status: "pending", ...f });

  it.each([
    ["pending", row({}), false],
    ["queued", row({ stage: "queued" }), true],
    ["processing without a stage", row({ status: "processing" }), false],
    ["saving", row({ status: "processing", stage: "saving" }), true],
    ["done", row({ status: "done", outputPath: "/a/1.jpg.md" }), true],
    ["failed", row({ status: "error", error: "Image processing failed" }), true],
    ["skipped", row({ status: "skipped", error: "Unsupported image format" }), true],
  ])("%s: %s", (_label, file, expected) => {
    expect(hasSecondLine(file)).toBe(expected);
  });

  it("shows the stage, the reason and the note in the user's language, and nothing on a plain row", async () => {
    const files: ImageBatchFile[] = [
      row({ path: "/a/1.jpg" }),
      row({ path: "/a/2.jpg", stage: "queued" }),
      row({ path: "/a/3.jpg", status: "processing", stage: "waiting" }),
      row({ path: "/a/4.jpg", status: "done", outputPath: "/a/4.jpg.md", note: "No text found" }),
      row({ path: "/a/5.jpg", status: "error", error: "Could not save: the disk is full", note: "The result is kept", retry: "save" }),
    ];
    shown = await mount(list(view(files, { isProcessing: true })));
    const rows = [...document.querySelectorAll("[data-testid=batch-row]")];
    const texts = rows.map((r) =>
      [...r.querySelectorAll("[data-testid=batch-row-stage], [data-testid=batch-row-text], [data-testid=batch-row-note], [data-testid=batch-row-output]")].map(
        (e) => e.textContent,
      ),
    );
    expect(texts).toEqual([
      [],
      ["Queued"],
      ["Waiting for the service"],
      ["/a/4.jpg.md", "No text found"],
      ["Could not save: the disk is full", "The result is kept"],
    ]);
    // A row without a second line has nothing under its name.
    expect(rows[0].querySelector("[data-testid=batch-row-name]")!.nextElementSibling).toBeNull();
    await act(async () => {
      await changeLanguage("de");
    });
    try {
      expect(rows[1].querySelector("[data-testid=batch-row-stage]")!.textContent).toBe("In der Warteschlange");
    } finally {
      await act(async () => {
        await changeLanguage("en");
      });
    }
  });
});
