// The shell as a keyboard and screen-reader user meets it in the real window:
// where the focus goes, what the accessibility tree names, readable sign-in
// errors from the local service's fault scripts, layouts in every language.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../harness/app";
import { admin, DEMO_EMAIL, DEMO_PASSWORD } from "../harness/devservice";
import {
  accessibilityTree,
  fillSignIn,
  focused,
  keysOf,
  shimPlaywrightWorlds,
  stringTable,
  text,
  waitForDashboard,
  waitForNoToast,
  waitForSignInScreen,
  waitForToast,
  type Table,
} from "./helpers";

// The window's minimum size (the host never makes it larger than the screen allows).
const MIN_WIDTH = 1024;
const MIN_HEIGHT = 768;

const en = stringTable("en");

let app: App | undefined;

async function launch(language = "en", home?: string): Promise<App> {
  const a = await App.launch({ env: { LANGUAGE: language }, ...(home ? { home } : {}) });
  await shimPlaywrightWorlds(a.page);
  return a;
}

async function signIn(a: App): Promise<void> {
  await waitForSignInScreen(a.page);
  await fillSignIn(a.page, DEMO_EMAIL, DEMO_PASSWORD);
  await waitForDashboard(a.page);
}

beforeEach(async () => {
  await admin("/reset", { body: {} });
});

afterEach(async () => {
  await app?.stop();
  app = undefined;
});

