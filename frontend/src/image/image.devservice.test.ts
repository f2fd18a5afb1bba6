// The image batch against the bundled local service: real requests (multipart
// through a relay stand-in that speaks HTTP and, like the host, takes a file part's
// bytes from its store by handle), real recognition, real credits.
import fs from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, beforeEach, afterEach, describe, expect, it, vi } from "vitest";
import { MethodId, setTransport, type APIFile } from "../bridge";
import { initI18n } from "../i18n";
import { installFakeBridge, type FakeBridge } from "../net/test-support/fakeBridge";
import { startDevService, type RunningDevService } from "../account/test-support/devservice";
import { relayOverHttp } from "../account/test-support/nativeStandIns";
import { fixtureDir, magick } from "./test-support/fixtures";
import type { PreparedImage } from "./types";

type ProcessModule = typeof import("./process");
type ProtocolModule = typeof import("./protocol");
type HarnessModule = typeof import("./test-support/runnerHarness");

const EMAIL = "images@example.com";
let svc: RunningDevService;
let processMod: ProcessModule;
let protocolMod: ProtocolModule;
let harnessMod: HarnessModule;
let bridge: FakeBridge;
let dir: string;
let token: string;
const images: Record<string, PreparedImage> = {};
/** The host's store of prepared bytes, by handle. */
const held = new Map<string, Buffer>();

/**
 * Answers DoMultipart as the native relay does: fields first, then the files, each as
 * octet-stream; a file part with a handle takes the host's bytes, an unknown handle fails.
 */
function multipartOverHttp(b: FakeBridge): void {
  b.on(MethodId.APIService_DoMultipart, async (args) => {
    const [url, headers, fields, files] = args as [string, Record<string, string>, Record<string, string>, APIFile[], number];
    const form = new FormData();
    for (const [k, v] of Object.entries(fields)) form.append(k, v);
    for (const f of files) {
      const bytes = f.handle ? held.get(f.handle) : Buffer.from(f.dataBase64, "base64");
      if (!bytes) throw new Error(`file "${f.fieldName}": unknown handle (its bytes were released or never held)`);
      form.append(f.fieldName, new Blob([new Uint8Array(bytes)], { type: "application/octet-stream" }), f.fileName);
    }
    const res = await fetch(url, { method: "POST", headers, body: form });
    return { status: res.status, body: await res.text() };
  });
}

async function setCredits(credits: number): Promise<void> {
  await svc.admin("PATCH", `/__admin/users/${encodeURIComponent(EMAIL)}`, { credits, subscription_credits: null });
}

beforeAll(async () => {
  await initI18n();
  svc = await startDevService();
  vi.stubEnv("QUILLAN_API_BASE_URL", `${svc.url}/api/v1`);
  processMod = await import("./process");
  protocolMod = await import("./protocol");
  // The runner reads the service address when first loaded: only after the address is set.
  harnessMod = await import("./test-support/runnerHarness");
  await svc.admin("POST", "/__admin/users", { email: EMAIL, password: "secret-123", credits: 0 });
  token = (await svc.admin<{ access_token: string }>("POST", `/__admin/users/${encodeURIComponent(EMAIL)}/sessions`, {})).access_token;
  dir = fixtureDir();
  for (const [name, text] of [
    ["receipt.jpg", "Total 9.50"],
    ["note.png", "Invoice 42"],
    ["memo.heic", "Date 2024"],
  ]) {
    const file = magick("-size", "480x120", "xc:white", "-fill", "black", "-pointsize", "40", "-annotate", "+10+70", text, path.join(dir, `${name}.webp`));
    const bytes = fs.readFileSync(file);
    const handle = `h-${name}`;
    held.set(handle, bytes);
    images[path.join(dir, name)] = { name: name.replace(/\.heic$/, ".jpg"), type: "image/webp", handle, size: bytes.length };
  }
}, 60_000);

