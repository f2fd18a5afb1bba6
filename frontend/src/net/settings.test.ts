import { afterEach, describe, expect, it, vi } from "vitest";

afterEach(() => {
  vi.unstubAllEnvs();
  vi.resetModules();
});

describe("settings", () => {
  it("defaults to the bundled local service", async () => {
    for (const k of ["API_BASE_URL", "WEBSITE_URL", "SUPPORT_EMAIL", "BACKEND_URL", "BACKEND_ANON_KEY", "ANALYTICS_TOKEN", "ANALYTICS_ENDPOINT", "CLIENT_VERSION"]) {
      vi.stubEnv(`QUILLAN_${k}`, "");
    }
    const { settings, apiUrl, websitePage, supportMailto } = await import("./settings");
    expect(settings).toEqual({
      apiBaseUrl: "http://127.0.0.1:8787/api/v1",
      websiteUrl: "http://127.0.0.1:8787",
      supportEmail: "support@quillan.app",
      backendUrl: "http://127.0.0.1:8787",
      backendAnonKey: "quillan-local-anon-key",
      analyticsToken: "",
      analyticsEndpoint: "",
      clientVersion: "0.5.0",
    });
    expect(apiUrl("/auth/signup")).toBe("http://127.0.0.1:8787/api/v1/auth/signup");
    expect(websitePage("pricing")).toBe("http://127.0.0.1:8787/pricing");
    expect(supportMailto()).toBe("mailto:support@quillan.app");
  });

  it("takes the build's values and drops trailing slashes", async () => {
    vi.stubEnv("QUILLAN_API_BASE_URL", "https://quillan.app/api/v1/");
    vi.stubEnv("QUILLAN_WEBSITE_URL", "https://quillan.app/");
    vi.stubEnv("QUILLAN_CLIENT_VERSION", "1.2.3");
    const { settings, apiUrl } = await import("./settings");
    expect(settings.apiBaseUrl).toBe("https://quillan.app/api/v1");
    expect(settings.websiteUrl).toBe("https://quillan.app");
    expect(settings.clientVersion).toBe("1.2.3");
    expect(apiUrl("/desktop/version")).toBe("https://quillan.app/api/v1/desktop/version");
  });
});
