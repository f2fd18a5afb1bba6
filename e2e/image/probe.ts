// The page's image code, built as one script and run inside the application's own page (its
// web engine, its policy, its bridge to the host that prepares the images and sends them).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import type { Page } from "playwright-core";
import type { App } from "../harness/app";
import { repoRoot } from "../harness/paths";
import { answerFileDialog } from "../harness/dialogs";

const frontendDir = path.join(repoRoot, "frontend");

let built: string | null = null;

/** Builds the probe script once per process and returns its text. */
export function probeScript(): string {
  if (built === null) {
    const out = fs.mkdtempSync(path.join(os.tmpdir(), "quillan-image-probe-"));
    execFileSync("npx", ["tsx", "src/image/test-support/build-probe.ts", out], { cwd: frontendDir, stdio: ["ignore", "ignore", "inherit"] });
    built = fs.readFileSync(path.join(out, "probe.js"), "utf8");
    fs.rmSync(out, { recursive: true, force: true });
  }
  return built;
}

/** A prepared image as the page holds it: the host keeps the bytes under `handle`. */
export interface PreparedImage {
  name: string;
  type: string;
  handle: string;
  size: number;
}

export type Prepared = ({ ok: true; width: number; height: number } & PreparedImage) | { ok: false; error: string };

interface ProbeApi {
  prepare(path: string): Promise<Prepared>;
  recognise(options: { image: PreparedImage; token: string }): Promise<{ ok: true; text: string } | { ok: false; error: string }>;
  release(handle: string): Promise<void>;
  prepareMany(paths: string[]): Promise<{ order: string[]; results: Array<{ path: string; ok: boolean; name?: string; error?: string }> }>;
  timePrepare(path: string): Promise<{ ms: number; name: string; size: number; width: number; height: number }>;
  runBatch(options: { paths: string[]; workers: number; token: string }): Promise<{ ms: number; done: number; failed: number; errors: string[] }>;
}

/** Loads the probe into the page (once) and gives its operations. */
export async function attachProbe(page: Page): Promise<ProbeApi> {
  const loaded = await page.evaluate(() => typeof (window as unknown as { imageTest?: unknown }).imageTest !== "undefined");
  if (!loaded) await page.evaluate(probeScript());
  const call =
    <K extends keyof ProbeApi>(name: K) =>
    (arg: Parameters<ProbeApi[K]>[0]) =>
      page.evaluate(
        ([n, a]) => (window as unknown as { imageTest: Record<string, (x: unknown) => unknown> }).imageTest[n](a),
        [name, arg] as const,
      ) as ReturnType<ProbeApi[K]>;
  return {
    prepare: call("prepare"),
    recognise: call("recognise"),
    release: call("release"),
    prepareMany: call("prepareMany"),
    timePrepare: call("timePrepare"),
    runBatch: call("runBatch"),
  };
}

const SELECT_IMAGE_FOLDER = 436995331;

/**
 * Picks `dir` in the application's real folder dialog, as a user would before a run: the
 * application reads only files it was handed, and a picked folder hands over its images.
 * Returns the paths the folder scan listed.
 */
export async function pickFolder(app: App, dir: string): Promise<string[]> {
  let answer: Promise<{ ok: boolean; payload: string }> | undefined;
  await answerFileDialog(
    app,
    async () => {
      answer = app.callNative(SELECT_IMAGE_FOLDER, []);
    },
    dir,
  );
  const { ok, payload } = await answer!;
  if (!ok) throw new Error(`folder selection failed: ${payload}`);
  const result = JSON.parse(payload) as { paths: string[]; cancelled: boolean };
  if (result.cancelled) throw new Error("folder selection was cancelled");
  return result.paths;
}
