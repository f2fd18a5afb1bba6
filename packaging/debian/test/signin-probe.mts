// Drives the installed program's window over the DevTools protocol: waits for the sign-in
// screen, signs in with the local service's demo account and waits for the dashboard.
//   (cd e2e && npx tsx ../packaging/debian/test/signin-probe.mts DEBUG_PORT SCREENSHOT.png)
// Exits 0 when the dashboard showed; otherwise prints what it saw and exits 1.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser } from "playwright-core";
// The web engine lacks a call Playwright's scripts make: the end-to-end harness's shim supplies it.
import { shimPlaywrightWorlds } from "../../../e2e/harness/playwright-shim.ts";

const here = path.dirname(fileURLToPath(import.meta.url));
// playwright-core is the end-to-end tests' dependency (installed by `make deps`).
const require = createRequire(path.join(here, "../../../e2e/package.json"));
const { chromium } = require("playwright-core") as typeof import("playwright-core");

const [port, screenshot] = process.argv.slice(2);
const deadline = Date.now() + 90_000;

async function pageTarget(): Promise<void> {
  for (;;) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/json/list`);
      const targets = (await res.json()) as { type: string; url: string }[];
      if (targets.some((t) => t.type === "page" && t.url.startsWith("quillan://app/"))) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error("the program's page never appeared on the debugging port");
    await new Promise((r) => setTimeout(r, 250));
  }
}

let browser: Browser | undefined;
try {
  await pageTarget();
  browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true } as never);
  const page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith("quillan://app/"));
  if (!page) throw new Error("no quillan://app/ page over CDP");
  await shimPlaywrightWorlds(page);
  await page.locator("[data-testid=auth-screen]").waitFor({ timeout: 60_000 });
  console.log("sign-in screen shown");
  await page.locator("input[name=email]").fill("demo@quillan.local");
  await page.locator("input[name=password]").fill("quillan-demo");
  await page.locator("[data-testid=auth-submit]").click();
  await page.locator("[data-testid=dashboard]").waitFor({ timeout: 60_000 });
  console.log("signed in against the local service: dashboard shown");
  await page.screenshot({ path: screenshot }).catch(() => {});
  process.exitCode = 0;
} catch (e) {
  console.error(`sign-in probe: ${e instanceof Error ? e.message : String(e)}`);
  process.exitCode = 1;
} finally {
  // Leaves the program running: the caller reads its mappings, then ends it.
  await browser?.close().catch(() => {});
}
