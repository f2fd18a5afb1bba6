// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { isNarrowWidth, isToggleShortcut, sidebarCookie } from "./sidebarState";
import { SidebarProvider, useSidebar, type SidebarState } from "./SidebarProvider";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("sidebar rules", () => {
  it("writes the cookie with path and a seven-day age", () => {
    expect(sidebarCookie(true)).toBe("sidebar_state=true; path=/; max-age=604800");
    expect(sidebarCookie(false)).toBe("sidebar_state=false; path=/; max-age=604800");
  });

  it.each([
    [767, true],
    [768, false],
    [1280, false],
    [0, true],
  ])("width %i is narrow: %s", (w, narrow) => {
    expect(isNarrowWidth(w)).toBe(narrow);
  });

  it.each([
    [{ key: "b", code: "KeyB", ctrlKey: true }, true],
    [{ key: "b", code: "KeyB", metaKey: true }, true],
    // A Cyrillic layout: the same key gives another letter.
    [{ key: "и", code: "KeyB", ctrlKey: true }, true],
    // Shift turns the key into "B": Control+Shift+B is another shortcut.
    [{ key: "B", code: "KeyB", ctrlKey: true, shiftKey: true }, false],
    [{ key: "b", code: "KeyB", ctrlKey: true, altKey: true }, false],
    [{ key: "b", code: "KeyB" }, false],
    // A layout where "b" sits elsewhere: the physical key decides.
    [{ key: "b", code: "KeyN", ctrlKey: true }, false],
    [{ key: "n", code: "KeyN", ctrlKey: true }, false],
    // No physical key known: the character decides.
    [{ key: "b", code: "", ctrlKey: true }, true],
  ])("shortcut %j → %s", (e, yes) => {
    expect(isToggleShortcut({ ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...e })).toBe(yes);
  });
});

describe("SidebarProvider", () => {
  let host: HTMLDivElement;
  let root: Root;
  let latest: SidebarState;
  const cookieWrites: string[] = [];

  function Probe() {
    latest = useSidebar();
    return null;
  }

  function setWidth(w: number) {
    Object.defineProperty(window, "innerWidth", { configurable: true, value: w });
  }

  function mount() {
    act(() => {
      root.render(
        <SidebarProvider>
          <Probe />
        </SidebarProvider>,
      );
    });
  }

  function press(init: KeyboardEventInit) {
    const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
    act(() => {
      document.body.dispatchEvent(e);
    });
    return e;
  }

  beforeEach(() => {
    cookieWrites.length = 0;
    Object.defineProperty(document, "cookie", {
      configurable: true,
      get: () => cookieWrites.join("; "),
      set: (v: string) => {
        cookieWrites.push(v);
      },
    });
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
  });

  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  it("starts expanded on a wide window and writes nothing at start", () => {
    setWidth(1280);
    mount();
    expect(latest.state).toBe("expanded");
    expect(latest.open).toBe(true);
    expect(latest.isMobile).toBe(false);
    expect(latest.openMobile).toBe(false);
    expect(cookieWrites).toEqual([]);
  });

  it("toggling on a wide window flips open and writes the cookie each time", () => {
    setWidth(1280);
    mount();
    act(() => latest.toggleSidebar());
    expect(latest.state).toBe("collapsed");
    act(() => latest.toggleSidebar());
    expect(latest.state).toBe("expanded");
    expect(cookieWrites).toEqual([sidebarCookie(false), sidebarCookie(true)]);
  });

  it("toggling on a narrow window flips the slide-over only and writes no cookie", () => {
    setWidth(600);
    mount();
    expect(latest.isMobile).toBe(true);
    act(() => latest.toggleSidebar());
    expect(latest.openMobile).toBe(true);
    expect(latest.open).toBe(true);
    act(() => latest.setOpenMobile(false));
    expect(latest.openMobile).toBe(false);
    expect(cookieWrites).toEqual([]);
  });

  it("Control+B and Command+B toggle and suppress the default; Control+Shift+B does not", () => {
    setWidth(1280);
    mount();
    const ctrl = press({ key: "b", ctrlKey: true });
    expect(ctrl.defaultPrevented).toBe(true);
    expect(latest.open).toBe(false);
    press({ key: "b", metaKey: true });
    expect(latest.open).toBe(true);
    const shifted = press({ key: "B", ctrlKey: true, shiftKey: true });
    expect(shifted.defaultPrevented).toBe(false);
    expect(latest.open).toBe(true);
    press({ key: "b" });
    expect(latest.open).toBe(true);
    expect(cookieWrites).toHaveLength(2);
  });

  it("re-decides narrowness when the width crosses the breakpoint", () => {
    setWidth(1280);
    mount();
    expect(latest.isMobile).toBe(false);
    setWidth(700);
    act(() => {
      window.dispatchEvent(new Event("resize"));
    });
    expect(latest.isMobile).toBe(true);
  });
});
