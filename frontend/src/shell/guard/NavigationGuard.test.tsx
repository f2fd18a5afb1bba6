// @vitest-environment happy-dom
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { createMemoryRouter, Link, Outlet, RouterProvider, useLocation } from "react-router-dom";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { MethodId, setTransport } from "../../bridge";
import { initI18n } from "../../i18n";
import { FakeBridge, installFakeBridge } from "../../net/test-support/fakeBridge";
import { NavigationGuardProvider, useGuard, useGuardedNavigate, useNavigationGuard, type NavigationGuardApi } from "./NavigationGuard";

const toastInfo = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { info: toastInfo, success: vi.fn(), error: vi.fn() } }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const DEFAULT = "An operation is in progress. If you leave now, your progress will be lost.";
const PDF = "PDF OCR is in progress. Leaving now will cause the task to fail.";
const IMG = "Image processing is in progress. Leaving now will cause the task to fail.";

let bridge: FakeBridge;
let root: Root | null = null;
let container: HTMLElement;
let api: NavigationGuardApi;

beforeAll(async () => {
  localStorage.setItem("i18nextLng", "en");
  await initI18n();
});

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on(MethodId.WindowService_SetCloseGuard, () => null);
  bridge.on(MethodId.WindowService_ForceClose, () => null);
  toastInfo.mockClear();
  container = document.createElement("div");
  document.body.appendChild(container);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  container.remove();
  setTransport(null);
  vi.restoreAllMocks();
});

function Probe() {
  api = useNavigationGuard();
  return null;
}

function Guard({ active, message }: { active: boolean; message?: string }) {
  useGuard(active, message);
  return null;
}

type GuardSpec = { id: string; active: boolean; message?: string };
let setGuards: (g: GuardSpec[]) => void = () => undefined;

function Screen() {
  const [guards, set] = useState<GuardSpec[]>([]);
  setGuards = set;
  return (
    <>
      <Probe />
      {guards.map((g) => (
        <Guard key={g.id} active={g.active} message={g.message} />
      ))}
    </>
  );
}

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

async function mountPlain(): Promise<void> {
  root = createRoot(container);
  await act(async () => {
    root!.render(
      <NavigationGuardProvider>
        <Screen />
      </NavigationGuardProvider>,
    );
  });
  await flush();
}

async function guards(g: GuardSpec[]): Promise<void> {
  await act(async () => setGuards(g));
  await flush();
}

const closeGuardCalls = () => bridge.callsOf(MethodId.WindowService_SetCloseGuard).map((a) => a[0]);
const forceCloseCount = () => bridge.callsOf(MethodId.WindowService_ForceClose).length;

async function requestClose(): Promise<void> {
  await act(async () => bridge.emit("window:close-requested", null));
  await flush();
}

describe("keeping the native flag in step", () => {
  it("sends the flag once at start and whenever the number of guards changes", async () => {
    await mountPlain();
    expect(closeGuardCalls()).toEqual([false]);
    await guards([{ id: "a", active: true, message: PDF }]);
    expect(closeGuardCalls()).toEqual([false, true]);
    await guards([{ id: "a", active: true, message: PDF }, { id: "b", active: true, message: IMG }]);
    expect(closeGuardCalls()).toEqual([false, true, true]);
    await guards([{ id: "a", active: false, message: PDF }, { id: "b", active: true, message: IMG }]);
    await guards([{ id: "a", active: false, message: PDF }, { id: "b", active: false, message: IMG }]);
    expect(closeGuardCalls()).toEqual([false, true, true, true, false]);
    expect(api.guarded).toBe(false);
  });

  it("sends each flag only after the previous call finished, so the last one wins", async () => {
    const pending: Array<() => void> = [];
    bridge.on(MethodId.WindowService_SetCloseGuard, () => new Promise<null>((r) => pending.push(() => r(null))));
    await mountPlain();
    await guards([{ id: "a", active: true }]);
    await guards([{ id: "a", active: false }]);
    expect(closeGuardCalls()).toEqual([false]);
    for (let i = 0; i < 3; i++) {
      pending.shift()?.();
      await flush();
    }
    expect(closeGuardCalls()).toEqual([false, true, false]);
  });

  it("logs a failed SetCloseGuard and carries on", async () => {
    bridge.on(MethodId.WindowService_SetCloseGuard, () => {
      throw new Error("bridge down");
    });
    await mountPlain();
    await guards([{ id: "a", active: true }]);
    expect(api.guarded).toBe(true);
    const errors = bridge.logs.filter((l) => l.level === "error");
    expect(errors.length).toBe(2);
    expect(errors[0].message).toMatch(/^\[Guard\] Failed to update the close guard: .*bridge down/);
  });
});