describe("keyboard only", () => {
  it("signs in, changes the language and signs out with the focus always on a control", async () => {
    app = await launch();
    const page = app.page;
    await waitForSignInScreen(page);
    // The sign-in form takes the focus at start.
    await page.waitForFunction(() => (document.activeElement as HTMLInputElement | null)?.name === "email");
    await page.keyboard.type(DEMO_EMAIL);
    await page.keyboard.press("Tab");
    expect((await focused(page)).name).toBe("password");
    await page.keyboard.type(DEMO_PASSWORD);
    await page.keyboard.press("Enter");

    await waitForDashboard(page);
    // Arriving on the dashboard the focus is on its heading, not on the page body.
    await page.waitForFunction(() => document.activeElement?.tagName === "H1");
    expect((await focused(page)).text).toBe(text(en, "shell.dashboardTitle"));

    // Backwards from the content: sign-out, then the language button.
    await page.keyboard.press("Shift+Tab");
    expect((await focused(page)).testId).toBe("sign-out");
    await page.keyboard.press("Shift+Tab");
    expect((await focused(page)).testId).toBe("language-switcher");

    await page.keyboard.press("Enter");
    await page.locator("[role=menu]").waitFor();
    expect((await focused(page)).text).toBe("English");
    for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");
    expect((await focused(page)).text).toBe("Deutsch");
    await page.keyboard.press("Enter");
    await page.locator("[role=menu]").waitFor({ state: "detached" });
    const de = stringTable("de");
    await page.locator("h2", { hasText: text(de, "dashboard.sections.pdf") }).waitFor();
    // Back on the button, which names the choice in the new language.
    expect(await focused(page)).toMatchObject({ testId: "language-switcher", label: `${text(de, "shell.language")}: Deutsch` });

    // The menu is one Tab stop: Tab leaves it for the next control.
    await page.keyboard.press("Enter");
    await page.locator("[role=menu]").waitFor();
    await page.keyboard.press("Tab");
    await page.locator("[role=menu]").waitFor({ state: "detached" });
    expect((await focused(page)).testId).toBe("sign-out");

    await page.keyboard.press("Enter");
    await waitForSignInScreen(page);
    // After signing out the focus is in the sign-in form again.
    await page.waitForFunction(() => (document.activeElement as HTMLInputElement | null)?.name === "email");
  });

  it("after a failed sign-in the focus is on the error box; switching modes puts it on the first field", async () => {
    app = await launch();
    const page = app.page;
    await waitForSignInScreen(page);
    await fillSignIn(page, DEMO_EMAIL, "not-the-password");
    await page.locator("[data-testid=auth-error-box]").waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "auth-error-box");
    await page.keyboard.press("Tab");
    expect((await focused(page)).testId).toBe("auth-create-instead");
    await page.keyboard.press("Enter");
    await page.locator("input[name=confirmPassword]").waitFor();
    expect((await focused(page)).name).toBe("email");
  });

  it("opens the slide-over on its first item, closes it on a choice and puts the focus on the chosen screen's heading", async () => {
    app = await launch();
    await signIn(app);
    const page = app.page;
    await page.setViewportSize({ width: 600, height: 800 });
    await page.waitForFunction(() => document.querySelector("[data-sidebar=desktop]") === null);
    const toggle = page.locator("[data-testid=sidebar-toggle]");
    expect(await toggle.getAttribute("aria-expanded")).toBe("false");

    await page.keyboard.press("Control+b");
    await page.locator("[role=dialog]").waitFor();
    expect(await toggle.getAttribute("aria-expanded")).toBe("true");
    expect(await focused(page)).toMatchObject({ tag: "a", label: "PDF: Text" });
    await page.keyboard.press("Tab");
    expect((await focused(page)).label).toBe("Images: Text");
    await page.keyboard.press("Enter");
    await page.locator("[role=dialog]").waitFor({ state: "detached" });
    await page.waitForFunction(() => location.hash === "#/image-ocr");
    // The chosen screen's heading has the focus, as after any move to another screen.
    await page.waitForFunction(() => document.activeElement?.tagName === "H1");
    expect((await focused(page)).text).toBe(text(en, "imageBatch.modes.ocr.title"));
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it("toggles the sidebar with Ctrl+B on a Russian keyboard layout", async () => {
    app = await launch();
    await signIn(app);
    const page = app.page;
    // The key in the place of B types "и" on a Russian layout.
    const cdp = await page.context().newCDPSession(page);
    for (const type of ["rawKeyDown", "keyUp"] as const) {
      await cdp.send("Input.dispatchKeyEvent", {
        type,
        modifiers: 2,
        key: "и",
        code: "KeyB",
        windowsVirtualKeyCode: 66,
      });
    }
    await cdp.detach();
    await page.waitForFunction(() => document.querySelector("[data-sidebar=desktop]")?.getAttribute("data-state") === "collapsed");
  });
});

describe("a session the service ends", () => {
  it("leads to the sign-in screen with a message, while running and at the next start", async () => {
    // Short-lived access tokens, so the client asks for a refresh every half minute.
    await admin("/config", { method: "PATCH", body: { accessTokenTtl: 2 } });
    try {
      app = await launch();
      await signIn(app);
      const page = app.page;
      await page.locator("[data-testid=sidebar-balance]", { hasText: "500" }).waitFor();
      await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}/sessions`, { method: "DELETE" });
      await page.locator("[data-testid=session-ended]", { hasText: text(en, "account.sessionEnded") }).waitFor({ timeout: 45_000 });
      expect(await page.locator("[data-testid=sidebar-balance]").count()).toBe(0);
      await page.waitForFunction(() => (document.activeElement as HTMLInputElement | null)?.name === "email");

      // Signed in again, then the service ends the session while the program is closed.
      await fillSignIn(page, DEMO_EMAIL, DEMO_PASSWORD);
      await waitForDashboard(page);
      const home = app.home;
      expect(await app.stop()).toBe(0);
      app = undefined;
      await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}/sessions`, { method: "DELETE" });
      await new Promise((r) => setTimeout(r, 2500));
      app = await launch("en", home);
      await waitForSignInScreen(app.page);
      await app.page.locator("[data-testid=session-ended]", { hasText: text(en, "account.sessionEnded") }).waitFor();
    } finally {
      await admin("/config", { method: "PATCH", body: { accessTokenTtl: 3600 } });
    }
  }, 120_000);
});

