// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../../bridge";
import { initI18n } from "../../i18n";
import { installFakeBridge } from "../../net/test-support/fakeBridge";
import { buttonNamed, click, mount, pressKey, typeInto, type Mounted } from "../screens/test-support/dom";
import { ExtractionFieldEditor } from "./ExtractionFieldEditor";
import { EXTRACTION_FIELDS_KEY } from "./fieldStore";
import { useExtractionFields } from "./useExtractionFields";

let view: Mounted | null = null;

function Harness({ disabled = false }: { disabled?: boolean }) {
  const [fields, setFields] = useExtractionFields();
  return <ExtractionFieldEditor fields={fields} onFieldsChange={setFields} disabled={disabled} />;
}

const input = () => view!.host.querySelector("input")!;
const addButton = () => buttonNamed(view!.host, "Add field")!;
const chips = () => [...view!.host.querySelectorAll("[data-testid=extraction-field-chip] span")].map((s) => s.textContent);
const saved = () => localStorage.getItem(EXTRACTION_FIELDS_KEY);

beforeAll(async () => {
  localStorage.setItem("i18nextLng", "en");
  await initI18n();
});

beforeEach(() => {
  installFakeBridge();
  localStorage.removeItem(EXTRACTION_FIELDS_KEY);
});

afterEach(async () => {
  await view?.unmount();
  view = null;
  setTransport(null);
  vi.restoreAllMocks();
});

describe("extraction field editor", () => {
  it("labels the input and shows the placeholder; no chips or clear button while empty", async () => {
    view = await mount(<Harness />);
    const label = view.host.querySelector("label")!;
    expect(label.textContent).toBe("Fields");
    expect(label.htmlFor).toBe(input().id);
    expect(input().placeholder).toBe("e.g. invoice number, date, total amount");
    expect(addButton().disabled).toBe(true);
    expect(chips()).toEqual([]);
    expect(buttonNamed(view.host, "Clear all fields")).toBeNull();
  });

  it("adds the trimmed name with Enter, empties the input, and Enter on an empty input adds nothing", async () => {
    view = await mount(
      <form onSubmit={() => expect.fail("the form must not be submitted")}>
        <Harness />
      </form>,
    );
    await typeInto(input(), "  total  ");
    expect(addButton().disabled).toBe(false);
    expect(await pressKey(input(), "Enter")).toBe(true);
    expect(chips()).toEqual(["total"]);
    expect(input().value).toBe("");
    expect(saved()).toBe('["total"]');

    expect(await pressKey(input(), "Enter")).toBe(true);
    expect(chips()).toEqual(["total"]);
  });

  it.each([
    // typed, list before, list after, input after Enter
    ["Date", ["date"], ["date"], "Date"],
    ["Time", ["date"], ["date", "Time"], ""],
    // The placeholder's own example makes three fields.
    ["invoice number, date, total amount", [], ["invoice number", "date", "total amount"], ""],
    ["a, b、c", [], ["a", "b", "c"], ""],
    ["date, total", ["date"], ["date", "total"], ""],
    ["   ", ["a"], ["a"], "   "],
  ])("Enter on %j with %j gives %j and leaves %j in the input", async (typed, before, after, left) => {
    localStorage.setItem(EXTRACTION_FIELDS_KEY, JSON.stringify(before));
    view = await mount(<Harness />);
    await typeInto(input(), typed);
    expect(addButton().disabled).toBe(after.length === before.length);
    await pressKey(input(), "Enter");
    expect(chips()).toEqual(after);
    expect(input().value).toBe(left);
    expect(saved()).toBe(JSON.stringify(after));
  });

  it("a pasted list keeps its lines apart, as separate fields", async () => {
    view = await mount(<Harness />);
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(paste, "clipboardData", { value: { getData: () => "\ninvoice number\r\ndate\n" } });
    await act(async () => {
      input().dispatchEvent(paste);
    });
    expect(paste.defaultPrevented).toBe(true);
    expect(input().value).toBe("invoice number, date");
    await pressKey(input(), "Enter");
    expect(chips()).toEqual(["invoice number", "date"]);
  });

  it("adds by the button, keeps the order of adding, and Enter during a composition adds nothing", async () => {
    view = await mount(<Harness />);
    await typeInto(input(), "invoice number");
    await click(addButton());
    await typeInto(input(), "請求書");
    expect(await pressKey(input(), "Enter", { isComposing: true })).toBe(false);
    expect(chips()).toEqual(["invoice number"]);
    await click(addButton());
    expect(chips()).toEqual(["invoice number", "請求書"]);
  });

  it("removes one chip by its remove button and clears all at once", async () => {
    localStorage.setItem(EXTRACTION_FIELDS_KEY, '["a","b","c"]');
    view = await mount(<Harness />);
    await click(buttonNamed(view.host, "Remove b"));
    expect(chips()).toEqual(["a", "c"]);
    expect(saved()).toBe('["a","c"]');
    await click(buttonNamed(view.host, "Clear all fields"));
    expect(chips()).toEqual([]);
    expect(saved()).toBe("[]");
    expect(buttonNamed(view.host, "Clear all fields")).toBeNull();
  });

  it("locks the input and every button while disabled", async () => {
    localStorage.setItem(EXTRACTION_FIELDS_KEY, '["a","b"]');
    view = await mount(<Harness disabled />);
    await typeInto(input(), "c");
    expect(input().disabled).toBe(true);
    const buttons = [...view.host.querySelectorAll("button")];
    expect(buttons.map((b) => b.disabled)).toEqual([true, true, true, true]);
    await pressKey(input(), "Enter");
    expect(chips()).toEqual(["a", "b"]);
  });

  it("loads the saved texts when it opens and writes the cleaned list back", async () => {
    localStorage.setItem(EXTRACTION_FIELDS_KEY, '[3,"total","date"]');
    view = await mount(<Harness />);
    expect(chips()).toEqual(["total", "date"]);
    expect(saved()).toBe('["total","date"]');
  });

  it("says which field an input names again in another letter case, and adds nothing", async () => {
    view = await mount(<Harness />);
    const hint = () => view!.host.querySelector("[data-testid=extraction-field-hint]")!;
    await typeInto(input(), "Total");
    await click(addButton());
    expect(chips()).toEqual(["Total"]);
    expect(hint().textContent).toBe("");
    await typeInto(input(), " total ");
    expect(addButton().disabled).toBe(true);
    expect(hint().textContent).toBe("“Total” is already in the list.");
    expect(input().getAttribute("aria-describedby")).toBe(hint().id);
    expect(await pressKey(input(), "Enter")).toBe(true);
    expect(chips()).toEqual(["Total"]);
    expect(saved()).toBe('["Total"]');
  });
});
