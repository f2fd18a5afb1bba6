// The application shell in the real window against the local service: start-up
// gates, sign-in and sign-up, the Google round trip through a real browser, the
// language switcher, routes, the sidebar and the version check.
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { chromium } from "playwright-core";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App, freePort, newHome } from "../harness/app";
import { admin, DEMO_EMAIL, DEMO_PASSWORD, DEVSERVICE_URL } from "../harness/devservice";
import {
  fillSignIn,
  keysOf,
  routeOf,
  shimPlaywrightWorlds,
  stringTable,
  text,
  visibleLines,
  waitForDashboard,
  waitForRoute,
  waitForSignInScreen,
  waitForNoToast,
  waitForToast,
} from "./helpers";

const en = stringTable("en");
/** The build's anonymous key of the local service's account backend. */
const ANON_KEY = "quillan-local-anon-key";
const ja = stringTable("ja");

let app: App | undefined;

async function launch(opts: Parameters<typeof App.launch>[0] = {}): Promise<App> {
  const a = await App.launch(opts);
  await shimPlaywrightWorlds(a.page);
  return a;
}

beforeEach(async () => {
  await admin("/reset", { body: {} });
});

afterEach(async () => {
  await app?.stop();
  app = undefined;
});

async function signInAsDemo(a: App): Promise<void> {
  await waitForSignInScreen(a.page);
  await fillSignIn(a.page, DEMO_EMAIL, DEMO_PASSWORD);
  await waitForDashboard(a.page);
}

