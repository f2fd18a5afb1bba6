import type { Page } from "playwright-core";

// Playwright's own scripts call Element.prototype.checkVisibility, which the
// window's web engine (Chromium 102) lacks. They run in worlds of their own, so
// the page's polyfill does not reach them: install a shim in every world.
const CHECK_VISIBILITY_SHIM = `(() => {
  if (Element.prototype.checkVisibility) return;
  Object.defineProperty(Element.prototype, "checkVisibility", {
    configurable: true,
    writable: true,
    value: function () {
      if (!this.isConnected) return false;
      for (let el = this; el; ) {
        if (getComputedStyle(el).display === "none") return false;
        const root = el.getRootNode();
        el = el.parentElement || (root instanceof ShadowRoot ? root.host : null);
      }
      return true;
    },
  });
})()`;

export async function shimPlaywrightWorlds(page: Page): Promise<void> {
  const cdp = await page.context().newCDPSession(page);
  const namedWorlds = new Set<string>();
  cdp.on("Runtime.executionContextCreated", ({ context }) => {
    void cdp.send("Runtime.evaluate", { expression: CHECK_VISIBILITY_SHIM, contextId: context.id }).catch(() => undefined);
    const name = typeof context.name === "string" ? context.name : "";
    if (name && !namedWorlds.has(name)) {
      namedWorlds.add(name);
      void cdp
        .send("Page.addScriptToEvaluateOnNewDocument", { source: CHECK_VISIBILITY_SHIM, worldName: name })
        .catch(() => undefined);
    }
  });
  await cdp.send("Page.enable");
  await cdp.send("Page.addScriptToEvaluateOnNewDocument", { source: CHECK_VISIBILITY_SHIM });
  await cdp.send("Runtime.enable");
}