describe("screen reader names", () => {
  it("names the frame's controls from the string tables, as the accessibility tree shows them", async () => {
    app = await launch();
    const page = app.page;
    await waitForSignInScreen(page);
    let tree = await accessibilityTree(page);
    const find = (role: string, name: string) => tree.find((n) => n.role === role && n.name === name);

    // The Google logo is decorative: the button is named by its label alone.
    expect(find("button", text(en, "auth.googleSignIn"))).toBeTruthy();
    expect(tree.some((n) => n.name.includes("google login"))).toBe(false);
    // Required, and not announced as invalid before anything was typed.
    const email = tree.find((n) => n.role === "textbox" && n.name === text(en, "auth.email"))!;
    expect(email.properties.required).toBe(true);
    expect(email.properties.invalid ?? "false").toBe("false");
    expect(find("button", text(en, "auth.forgotPassword"))?.description).toBe(text(en, "shell.opensInBrowser"));
    // This web engine exposes a button that opens a menu as a pop-up button ("combobox" in its tree).
    const language = tree.find((n) => ["button", "combobox"].includes(n.role) && n.name === `${text(en, "shell.language")}: English`);
    expect(language?.properties.hasPopup).toBe("menu");

    await fillSignIn(page, DEMO_EMAIL, DEMO_PASSWORD);
    await waitForDashboard(page);
    await page.locator("[data-testid=sidebar-balance]", { hasText: "Credits: 500" }).waitFor();
    tree = await accessibilityTree(page);

    expect(find("heading", text(en, "shell.dashboardTitle"))?.properties.level).toBe(1);
    const toggle = find("button", text(en, "shell.toggleSidebar"))!;
    expect(toggle.properties.expanded).toBe(true);
    expect(toggle.properties.controls).toBe(1);
    expect(find("link", "PDF: Text")).toBeTruthy();
    expect(find("link", "Images: Text")).toBeTruthy();
    expect(find("button", text(en, "shell.signOut"))).toBeTruthy();
    expect(find("button", text(en, "navigation.help"))?.description).toBe(text(en, "shell.opensMailApp"));
    expect(tree.find((n) => n.role === "button" && n.name.startsWith(`${text(en, "sidebar.credits")}: 500`))?.description).toBe(
      text(en, "shell.opensInBrowser"),
    );
    expect(find("img", text(en, "shell.logoAlt"))).toBeTruthy();
    expect(tree.some((n) => n.name.startsWith(text(en, "shell.notifications")))).toBe(true);
  });
});

describe("sign-in errors without a human text", () => {
  const faults: Array<{ name: string; fault: Record<string, unknown>; key: string }> = [
    { name: "a 500", fault: { status: 500, body: {} }, key: "account.errors.server" },
    // Every attempt: the web engine quietly retries a request whose reused connection was dropped.
    { name: "a dropped connection", fault: { drop: true, times: 0 }, key: "account.errors.network" },
    { name: "a 429", fault: { status: 429, body: { error_code: "over_request_rate_limit", msg: "Request rate limit reached" } }, key: "account.errors.rateLimited" },
  ];

  it.each(["en", "ru"])("are told in %s", async (language) => {
    const table = stringTable(language);
    app = await launch(language);
    await waitForSignInScreen(app.page);
    for (const { fault, key } of faults) {
      await admin("/faults", { body: { method: "POST", path: "/auth/v1/token", ...fault } });
      await fillSignIn(app.page, DEMO_EMAIL, DEMO_PASSWORD);
      await waitForToast(app.page, text(table, key));
      await admin("/faults", { method: "DELETE" });
      expect(await app.page.locator("[data-testid=auth-screen]").count()).toBe(1);
      await waitForNoToast(app.page);
    }
    expect(JSON.stringify(await app.page.locator("[data-sonner-toast]").allInnerTexts())).not.toContain("{}");
  });
});

/** The language whose dashboard texts are longest in all. */
function longestLanguage(): string {
  const codes = ["en", "es", "fr", "de", "pt", "it", "nl", "pl", "uk", "ru", "ja", "ko", "zh-CN", "zh-TW"];
  const length = (t: Table) =>
    keysOf(t)
      .filter((k) => k.startsWith("dashboard.") || k.startsWith("sidebar.") || k.startsWith("imageBatch.modes."))
      .reduce((n, k) => n + text(t, k).length, 0);
  return codes.reduce((best, c) => (length(stringTable(c)) > length(stringTable(best)) ? c : best), "en");
}