describe("start-up and signing in", () => {
  it("starts signed out on /auth, signs in to the dashboard with the balance, and stays signed in after a restart", async () => {
    app = await launch();
    await waitForSignInScreen(app.page);
    expect(await routeOf(app.page)).toBe("/auth");
    await app.screenshot("shell-sign-in");

    await fillSignIn(app.page, DEMO_EMAIL, DEMO_PASSWORD);
    await waitForToast(app.page, text(en, "auth.signInSuccess"));
    await waitForDashboard(app.page);
    await waitForRoute(app.page, "/");
    await app.page.locator("[data-testid=sidebar-balance]", { hasText: "Credits: 500" }).waitFor();
    await app.page.locator("[data-testid=sidebar-profile]", { hasText: DEMO_EMAIL }).waitFor();
    await waitForNoToast(app.page);
    await app.screenshot("shell-dashboard");

    const home = app.home;
    expect(await app.stop()).toBe(0);
    app = await launch({ home });
    await waitForDashboard(app.page);
    expect(await app.page.locator("[data-testid=auth-screen]").count()).toBe(0);
    await app.page.locator("[data-testid=sidebar-balance]", { hasText: "Credits: 500" }).waitFor();
  });

  it("shows the error box for a wrong password and stays on /auth", async () => {
    app = await launch();
    await waitForSignInScreen(app.page);
    await fillSignIn(app.page, DEMO_EMAIL, "not-the-password");
    const box = app.page.locator("[data-testid=auth-error-box]");
    await box.waitFor();
    expect(await box.innerText()).toContain(text(en, "auth.signInError"));
    expect(await box.innerText()).toContain(text(en, "auth.createAccountInstead"));
    expect(await routeOf(app.page)).toBe("/auth");

    // "Create an account with this email" keeps the address and the password.
    await app.page.locator("[data-testid=auth-create-instead]").click();
    expect(await app.page.locator("[data-testid=auth-screen]").getAttribute("data-mode")).toBe("signUp");
    expect(await app.page.locator("input[name=email]").inputValue()).toBe(DEMO_EMAIL);
    expect(await app.page.locator("input[name=password]").inputValue()).toBe("not-the-password");
    expect(await app.page.locator("input[name=confirmPassword]").inputValue()).toBe("");
  });

  it("sends nothing when the sign-up passwords differ", async () => {
    app = await launch();
    await waitForSignInScreen(app.page);
    await app.page.locator("[data-testid=auth-toggle]").click();
    await app.page.locator("input[name=confirmPassword]").waitFor();
    await app.page.locator("input[name=email]").fill("newcomer@quillan.local");
    await app.page.locator("input[name=password]").fill("first-secret");
    await app.page.locator("input[name=confirmPassword]").fill("second-secret");
    await app.page.locator("[data-testid=auth-submit]").click();
    await waitForToast(app.page, text(en, "auth.passwordMismatch"));
    expect(await admin("/requests?path=/api/v1/auth/signup")).toEqual([]);
    expect(await routeOf(app.page)).toBe("/auth");
    // The confirmation is marked, with the focus on it, until one of the passwords changes.
    const confirm = app.page.locator("input[name=confirmPassword]");
    expect(await confirm.getAttribute("aria-invalid")).toBe("true");
    expect(await app.page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.name)).toBe("confirmPassword");
    expect(await app.page.locator(`[id="${await confirm.getAttribute("aria-describedby")}"]`).innerText()).toBe(text(en, "auth.passwordMismatch"));
    await app.page.locator("input[name=email]").fill("someone.else@quillan.local");
    expect(await confirm.getAttribute("aria-invalid")).toBe("true");
    await confirm.fill("first-secret");
    expect(await confirm.getAttribute("aria-invalid")).toBeNull();
  });

  // How the round trip through the system browser ends: the user allows or refuses on the
  // consent page, cancels in the application, or has the browser opened again; or someone else
  // on the machine finds the callback and tries to sign the application into their account.
  type GoogleCase =
    | "allows"
    | "refuses in the browser"
    | "cancels in the application"
    | "opens the browser again"
    | "meets someone forging the callback";
  it.each<GoogleCase>([
    "allows",
    "refuses in the browser",
    "cancels in the application",
    "opens the browser again",
    "meets someone forging the callback",
  ])(
    "signs in with Google through the system browser when the user %s",
    async (choice) => {
      // The test's system browser: Debian's chromium, headless, with a debugging
      // port so the test can press the consent buttons as the user would.
      const home = newHome();
      const browserPort = await freePort();
      const apps = path.join(home, ".local/share/applications");
      fs.mkdirSync(apps, { recursive: true });
      fs.mkdirSync(path.join(home, ".config"), { recursive: true });
      // A running browser opens a further address in a new tab, as a desktop browser does.
      // It records what it was started with: what any user of the machine could read.
      const opener = path.join(home, "open-in-browser.sh");
      const openerArgs = path.join(home, "browser-args");
      fs.writeFileSync(
        opener,
        [
          "#!/bin/sh",
          `printf '%s\\n' "$@" >> ${openerArgs}`,
          `if curl -sf -o /dev/null "http://127.0.0.1:${browserPort}/json/version"; then`,
          `  exec curl -sf -o /dev/null -G -X PUT --data-urlencode "$1" "http://127.0.0.1:${browserPort}/json/new"`,
          "fi",
          `exec /usr/bin/chromium --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir=${home}/browser-profile --remote-debugging-port=${browserPort} "$1"`,
          "",
        ].join("\n"),
        { mode: 0o755 },
      );
      fs.writeFileSync(
        path.join(apps, "quillan-e2e-browser.desktop"),
        [
          "[Desktop Entry]",
          "Type=Application",
          "Name=Test Browser",
          `Exec=${opener} %u`,
          "MimeType=x-scheme-handler/http;x-scheme-handler/https;",
          "",
        ].join("\n"),
      );
      fs.writeFileSync(
        path.join(home, ".config/mimeapps.list"),
        "[Default Applications]\nx-scheme-handler/http=quillan-e2e-browser.desktop\nx-scheme-handler/https=quillan-e2e-browser.desktop\n",
      );

      app = await launch({ home });
      const page = app.page;
      await waitForSignInScreen(page);
      const google = page.locator("[data-testid=auth-google]");
      await google.click();
      // Busy while the browser is out: both buttons disabled, the fields still usable, a way out offered.
      await page.waitForFunction(() => (document.querySelector("[data-testid=auth-google]") as HTMLButtonElement | null)?.disabled === true);
      expect(await page.locator("[data-testid=auth-submit]").isDisabled()).toBe(true);
      await page.locator("[data-testid=google-waiting]", { hasText: text(en, "account.googleWaiting") }).waitFor();
      expect((await page.evaluate(() => document.activeElement?.getAttribute("data-testid")))).toBe("google-cancel");
      await page.locator("input[name=email]").fill("typing@still.works");

      let browser: Awaited<ReturnType<typeof chromium.connectOverCDP>> | undefined;
      const deadline = Date.now() + 30_000;
      while (!browser) {
        try {
          browser = await chromium.connectOverCDP(`http://127.0.0.1:${browserPort}`);
        } catch (e) {
          if (Date.now() > deadline) throw new Error(`the system browser did not start: ${String(e)}\n${app.output}`);
          await new Promise((r) => setTimeout(r, 300));
        }
      }
      const pages = () => browser!.contexts().flatMap((c) => c.pages());
      const consentPage = async (n: number) => {
        for (let i = 0; pages().length < n && i < 100; i++) await new Promise((r) => setTimeout(r, 200));
        expect(pages().length).toBeGreaterThanOrEqual(n);
        return pages()[n - 1];
      };
      // The one-time callback: an unguessable path on the loopback server's port.
      const CALLBACK = /^http:\/\/127\.0\.0\.1:\d+\/cb-[0-9a-f]{32}(\?|$)/;
      const heading = async (p: Awaited<ReturnType<typeof consentPage>>, want: string) => {
        await p.waitForURL(CALLBACK, { timeout: 20_000 });
        await p.locator("#heading", { hasText: want }).waitFor({ timeout: 10_000 });
      };
      try {
        const consent = await consentPage(1);
        const allow = consent.locator("button", { hasText: `Continue as ${DEMO_EMAIL}` });
        await allow.waitFor({ timeout: 20_000 });
        // The browser was sent to the backend with the program's PKCE challenge and its callback.
        const authorize = new URL(consent.url());
        const callback = authorize.searchParams.get("redirect_to") ?? "";
        expect(callback).toMatch(CALLBACK);
        expect(authorize.searchParams.get("code_challenge")).toMatch(/^[A-Za-z0-9_-]{43}$/);
        expect(authorize.searchParams.get("code_challenge_method")).toBe("s256");
        expect(authorize.searchParams.has("skip_http_redirect")).toBe(false);
        // The browser's command line names neither: only a one-time launch address on the
        // loopback server, which set the cookie and sent the browser on.
        const opened = fs.readFileSync(openerArgs, "utf8").trim().split("\n");
        expect(opened).toHaveLength(1);
        expect(opened[0]).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/start-[0-9a-f]{32}$/);
        expect(new URL(opened[0]).port).toBe(new URL(callback).port);
        expect(opened[0]).not.toContain(new URL(callback).pathname);
        expect(opened[0]).not.toContain(authorize.searchParams.get("code_challenge")!);

        if (choice === "allows") {
          await allow.click();
          await waitForToast(page, text(en, "auth.signInSuccess"));
          await waitForDashboard(page);
          await waitForRoute(page, "/");
          await page.locator("[data-testid=sidebar-profile]", { hasText: DEMO_EMAIL }).waitFor();
          await heading(consent, "Success!");
          // The browser came back with a code only: no token ever passed through it.
          const back = new URL(consent.url());
          expect([...back.searchParams.keys()]).toEqual(["code"]);
          expect(back.hash).toBe("");
        } else if (choice === "meets someone forging the callback") {
          const cb = new URL(callback);
          // Another local process that found the port: nothing there answers it.
          for (const [p, host] of [
            ["/callback", cb.host],
            ["/", cb.host],
            [`/save?data=${encodeURIComponent("#access_token=x&refresh_token=y")}`, cb.host],
            [`${cb.pathname}?code=forged`, `localhost:${cb.port}`],
            [`${cb.pathname}?code=forged`, `evil.test:${cb.port}`],
          ]) {
            const status = await new Promise<number>((resolve, reject) => {
              const req = http.get({ host: "127.0.0.1", port: Number(cb.port), path: p, headers: { Host: host } }, (res) => {
                res.resume();
                resolve(res.statusCode ?? 0);
              });
              req.on("error", reject);
            });
            expect(status, `${p} as ${host}`).toBe(404);
          }
          // The right callback and a code for the program's own challenge, from someone who has
          // no cookie of the user's browser (or guessed one): refused, and nothing is exchanged.
          const ownCode = async () => {
            const ours = new URL(`${DEVSERVICE_URL}/auth/v1/authorize`);
            ours.search = new URLSearchParams({
              provider: "google",
              redirect_to: callback,
              code_challenge: authorize.searchParams.get("code_challenge")!,
              code_challenge_method: "s256",
            }).toString();
            const st = /name="state" value="([^"]+)"/.exec(await (await fetch(ours)).text())![1];
            const back = await fetch(`${DEVSERVICE_URL}/auth/v1/callback`, {
              method: "POST",
              redirect: "manual",
              headers: { "content-type": "application/x-www-form-urlencoded" },
              body: new URLSearchParams({ state: st, email: "someone.else@quillan.local", action: "allow" }),
            });
            return new URL(back.headers.get("location")!).searchParams.get("code")!;
          };
          for (const cookie of [undefined, `quillan_signin_${cb.port}=${"0".repeat(64)}`]) {
            const code = await ownCode();
            const status = await new Promise<number>((resolve, reject) => {
              const headers: Record<string, string> = { Host: cb.host };
              if (cookie) headers.Cookie = cookie;
              const req = http.get({ host: "127.0.0.1", port: Number(cb.port), path: `${cb.pathname}?code=${code}`, headers }, (res) => {
                res.resume();
                resolve(res.statusCode ?? 0);
              });
              req.on("error", reject);
            });
            expect(status, `cookie ${cookie ?? "none"}`).toBe(403);
          }
          expect(await page.locator("[data-testid=google-waiting]").count()).toBe(1);
          // Someone's own tokens, brought in a fragment as the old implicit flow did: ignored.
          const foreign = (await (
            await fetch(`${DEVSERVICE_URL}/auth/v1/token?grant_type=password`, {
              method: "POST",
              headers: { apikey: ANON_KEY, "content-type": "application/json" },
              body: JSON.stringify({ email: DEMO_EMAIL, password: DEMO_PASSWORD }),
            })
          ).json()) as { access_token: string; refresh_token: string };
          const tab = await browser.contexts()[0].newPage();
          await tab.goto(`${callback}#access_token=${foreign.access_token}&refresh_token=${foreign.refresh_token}&token_type=bearer`);
          await tab.locator("#heading", { hasText: "No Session Found" }).waitFor({ timeout: 10_000 });
          // A code of their own account, issued for their own challenge, brought to the real
          // callback: the program's exchange with its own verifier is refused.
          const theirs = new URL(`${DEVSERVICE_URL}/auth/v1/authorize`);
          theirs.search = new URLSearchParams({
            provider: "google",
            redirect_to: "http://127.0.0.1:9/cb-ffffffffffffffffffffffffffffffff",
            code_challenge: createHash("sha256").update(randomBytes(32).toString("base64url")).digest("base64url"),
            code_challenge_method: "s256",
          }).toString();
          const state = /name="state" value="([^"]+)"/.exec(await (await fetch(theirs)).text())![1];
          const redirected = await fetch(`${DEVSERVICE_URL}/auth/v1/callback`, {
            method: "POST",
            redirect: "manual",
            headers: { "content-type": "application/x-www-form-urlencoded" },
            body: new URLSearchParams({ state, email: "someone.else@quillan.local", action: "allow" }),
          });
          const code = new URL(redirected.headers.get("location")!).searchParams.get("code");
          expect(code).toBeTruthy();
          await tab.goto(`${callback}?code=${code}`);
          await tab.locator("#heading", { hasText: "Sign-in failed" }).waitFor({ timeout: 10_000 });
          // The application is signed into nobody's account and says the sign-in did not complete.
          await waitForToast(page, text(en, "account.googleFailed"));
          await page.waitForFunction(() => (document.querySelector("[data-testid=auth-google]") as HTMLButtonElement | null)?.disabled === false);
          expect(await routeOf(page)).toBe("/auth");
          expect(await page.locator("[data-testid=sidebar-profile]").count()).toBe(0);
        } else if (choice === "refuses in the browser") {
          await consent.locator("button", { hasText: "Cancel" }).click();
          // The application says so at once and is ready for another try; the browser tells the truth.
          await waitForToast(page, text(en, "account.googleCancelled"));
          await heading(consent, "Sign-in cancelled");
          await page.waitForFunction(() => (document.querySelector("[data-testid=auth-google]") as HTMLButtonElement | null)?.disabled === false);
          expect(await routeOf(page)).toBe("/auth");
        } else if (choice === "cancels in the application") {
          await page.locator("[data-testid=google-cancel]").click();
          // The desktop side's wait ends at once: the buttons come back with the focus on the Google button.
          await page.waitForFunction(() => (document.querySelector("[data-testid=auth-google]") as HTMLButtonElement | null)?.disabled === false, undefined, { timeout: 5_000 });
          expect(await page.locator("[data-testid=google-waiting]").count()).toBe(0);
          expect(await page.evaluate(() => document.activeElement?.getAttribute("data-testid"))).toBe("auth-google");
          expect(await routeOf(page)).toBe("/auth");
        } else {
          await page.locator("[data-testid=google-reopen]").click();
          // A second consent page from a new round trip; the first one's server is gone.
          await consentPage(2);
          const second = pages().find((p) => p !== consent)!;
          const allowAgain = second.locator("button", { hasText: `Continue as ${DEMO_EMAIL}` });
          await allowAgain.waitFor({ timeout: 20_000 });
          await allowAgain.click();
          await heading(second, "Success!");
          await waitForDashboard(page);
          await waitForToast(page, text(en, "auth.signInSuccess"));
        }
      } finally {
        const session = await browser.newBrowserCDPSession().catch(() => undefined);
        await session?.send("Browser.close").catch(() => undefined);
        await browser.close().catch(() => undefined);
      }
    },
  );
});

