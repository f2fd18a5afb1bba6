import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { App, appEnv, newHome } from "../harness/app";
import { appBinary } from "../harness/paths";

const SET_CLOSE_GUARD = 2928267990;
const FORCE_CLOSE = 2584503940;
const LOG_INFO = 3505147743;

let app: App | undefined;
afterEach(async () => {
  await app?.stop();
  app = undefined;
});

describe("desktop host", () => {
  it("opens the window with the embedded page", async () => {
    app = await App.launch();
    expect(await app.page.title()).toBe("Quillan Desktop");
    const size = await app.page.evaluate(() => [window.innerWidth, window.innerHeight]);
    // 1280 × 800 outer size; the web view fills the client area.
    expect(size[0]).toBe(1280);
    expect(size[1]).toBeGreaterThanOrEqual(700);
    await app.screenshot("foundation-window");
  });

  it("lets a second copy exit 0 at once while the first keeps running", async () => {
    app = await App.launch();
    const second = spawn(appBinary, [], { env: appEnv(app.home), stdio: "ignore" });
    const code = await new Promise<number | null>((resolve) => second.once("exit", resolve));
    expect(code).toBe(0);
    expect(app.running).toBe(true);
    expect(await app.page.title()).toBe("Quillan Desktop");
  });

  it("starts even when a lock file from a crashed copy is left behind", async () => {
    const home = newHome();
    const dir = path.join(home, ".local/share/quillan");
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, "app.lock"), "");
    app = await App.launch({ home });
    expect(await app.page.title()).toBe("Quillan Desktop");
  });

  it("answers calls by method id and rejects bad ones", async () => {
    app = await App.launch();
    expect(await app.callNative(LOG_INFO, ["[Test] hello", []])).toEqual({ ok: true, payload: "null" });
    expect(await app.callNative(SET_CLOSE_GUARD, [false])).toEqual({ ok: true, payload: "null" });
    expect(await app.callNative(123, [])).toEqual({ ok: false, payload: "unknown method id 123" });
    expect(await app.callNative(SET_CLOSE_GUARD, [])).toEqual({
      ok: false,
      payload: "main.WindowService.SetCloseGuard expects 1 argument, got 0",
    });
    expect(app.running).toBe(true);
  });

  it("answers a missing page file with not-found, not the index page", async () => {
    app = await App.launch();
    const result = await app.page.evaluate(
      () =>
        new Promise<string>((resolve) => {
          const xhr = new XMLHttpRequest();
          xhr.open("GET", "quillan://app/no-such-file.js");
          xhr.onload = () => resolve(`load ${xhr.status} ${xhr.responseText.slice(0, 20)}`);
          xhr.onerror = () => resolve("error");
          xhr.send();
        }),
    );
    expect(result).toBe("error");
    const favicon = await app.page.evaluate(
      () =>
        new Promise<string>((resolve) => {
          const xhr = new XMLHttpRequest();
          xhr.open("GET", "quillan://app/favicon.ico");
          xhr.onload = () => resolve(`load ${xhr.status} ${xhr.getResponseHeader("content-type")}`);
          xhr.onerror = () => resolve("error");
          xhr.send();
        }),
    );
    expect(favicon).toMatch(/^load (0|200) image\//);
  });

  it("refuses a close while guarded, tells the page, and closes after ForceClose", async () => {
    app = await App.launch();
    // The host alone: the page would answer the refusal itself, having no guard of its own.
    await app.isolateFromPage();
    await app.countNativeEvents();
    expect((await app.callNative(SET_CLOSE_GUARD, [true])).ok).toBe(true);
    await app.requestWindowClose();
    expect(await app.waitForExit(2_000)).toBe("running");
    await app.requestWindowClose();
    expect(await app.waitForExit(2_000)).toBe("running");
    expect(await app.nativeEventCount("window:close-requested")).toBe(2);

    await app.callNative(FORCE_CLOSE, []).catch(() => undefined);
    expect(await app.waitForExit(20_000)).toBe(0);
  });

  it("closes at once when no guard is set and ends with status 0", async () => {
    app = await App.launch();
    await app.requestWindowClose();
    expect(await app.waitForExit(20_000)).toBe(0);
  });

  it("ends cleanly on SIGTERM", async () => {
    app = await App.launch();
    app.proc.kill("SIGTERM");
    expect(await app.waitForExit(20_000)).toBe(0);
  });
});

describe("close guard with the page", () => {
  it("closes when the page has no guard left after the host refused a close", async () => {
    app = await App.launch();
    // The host still believes a guard is active (the page's last guard went away just after).
    expect((await app.callNative(SET_CLOSE_GUARD, [true])).ok).toBe(true);
    await app.requestWindowClose();
    // The page answers the refused close with ForceClose since nothing guards it.
    expect(await app.waitForExit(20_000)).toBe(0);
  });
});
