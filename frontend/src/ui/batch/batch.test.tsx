// @vitest-environment happy-dom
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FormatToggle } from "./FormatToggle";
import { joinSummary } from "./SummaryLine";
import { useFollowRow, type FollowRowOptions } from "./useFollowRow";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
});

describe("joinSummary", () => {
  it.each<[Array<string | false | null | undefined>, string]>([
    [[], ""],
    [["3 files"], "3 files"],
    [["Completed", "", "4 succeeded", null, false, "1 skipped"], "Completed · 4 succeeded · 1 skipped"],
  ])("%j gives %j", (parts, want) => expect(joinSummary(parts)).toBe(want));
});

describe("FormatToggle", () => {
  const options = [
    { value: "csv", label: "CSV" },
    { value: "xlsx", label: "XLSX" },
  ];

  it.each([
    [true, "CSV", ["", "xlsx"]],
    [false, "CSV", ["xlsx"]],
  ])("clearable %s: pressing the chosen item, then the other, reports %j", (clearable, _label, want) => {
    const seen: string[] = [];
    function Harness() {
      const [value, setValue] = useState("csv");
      return (
        <FormatToggle
          label="Output format"
          options={options}
          value={value}
          clearable={clearable}
          onChange={(v) => {
            seen.push(v);
            setValue(v);
          }}
        />
      );
    }
    act(() => root.render(<Harness />));
    const item = (label: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement;
    act(() => item("CSV").click());
    act(() => item("XLSX").click());
    expect(seen).toEqual(want);
    expect(item("XLSX").getAttribute("aria-checked")).toBe("true");
  });
});

describe("useFollowRow", () => {
  let scrolled: string[];
  let follow: ReturnType<typeof useFollowRow>;

  function List({ rows, ...options }: FollowRowOptions & { rows: number }) {
    follow = useFollowRow(options);
    return (
      <ul data-testid="list" {...follow.listHandlers}>
        {Array.from({ length: rows }, (_, i) => (
          <li key={i} ref={follow.rowRef(i)} data-row={i} />
        ))}
      </ul>
    );
  }

  function render(options: FollowRowOptions, rows = 5) {
    act(() => root.render(<List rows={rows} {...options} />));
  }

  beforeEach(() => {
    scrolled = [];
    vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(function (this: HTMLElement, arg?: boolean | ScrollIntoViewOptions) {
      expect(arg).toEqual({ behavior: "smooth", block: "nearest" });
      scrolled.push(this.dataset.row ?? "?");
    });
  });

  const wheel = () => act(() => host.querySelector("ul")?.dispatchEvent(new WheelEvent("wheel", { bubbles: true, deltaY: 40 })));
  const touch = () => act(() => host.querySelector("ul")?.dispatchEvent(new Event("touchmove", { bubbles: true })));

  it("follows every change of the current row until the user scrolls by hand", () => {
    render({ target: -1 });
    render({ target: 0 });
    render({ target: 1 });
    render({ target: 1 });
    expect(scrolled).toEqual(["0", "1"]);
    wheel();
    render({ target: 2 });
    render({ target: -1 });
    render({ target: 3 });
    expect(scrolled).toEqual(["0", "1"]);
  });

  it.each([
    ["wheel", wheel],
    ["touch", touch],
  ])("a %s turn while the mark is kept clear does not stop the next run", (_name, move) => {
    render({ target: -1, keepClear: true });
    move();
    render({ target: 0, keepClear: false });
    expect(scrolled).toEqual(["0"]);
    move();
    render({ target: 1, keepClear: false });
    expect(scrolled).toEqual(["0"]);
    // Back to choosing files, then a new run: it is followed again.
    render({ target: -1, keepClear: true });
    render({ target: 0, keepClear: false });
    expect(scrolled).toEqual(["0", "0"]);
  });

  it("forward-only following ignores rows above the last one followed; clearing the mark starts over", () => {
    render({ target: 2, forwardOnly: true });
    render({ target: 1, forwardOnly: true });
    render({ target: 3, forwardOnly: true });
    expect(scrolled).toEqual(["2", "3"]);
    wheel();
    render({ target: 4, forwardOnly: true });
    expect(scrolled).toEqual(["2", "3"]);
    act(() => follow.clearMark());
    render({ target: -1, forwardOnly: true });
    render({ target: 1, forwardOnly: true });
    expect(scrolled).toEqual(["2", "3", "1"]);
  });

  it("a wheel turn before a run keeps that run from following when the mark is not kept clear", () => {
    render({ target: -1, forwardOnly: true });
    wheel();
    render({ target: 0, forwardOnly: true });
    expect(scrolled).toEqual([]);
    expect(follow.scrolledByHand()).toBe(true);
  });

  it("a row that is not shown is not scrolled to", () => {
    render({ target: 7 }, 3);
    expect(scrolled).toEqual([]);
  });
});
