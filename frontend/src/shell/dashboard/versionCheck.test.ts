import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MethodId, setTransport } from "../../bridge";
import { apiUrl } from "../../net";
import { installFakeBridge, type FakeBridge } from "../../net/test-support/fakeBridge";
import { fetchLatestVersion, latestVersionFromBody } from "./versionCheck";

describe("latestVersionFromBody", () => {
  it.each([
    [{ version: "0.6.0" }, "0.6.0"],
    [{ version: 1 }, "1"],
    [{ version: 0.7 }, "0.7"],
    [{ version: null }, "null"],
    [{ latest: "0.6.0" }, null],
    [[], null],
    ["0.6.0", null],
    [null, null],
  ])("%j → %j", (body, want) => {
    expect(latestVersionFromBody(body)).toBe(want);
  });
});

describe("fetchLatestVersion", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = installFakeBridge();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
  });
  afterEach(() => {
    setTransport(null);
    vi.restoreAllMocks();
  });

  it("sends one unauthenticated GET with a 15 s limit", async () => {
    fake.on(MethodId.APIService_DoJSON, () => ({ status: 200, body: '{"version":"0.6.0"}' }));
    await expect(fetchLatestVersion()).resolves.toBe("0.6.0");
    expect(fake.callsOf(MethodId.APIService_DoJSON)).toEqual([["GET", apiUrl("/desktop/version"), {}, "", 15000]]);
  });

  it("reads the body whatever the status", async () => {
    fake.on(MethodId.APIService_DoJSON, () => ({ status: 500, body: '{"version":"9.0"}' }));
    await expect(fetchLatestVersion()).resolves.toBe("9.0");
  });

  it.each([
    ["a body that is not JSON", () => ({ status: 200, body: "<html>" })],
    ["an empty body", () => ({ status: 204, body: "" })],
    [
      "a relay failure",
      () => {
        throw new Error("GET http://x: request timed out");
      },
    ],
  ])("%s gives no version and one error log line, without retry", async (_name, answer) => {
    fake.on(MethodId.APIService_DoJSON, answer);
    await expect(fetchLatestVersion()).resolves.toBeNull();
    expect(fake.callsOf(MethodId.APIService_DoJSON)).toHaveLength(1);
    const errors = fake.logs.filter((l) => l.level === "error");
    expect(errors).toHaveLength(1);
    expect(errors[0].message.startsWith("Failed to fetch latest version: ")).toBe(true);
  });
});
