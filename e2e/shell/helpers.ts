// Steps shared by the shell's end-to-end tests: signing in through the real
// screen, waiting for screens, reading the string tables the page carries.
import fs from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { repoRoot } from "../harness/paths";

export type Table = Record<string, unknown>;

export { shimPlaywrightWorlds } from "../harness/playwright-shim";

export function stringTable(code: string): Table {
  return JSON.parse(fs.readFileSync(path.join(repoRoot, "frontend/src/i18n/locales", `${code}.json`), "utf8")) as Table;
}

export function text(table: Table, key: string): string {
  let v: unknown = table;
  for (const part of key.split(".")) v = (v as Table)[part];
  if (typeof v !== "string") throw new Error(`no text for ${key}`);
  return v;
}

/** Every leaf key of a string table, dotted. */
export function keysOf(table: Table, prefix = ""): string[] {
  return Object.entries(table).flatMap(([k, v]) =>
    typeof v === "string" ? [prefix + k] : keysOf(v as Table, `${prefix}${k}.`),
  );
}

export async function routeOf(page: Page): Promise<string> {
  return page.evaluate(() => location.hash.replace(/^#/, "") || "/");
}

export async function waitForRoute(page: Page, route: string, timeoutMs = 20_000): Promise<void> {
  await page.waitForFunction((r) => (location.hash.replace(/^#/, "") || "/") === r, route, { timeout: timeoutMs });
}

export async function waitForSignInScreen(page: Page): Promise<void> {
  await page.locator("[data-testid=auth-screen]").waitFor({ timeout: 30_000 });
}

export async function waitForDashboard(page: Page): Promise<void> {
  await page.locator("[data-testid=dashboard]").waitFor({ timeout: 30_000 });
}

export async function fillSignIn(page: Page, email: string, password: string): Promise<void> {
  await page.locator("input[name=email]").fill(email);
  await page.locator("input[name=password]").fill(password);
  await page.locator("[data-testid=auth-submit]").click();
}

/** Texts of all toasts on screen right now. */
export async function toastTexts(page: Page): Promise<string[]> {
  return page.locator("[data-sonner-toast]").allInnerTexts();
}

export async function waitForToast(page: Page, wanted: string, timeoutMs = 15_000): Promise<void> {
  await page.locator("[data-sonner-toast]", { hasText: wanted }).first().waitFor({ timeout: timeoutMs });
}

/**
 * The lines of text the user can see on the screens, leaving out toasts: a toast
 * keeps the language that was active when it was raised.
 */
export async function visibleLines(page: Page): Promise<string[]> {
  const all = await page.evaluate(() => {
    const toasts = new Set(
      Array.from(document.querySelectorAll<HTMLElement>("[data-sonner-toast]")).flatMap((t) => t.innerText.split("\n")),
    );
    return document.body.innerText
      .split("\n")
      .filter((l) => !toasts.has(l))
      .join("\n");
  });
  return all
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean);
}

/** Waits until no toast is on screen (they close by themselves after 4 s). */
export async function waitForNoToast(page: Page): Promise<void> {
  await page.waitForFunction(() => document.querySelectorAll("[data-sonner-toast]").length === 0, undefined, {
    timeout: 15_000,
  });
}

/** What has the keyboard focus: its test id, tag, accessible label and text, or "body". */
export async function focused(page: Page): Promise<{ testId: string | null; tag: string; label: string | null; text: string; name: string | null }> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return { testId: null, tag: "body", label: null, text: "", name: null };
    return {
      testId: el.getAttribute("data-testid"),
      tag: el.tagName.toLowerCase(),
      label: el.getAttribute("aria-label"),
      text: (el.innerText ?? "").trim(),
      name: el.getAttribute("name"),
    };
  });
}

export interface AxNode {
  role: string;
  name: string;
  description: string;
  properties: Record<string, unknown>;
}

/** The page's accessibility tree as the web engine computes it, without ignored nodes. */
export async function accessibilityTree(page: Page): Promise<AxNode[]> {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = (await cdp.send("Accessibility.getFullAXTree")) as {
      nodes: Array<{
        ignored: boolean;
        role?: { value?: string };
        name?: { value?: string };
        description?: { value?: string };
        properties?: Array<{ name: string; value: { value?: unknown; relatedNodes?: unknown[] } }>;
      }>;
    };
    return nodes
      .filter((n) => !n.ignored)
      .map((n) => ({
        role: String(n.role?.value ?? ""),
        name: String(n.name?.value ?? ""),
        description: String(n.description?.value ?? ""),
        properties: Object.fromEntries(
          (n.properties ?? []).map((p) => [p.name, p.value.relatedNodes ? p.value.relatedNodes.length : p.value.value]),
        ),
      }));
  } finally {
    await cdp.detach().catch(() => undefined);
  }
}
