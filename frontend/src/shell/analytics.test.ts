// @vitest-environment happy-dom
import posthog from "posthog-js";
import { afterEach, describe, expect, it, vi } from "vitest";
import { startAnalytics } from "./analytics";

describe("startAnalytics", () => {
  afterEach(() => vi.restoreAllMocks());

  it("stays off with an empty token", () => {
    const init = vi.spyOn(posthog, "init").mockImplementation(() => posthog);
    expect(startAnalytics("", "https://collect.example")).toBe(posthog);
    expect(startAnalytics("   ", "")).toBe(posthog);
    expect(init).not.toHaveBeenCalled();
  });

  it("starts with the token and endpoint, loading no code from the network", () => {
    const init = vi.spyOn(posthog, "init").mockImplementation(() => posthog);
    const token = "phc_" + "x".repeat(44);
    startAnalytics(token, "https://collect.example");
    expect(init).toHaveBeenCalledTimes(1);
    const [usedToken, config] = init.mock.calls[0];
    expect(usedToken).toBe(token);
    expect(config).toMatchObject({ api_host: "https://collect.example", disable_external_dependency_loading: true });
  });

  it("keeps the client's own endpoint when none is set", () => {
    const init = vi.spyOn(posthog, "init").mockImplementation(() => posthog);
    startAnalytics("phc_token", "");
    expect(init.mock.calls[0][1]).not.toHaveProperty("api_host");
  });
});