describe("answering a refused close", () => {
  it("while guarded shows the guard's message each time and leaves the window open", async () => {
    await mountPlain();
    await guards([{ id: "a", active: true, message: PDF }]);
    await requestClose();
    await requestClose();
    expect(toastInfo.mock.calls).toEqual([[PDF], [PDF]]);
    expect(forceCloseCount()).toBe(0);
  });

  it("shows the default text for a guard without a message", async () => {
    await mountPlain();
    await guards([{ id: "a", active: true }]);
    await requestClose();
    expect(toastInfo.mock.calls).toEqual([[DEFAULT]]);
  });

  it("closes the window when the last guard went away after the native side refused", async () => {
    await mountPlain();
    await guards([{ id: "a", active: true, message: PDF }]);
    // The native side refuses and emits; the guard disappears before the page handles the event.
    await guards([{ id: "a", active: false, message: PDF }]);
    await requestClose();
    expect(toastInfo).not.toHaveBeenCalled();
    expect(forceCloseCount()).toBe(1);
  });

  it("logs a failed ForceClose", async () => {
    bridge.on(MethodId.WindowService_ForceClose, () => {
      throw new Error("no window");
    });
    await mountPlain();
    await requestClose();
    expect(bridge.logs.some((l) => l.level === "error" && l.message.startsWith("[Guard] Failed to close the window:"))).toBe(true);
  });

  it("shows the first registered guard's message, then the next one's", async () => {
    await mountPlain();
    await guards([{ id: "a", active: true, message: PDF }, { id: "b", active: true, message: IMG }]);
    expect(api.firstMessage()).toBe(PDF);
    await requestClose();
    await guards([{ id: "a", active: false, message: PDF }, { id: "b", active: true, message: IMG }]);
    await requestClose();
    expect(toastInfo.mock.calls).toEqual([[PDF], [IMG]]);
  });

  it("a guard whose message changes is re-added at the end", async () => {
    await mountPlain();
    await guards([{ id: "a", active: true, message: "one" }, { id: "b", active: true, message: IMG }]);
    await guards([{ id: "a", active: true, message: "two" }, { id: "b", active: true, message: IMG }]);
    expect([...api.guards.values()].map((g) => g.message)).toEqual([IMG, "two"]);
    expect(api.firstMessage()).toBe(IMG);
  });

  it("stops listening when the provider goes away", async () => {
    await mountPlain();
    expect(bridge.listenerCount("window:close-requested")).toBe(1);
    await act(async () => root?.unmount());
    root = null;
    expect(bridge.listenerCount("window:close-requested")).toBe(0);
  });
});

describe("in-page navigation", () => {
  let navigateGuarded: ReturnType<typeof useGuardedNavigate> = () => false;

  function Page({ name }: { name: string }) {
    const loc = useLocation();
    navigateGuarded = useGuardedNavigate();
    return (
      <div>
        <span data-testid="where">{`${name}:${loc.pathname}`}</span>
        <Link to="/other" data-testid="to-other">other</Link>
        <Link to="/pdf-ocr?x=1" data-testid="same-screen">same</Link>
      </div>
    );
  }

  async function mountRouted(): Promise<void> {
    const router = createMemoryRouter(
      [
        {
          path: "/",
          element: (
            <NavigationGuardProvider>
              <Screen />
              <RoutedOutlet />
            </NavigationGuardProvider>
          ),
          children: [
            { path: "pdf-ocr", element: <Page name="pdf" /> },
            { path: "other", element: <Page name="other" /> },
          ],
        },
      ],
      { initialEntries: ["/pdf-ocr"] },
    );
    root = createRoot(container);
    await act(async () => root!.render(<RouterProvider router={router} />));
    await flush();
  }

  const where = () => container.querySelector('[data-testid="where"]')?.textContent;
  const click = async (id: string) => {
    await act(async () => {
      (container.querySelector(`[data-testid="${id}"]`) as HTMLElement).dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
    });
    await flush();
  };

  it("holds back a link to another screen while guarded and shows the notice", async () => {
    await mountRouted();
    await guards([{ id: "a", active: true, message: PDF }]);
    await click("to-other");
    expect(where()).toBe("pdf:/pdf-ocr");
    expect(toastInfo.mock.calls).toEqual([[PDF]]);
  });

  it("lets a move within the same screen through", async () => {
    await mountRouted();
    await guards([{ id: "a", active: true, message: PDF }]);
    await click("same-screen");
    expect(where()).toBe("pdf:/pdf-ocr");
    expect(toastInfo).not.toHaveBeenCalled();
  });

  it("navigates freely once the guards are gone", async () => {
    await mountRouted();
    await guards([{ id: "a", active: true, message: PDF }]);
    await guards([]);
    await click("to-other");
    expect(where()).toBe("other:/other");
    expect(toastInfo).not.toHaveBeenCalled();
  });

  it("useGuardedNavigate refuses while guarded and reports it", async () => {
    await mountRouted();
    await guards([{ id: "a", active: true }]);
    let moved = true;
    await act(async () => {
      moved = navigateGuarded("/other");
    });
    await flush();
    expect(moved).toBe(false);
    expect(where()).toBe("pdf:/pdf-ocr");
    expect(toastInfo.mock.calls).toEqual([[DEFAULT]]);
  });
});

