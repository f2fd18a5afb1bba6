// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { toast } from "sonner";
import { beforeAll, describe, expect, it } from "vitest";
import { initI18n } from "../i18n";
import { AppToaster } from "./AppToaster";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeAll(async () => {
  localStorage.setItem("i18nextLng", "en");
  await initI18n();
});

describe("notices", () => {
  it("never take part in the Tab order, however many arrive", async () => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () => root.render(<AppToaster />));
    await act(async () => {
      toast.success("Sign in successful");
      toast.info("One more");
      await new Promise((r) => setTimeout(r, 20));
    });
    const notices = [...host.querySelectorAll<HTMLElement>("[data-sonner-toast]")];
    expect(notices.length).toBe(2);
    expect(notices.map((n) => n.tabIndex)).toEqual([-1, -1]);
    expect(notices.map((n) => n.textContent)).toEqual(expect.arrayContaining([expect.stringContaining("Sign in successful")]));
    await act(async () => root.unmount());
    host.remove();
  });
});