describe("language", () => {
  it("switches every visible text to 日本語 at once and keeps it after a restart", async () => {
    app = await launch();
    await signInAsDemo(app);
    const englishLines = await visibleLines(app.page);
    expect(englishLines).toContain(text(en, "dashboard.sections.pdf"));

    await app.page.locator("[data-testid=language-switcher]").click();
    const list = app.page.locator("[role=menu]");
    await list.waitFor();
    // The active entry is bold with a check mark.
    const english = list.locator("[role=menuitemradio]", { hasText: "English" });
    expect(await english.getAttribute("aria-checked")).toBe("true");
    expect(await english.evaluate((el) => getComputedStyle(el).fontWeight)).toBe("700");
    await list.locator("[role=menuitemradio]", { hasText: "日本語" }).click();
    await list.waitFor({ state: "detached" });

    await app.page.locator("h2", { hasText: text(ja, "dashboard.sections.pdf") }).waitFor();
    const lines = await visibleLines(app.page);
    // No English text of the tables is left on screen, unless Japanese uses the same words.
    const jaTexts = new Set(keysOf(ja).map((k) => text(ja, k).trim()));
    const leftovers = keysOf(en)
      .map((k) => text(en, k).trim())
      .filter((t) => !jaTexts.has(t))
      .filter((t) => lines.some((l) => l === t || l.startsWith(`${t}:`) || l.startsWith(`${t} `)));
    expect(leftovers).toEqual([]);
    for (const key of ["sidebar.pdfOcr", "sidebar.images", "sidebar.imageExtraction", "dashboard.sections.image", "pdfOcr.startOcr"]) {
      expect(lines.join("\n")).toContain(text(ja, key));
    }
    expect(await app.page.locator("html").getAttribute("lang")).toBe("ja");
    expect(await app.page.locator("[data-testid=language-switcher]").getAttribute("aria-label")).toBe(`${text(ja, "shell.language")}: 日本語`);
    await app.page.mouse.move(640, 700);
    await waitForNoToast(app.page);
    await app.screenshot("shell-dashboard-ja");

    const home = app.home;
    expect(await app.stop()).toBe(0);
    app = await launch({ home });
    await waitForDashboard(app.page);
    await app.page.locator("h2", { hasText: text(ja, "dashboard.sections.pdf") }).waitFor();
  });
});

