// The web view shows only the embedded page: a script in the page can neither take the window
// to another origin nor open a window of its own, and a data: sub-frame never runs.
import http from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { createRequire } from "node:module";
import { App } from "../harness/app";

// The WebSocket client the automation library carries (Node 20 has none of its own).
const { ws } = createRequire(import.meta.url)("playwright-core/lib/utilsBundle") as { ws: any };

let app: App | undefined;
let outside: http.Server;
let outsideUrl = "";
const outsideRequests: string[] = [];

beforeAll(async () => {
  // Stands in for any other origin: every request that reaches it is a leak.
  outside = http.createServer((req, res) => {
    outsideRequests.push(`${req.method} ${req.url}`);
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>elsewhere</title><p>elsewhere</p>");
  });
  await new Promise<void>((resolve) => outside.listen(0, "127.0.0.1", resolve));
  outsideUrl = `http://127.0.0.1:${(outside.address() as AddressInfo).port}`;
});

afterAll(async () => {
  await new Promise<void>((resolve) => outside.close(() => resolve()));
});

afterEach(async () => {
  await app?.stop();
  app = undefined;
  outsideRequests.length = 0;
});

const settle = (ms = 1_500) => new Promise((r) => setTimeout(r, ms));

// Targets by id: the page's own address moves on (its router) while a test runs.
async function pageTargets(port: number): Promise<string[]> {
  const res = await fetch(`http://127.0.0.1:${port}/json/list`);
  const targets = (await res.json()) as { type: string; id: string }[];
  return targets.filter((t) => t.type === "page").map((t) => t.id);
}

// A bare DevTools connection to the application's page (Runtime.evaluate only).
class RawPage {
  private nextId = 1;
  private pending = new Map<number, (msg: { result?: any; error?: { message: string } }) => void>();
  private constructor(private readonly socket: any) {
    socket.on("message", (data: Buffer) => {
      const msg = JSON.parse(data.toString());
      this.pending.get(msg.id)?.(msg);
      this.pending.delete(msg.id);
    });
  }

  static async connect(port: number, timeoutMs = 60_000): Promise<RawPage> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        const res = await fetch(`http://127.0.0.1:${port}/json/list`);
        const targets = (await res.json()) as { type: string; url: string; webSocketDebuggerUrl: string }[];
        const page = targets.find((t) => t.type === "page" && t.url.startsWith("quillan://app/"));
        if (page) {
          const socket = new ws(page.webSocketDebuggerUrl);
          await new Promise((resolve, reject) => socket.once("open", resolve).once("error", reject));
          const raw = new RawPage(socket);
          // The page's document must be in before it is asked anything.
          const ready = 'document.readyState === "complete" && document.body !== null && location.origin === "quillan://app"';
          while ((await raw.evaluate(ready)) !== true) await settle(100);
          return raw;
        }
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error("no page over DevTools");
      await settle(200);
    }
  }

  async evaluate(expression: string): Promise<unknown> {
    const id = this.nextId++;
    const msg = await new Promise<{ result?: any; error?: { message: string } }>((resolve, reject) => {
      this.pending.set(id, resolve);
      this.socket.send(JSON.stringify({ id, method: "Runtime.evaluate", params: { expression, returnByValue: true } }));
      setTimeout(() => reject(new Error(`no answer to ${expression.slice(0, 60)}`)), 10_000);
    });
    if (msg.error) throw new Error(msg.error.message);
    if (msg.result?.exceptionDetails) throw new Error(JSON.stringify(msg.result.exceptionDetails));
    return msg.result?.result?.value;
  }

  close(): void {
    this.socket.close();
  }
}

async function stillOnThePage(a: App): Promise<void> {
  expect(a.page.url().startsWith("quillan://app/")).toBe(true);
  expect(await a.page.evaluate(() => location.origin)).toBe("quillan://app");
  // document.title, not page.title(): the automation's own view of the frame may lag after a
  // refused navigation, the document's does not.
  expect(await a.page.evaluate(() => document.title)).toBe("Quillan Desktop");
}

describe("the window shows only the embedded page", () => {
  it("refuses to take the page to another origin, however the page asks", async () => {
    app = await App.launch();
    // Each way runs in the page as its own script would (the page's policy forbids evaluating text).
    for (const way of ["location.href", "location.replace", "a link", "window.top", "form submit"]) {
      await app.page
        .evaluate(
          ([w, url]) => {
            switch (w) {
              case "location.href":
                location.href = url;
                break;
              case "location.replace":
                location.replace(url);
                break;
              case "a link": {
                const a = document.createElement("a");
                a.href = url;
                document.body.append(a);
                a.click();
                a.remove();
                break;
              }
              case "window.top":
                window.top?.location.assign(url);
                break;
              case "form submit": {
                const form = document.createElement("form");
                form.method = "GET";
                form.action = url;
                document.body.append(form);
                form.submit();
                form.remove();
                break;
              }
            }
          },
          [way, `${outsideUrl}/${encodeURIComponent(way)}`] as const,
        )
        .catch(() => undefined);
      await settle(1_000);
      await stillOnThePage(app);
    }
    expect(outsideRequests).toEqual([]);
  });

  it("opens no new window: window.open and target=_blank are refused", async () => {
    // Driven over a bare DevTools connection to the page: the automation library pauses every
    // new target until it has attached to it, which would hold window.open itself.
    app = await App.launch({ attach: false });
    const page = await RawPage.connect(app.port);
    try {
      const before = await pageTargets(app.port);
      expect(before).toHaveLength(1);
      const opened = await page.evaluate(`(() => {
        const url = ${JSON.stringify(outsideUrl)};
        const results = [window.open(url), window.open("quillan://app/"), window.open("about:blank", "_blank")];
        const a = document.createElement("a");
        a.href = url + "/blank-target";
        a.target = "_blank";
        a.rel = "opener";
        document.body.append(a);
        a.click();
        a.remove();
        return results.map((w) => w === null);
      })()`);
      expect(opened).toEqual([true, true, true]);
      await settle();
      expect(await pageTargets(app.port)).toEqual(before);
      expect(await page.evaluate("[location.origin, document.title]")).toEqual(["quillan://app", "Quillan Desktop"]);
      expect(outsideRequests).toEqual([]);
    } finally {
      page.close();
    }
  });

  it("runs no data: sub-frame and loads no sub-frame from elsewhere", async () => {
    app = await App.launch();
    const ran = await app.page.evaluate(async (url) => {
      let messages = 0;
      window.addEventListener("message", (e) => {
        if (e.data === "sub-frame ran") messages += 1;
      });
      const html = "<script>parent.postMessage('sub-frame ran', '*')</script>";
      for (const src of [`data:text/html,${encodeURIComponent(html)}`, `${url}/framed`]) {
        const frame = document.createElement("iframe");
        frame.src = src;
        document.body.append(frame);
      }
      await new Promise((r) => setTimeout(r, 1_500));
      return messages;
    }, outsideUrl);
    expect(ran).toBe(0);
    expect(outsideRequests).toEqual([]);
    await stillOnThePage(app);
  });
});
