// The image preparation as it runs in the page, loaded into a real browser by
// the browser tests (native file reads answered by the test's server), or into
// the application's own page by the end-to-end check and the benchmark (native
// file reads answered by the application).
import { setTransport, MethodId, type BridgeTransport } from "../../bridge";
import { createImagePreparer } from "../prepare";
import { compressImage } from "../compress";
import { processImageFor } from "../process";
import { checkImageQuota } from "../protocol";
import { ImageBatchRunner } from "../runner";

class ServerFiles implements BridgeTransport {
  async invoke(methodId: number, args: unknown[]): Promise<unknown> {
    if (methodId !== MethodId.AppService_ReadLocalFile) return null;
    const res = await fetch(`/files?path=${encodeURIComponent(String(args[0]))}`);
    const text = await res.text();
    if (!res.ok) throw new Error(text);
    return text;
  }
  subscribe(): () => void {
    return () => undefined;
  }
}

const inApplication = typeof window.qt?.webChannelTransport !== "undefined";
if (!inApplication) setTransport(new ServerFiles());

/** How one of several preparations started together ended. */
export interface PreparedOutcome {
  path: string;
  ok: boolean;
  name?: string;
  error?: string;
}

export interface EncodeRecord {
  width: number;
  height: number;
  type: string;
  quality: number | undefined;
  size: number;
}

/** Every canvas encoding made in the page, in order. */
const encodes: EncodeRecord[] = [];
const original = OffscreenCanvas.prototype.convertToBlob;
OffscreenCanvas.prototype.convertToBlob = async function (this: OffscreenCanvas, options?: ImageEncodeOptions) {
  const blob = await original.call(this, options);
  encodes.push({ width: this.width, height: this.height, type: blob.type, quality: options?.quality, size: blob.size });
  return blob;
};

function base64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

/** What a test wants to know about a prepared image. */
async function describe(bytes: Uint8Array, type: string) {
  const bitmap = await createImageBitmap(new Blob([bytes as BlobPart], { type }));
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const ctx = canvas.getContext("2d")!;
  ctx.drawImage(bitmap, 0, 0);
  const px = (x: number, y: number) => Array.from(ctx.getImageData(x, y, 1, 1).data);
  const riff = String.fromCharCode(...bytes.subarray(0, 4)) + String.fromCharCode(...bytes.subarray(8, 12));
  const text = String.fromCharCode(...bytes.subarray(0, Math.min(bytes.length, 1 << 16)));
  return {
    width: bitmap.width,
    height: bitmap.height,
    size: bytes.length,
    container: riff,
    hasExif: text.includes("EXIF") || text.includes("Exif"),
    topLeft: px(0, 0),
    topRight: px(bitmap.width - 1, 0),
    bottomLeft: px(0, bitmap.height - 1),
  };
}

const prepare = createImagePreparer();

const api = {
  async prepare(path: string) {
    encodes.length = 0;
    try {
      const image = await prepare(path);
      return { ok: true as const, name: image.name, type: image.type, info: await describe(image.bytes, image.type), encodes: [...encodes] };
    } catch (e) {
      return { ok: false as const, error: e instanceof Error ? e.message : String(e), encodes: [...encodes] };
    }
  },
  /** Starts several preparations at once and reports the order in which they settled. */
  async prepareMany(paths: string[]) {
    const order: string[] = [];
    const results = await Promise.all(
      paths.map((p): Promise<PreparedOutcome> =>
        prepare(p).then(
          (image) => {
            order.push(p);
            return { path: p, ok: true, name: image.name };
          },
          (e: unknown) => {
            order.push(p);
            return { path: p, ok: false, error: e instanceof Error ? e.message : String(e) };
          },
        ),
      ),
    );
    return { order, results };
  },
  /** Timings of the steps for one file, for the benchmark. */
  async timePrepare(path: string) {
    const t0 = performance.now();
    const image = await prepare(path);
    const ms = performance.now() - t0;
    return { ms, name: image.name, ...(await describe(image.bytes, image.type)) };
  },
  async compressBytes(b64: string, name: string, type: string) {
    const bin = atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const out = await compressImage(bytes, name, type);
    return base64(new Uint8Array(await out.arrayBuffer()));
  },
  /** Times one HEIC conversion alone. */
  async timeHeic(path: string) {
    const res = await fetch(`/files?path=${encodeURIComponent(path)}`);
    const bin = atob(await res.text());
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const { heicTo } = await import("../heic/client");
    const t0 = performance.now();
    const out = await heicTo({ blob: new Blob([bytes]), type: "image/jpeg", quality: 0.8 });
    return { ms: performance.now() - t0, size: out.size };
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
        checkImageQuota: (count) => checkImageQuota(count, notices, token),
        workerLimit: options.workers,
      },
      { outputFormat: "md", processImage: processImageFor("ocr", "md", { accessToken: token }) },
    );
    runner.addPaths(options.paths);
    const t0 = performance.now();
    await runner.start();
    const ms = performance.now() - t0;
    const { counts } = runner.getState();
    return { ms, done: counts.completed, failed: counts.failed, errors };
  },
  /** Script URLs the page has loaded so far (to see which chunks a run needed). */
  loadedScripts(): string[] {
    return performance.getEntriesByType("resource").map((e) => e.name).filter((n) => n.endsWith(".js"));
  },
};

declare global {
  interface Window {
    imageTest: typeof api;
  }
}

window.imageTest = api;
if (!inApplication) document.title = "ready";
