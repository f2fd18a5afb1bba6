// Starts the real executable with remote debugging on a free loopback port and a throw-away
// home folder, and attaches Playwright to its web view over CDP.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { chromium, type Browser, type Page } from "playwright-core";
import { appBinary, artifactsDir } from "./paths";
import { shimPlaywrightWorlds } from "./playwright-shim";

const execFileAsync = promisify(execFile);

export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const port = (srv.address() as net.AddressInfo).port;
      srv.close(() => resolve(port));
    });
  });
}

/** A fresh home folder: profile, lock file and installation id all live below it. */
export function newHome(): string {
  return fs.mkdtempSync(path.join(os.tmpdir(), "quillan-e2e-home-"));
}

export function appEnv(home: string, extra: Record<string, string> = {}): NodeJS.ProcessEnv {
  return {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_RUNTIME_DIR: path.join(home, "run"),
    QTWEBENGINE_DISABLE_SANDBOX: "1",
    QTWEBENGINE_CHROMIUM_FLAGS: "--disable-gpu",
    LANGUAGE: process.env.QUILLAN_E2E_LANGUAGE ?? "en",
    LANG: "C.UTF-8",
    ...extra,
  };
}

export interface LaunchOptions {
  home?: string;
  env?: Record<string, string>;
  /** Wait for the page to exist and attach Playwright (default true). */
  attach?: boolean;
  /** The program's arguments (files to open, --hidden). */
  args?: string[];
}

export class App {
  readonly home: string;
  readonly port: number;
  readonly proc: ChildProcess;
  browser?: Browser;
  page!: Page;
  output = "";
  private exitPromise: Promise<number | null>;

  private constructor(home: string, port: number, proc: ChildProcess) {
    this.home = home;
    this.port = port;
    this.proc = proc;
    proc.stdout?.on("data", (d) => (this.output += d));
    proc.stderr?.on("data", (d) => (this.output += d));
    this.exitPromise = new Promise((resolve) => proc.once("exit", (code) => resolve(code)));
  }