describe("leaving during work that can stop", () => {
  const dialog = () => document.querySelector<HTMLElement>('[data-testid="leave-dialog"]');
  const press = async (id: string) => {
    await act(async () => document.querySelector<HTMLElement>(`[data-testid="${id}"]`)!.click());
    await flush();
  };

  /** A guard whose stop ends the work a moment later, as a run that pauses its file. */
  function stoppable(key: string, calls: string[]) {
    api.register(key, {
      message: PDF,
      stopHint: "The file pauses.",
      stop: async () => {
        calls.push(`stop ${key}`);
        await Promise.resolve();
        api.unregister(key);
      },
    });
  }

  it("asks on a close; Keep working stays and stops nothing", async () => {
    await mountPlain();
    const calls: string[] = [];
    await act(async () => stoppable("run", calls));
    await requestClose();
    expect(dialog()?.textContent).toContain("Stop the running task?");
    expect(dialog()?.textContent).toContain("The file pauses.");
    expect(document.activeElement?.getAttribute("data-testid")).toBe("leave-keep-working");
    await press("leave-keep-working");
    expect(dialog()).toBeNull();
    expect(calls).toEqual([]);
    expect(forceCloseCount()).toBe(0);
    expect(toastInfo).not.toHaveBeenCalled();
  });

  it("Stop and leave stops the work, waits for it to rest, then closes the window once", async () => {
    await mountPlain();
    const calls: string[] = [];
    let release: () => void = () => undefined;
    await act(async () =>
      api.register("run", {
        message: PDF,
        stop: () => {
          calls.push("stop");
          // The work comes to rest later, when its file has paused.
          release = () => api.unregister("run");
        },
      }),
    );
    await requestClose();
    await press("leave-stop");
    expect(calls).toEqual(["stop"]);
    expect(dialog()?.textContent).toContain("Stopping…");
    expect(forceCloseCount()).toBe(0);
    await act(async () => release());
    await flush();
    expect(forceCloseCount()).toBe(1);
    expect(dialog()).toBeNull();
  });

  it("goes ahead without asking further when the work ends by itself while the question is open", async () => {
    await mountPlain();
    await act(async () => api.register("run", { message: PDF, stopHint: "The file pauses.", stop: () => undefined }));
    await requestClose();
    expect(dialog()).not.toBeNull();
    // The run completes: nothing would stop, so nothing is said about lost work.
    await act(async () => api.unregister("run"));
    await flush();
    expect(dialog()).toBeNull();
    expect(forceCloseCount()).toBe(1);
    expect(document.body.textContent).not.toContain("will be lost");
  });

  it("says what stopping does to each kind of work that would stop", async () => {
    await mountPlain();
    await act(async () => {
      api.register("pdf", { message: PDF, stopHint: "The file pauses.", stop: () => undefined });
      api.register("images", { message: "Images.", stopHint: "Sent images are finished first.", stop: () => undefined });
    });
    await requestClose();
    const text = dialog()?.textContent ?? "";
    expect(text).toContain("The file pauses. Sent images are finished first.");
    await press("leave-keep-working");
  });

  it("refuses with the notice while any guard cannot stop (an export that must finish)", async () => {
    await mountPlain();
    const calls: string[] = [];
    await act(async () => {
      stoppable("run", calls);
      api.register("export", { message: "Exporting." });
    });
    await requestClose();
    expect(dialog()).toBeNull();
    expect(toastInfo.mock.calls).toEqual([[PDF]]);
    expect(calls).toEqual([]);
  });

  it("holds a link back until Stop and leave, then goes where it led", async () => {
    const router = createMemoryRouter(
      [
        {
          path: "/",
          element: (
            <NavigationGuardProvider>
              <Probe />
              <Outlet />
            </NavigationGuardProvider>
          ),
          children: [
            { path: "pdf-ocr", element: <Link to="/other" data-testid="to-other">other</Link> },
            { path: "other", element: <span data-testid="arrived">other</span> },
          ],
        },
      ],
      { initialEntries: ["/pdf-ocr"] },
    );
    root = createRoot(container);
    await act(async () => root!.render(<RouterProvider router={router} />));
    await flush();
    const calls: string[] = [];
    await act(async () => stoppable("run", calls));
    const follow = async () => {
      await act(async () => {
        container.querySelector<HTMLElement>('[data-testid="to-other"]')!.dispatchEvent(
          new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }),
        );
      });
      await flush();
    };
    await follow();
    expect(dialog()).not.toBeNull();
    await press("leave-keep-working");
    expect(router.state.location.pathname).toBe("/pdf-ocr");
    await follow();
    await press("leave-stop");
    await flush();
    expect(calls).toEqual(["stop run"]);
    expect(router.state.location.pathname).toBe("/other");
    expect(container.querySelector('[data-testid="arrived"]')).not.toBeNull();
    expect(dialog()).toBeNull();
  });
});

function RoutedOutlet() {
  return <Outlet />;
}