afterAll(async () => {
  vi.unstubAllEnvs();
  await svc?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

beforeEach(() => {
  bridge = installFakeBridge();
  relayOverHttp(bridge);
  multipartOverHttp(bridge);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

function runnerFor(mode: "ocr" | "table" | "extraction", format: string, fields?: string[]) {
  const h = harnessMod.makeRunner({ outputFormat: format });
  const accessToken = async () => token;
  h.prepare.mockImplementation(async (p: string) => {
    const image = images[p];
    if (!image) throw new Error(`failed to read file: ${p}`);
    return image;
  });
  const real = processMod.processImageFor(mode, format, { fields, accessToken });
  h.process.mockImplementation((image, file) => real(image, file));
  h.quota.mockImplementation((total: number) => protocolMod.requireImageCredits(total, accessToken));
  return h;
}

const decoded = (b64: string) => Buffer.from(b64, "base64").toString("utf8");

describe("image batch against the local service", () => {
  it("recognises every image, charges one credit each and saves next to each image", async () => {
    await setCredits(3);
    const h = runnerFor("ocr", "md");
    h.add(...Object.keys(images));
    await h.runner.start();
    expect(h.statuses()).toEqual(["done", "done", "done"]);
    expect(h.saved.map((s) => path.basename(s.path)).sort()).toEqual(["memo.heic.md", "note.png.md", "receipt.jpg.md"]);
    expect(h.runner.getState().summary).toBe("Completed · 3 succeeded");
    const user = await svc.admin<{ credits: number }>("GET", `/__admin/users/${encodeURIComponent(EMAIL)}`);
    expect(user.credits).toBe(0);
  });

  it("credits for one image of three: one is sent, the next is stopped before any request, the last stays pending", async () => {
    await setCredits(1);
    const h = runnerFor("ocr", "txt");
    h.add(...Object.keys(images));
    await h.runner.start();
    expect(h.dialogs()).toBe(1);
    expect(h.statuses()).toEqual(["done", "error", "pending"]);
    expect(h.files()[1]).toMatchObject({ error: "Insufficient credits", note: "Nothing was sent and no credits were used" });
    expect(bridge.callsOf(MethodId.APIService_DoMultipart)).toHaveLength(1);
  });

  it("runs out of credits in the middle: the dialog opens and the short image fails alone", async () => {
    await setCredits(2);
    const h = runnerFor("ocr", "txt");
    h.quota.mockResolvedValue(undefined);
    h.add(...Object.keys(images));
    await h.runner.start();
    const s = h.runner.getState();
    expect(s.counts.completed).toBe(2);
    expect(s.counts.failed).toBe(1);
    expect(h.files().find((f) => f.status === "error")?.error).toBe("Insufficient credits");
    expect(h.dialogs()).toBe(1);
  });

  it("extraction sends the field list and writes one CSV table per image", async () => {
    await setCredits(5);
    const h = runnerFor("extraction", "csv", ["Total", "Invoice"]);
    const receipt = path.join(dir, "receipt.jpg");
    h.add(receipt);
    await h.runner.start();
    expect(h.statuses()).toEqual(["done"]);
    const csv = decoded(h.saved[0].content);
    expect(csv.split("\n")[0]).toBe('"Total","Invoice"');
    expect(csv.endsWith("\n")).toBe(true);
  });

  it("an expired sign-in stops the run with one toast", async () => {
    await setCredits(5);
    const h = runnerFor("table", "csv");
    const expired = (await svc.admin<{ access_token: string }>("POST", `/__admin/users/${encodeURIComponent(EMAIL)}/sessions`, { accessTokenTtl: -60 }))
      .access_token;
    const real = processMod.processImageFor("table", "csv", { accessToken: async () => expired });
    h.process.mockImplementation((image, file) => real(image, file));
    h.quota.mockResolvedValue(undefined);
    h.add(...Object.keys(images));
    await h.runner.start();
    expect(h.files().every((f) => f.status === "error" && f.error === "Please log in to continue")).toBe(true);
    expect(new Set(h.errors.map((e) => `${e.message}|${e.id}`))).toEqual(new Set(["Please log in to continue|image-batch-credit-error"]));
  });
});
