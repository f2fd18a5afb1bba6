// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { createMemoryRouter, RouterProvider } from "react-router-dom";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { MethodId, setTransport } from "../../bridge";
import { changeLanguage, initI18n } from "../../i18n";
import { websitePage } from "../../net/settings";
import { installFakeBridge, type FakeBridge } from "../../net/test-support/fakeBridge";

const state = vi.hoisted(() => ({
  account: { user: null as Record<string, unknown> | null, balance: 0, refreshUser: vi.fn() },
}));
vi.mock("../../account/AuthProvider", () => ({ useAccount: () => state.account }));

import { TooltipProvider } from "../../ui/Tooltip";
import { AppSidebar } from "./AppSidebar";
import { SidebarProvider } from "./SidebarProvider";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
let fake: FakeBridge;

function render(path: string) {
  // A fresh root each time: a router keeps the location it started with.
  act(() => root.unmount());
  root = createRoot(host);
  const router = createMemoryRouter([{ path: "*", element: <AppSidebar /> }], { initialEntries: [path] });
  act(() =>
    root.render(
      <TooltipProvider>
        <SidebarProvider>
          <RouterProvider router={router} />
        </SidebarProvider>
      </TooltipProvider>,
    ),
  );
}

const $ = <T extends Element = HTMLElement>(sel: string) => host.querySelector<T>(sel)!;

beforeAll(async () => {
  await initI18n();
});

beforeEach(() => {
  Object.defineProperty(window, "innerWidth", { configurable: true, value: 1280 });
  fake = installFakeBridge().on(MethodId.AppService_OpenBrowser, () => null);
  state.account = { user: null, balance: 0, refreshUser: vi.fn() };
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setTransport(null);
});

describe("sidebar", () => {
  it("lists the two groups in order and marks only the exact path active", () => {
    render("/image-table");
    const groups = [...host.querySelectorAll("[role=group]")].map((g) => g.textContent);
    expect(groups).toEqual(["PDFText", "ImagesTextTablesData Extraction"]);
    const active = [...host.querySelectorAll("a[aria-current=page]")].map((a) => a.getAttribute("href"));
    expect(active).toEqual(["/image-table"]);
    render("/image-table/x");
    expect(host.querySelectorAll("a[aria-current=page]")).toHaveLength(0);
  });

  it("shows a placeholder until the profile is read, then the balance grouped as the language writes numbers", async () => {
    render("/");
    expect($("[data-testid=sidebar-balance]").textContent).toBe("Credits: Loading balance");
    expect(host.querySelector("[data-testid=balance-placeholder]")).not.toBeNull();
    state.account = { user: { email: "a@b.co", credits: 5, subscription_credits: null }, balance: 5, refreshUser: vi.fn() };
    render("/");
    expect($("[data-testid=sidebar-balance]").textContent).toBe("Credits: 5");
    expect($("[data-testid=sidebar-profile]").textContent).toBe("a@b.co");
    state.account = { user: { credits: 1234567 }, balance: 1234567, refreshUser: vi.fn() };
    render("/");
    expect($("[data-testid=sidebar-balance]").textContent).toBe("Credits: 1,234,567");
    await act(async () => {
      await changeLanguage("ru");
    });
    // Russian groups digits with a no-break space.
    expect($("[data-testid=sidebar-balance]").textContent).toBe("Кредиты: 1\u00a0234\u00a0567");
    await act(async () => {
      await changeLanguage("en");
    });
  });

  it("names each item with its group, and says which items open the browser", () => {
    render("/");
    const names = [...host.querySelectorAll("nav a")].map((a) => a.getAttribute("aria-label"));
    expect(names).toEqual(["PDF: Text", "Images: Text", "Images: Tables", "Images: Data Extraction"]);
    for (const id of ["sidebar-balance", "sidebar-profile"]) {
      const describedBy = $(`[data-testid=${id}]`).getAttribute("aria-describedby")!;
      expect(document.getElementById(describedBy)!.textContent).toBe("Opens in your browser");
    }
    expect($<HTMLImageElement>("img").alt).toBe("Quillan Logo");
  });

  it("opens pricing and the profile page in the browser", async () => {
    render("/");
    await act(async () => $("[data-testid=sidebar-balance]").click());
    await act(async () => $("[data-testid=sidebar-profile]").click());
    expect(fake.callsOf(MethodId.AppService_OpenBrowser)).toEqual([[websitePage("/pricing")], [websitePage("/app/profile")]]);
  });

  it("refreshes without activating the balance, disabled and spinning until done", async () => {
    let finish!: () => void;
    state.account.refreshUser.mockReturnValue(new Promise<void>((r) => (finish = r)));
    render("/");
    const refresh = $<HTMLButtonElement>("button[aria-label='Refresh credits']");
    await act(async () => refresh.click());
    expect(state.account.refreshUser).toHaveBeenCalledTimes(1);
    expect(refresh.disabled).toBe(true);
    expect(refresh.querySelector("svg")?.getAttribute("class")).toContain("animate-spin");
    expect(fake.callsOf(MethodId.AppService_OpenBrowser)).toEqual([]);
    await act(async () => finish());
    expect(refresh.disabled).toBe(false);
  });
});