describe("layout and type", () => {
  it("fits the dashboard into the minimum window in the longest language, without sideways scrolling", async () => {
    const language = longestLanguage();
    app = await launch(language);
    await signIn(app);
    const page = app.page;
    await page.setViewportSize({ width: MIN_WIDTH, height: MIN_HEIGHT });
    await page.waitForFunction(() => innerWidth === 1024);
    await page.locator("[data-testid=sidebar-balance]", { hasText: "500" }).waitFor();
    const fit = await page.evaluate(() => {
      const cards = Array.from(document.querySelectorAll<HTMLElement>("[data-testid=feature-card]"));
      // A card's focus ring (2px) must not be cut off by any scrolling or clipping box around it.
      const clipped = cards.filter((card) => {
        const r = card.getBoundingClientRect();
        for (let el = card.parentElement; el && el !== document.body; el = el.parentElement) {
          const style = getComputedStyle(el);
          if (style.overflowX === "visible" && style.overflowY === "visible") continue;
          const b = el.getBoundingClientRect();
          if (r.left - 2 < b.left || r.right + 2 > b.right) return true;
        }
        return false;
      });
      return {
        scrollWidth: document.documentElement.scrollWidth,
        clientWidth: document.documentElement.clientWidth,
        rightmost: Math.max(...cards.map((c) => c.getBoundingClientRect().right)),
        cards: cards.length,
        clipped: clipped.length,
        scrollable: document.documentElement.scrollHeight > document.documentElement.clientHeight,
      };
    });
    expect(fit.cards).toBe(5);
    expect(fit.scrollWidth).toBeLessThanOrEqual(fit.clientWidth);
    expect(fit.rightmost).toBeLessThanOrEqual(MIN_WIDTH);
    expect(fit.clipped).toBe(0);
    await page.mouse.move(MIN_WIDTH - 20, 400);
    await waitForNoToast(page);
    await app.screenshot(`shell-dashboard-min-size-${language}`);

    if (fit.scrollable) {
      // The window scrolls with the wheel anywhere over the content, and with PageDown.
      await page.mouse.wheel(0, 300);
      await page.waitForFunction(() => scrollY > 0);
      await page.evaluate(() => scrollTo(0, 0));
      await page.locator("h1").focus();
      await page.keyboard.press("PageDown");
      await page.waitForFunction(() => scrollY > 0);
    }
  });

  it.each(["fr", "uk"])("keeps the sign-in error box's links aligned when they wrap in %s", async (language) => {
    app = await launch(language);
    const page = app.page;
    await waitForSignInScreen(page);
    await fillSignIn(page, DEMO_EMAIL, "not-the-password");
    await page.locator("[data-testid=auth-error-box]").waitFor();
    const lines = await page.evaluate(() =>
      Array.from(document.querySelectorAll<HTMLElement>("[data-testid=auth-error-box] button")).map((button) => {
        // The leftmost text of each line of the label (icons left out; runs on one line share their top).
        const tops = new Map<number, number>();
        const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(node);
          for (const r of Array.from(range.getClientRects())) {
            if (r.width === 0) continue;
            const top = Math.round(r.top);
            tops.set(top, Math.min(tops.get(top) ?? Infinity, r.left));
          }
        }
        return { left: button.getBoundingClientRect().left, lineLefts: [...tops.values()] };
      }),
    );
    expect(lines.length).toBe(2);
    for (const b of lines) for (const l of b.lineLefts) expect(Math.abs(l - b.left)).toBeLessThanOrEqual(1);
    // Both links start where the message starts.
    expect(Math.abs(lines[0].left - lines[1].left)).toBeLessThanOrEqual(1);
    await app.screenshot(`shell-sign-in-error-${language}`);
  });

  it.each(["ru", "ja"])("shows the sign-in screen in %s with one heading face", async (language) => {
    app = await launch(language);
    const page = app.page;
    await waitForSignInScreen(page);
    const table = stringTable(language);
    expect(await page.locator("h1").innerText()).toBe(text(table, "auth.signIn"));
    const face = await page.evaluate(async () => {
      const h1 = document.querySelector("h1")!;
      const family = getComputedStyle(h1).fontFamily;
      await document.fonts.ready;
      const first = family.split(",")[0].trim().replace(/"/g, "");
      return { family, first, loaded: document.fonts.check(`700 30px "${first}"`, h1.textContent ?? "") };
    });
    if (language === "ru") expect(face.first).toBe("Literata");
    else expect(face.first).toBe("Noto Serif CJK JP");
    expect(face.loaded).toBe(true);
    await app.screenshot(`shell-sign-in-${language}`);
  });
});