  static async launch(opts: LaunchOptions = {}): Promise<App> {
    const home = opts.home ?? newHome();
    fs.mkdirSync(path.join(home, "run"), { recursive: true, mode: 0o700 });
    const port = await freePort();
    const proc = spawn(appBinary, opts.args ?? [], {
      env: appEnv(home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...(opts.env ?? {}) }),
      stdio: ["ignore", "pipe", "pipe"],
    });
    const app = new App(home, port, proc);
    if (opts.attach !== false) await app.attach();
    return app;
  }

  /** Connects over CDP and waits until the page has loaded its document. */
  async attach(timeoutMs = 60_000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (this.proc.exitCode !== null) throw new Error(`application exited with ${this.proc.exitCode}:\n${this.output}`);
      try {
        const res = await fetch(`http://127.0.0.1:${this.port}/json/list`);
        const targets = (await res.json()) as { type: string; url: string }[];
        if (targets.some((t) => t.type === "page" && t.url.startsWith("quillan://app/"))) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error(`no page after ${timeoutMs} ms:\n${this.output}`);
      await new Promise((r) => setTimeout(r, 200));
    }
    this.browser = await chromium.connectOverCDP(`http://127.0.0.1:${this.port}`, { noDefaults: true } as never);
    const page = this.browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith("quillan://app/"));
    if (!page) throw new Error("page not found over CDP");
    this.page = page;
    await shimPlaywrightWorlds(page);
    await page.waitForLoadState("load");
    await this.installTestChannel();
  }

  /**
   * Calls a native method by id through the web channel, bypassing the page's code. The test's
   * channel client takes over the page's transport, so use this only in tests of the host itself.
   */
  async callNative(methodId: number, args: unknown[]): Promise<{ ok: boolean; payload: string }> {
    return this.page.evaluate(
      async ([id, argsJson]) => {
        const b = await (window as any).__e2eBridge();
        return new Promise<{ ok: boolean; payload: string }>((resolve) => {
          const seq = 1_000_000 + Math.floor(Math.random() * 1_000_000);
          const onReply = (s: number, ok: boolean, payload: string) => {
            if (s !== seq) return;
            b.reply.disconnect(onReply);
            resolve({ ok, payload });
          };
          b.reply.connect(onReply);
          b.call(seq, id, argsJson);
        });
      },
      [methodId, JSON.stringify(args)] as const,
    );
  }

  /** Makes the test's channel the only one: the page no longer hears native answers or events. */
  async isolateFromPage(): Promise<void> {
    await this.page.evaluate(() => {
      (window as any).__e2eExclusive = true;
    });
  }

  /** Starts counting native events by name in the page (see nativeEventCount). */
  async countNativeEvents(): Promise<void> {
    await this.page.evaluate(async () => {
      const w = window as any;
      w.__e2eEvents = {};
      const b = await w.__e2eBridge();
      b.event.connect((name: string) => (w.__e2eEvents[name] = (w.__e2eEvents[name] ?? 0) + 1));
    });
  }

  async nativeEventCount(name: string): Promise<number> {
    return this.page.evaluate((n) => (window as any).__e2eEvents?.[n] ?? 0, name);
  }

  private async installTestChannel(): Promise<void> {
    await this.page.evaluate(() => {
      const w = window as any;
      if (w.__e2eBridge) return;
      let ready: Promise<unknown> | undefined;
      w.__e2eBridge = () =>
        (ready ??= new Promise((resolve) => {
          // The web channel client owns the transport's onmessage; a second client would
          // take it over and leave the page deaf. Feed every message to both clients instead,
          // and keep the test's request ids far from the page's.
          const t = w.qt.webChannelTransport;
          const pageHandler = t.onmessage;
          const ch = new w.QWebChannel(t, (c: any) => resolve(c.objects.bridge));
          ch.execId = 1_000_000_000;
          const testHandler = t.onmessage;
          if (w.__e2eExclusive) return; // the page stays deaf: tests of the host alone
          t.onmessage = (msg: unknown) => {
            for (const h of [testHandler, pageHandler]) {
              try {
                h?.(msg);
              } catch {
                // an answer meant for the other client
              }
            }
          };
        }));
    });
  }

  async screenshot(name: string): Promise<string> {
    fs.mkdirSync(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, `${name}.png`);
    await this.page.screenshot({ path: file });
    return file;
  }

  /**
   * Asks the window to close as the window manager's close button would. The window is found
   * by its process, not its title: the title may show a run's progress.
   */
  async requestWindowClose(): Promise<void> {
    await execFileAsync("python3", [path.join(path.dirname(new URL(import.meta.url).pathname), "xclose.py"), "--pid", String(this.proc.pid)]);
  }

  /**
   * Clicks a control that ends the program (the leave dialog's "Stop and leave" after a window
   * close). The program may be gone before the click's own round trip returns, which is no failure.
   */
  async clickEndingProgram(selector: string): Promise<void> {
    await this.page.locator(selector).click().catch((e: Error) => {
      if (!/has been closed/.test(e.message)) throw e;
    });
  }

  /** Resolves with the exit status, or null if the process is still running after timeoutMs. */
  async waitForExit(timeoutMs = 20_000): Promise<number | null | "running"> {
    return Promise.race([
      this.exitPromise,
      new Promise<"running">((r) => setTimeout(() => r("running"), timeoutMs)),
    ]);
  }

  get running(): boolean {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  /** Ends the application cleanly (SIGTERM closes the window) and returns its exit status. */
  async stop(): Promise<number | null> {
    await this.browser?.close().catch(() => undefined);
    if (this.running) {
      this.proc.kill("SIGTERM");
      const r = await this.waitForExit(20_000);
      if (r === "running") {
        this.proc.kill("SIGKILL");
        return null;
      }
      return r;
    }
    return this.proc.exitCode;
  }
}
