// The local service the application is built against (port 8787 unless the build says
// otherwise), started fresh for a test run with the admin API on.
import { spawn, type ChildProcess } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { repoRoot } from "./paths";

export const DEVSERVICE_PORT = Number(process.env.DEVSERVICE_PORT ?? 8787);
export const DEVSERVICE_URL = `http://127.0.0.1:${DEVSERVICE_PORT}`;
export const DEMO_EMAIL = "demo@quillan.local";
export const DEMO_PASSWORD = "quillan-demo";

function portInUse(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port }, () => {
      s.destroy();
      resolve(true);
    });
    s.on("error", () => resolve(false));
  });
}

export interface DevService {
  url: string;
  dataDir: string;
  stop(): Promise<void>;
}

export async function startDevService(extraEnv: Record<string, string> = {}): Promise<DevService> {
  const main = path.join(repoRoot, "devservice/dist/main.js");
  if (!fs.existsSync(main)) throw new Error("devservice is not built: run `make build` first");
  if (await portInUse(DEVSERVICE_PORT)) {
    throw new Error(
      `port ${DEVSERVICE_PORT} is taken; stop the running local service (make run / make devservice) before the end-to-end tests`,
    );
  }
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "quillan-e2e-service-"));
  const proc: ChildProcess = spawn(process.execPath, [main], {
    cwd: path.join(repoRoot, "devservice"),
    env: {
      ...process.env,
      DEVSERVICE_PORT: String(DEVSERVICE_PORT),
      DEVSERVICE_DATA: dataDir,
      DEVSERVICE_ADMIN: "1",
      DEVSERVICE_QUIET: "1",
      DEVSERVICE_RECOGNIZER: "deterministic",
      ...extraEnv,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  proc.stdout?.on("data", (d) => (output += d));
  proc.stderr?.on("data", (d) => (output += d));
  const deadline = Date.now() + 30_000;
  while (!(await portInUse(DEVSERVICE_PORT))) {
    if (proc.exitCode !== null) throw new Error(`devservice exited early:\n${output}`);
    if (Date.now() > deadline) throw new Error(`devservice did not start:\n${output}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  // Another run may have taken the port between the check above and this start: then this
  // service exits at once and the port answers for the other run's service.
  await new Promise((r) => setTimeout(r, 500));
  if (proc.exitCode !== null) throw new Error(`devservice exited early; port ${DEVSERVICE_PORT} is taken by another run:\n${output}`);
  return {
    url: DEVSERVICE_URL,
    dataDir,
    async stop() {
      if (proc.exitCode === null) {
        const exited = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGTERM");
        await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
        if (proc.exitCode === null) proc.kill("SIGKILL");
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** Calls the local service's test-only admin API. */
export async function admin(pathAndQuery: string, init: { method?: string; body?: unknown } = {}): Promise<unknown> {
  const send = () =>
    fetch(`${DEVSERVICE_URL}/__admin${pathAndQuery}`, {
      method: init.method ?? (init.body === undefined ? "GET" : "POST"),
      headers: init.body === undefined ? undefined : { "content-type": "application/json" },
      body: init.body === undefined ? undefined : JSON.stringify(init.body),
    });
  let res: Response;
  try {
    res = await send();
  } catch (e) {
    // A kept connection the service closed while it sat idle in the pool ("other side closed"):
    // the request never reached the service, so it goes once more on a new connection.
    if ((e as { cause?: { code?: string } }).cause?.code !== "UND_ERR_SOCKET") throw e;
    res = await send();
  }
  const text = await res.text();
  if (!res.ok) throw new Error(`admin ${pathAndQuery}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}