describe("routes and frame", () => {
  it("sends an unknown route to the dashboard, and to /auth when signed out", async () => {
    app = await launch();
    await waitForSignInScreen(app.page);
    // Signed out: a tool route and an unknown route both end on /auth.
    for (const route of ["/image-table", "/no-such-screen"]) {
      await app.page.evaluate((r) => {
        location.hash = `#${r}`;
      }, route);
      await waitForRoute(app.page, "/auth");
    }
    // After signing in, the dashboard is shown, not the screen asked for earlier.
    await fillSignIn(app.page, DEMO_EMAIL, DEMO_PASSWORD);
    await waitForDashboard(app.page);
    await waitForRoute(app.page, "/");

    const historyBefore = await app.page.evaluate(() => history.length);
    await app.page.evaluate(() => {
      location.hash = "#/no-such-screen";
    });
    await waitForRoute(app.page, "/");
    await waitForDashboard(app.page);
    // The redirect replaced the entry it came from instead of adding one.
    expect(await app.page.evaluate(() => history.length)).toBe(historyBefore + 1);

    // A tool route with its sidebar item active; then sign-out leads back to /auth.
    await app.page.locator('nav a[href="#/image-table"]').click();
    await waitForRoute(app.page, "/image-table");
    expect(await app.page.locator("nav a[aria-current=page]").innerText()).toBe(text(en, "sidebar.imageTable"));
    await app.page.locator("[data-testid=sign-out]").click();
    await waitForSignInScreen(app.page);
    await waitForRoute(app.page, "/auth");
  });

  it("toggles the sidebar with Control+B but not with Control+Shift+B; collapsed, it leaves the screen", async () => {
    app = await launch();
    await signInAsDemo(app);
    const frame = app.page.locator("[data-sidebar=desktop]");
    expect(await frame.getAttribute("data-state")).toBe("expanded");

    await app.page.keyboard.press("Control+Shift+B");
    await new Promise((r) => setTimeout(r, 300));
    expect(await frame.getAttribute("data-state")).toBe("expanded");

    await app.page.keyboard.press("Control+b");
    await app.page.waitForFunction(() => document.querySelector("[data-sidebar=desktop]")?.getAttribute("data-state") === "collapsed");
    // Collapsed: nothing of it is left on screen and it takes no keyboard focus.
    await new Promise((r) => setTimeout(r, 400));
    const right = await app.page.locator("aside").evaluate((el) => el.getBoundingClientRect().right);
    expect(right).toBeLessThanOrEqual(0);
    expect(await app.page.locator("aside").evaluate((el) => (el as HTMLElement).inert)).toBe(true);

    await app.page.locator("[data-testid=sidebar-toggle]").click();
    await app.page.waitForFunction(() => document.querySelector("[data-sidebar=desktop]")?.getAttribute("data-state") === "expanded");
    // The page writes the sidebar_state cookie on each change (checked by the unit tests);
    // the window's custom scheme keeps no cookies, so there is nothing to read here.
    const cookie = await app.page.evaluate(() => document.cookie);
    if (cookie !== "") expect(cookie).toContain("sidebar_state=true");
  });

  it("loads with no Content-Security-Policy violation and the theme's colours in sRGB", async () => {
    app = await launch();
    await app.page.addInitScript(() => {
      const w = window as unknown as { __csp: string[] };
      w.__csp = [];
      document.addEventListener("securitypolicyviolation", (e) => w.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    await app.page.reload();
    await signInAsDemo(app);
    // Wait for the profile read (the hosted backend) and the version request.
    await app.page.locator("[data-testid=sidebar-balance]", { hasText: "Credits: 500" }).waitFor();
    expect(await app.page.evaluate(() => (window as unknown as { __csp: string[] }).__csp)).toEqual([]);
    // The policy is in force: inline script and other hosts are refused.
    const refused = await app.page.evaluate(async () => {
      const w = window as unknown as { __csp: string[]; __inlineRan?: boolean };
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.head.appendChild(s);
      const other = await fetch("http://127.0.0.1:9/").then(
        () => "reached",
        () => "refused",
      );
      await new Promise((r) => setTimeout(r, 100));
      return { inline: w.__inlineRan === true, other, violations: w.__csp.map((v) => v.split(" ")[0]) };
    });
    expect(refused.inline).toBe(false);
    expect(refused.other).toBe("refused");
    expect(refused.violations).toEqual(expect.arrayContaining(["script-src-elem", "connect-src"]));
    const colours = await app.page.evaluate(() => {
      const body = getComputedStyle(document.body);
      return { bg: body.backgroundColor, fg: body.color, font: body.fontFamily };
    });
    expect(colours.bg).toMatch(/^rgb/);
    expect(colours.bg).not.toBe("rgba(0, 0, 0, 0)");
    expect(colours.fg).toMatch(/^rgb/);
    expect(colours.font).toContain("Geist Sans");
    expect(await app.page.evaluate(() => document.fonts.check('16px "Geist Sans"'))).toBe(true);
    // What the web engine lacks and the libraries call is there.
    const apis = await app.page.evaluate(() => {
      const g = globalThis as unknown as Record<string, Record<string, unknown>>;
      return {
        toSorted: typeof ([] as unknown as Record<string, unknown>).toSorted,
        any: typeof g.AbortSignal.any,
        timeout: typeof g.AbortSignal.timeout,
        withResolvers: typeof g.Promise.withResolvers,
        groupBy: typeof g.Object.groupBy,
        union: typeof (new Set() as unknown as Record<string, unknown>).union,
      };
    });
    expect(Object.values(apis)).toEqual(Array(6).fill("function"));
  });
});

describe("keyboard and narrow windows", () => {
  it("runs the language list by keyboard and gives the focus back on Escape", async () => {
    app = await launch();
    await waitForSignInScreen(app.page);
    const trigger = app.page.locator("[data-testid=language-switcher]");
    await trigger.focus();
    await app.page.keyboard.press("Enter");
    const list = app.page.locator("[role=menu]");
    await list.waitFor();
    // The focus starts on the active entry and moves with the arrow keys.
    expect(await app.page.evaluate(() => document.activeElement?.textContent)).toBe("English");
    await app.page.keyboard.press("ArrowDown");
    expect(await app.page.evaluate(() => document.activeElement?.textContent)).toBe("Español");
    await app.page.keyboard.press("Escape");
    await list.waitFor({ state: "detached" });
    expect(await trigger.evaluate((el) => el === document.activeElement)).toBe(true);
    // A press outside the list closes it too.
    await trigger.click();
    await list.waitFor();
    await app.page.mouse.click(200, 600);
    await list.waitFor({ state: "detached" });
    expect(await app.page.locator("h1").innerText()).toBe(text(en, "auth.signIn"));
  });

  it("shows the sidebar as a slide-over on a narrow window, closing on Escape, without a cookie", async () => {
    app = await launch();
    await signInAsDemo(app);
    const cookieBefore = await app.page.evaluate(() => document.cookie);
    await app.page.setViewportSize({ width: 600, height: 800 });
    await app.page.waitForFunction(() => document.querySelector("[data-sidebar=desktop]") === null);
    expect(await app.page.locator("nav a").count()).toBe(0);

    await app.page.locator("[data-testid=sidebar-toggle]").click();
    const panel = app.page.locator("[role=dialog]");
    await panel.waitFor();
    expect(await panel.getAttribute("aria-labelledby")).toBeTruthy();
    expect(await app.page.locator("[role=dialog] h2").innerText()).toBe("Sidebar");
    expect(await panel.locator("nav a").count()).toBe(4);
    // The focus stays inside the panel.
    for (let i = 0; i < 12; i++) await app.page.keyboard.press("Tab");
    expect(await panel.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    // Escape closes the topmost layer first: when focus sits on a control whose tooltip has
    // opened, the first press closes the tooltip and the next one the panel.
    for (let press = 0; press < 3 && (await panel.count()) > 0; press++) {
      await app.page.keyboard.press("Escape");
      await panel.waitFor({ state: "detached", timeout: 3_000 }).catch(() => undefined);
    }
    expect(await panel.count()).toBe(0);
    expect(await app.page.evaluate(() => document.cookie)).toBe(cookieBefore);

    // Back on a wide window the sidebar is in the page again, still expanded.
    await app.page.setViewportSize({ width: 1280, height: 800 });
    await app.page.locator("[data-sidebar=desktop][data-state=expanded]").waitFor();
  });
});

describe("dashboard", () => {
  it("shows the update banner when the service reports a newer version, asking again on every visit", async () => {
    app = await launch();
    await signInAsDemo(app);
    await app.page.locator("[data-testid=footer-version]", { hasText: "v0.5.0" }).waitFor();
    expect(await app.page.locator("[data-testid=update-banner]").count()).toBe(0);

    await admin("/config", { method: "PATCH", body: { latestVersion: "0.10.0" } });
    // Leave the dashboard and come back: the version is asked again.
    await app.page.locator('nav a[href="#/image-ocr"]').click();
    await waitForRoute(app.page, "/image-ocr");
    await app.page.locator("a", { hasText: "Quillan" }).first().click();
    await waitForDashboard(app.page);
    const banner = app.page.locator("[data-testid=update-banner]");
    await banner.waitFor();
    expect(await banner.innerText()).toContain(text(en, "dashboard.update.title"));
    expect(await banner.innerText()).toContain("v0.10.0");
    expect(await banner.innerText()).toContain("Current version is v0.5.0.");
    expect(await app.page.locator("[data-testid=footer-version]").innerText()).toContain("v0.10.0");
    expect((await admin("/requests?path=/api/v1/desktop/version")) as unknown[]).toHaveLength(2);
    await app.screenshot("shell-dashboard-update");
  });

  it("opens a tool card with the keyboard", async () => {
    app = await launch();
    await signInAsDemo(app);
    const card = app.page.locator("[data-testid=feature-card]", { hasText: text(en, "dashboard.features.imageOcr.title") });
    await card.focus();
    await app.page.keyboard.press("Space");
    await waitForRoute(app.page, "/image-ocr");
    await app.page.goBack();
    await waitForDashboard(app.page);
    const pdf = app.page.locator("[data-testid=feature-card]", { hasText: text(en, "dashboard.features.pdfOcr.title") });
    await pdf.focus();
    await app.page.keyboard.press("Enter");
    await waitForRoute(app.page, "/pdf-ocr");
  });
});
