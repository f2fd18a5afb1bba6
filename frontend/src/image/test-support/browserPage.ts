// A real browser page running the page's image code: the code is built by Vite
// as the application is (its chunks, the inlined worker), served under the
// application's content policy, and opened in Debian's Chromium. The files the
// code reads through ReadLocalFile come from the test's own folder.
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { build } from "vite";

const here = path.dirname(fileURLToPath(import.meta.url));
const frontendRoot = path.resolve(here, "../../..");

export const CHROMIUM = process.env.QUILLAN_TEST_CHROMIUM ?? "/usr/bin/chromium";

/** The application's policy for scripts, workers and connections (see index.html). */
const CSP =
  "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'; worker-src 'self' blob:; object-src 'none'";

export interface ImagePage {
  page: Page;
  /** The folder whose files the page reads by absolute path. */
  url: string;
  /** Paths of the built chunks (to check what is split off). */
  chunks: string[];
  close(): Promise<void>;
}

/**
 * Builds the page-side image code into outDir: as ES modules with the
 * application's chunk split ("entry.js" and its chunks), or as one script
 * ("probe.js") that can be evaluated in the application's page.
 */
export async function buildImagePage(outDir: string, format: "es" | "iife" = "es"): Promise<string[]> {
  await build({
    configFile: false,
    root: frontendRoot,
    publicDir: false,
    logLevel: "warn",
    build: {
      outDir,
      emptyOutDir: true,
      target: "chrome102",
      minify: format === "iife",
      assetsInlineLimit: 0,
      lib: {
        entry: path.join(here, "page-entry.ts"),
        formats: [format],
        name: "QuillanImageProbe",
        fileName: () => (format === "es" ? "entry.js" : "probe.js"),
      },
      chunkSizeWarningLimit: 100_000,
    },
  });
  return fs.readdirSync(outDir).filter((f) => f.endsWith(".js"));
}

function serve(dir: string): Promise<{ server: http.Server; url: string }> {
  const server = http.createServer((req, res) => {
    const u = new URL(req.url ?? "/", "http://localhost");
    if (u.pathname === "/") {
      res.writeHead(200, { "Content-Type": "text/html", "Content-Security-Policy": CSP });
      res.end(`<!doctype html><meta charset="utf-8"><title>loading</title><script type="module" src="/entry.js"></script>`);
      return;
    }
    if (u.pathname === "/files") {
      const p = u.searchParams.get("path") ?? "";
      fs.readFile(p, (err, data) => {
        if (err) {
          res.writeHead(404, { "Content-Type": "text/plain" });
          res.end(`failed to read file: ${err.message}`);
          return;
        }
        res.writeHead(200, { "Content-Type": "text/plain" });
        res.end(data.toString("base64"));
      });
      return;
    }
    const file = path.join(dir, path.basename(u.pathname));
    if (!fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": "text/javascript" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      resolve({ server, url: `http://127.0.0.1:${port}/` });
    });
  });
}

/** Builds the page code, serves it and opens it in Chromium. */
export async function openImagePage(): Promise<ImagePage> {
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), "quillan-image-page-"));
  const chunks = await buildImagePage(outDir);
  const { server, url } = await serve(outDir);
  let browser: Browser | null = null;
  try {
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu"] });
    const page = await browser.newPage();
    const problems: string[] = [];
    page.on("pageerror", (e) => problems.push(e.message));
    await page.goto(url);
    await page.waitForFunction(() => document.title === "ready", undefined, { timeout: 30_000 }).catch(() => {
      throw new Error(`image page did not start: ${problems.join("; ")}`);
    });
    const b = browser;
    return {
      page,
      url,
      chunks,
      close: async () => {
        await b.close();
        server.close();
        fs.rmSync(outDir, { recursive: true, force: true });
      },
    };
  } catch (e) {
    await browser?.close();
    server.close();
    throw e;
  }
}
