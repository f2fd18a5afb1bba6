// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { MethodId, setTransport } from "../bridge";
import { initI18n } from "../i18n";
import { installFakeBridge, type FakeBridge } from "../net/test-support/fakeBridge";
import { AuthProvider, useAccount, type AccountState } from "./AuthProvider";
import { CreditsDialogProvider, useCreditsDialog, type CreditsDialogApi } from "./CreditsDialog";
import { FakeBackend } from "./test-support/fakeBackend";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let bridge: FakeBridge;
let fake: FakeBackend;
let root: Root | null;
let container: HTMLElement;
let dialog: CreditsDialogApi;
let account: AccountState;

beforeAll(async () => {
  localStorage.setItem("i18nextLng", "en");
  await initI18n();
});

beforeEach(() => {
  bridge = installFakeBridge();
  fake = new FakeBackend();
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
  dialog = useCreditsDialog();
  account = useAccount();
  return null;
}

async function flush() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
}

async function mount() {
  fake.session = fake.makeSession("u1");
  root = createRoot(container);
  await act(async () =>
    root!.render(
      <AuthProvider client={fake.client}>
        <CreditsDialogProvider>
          <Probe />
        </CreditsDialogProvider>
      </AuthProvider>,
    ),
  );
  await flush();
}

const q = (id: string) => document.querySelector(`[data-testid="${id}"]`) as HTMLButtonElement | null;
async function press(id: string) {
  await act(async () => {
    q(id)!.click();
  });
  await flush();
}
async function open() {
  await act(async () => dialog.openCreditsDialog());
  await flush();
}

describe("AuthProvider", () => {
  it("offers session, profile and balance to the screens", async () => {
    await mount();
    expect(account.loading).toBe(false);
    expect(account.session?.user.id).toBe("u1");
    expect(account.user?.email).toBe("u1@example.com");
    expect(account.balance).toBe(3);
  });
});

describe("insufficient-credits dialog", () => {
  it("shows its texts and buttons in order", async () => {
    await mount();
    expect(q("credits-dialog")).toBeNull();
    await open();
    const d = q("credits-dialog")!;
    expect(d.textContent).toContain("Insufficient credits");
    expect(d.textContent).toContain("Add credits to continue. After payment, click “Recharge completed” to refresh your balance, then retry the task.");
    expect([...d.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Cancel", "Recharge completed", "Add credits"]);
    expect(q("credits-dialog-error")).toBeNull();
  });

  it("Add credits opens the pricing page and stays open", async () => {
    bridge.on(MethodId.AppService_OpenBrowser, () => null);
    await mount();
    await open();
    await press("credits-dialog-recharge");
    expect(bridge.callsOf(MethodId.AppService_OpenBrowser)).toEqual([["http://127.0.0.1:8787/pricing"]]);
    expect(q("credits-dialog")).not.toBeNull();
  });

  it("a failed open shows the error line as an alert and logs it; opening again hides it", async () => {
    bridge.on(MethodId.AppService_OpenBrowser, () => {
      throw new Error("no browser");
    });
    await mount();
    await open();
    await press("credits-dialog-recharge");
    const err = q("credits-dialog-error")!;
    expect(err.getAttribute("role")).toBe("alert");
    expect(err.textContent).toBe("Could not open the pricing page. Please try again.");
    expect(bridge.logs.some((l) => l.level === "error" && l.message.startsWith("[Credits] Failed to open pricing:"))).toBe(true);
    await open();
    expect(q("credits-dialog-error")).toBeNull();
    expect(q("credits-dialog")).not.toBeNull();
  });

  it("Recharge completed disables all buttons with a spinner, refreshes, then closes", async () => {
    await mount();
    fake.autoRow = null;
    await open();
    // Opening read the balance once; the button reads it again.
    await press("credits-dialog-completed");
    expect(fake.reads).toHaveLength(2);
    for (const id of ["credits-dialog-cancel", "credits-dialog-completed", "credits-dialog-recharge"]) expect(q(id)!.disabled).toBe(true);
    expect(q("credits-dialog-completed")!.querySelector("svg.animate-spin")).not.toBeNull();
    // Meanwhile neither Escape nor a press outside dismisses it.
    await act(async () => {
      document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      q("credits-dialog-overlay")?.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    });
    await flush();
    expect(q("credits-dialog")).not.toBeNull();
    await act(async () => fake.reads[1].resolve({ id: "u1", credits: 40, subscription_credits: null }));
    await flush();
    expect(q("credits-dialog")).toBeNull();
    expect(account.balance).toBe(40);
  });

  it("a failing profile read still closes the dialog and keeps the balance", async () => {
    await mount();
    fake.autoRow = null;
    await open();
    await press("credits-dialog-completed");
    await act(async () => fake.reads[1].resolve(null, { message: "boom" }));
    await flush();
    expect(q("credits-dialog")).toBeNull();
    expect(account.balance).toBe(3);
  });

  it("reads the balance again when it opens and shows what the task needs beside what is available", async () => {
    await mount();
    expect(account.balance).toBe(3);
    fake.autoRow = null;
    await act(async () => dialog.openCreditsDialog({ needed: 12 }));
    await flush();
    expect(fake.reads).toHaveLength(1);
    expect(q("credits-dialog-needed")?.textContent).toBe("Credits needed: 12");
    // The old figure is not shown as if it were current.
    expect(q("credits-dialog-available")?.textContent).toBe("Checking your balance…");
    await act(async () => fake.reads[0].resolve({ id: "u1", credits: 5, subscription_credits: 2 }));
    await flush();
    expect(q("credits-dialog-available")?.textContent).toBe("Credits available: 7");
    expect(q("credits-dialog-figures")?.getAttribute("aria-live")).toBe("polite");
  });

  it("without a figure from the task it shows only what is available", async () => {
    await mount();
    await open();
    expect(q("credits-dialog-needed")).toBeNull();
    expect(q("credits-dialog-available")?.textContent).toBe("Credits available: 3");
  });

  it.each(["Cancel", "Escape"])("%s closes it", async (how) => {
    await mount();
    await open();
    if (how === "Cancel") await press("credits-dialog-cancel");
    else {
      await act(async () => {
        document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      });
      await flush();
    }
    expect(q("credits-dialog")).toBeNull();
  });
});
