// The PDF job protocol against the bundled local service with the real backend
// client: quota, a job uploaded and read back page by page in order, the
// completed pages and the chunked read, clean-up, and the service's refusals.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { MethodId, base64ToBytes, setTransport } from "../bridge";
import { installFakeBridge, type FakeBridge } from "../net/test-support/fakeBridge";
import { startDevService, type RunningDevService } from "../account/test-support/devservice";
import { MemoryStorage, relayOverHttp } from "../account/test-support/nativeStandIns";
import type { BackendClient } from "../account/backend";

type ProtocolModule = typeof import("./protocol");

let svc: RunningDevService;
let protocolMod: ProtocolModule;
let client: BackendClient;
let bridge: FakeBridge;

/** JPEG headers up to the frame header: enough for the service to accept and measure a page. */
function jpegBase64(seed: number): string {
  const bytes = [
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x48, 0x00, 0x48, 0x00, 0x00,
    0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1,
    0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, seed & 0xff, 0xff, 0xd9,
  ];
  return Buffer.from(bytes).toString("base64");
}

/** A stand-in of the host's byte store: rendered pages kept under handles until released. */
const store = new Map<string, string>();
let handles = 0;
async function renderPageHandle(_doc: string, page: number) {
  const handle = `h-${++handles}`;
  const data = jpegBase64(page);
  store.set(handle, data);
  return { handle, size: base64ToBytes(data).length };
}
async function releaseHandle(handle: string) {
  store.delete(handle);
}

/** Answers DoMultipart by posting the form, as the native relay would, taking a handle's bytes from the store. */
function multipartOverHttp(b: FakeBridge): void {
  b.on(MethodId.APIService_DoMultipart, async (args) => {
    const [url, headers, fields, files] = args as [
      string,
      Record<string, string>,
      Record<string, string>,
      Array<{ fieldName: string; fileName: string; dataBase64: string; handle?: string }>,
    ];
    const form = new FormData();
    for (const [k, v] of Object.entries(fields)) form.append(k, v);
    for (const f of files) {
      const data = f.handle ? store.get(f.handle) : f.dataBase64;
      if (data === undefined) throw new Error("unknown handle");
      form.append(f.fieldName, new Blob([base64ToBytes(data) as Uint8Array<ArrayBuffer>], { type: "image/jpeg" }), f.fileName);
    }
    const res = await fetch(url, { method: "POST", headers, body: form });
    return { status: res.status, body: await res.text() };
  });
}

beforeAll(async () => {
  svc = await startDevService({ DEVSERVICE_RECOGNIZER: "deterministic", DEVSERVICE_RECOGNITION_DELAY_MS: "0" });
  vi.stubEnv("QUILLAN_API_BASE_URL", `${svc.url}/api/v1`);
  vi.stubEnv("QUILLAN_BACKEND_URL", svc.url);
  vi.stubEnv("QUILLAN_BACKEND_ANON_KEY", svc.anonKey);
  protocolMod = await import("./protocol");
  const backendMod = await import("../account/backend");
  client = backendMod.createBackendClient({ url: svc.url, anonKey: svc.anonKey, storage: new MemoryStorage(), storageKey: "pdf-protocol" });
  const { error } = await client.auth.signInWithPassword({ email: svc.demoEmail, password: svc.demoPassword });
  if (error) throw error;
}, 60000);

afterAll(async () => {
  client?.auth.stopAutoRefresh();
  vi.unstubAllEnvs();
  await svc?.stop();
});

beforeEach(() => {
  bridge = installFakeBridge();
  relayOverHttp(bridge);
  multipartOverHttp(bridge);
  for (const level of ["log", "info", "warn", "error", "debug"] as const) {
    vi.spyOn(console, level).mockImplementation(() => undefined);
  }
});

afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

describe("the PDF job protocol against the local service", () => {
  it("runs a job: quota, creation, uploads, results in page order, completed pages, chunked read, clean-up", async () => {
    const protocol = protocolMod.createPdfProtocol({ backend: client, renderPageHandle, releaseHandle });
    const pdfId = crypto.randomUUID();
    await protocol.checkPdfQuota(3);
    await protocol.createPdfJob(pdfId, 3);
    const received: Array<[number, string]> = [];
    await protocol.runPdfJob("doc-1", pdfId, 3, (page, md) => void received.push([page, md]), new Set());
    expect(received.map(([p]) => p)).toEqual([0, 1, 2]);
    expect(received[2][1]).toMatch(/^# Page 3\b/);
    // Every rendered page was let go of once it had gone up.
    expect(store.size).toBe(0);

    expect(await protocol.fetchCompletedPdfPages(pdfId)).toEqual(new Set([0, 1, 2]));
    const all = await protocol.readCompletedPdfResults(pdfId);
    expect([...all.keys()]).toEqual([0, 1, 2]);
    expect(all.get(0)).toBe(received[0][1]);

    // A resumed job with every page complete uploads nothing and hands all over again.
    const uploadsBefore = bridge.callsOf(MethodId.APIService_DoMultipart).length;
    const again: number[] = [];
    await protocol.runPdfJob("doc-1", pdfId, 3, (page) => void again.push(page), new Set([0, 1, 2]));
    expect(again).toEqual([0, 1, 2]);
    expect(bridge.callsOf(MethodId.APIService_DoMultipart).length).toBe(uploadsBefore);

    await protocol.cleanupPdfJob(pdfId);
    await expect(protocol.fetchCompletedPdfPages(pdfId)).rejects.toThrow(/^PDF job not found$/);
  }, 30000);

  it("answers the service's refusals with their kinds", async () => {
    const protocol = protocolMod.createPdfProtocol({ backend: client });
    await expect(protocol.checkPdfQuota(999_999_999)).rejects.toThrow(/^Insufficient credits$/);
    await expect(
      protocol.submitPdfPage(crypto.randomUUID(), 0, 1, { dataBase64: jpegBase64(0) }, new AbortController().signal),
    ).rejects.toThrow(/^PDF job not found$/);
    expect(bridge.callsOf(MethodId.APIService_DoMultipart)).toHaveLength(1);
    expect(await protocol.readPdfPageResult(crypto.randomUUID(), 0, new AbortController().signal)).toBeNull();
  });
});
