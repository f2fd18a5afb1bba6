// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { createMemoryRouter, RouterProvider } from "react-router-dom";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { MethodId, setTransport } from "../../bridge";
import { initI18n } from "../../i18n";
import { websitePage } from "../../net/settings";
import { installFakeBridge, type FakeBridge } from "../../net/test-support/fakeBridge";
import { Dashboard } from "./Dashboard";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let fake: FakeBridge;
let host: HTMLDivElement;
let root: Root;

async function show(answer: () => unknown) {
  fake.on(MethodId.APIService_DoJSON, answer);
  const router = createMemoryRouter(
    [
      { path: "/", element: <Dashboard /> },
      { path: "/pdf-ocr", element: <div data-testid="pdf-screen" /> },
    ],
    { initialEntries: ["/"] },
  );
  await act(async () => {
    root.render(<RouterProvider router={router} />);
  });
  // Let the version answer arrive.
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  return router;
}

const banner = () => host.querySelector("[data-testid=update-banner]");
const footerVersion = () => host.querySelector("[data-testid=footer-version]")?.textContent ?? "";

beforeAll(async () => {
  await initI18n();
});

beforeEach(() => {
  fake = installFakeBridge();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setTransport(null);
  vi.restoreAllMocks();
});

describe("dashboard", () => {
  it.each([
    ['{"version":"0.5.1"}', 200, "0.5.1"],
    ['{"version":1}', 200, "1"],
    ['{"version":"0.6"}', 500, "0.6"],
  ])("answer %s (status %i) shows the banner for v%s", async (body, status, latest) => {
    await show(() => ({ status, body }));
    expect(banner()?.textContent).toContain("New Version Available");
    expect(banner()?.textContent).toContain(`v${latest}`);
    expect(banner()?.textContent).toContain(
      "Current version is v0.5.0. Please update to the latest version to get new features and performance improvements.",
    );
    expect(footerVersion()).toBe(`Update Now v${latest}`);
  });

  it.each([
    ['{"version":"0.5.0"}'],
    ['{"version":"0.4.9"}'],
    ['{"latest":"9"}'],
    ["not json"],
  ])("answer %s shows no banner and the current version", async (body) => {
    await show(() => ({ status: 200, body }));
    expect(banner()).toBeNull();
    expect(footerVersion()).toBe("v0.5.0");
  });

  it("opens the download page from the banner", async () => {
    fake.on(MethodId.AppService_OpenBrowser, () => null);
    await show(() => ({ status: 200, body: '{"version":"2.0.0"}' }));
    await act(async () => {
      banner()!.querySelector("button")!.click();
    });
    expect(fake.callsOf(MethodId.AppService_OpenBrowser)).toEqual([[websitePage("/desktop")]]);
  });

  it("lists the cards in order; the coming-soon card is no link and its action is disabled", async () => {
    await show(() => ({ status: 200, body: "{}" }));
    const cards = [...host.querySelectorAll<HTMLElement>("[data-testid=feature-card]")];
    expect(cards.map((c) => c.querySelector("h3")?.textContent)).toEqual([
      "PDF OCR",
      "PDF Table Extraction",
      "Image OCR",
      "Image Table Extraction",
      "Structured Image Extraction",
    ]);
    expect(cards.map((c) => c.tagName)).toEqual(["A", "DIV", "A", "A", "A"]);
    expect(cards[1].querySelector("button")?.disabled).toBe(true);
    expect(cards[0].querySelector("button")).toBeNull();
  });

  it("opens a card on Space", async () => {
    const router = await show(() => ({ status: 200, body: "{}" }));
    const card = host.querySelector<HTMLElement>("[data-testid=feature-card]")!;
    await act(async () => {
      card.dispatchEvent(new KeyboardEvent("keydown", { key: " ", bubbles: true, cancelable: true }));
    });
    expect(router.state.location.pathname).toBe("/pdf-ocr");
  });
});
