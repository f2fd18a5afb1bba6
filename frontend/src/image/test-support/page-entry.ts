// The page's image code as the application runs it, built into one script that the end-to-end
// check and the benchmark evaluate in the application's own page: preparation through the
// host's ImageService, requests whose file part the relay takes from the host by handle.
import { ImageService, type HostPreparedImage } from "../../bridge";
import { createImagePreparer } from "../prepare";
import { processImageFor } from "../process";
import { imageEndpoint, IMAGE_REQUESTS, sendImageRequest } from "../protocol";
import { ImageBatchRunner } from "../runner";
import { RunScheduler } from "../../run/scheduler";
import type { PreparedImage } from "../types";

/** How one of several preparations started together ended. */
export interface PreparedOutcome {
  path: string;
  ok: boolean;
  name?: string;
  error?: string;
}

/** The host's last answer, for the pixel size the page's record leaves out. */
let lastHostAnswer: HostPreparedImage | null = null;
const prepare = createImagePreparer(async (path) => {
  lastHostAnswer = await ImageService.PrepareImage(path);
  return lastHostAnswer;
});

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

const api = {
  /** Prepares one image and keeps it in the host until `recognise` or `release`. */
  async prepare(path: string) {
    try {
      const image = await prepare(path);
      return { ok: true as const, ...image, width: lastHostAnswer?.width ?? 0, height: lastHostAnswer?.height ?? 0 };
    } catch (e) {
      return { ok: false as const, error: messageOf(e) };
    }
  },
  /**
   * Sends a prepared image to the OCR endpoint as the batch does (by handle), then gives the
   * host's bytes back. The answer's text, or the failure's message.
   */
  async recognise(options: { image: PreparedImage; token: string }) {
    try {
      const body = await sendImageRequest(IMAGE_REQUESTS.ocr.label, imageEndpoint("ocr"), options.image, {}, async () => options.token);
      const text = (body as { text?: unknown }).text;
      return { ok: true as const, text: typeof text === "string" ? text : "" };
    } catch (e) {
      return { ok: false as const, error: messageOf(e) };
    } finally {
      await ImageService.ReleaseHandle(options.image.handle);
    }
  },
  async release(handle: string) {
    await ImageService.ReleaseHandle(handle);
  },
  /** Starts several preparations at once and reports the order in which they settled. */
  async prepareMany(paths: string[]) {
    const order: string[] = [];
    const results = await Promise.all(
      paths.map((p): Promise<PreparedOutcome> =>
        prepare(p).then(
          async (image) => {
            order.push(p);
            await ImageService.ReleaseHandle(image.handle);
            return { path: p, ok: true, name: image.name };
          },
          (e: unknown) => {
            order.push(p);
            return { path: p, ok: false, error: messageOf(e) };
          },
        ),
      ),
    );
    return { order, results };
  },
  /** Prepares one image for the benchmark: the time from the call to the page holding the handle. */
  async timePrepare(path: string) {
    const t0 = performance.now();
    const image = await prepare(path);
    const ms = performance.now() - t0;
    await ImageService.ReleaseHandle(image.handle);
    return { ms, name: image.name, size: image.size, width: lastHostAnswer?.width ?? 0, height: lastHostAnswer?.height ?? 0 };
  },
  /**
   * Runs a batch of images through the batch runner as the text screen does (Markdown
   * outputs saved next to the images), with `workers` images in flight, and times it.
   * The caller hands over the account's access token.
   */
  async runBatch(options: { paths: string[]; workers: number; token: string }) {
    const errors: string[] = [];
    const token = async () => options.token;
    const notices = {
      notifyError: (message: string) => void errors.push(message),
      openCreditsDialog: () => void errors.push("Insufficient credits"),
      t: (key: string) => key,
    };
    const runner = new ImageBatchRunner(
      {
        ...notices,
        refreshUser: async () => undefined,
        guard: { register: () => undefined, unregister: () => undefined },
        // A scheduler of its own: the batch is timed alone.
        scheduler: new RunScheduler(),
        runAccount: () => ({ userId: "bench", accessToken: token, ended: new AbortController().signal }),
        workerLimit: options.workers,
      },
      { outputFormat: "md", processImage: processImageFor("ocr", "md", { accessToken: token }) },
    );
    runner.addPaths(options.paths);
    const t0 = performance.now();
    await runner.start();
    const ms = performance.now() - t0;
    const { counts, files } = runner.getState();
    for (const f of files) if (f.status === "error" && f.error) errors.push(`${f.name}: ${f.error}`);
    return { ms, done: counts.completed, failed: counts.failed, errors };
  },
};

declare global {
  interface Window {
    imageTest: typeof api;
  }
}

window.imageTest = api;
