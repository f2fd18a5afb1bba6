// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { MethodId, setTransport } from "../../bridge";
import { initI18n } from "../../i18n";
import { installFakeBridge } from "../../net/test-support/fakeBridge";

const account = vi.hoisted(() => ({ signOut: vi.fn() }));
vi.mock("../../account/AuthProvider", () => ({ useAccount: () => account }));
const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), info: vi.fn() }));
vi.mock("sonner", () => ({ toast: toasts }));

import { NavigationGuardProvider, useGuard } from "../guard/NavigationGuard";
import { TooltipProvider } from "../../ui/Tooltip";
import { SignOutButton } from "./SignOutButton";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Guard({ message }: { message?: string }) {
  useGuard(true, message);
  return null;
}

let host: HTMLDivElement;
let root: Root;

function render(guards: Array<string | undefined>) {
  act(() =>
    root.render(
      <TooltipProvider>
        <NavigationGuardProvider>
          {guards.map((m, i) => (
            <Guard key={i} message={m} />
          ))}
          <SignOutButton />
        </NavigationGuardProvider>
      </TooltipProvider>,
    ),
  );
}

const button = () => host.querySelector<HTMLButtonElement>("[data-testid=sign-out]")!;

beforeAll(async () => {
  await initI18n();
});

beforeEach(() => {
  vi.clearAllMocks();
  installFakeBridge().on(MethodId.WindowService_SetCloseGuard, () => null);
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(async () => {
  act(() => root.unmount());
  host.remove();
  // Let the guard's last close-guard update reach the fake bridge before it goes.
  await new Promise((r) => setTimeout(r, 0));
  setTransport(null);
});

describe("sign-out", () => {
  it("is refused with the first guard's message while a workflow runs", async () => {
    render(["PDF OCR is running", "second"]);
    await act(async () => button().click());
    expect(toasts.info).toHaveBeenCalledWith("PDF OCR is running");
    expect(account.signOut).not.toHaveBeenCalled();
  });

  it("uses the default notice when the first guard has no message", async () => {
    render([undefined]);
    await act(async () => button().click());
    expect(toasts.info).toHaveBeenCalledWith(
      "An operation is in progress. If you leave now, your progress will be lost.",
    );
    expect(account.signOut).not.toHaveBeenCalled();
  });

  it("signs out otherwise, busy and disabled until it has finished, whatever the outcome", async () => {
    let finish!: (v: unknown) => void;
    account.signOut.mockReturnValue(new Promise((r) => (finish = r)));
    render([]);
    await act(async () => button().click());
    expect(account.signOut).toHaveBeenCalledTimes(1);
    expect(button().disabled).toBe(true);
    await act(async () => finish({ error: { message: "network down" } }));
    expect(button().disabled).toBe(false);
  });
});
