// Starts the bundled local service (devservice) for tests that need a real
// account backend and cloud API: a free port, a fresh data folder, the admin API on.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const DEVSERVICE_ANON_KEY = "quillan-local-anon-key";

export interface RunningDevService {
  url: string;
  anonKey: string;
  demoEmail: string;
  demoPassword: string;
  /** Calls the test-only admin API; fails on a non-2xx answer. */
  admin<T = unknown>(method: string, p: string, body?: unknown): Promise<T>;
  stop(): Promise<void>;
}

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "..");
const mainJs = path.join(repoRoot, "devservice", "dist", "main.js");

export async function startDevService(env: Record<string, string> = {}): Promise<RunningDevService> {
  if (!existsSync(mainJs)) {
    throw new Error(
      `the local service is not built (${path.relative(repoRoot, mainJs)} is missing): run "cd devservice && npm ci && npm run build" first`,
    );
  }
  const dataDir = mkdtempSync(path.join(tmpdir(), "quillan-devservice-"));
  const child: ChildProcess = spawn(process.execPath, [mainJs], {
    env: {
      ...process.env,
      DEVSERVICE_PORT: "0",
      DEVSERVICE_DATA: dataDir,
      DEVSERVICE_ADMIN: "1",
      DEVSERVICE_QUIET: "1",
      DEVSERVICE_ANON_KEY: DEVSERVICE_ANON_KEY,
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });

  let output = "";
  const url = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new Error(`the local service did not start within 20 s; its output:\n${output}`));
    }, 20000);
    const onData = (chunk: Buffer) => {
      output += chunk.toString("utf8");
      const m = /listening on (http:\/\/[^\s]+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(m[1].replace(/\/+$/, ""));
      }
    };
    child.stdout?.on("data", onData);
    child.stderr?.on("data", (c: Buffer) => {
      output += c.toString("utf8");
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the local service exited with status ${code} before listening; its output:\n${output}`));
    });
  });

  const demoEmail = /e-mail\s+(\S+@\S+)/.exec(output)?.[1] ?? "demo@quillan.local";
  const demoPassword = /password\s+(\S+)/.exec(output)?.[1] ?? "quillan-demo";

  return {
    url,
    anonKey: DEVSERVICE_ANON_KEY,
    demoEmail,
    demoPassword,
    async admin<T>(method: string, p: string, body?: unknown): Promise<T> {
      const res = await fetch(url + p, {
        method,
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`admin ${method} ${p}: ${res.status} ${text}`);
      return (text ? JSON.parse(text) : null) as T;
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise<void>((r) => child.once("exit", () => r()));
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
