import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MethodId, setTransport } from "../bridge";
import { installFakeBridge, type FakeBridge } from "../net/test-support/fakeBridge";
import { apiUrl } from "../net/settings";
import { createPdfProtocol, uploadTimeoutMs } from "./protocol";
import { FakeResults } from "./test-support/fakeResults";

let bridge: FakeBridge;
let results: FakeResults;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  results = new FakeResults();
  for (const level of ["log", "info", "warn", "error", "debug"] as const) {
    vi.spyOn(console, level).mockImplementation(() => undefined);
  }
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  setTransport(null);
});

type Outcome<T> = { ok: true; value: T; at: number } | { ok: false; error: Error; at: number };

/** Settles p while fake time runs; the outcome carries the fake time it settled at. */
async function settle<T>(p: Promise<T>, ms = 2_000_000): Promise<Outcome<T>> {
  const start = Date.now();
  const out = p.then(
    (value) => ({ ok: true as const, value, at: Date.now() - start }),
    (error: Error) => ({ ok: false as const, error, at: Date.now() - start }),
  );
  await vi.advanceTimersByTimeAsync(ms);
  return out;
}

function errorOf<T>(o: Outcome<T>): string {
  if (o.ok) throw new Error("expected a failure");
  return o.error.message;
}

type Answer = { status: number; body?: string } | Error;

/** Answers relay calls of one method in turn; the last answer repeats. */
function answerInTurn(id: number, answers: Answer[]): void {
  let n = 0;
  bridge.on(id, () => {
    const a = answers[Math.min(n++, answers.length - 1)];
    if (a instanceof Error) throw a;
    return { status: a.status, body: a.body ?? "" };
  });
}

const json = (v: unknown) => JSON.stringify(v);

describe("quota check and job creation", () => {
  const cases: Array<{ name: string; answers: Answer[]; error: string | null; attempts: number }> = [
    { name: "2xx", answers: [{ status: 200, body: json({ ok: true }) }], error: null, attempts: 1 },
    { name: "403 without body", answers: [{ status: 403 }], error: "Insufficient credits", attempts: 1 },
    { name: "401", answers: [{ status: 401 }], error: "Unauthorized", attempts: 1 },
    { name: "400 with body Unauthorized", answers: [{ status: 400, body: json({ error: "Unauthorized" }) }], error: "Unauthorized", attempts: 1 },
    { name: "402 with body Insufficient credits", answers: [{ status: 402, body: json({ error: "Insufficient credits" }) }], error: "Insufficient credits", attempts: 1 },
    { name: "429 with a text", answers: [{ status: 429, body: json({ error: "Slow down" }) }], error: "Slow down", attempts: 1 },
    { name: "400 without body", answers: [{ status: 400 }], error: "HTTP 400", attempts: 1 },
    { name: "400 with a body that is not JSON", answers: [{ status: 400, body: "<html>" }], error: "HTTP 400", attempts: 1 },
    { name: "400 with an empty error text", answers: [{ status: 400, body: json({ error: "" }) }], error: "HTTP 400", attempts: 1 },
    { name: "500 six times", answers: [{ status: 500, body: json({ error: "down" }) }], error: "HTTP 500", attempts: 6 },
    { name: "503 then 2xx", answers: [{ status: 503 }, { status: 204 }], error: null, attempts: 2 },
    { name: "relay failure then 2xx", answers: [new Error("request timed out"), { status: 200 }], error: null, attempts: 2 },
  ];

  it.each(cases)("quota check, $name", async ({ answers, error, attempts }) => {
    answerInTurn(MethodId.APIService_DoJSON, answers);
    const r = await settle(createPdfProtocol({ backend: results.client }).checkPdfQuota(7));
    if (error === null) expect(r.ok).toBe(true);
    else expect(errorOf(r)).toBe(error);
    const calls = bridge.callsOf(MethodId.APIService_DoJSON);
    expect(calls).toHaveLength(attempts);
    expect(calls[0]).toEqual(["GET", apiUrl("/desktop?count=7"), { Authorization: "Bearer token-1" }, "", 30000]);
  });

  it.each(cases)("job creation, $name", async ({ answers, error, attempts }) => {
    answerInTurn(MethodId.APIService_DoJSON, answers);
    const r = await settle(createPdfProtocol({ backend: results.client }).createPdfJob("job-1", 12));
    if (error === null) expect(r.ok).toBe(true);
    else expect(errorOf(r)).toBe(error);
    const calls = bridge.callsOf(MethodId.APIService_DoJSON);
    expect(calls).toHaveLength(attempts);
    expect(calls[0]).toEqual(["POST", apiUrl("/desktop/pdf"), { Authorization: "Bearer token-1" }, json({ pdfId: "job-1", pageCount: 12 }), 30000]);
  });

  it("sends the token of the account it was made for, not the page session's", async () => {
    answerInTurn(MethodId.APIService_DoJSON, [{ status: 200 }]);
    const own = createPdfProtocol({ backend: results.client, accessToken: async () => "run-token" });
    await own.checkPdfQuota(2);
    await own.cleanupPdfJob("job-1");
    for (const call of bridge.callsOf(MethodId.APIService_DoJSON)) expect(call[2]).toEqual({ Authorization: "Bearer run-token" });
    // An account that ended sends nothing.
    const ended = createPdfProtocol({ backend: results.client, accessToken: async () => Promise.reject(new Error("Unauthorized")) });
    expect(errorOf(await settle(ended.createPdfJob("job-2", 1)))).toBe("Unauthorized");
    expect(bridge.callsOf(MethodId.APIService_DoJSON)).toHaveLength(2);
  });

  it("a missing session is retried like any failure before Unauthorized reaches the caller", async () => {
    results.signedIn = false;
    answerInTurn(MethodId.APIService_DoJSON, [{ status: 200 }]);
    const r = await settle(createPdfProtocol({ backend: results.client }).checkPdfQuota(1));
    expect(errorOf(r)).toBe("Unauthorized");
    expect(bridge.callsOf(MethodId.APIService_DoJSON)).toHaveLength(0);
    expect(bridge.logs.filter((l) => l.level === "warning")).toHaveLength(5);
    expect(bridge.logText()).toContain("[PDF OCR | Check quota (1 pages)] All 6 attempts failed");
  });
});

describe("page upload and clean-up", () => {
  it.each([
    { name: "404", answers: [{ status: 404 }], error: "PDF job not found", attempts: 1 },
    { name: "body PDF job not found", answers: [{ status: 410, body: json({ error: "PDF job not found" }) }], error: "PDF job not found", attempts: 1 },
    { name: "403", answers: [{ status: 403 }], error: "Insufficient credits", attempts: 1 },
    { name: "400 body Insufficient credits", answers: [{ status: 400, body: json({ error: "Insufficient credits" }) }], error: "Insufficient credits", attempts: 1 },
    { name: "401", answers: [{ status: 401, body: json({ error: "expired" }) }], error: "Unauthorized", attempts: 1 },
    { name: "500 six times", answers: [{ status: 500 }], error: "", attempts: 6 },
    { name: "422 with a text, retried", answers: [{ status: 422, body: json({ error: "bad image" }) }], error: "bad image", attempts: 6 },
    { name: "500 then 2xx", answers: [{ status: 500 }, { status: 200 }], error: null, attempts: 2 },
  ] as Array<{ name: string; answers: Answer[]; error: string | null; attempts: number }>)(
    "upload, $name",
    async ({ answers, error, attempts }) => {
      answerInTurn(MethodId.APIService_DoMultipart, answers);
      const r = await settle(
        createPdfProtocol({ backend: results.client }).submitPdfPage("job-1", 2, 10, { handle: "h-7", size: 70_000 }, new AbortController().signal),
      );
      if (error === null) expect(r.ok).toBe(true);
      else expect(errorOf(r)).toBe(error);
      const calls = bridge.callsOf(MethodId.APIService_DoMultipart);
      expect(calls).toHaveLength(attempts);
      expect(calls[0]).toEqual([
        apiUrl("/desktop/pdf/pages"),
        { Authorization: "Bearer token-1" },
        { pdfId: "job-1", pageIndex: "2" },
        [{ fieldName: "image", fileName: "page-2.jpeg", dataBase64: "", handle: "h-7" }],
        32000,
      ]);
      // Every attempt sends the same page from the host's store.
      expect(new Set(calls.map((c) => JSON.stringify(c[3])))).toHaveLength(1);
      if (attempts > 1) expect(bridge.logText()).toContain("[PDF OCR job-1 | Submit page 3/10] Attempt 1/6 failed");
    },
  );

  it.each([
    { bytes: 0, limit: 30_000 },
    { bytes: 1, limit: 31_000 },
    { bytes: 65_536, limit: 31_000 },
    { bytes: 65_537, limit: 32_000 },
    { bytes: 3.5 * 1024 * 1024, limit: 86_000 },
    { bytes: 1024 * 1024 * 1024, limit: 600_000 },
  ])("an upload of $bytes bytes has $limit ms per attempt", ({ bytes, limit }) => {
    expect(uploadTimeoutMs(bytes)).toBe(limit);
  });

  it("a large page on a slow line gets its time: an answer after 70 s is not cut off, one after 90 s is", async () => {
    const protocol = createPdfProtocol({ backend: results.client });
    const page = { handle: "h-1", size: 3.5 * 1024 * 1024 };
    let answerAfter = 70_000;
    bridge.on(MethodId.APIService_DoMultipart, () => new Promise((r) => setTimeout(() => r({ status: 200, body: "" }), answerAfter)));
    const r = await settle(protocol.submitPdfPage("job-1", 0, 1, page, new AbortController().signal), 100_000);
    expect(r).toMatchObject({ ok: true, at: 70_000 });
    expect(bridge.callsOf(MethodId.APIService_DoMultipart)[0][4]).toBe(86_000);

    answerAfter = 90_000;
    const late = await settle(protocol.submitPdfPage("job-1", 0, 1, page, new AbortController().signal), 1_000_000);
    expect(errorOf(late)).toBe("Timed out");
    expect(bridge.logText()).toContain("[PDF OCR job-1 | Submit page 1/1] Attempt 1/6 failed");
  });

  it("a Base64 page is sent as its text, with the time its bytes need", async () => {
    answerInTurn(MethodId.APIService_DoMultipart, [{ status: 200 }]);
    const data = "A".repeat(4 * 40_000);
    const r = await settle(createPdfProtocol({ backend: results.client }).submitPdfPage("job-1", 0, 1, { dataBase64: data }, new AbortController().signal));
    expect(r.ok).toBe(true);
    const [call] = bridge.callsOf(MethodId.APIService_DoMultipart);
    expect(call[3]).toEqual([{ fieldName: "image", fileName: "page-0.jpeg", dataBase64: data }]);
    expect(call[4]).toBe(uploadTimeoutMs(120_000));
  });

  it.each([
    { name: "2xx", answers: [{ status: 200 }], error: null, attempts: 1 },
    { name: "401 is not retried", answers: [{ status: 401 }], error: "Unauthorized", attempts: 1 },
    { name: "500 with a text, three retries", answers: [{ status: 500, body: json({ error: "db" }) }], error: "db", attempts: 4 },
  ] as Array<{ name: string; answers: Answer[]; error: string | null; attempts: number }>)("clean-up, $name", async ({ answers, error, attempts }) => {
    answerInTurn(MethodId.APIService_DoJSON, answers);
    const r = await settle(createPdfProtocol({ backend: results.client }).cleanupPdfJob("job-1"));
    if (error === null) expect(r.ok).toBe(true);
    else expect(errorOf(r)).toBe(error);
    const calls = bridge.callsOf(MethodId.APIService_DoJSON);
    expect(calls).toHaveLength(attempts);
    expect(calls[0]).toEqual(["DELETE", apiUrl("/desktop/pdf/cleanup"), { Authorization: "Bearer token-1" }, json({ pdfId: "job-1" }), 30000]);
  });
});

describe("database reads", () => {
  it.each([
    { name: "a row with text", row: "# Title", expected: "# Title" },
    { name: "a row with empty text counts as received", row: "", expected: "" },
    { name: "a row not yet recognised", row: null, expected: null },
    { name: "no row", row: undefined, expected: null },
  ])("page result: $name", async ({ row, expected }) => {
    if (row !== undefined) results.setResult("job-1", 4, row);
    const r = await settle(createPdfProtocol({ backend: results.client }).readPdfPageResult("job-1", 4, new AbortController().signal));
    expect(r).toMatchObject({ ok: true, value: expected });
    expect(results.reads).toEqual([{ kind: "page", pdfId: "job-1", index: 4 }]);
  });

  it.each([
    { name: "401 is Unauthorized at once", status: 401, error: "Unauthorized", reads: 1 },
    { name: "another error is retried with its message", status: 500, error: "relation busy", reads: 6 },
  ])("page result read error: $name", async ({ status, error, reads }) => {
    results.onRead = () => ({ error: { message: "relation busy" }, status });
    const r = await settle(createPdfProtocol({ backend: results.client }).readPdfPageResult("job-1", 0, new AbortController().signal));
    expect(errorOf(r)).toBe(error);
    expect(results.reads).toHaveLength(reads);
  });

  it("completed pages: the set, or PDF job not found without retry when the procedure answers null", async () => {
    const protocol = createPdfProtocol({ backend: results.client });
    results.setResult("job-1", 0, "a");
    results.setResult("job-1", 1, null);
    results.setResult("job-1", 2, "c");
    expect(await settle(protocol.fetchCompletedPdfPages("job-1"))).toMatchObject({ ok: true, value: new Set([0, 2]) });
    results.reads = [];
    expect(errorOf(await settle(protocol.fetchCompletedPdfPages("gone")))).toBe("PDF job not found");
    expect(results.reads).toHaveLength(1);
  });

  it.each([
    { rows: 200, chunks: [-1, 199], size: 200 },
    { rows: 450, chunks: [-1, 199, 399], size: 450 },
    { rows: 0, chunks: [-1], size: 0 },
    { rows: 1, chunks: [-1], size: 1 },
  ])("chunked read of $rows rows reads chunks after $chunks", async ({ rows, chunks, size }) => {
    for (let i = rows - 1; i >= 0; i--) results.setResult("job-1", i, `p${i}`);
    const r = await settle(createPdfProtocol({ backend: results.client }).readCompletedPdfResults("job-1"));
    expect(r.ok && r.value.size).toBe(size);
    expect(results.reads.map((x) => x.index)).toEqual(chunks);
    expect(results.reads.every((x) => x.limit === 200)).toBe(true);
  });

  it("chunked read leaves out null results but still moves past them", async () => {
    for (let i = 0; i < 201; i++) results.setResult("job-1", i, i % 2 === 0 ? `p${i}` : null);
    const r = await settle(createPdfProtocol({ backend: results.client }).readCompletedPdfResults("job-1"));
    if (!r.ok) throw r.error;
    expect(r.value.size).toBe(101);
    expect(r.value.get(200)).toBe("p200");
    expect(r.value.has(199)).toBe(false);
    expect(results.reads.map((x) => x.index)).toEqual([-1, 199]);
  });

  it("a retried chunked read goes on after the last chunk read", async () => {
    for (let i = 0; i < 450; i++) results.setResult("job-1", i, `p${i}`);
    let failed = false;
    results.onRead = (read) => {
      if (read.index === 199 && !failed) {
        failed = true;
        return { error: { message: "connection reset" }, status: 0 };
      }
      return undefined;
    };
    const r = await settle(createPdfProtocol({ backend: results.client }).readCompletedPdfResults("job-1"));
    if (!r.ok) throw r.error;
    expect(r.value.size).toBe(450);
    expect(results.reads.map((x) => x.index)).toEqual([-1, 199, 199, 399]);
  });
});

// ---- the job runner ----

interface JobRig {
  uploads: Array<{ pdfId: string; page: number; at: number; handle: string | undefined; timeout: number }>;
  /** Render starts and ends and upload starts and ends, with their fake times. */
  events: string[];
  received: Array<[number, string]>;
  /** Handles released one by one, and the most held at once. */
  released: string[];
  mostHeld: number;
  mostRendering: number;
  /** Reads of the results table, with their fake times. */
  readsAt: number[];
  protocol: ReturnType<typeof createPdfProtocol>;
}

/**
 * A runner whose pages render in `renderMs` into a stand-in of the host's store, whose
 * uploads are answered by `upload` after `uploadMs` and, unless told otherwise, each page
 * recognised `recogniseAfter` ms after its upload.
 */
function jobRig(options: {
  upload?: (page: number) => Answer;
  recogniseAfter?: number | null | ((page: number) => number | null);
  renderMs?: number;
  uploadMs?: number;
}): JobRig {
  const rig: JobRig = {
    uploads: [],
    events: [],
    received: [],
    released: [],
    mostHeld: 0,
    mostRendering: 0,
    readsAt: [],
    protocol: undefined as never,
  };
  const t0 = Date.now();
  const at = () => Date.now() - t0;
  bridge.on(MethodId.APIService_DoMultipart, async (args) => {
    const fields = args[2] as Record<string, string>;
    const files = args[3] as Array<{ handle?: string }>;
    const page = Number(fields.pageIndex);
    rig.uploads.push({ pdfId: fields.pdfId, page, at: at(), handle: files[0].handle, timeout: args[4] as number });
    rig.events.push(`upload ${page} at ${at()}`);
    if (options.uploadMs) await new Promise((r) => setTimeout(r, options.uploadMs));
    const a = options.upload ? options.upload(page) : { status: 200 };
    if (a instanceof Error) throw a;
    if (a.status >= 200 && a.status < 300) {
      const after =
        typeof options.recogniseAfter === "function"
          ? options.recogniseAfter(page)
          : options.recogniseAfter === undefined
            ? 1000
            : options.recogniseAfter;
      if (after !== null) setTimeout(() => results.setResult(fields.pdfId, page, `page ${page + 1}`), after);
    }
    return { status: a.status, body: a.body ?? "" };
  });
  results.onRead = () => {
    rig.readsAt.push(at());
    return undefined;
  };
  const held = new Set<string>();
  let rendering = 0;
  let handles = 0;
  rig.protocol = createPdfProtocol({
    backend: results.client,
    renderPageHandle: async (doc, page) => {
      rendering++;
      rig.mostRendering = Math.max(rig.mostRendering, rendering);
      rig.events.push(`render ${page} at ${at()}`);
      if (options.renderMs) await new Promise((r) => setTimeout(r, options.renderMs));
      rendering--;
      const handle = `h-${doc}-${page}-${++handles}`;
      held.add(handle);
      rig.mostHeld = Math.max(rig.mostHeld, held.size);
      return { handle, size: 1000 };
    },
    releaseHandle: async (handle) => {
      rig.released.push(handle);
      held.delete(handle);
    },
  });
  return rig;
}

function run(rig: JobRig, pageCount: number, completed: number[] = [], onPage?: (p: number, md: string) => Promise<void> | void, pdfId = "job-1", doc = "doc-1") {
  return rig.protocol.runPdfJob(
    doc,
    pdfId,
    pageCount,
    async (p, md) => {
      rig.received.push([p, md]);
      await onPage?.(p, md);
    },
    new Set(completed),
  );
}

describe("job runner", () => {
  it("uploads every page paced 200 ms apart and hands results over in page order once", async () => {
    // Page 2's result appears long before page 1's; it must still come second.
    const rig = jobRig({ recogniseAfter: (p) => (p === 0 ? 12_000 : 100) });
    const r = await settle(run(rig, 4));
    expect(r.ok).toBe(true);
    expect(rig.uploads.map((u) => u.at)).toEqual([0, 200, 400, 600]);
    expect(rig.received).toEqual([
      [0, "page 1"],
      [1, "page 2"],
      [2, "page 3"],
      [3, "page 4"],
    ]);
    const log = bridge.logText();
    expect(log).toContain("info: [PDF OCR] job-1 | Started: 4 pages");
    expect(log).toContain("info: [PDF OCR] job-1 | Page 4/4 submitted");
    expect(log).toContain("info: [PDF OCR] job-1 | Page 1/4 received: 6 characters");
  });

  it("renders the next page while a page uploads, one render at a time and at most one page ahead", async () => {
    // Renders take 100 ms and uploads 300 ms: with the next page ready when an upload ends,
    // uploads follow each other directly instead of waiting for a render each.
    const rig = jobRig({ renderMs: 100, uploadMs: 300, recogniseAfter: 0 });
    const r = await settle(run(rig, 4));
    expect(r.ok).toBe(true);
    expect(rig.uploads.map((u) => u.at)).toEqual([100, 400, 700, 1000]);
    expect(rig.events.filter((e) => e.startsWith("render"))).toEqual(["render 0 at 0", "render 1 at 100", "render 2 at 400", "render 3 at 700"]);
    expect(rig.mostRendering).toBe(1);
    // The page going up and the one rendered ahead; never a third.
    expect(rig.mostHeld).toBe(2);
    // Each page's handle is let go of once its upload has ended.
    expect(rig.released).toEqual(rig.uploads.map((u) => u.handle));
  });

  it("waits no pacing when a page's render already took 200 ms or more", async () => {
    const rig = jobRig({ renderMs: 350 });
    const r = await settle(run(rig, 3));
    expect(r.ok).toBe(true);
    expect(rig.uploads.map((u) => u.at)).toEqual([350, 700, 1050]);
  });

  it.each([
    { name: "recognised after 0.5 s is received at the first look, 1 s after its upload", after: 500, reads: [1000], done: 1000 },
    { name: "recognised after 2.5 s is received at the second look, 3 s after", after: 2500, reads: [1000, 3000], done: 3000 },
    { name: "recognised after 20 s: looks after 1 s, 2 s, then every 5 s", after: 20_000, reads: [1000, 3000, 8000, 13000, 18000, 23000], done: 23000 },
  ])("a one-page document $name", async ({ after, reads, done }) => {
    const rig = jobRig({ recogniseAfter: after });
    const r = await settle(run(rig, 1));
    expect(r).toMatchObject({ ok: true, at: done });
    expect(rig.uploads.map((u) => u.at)).toEqual([0]);
    expect(rig.readsAt).toEqual(reads);
  });

  it("looks again soon after the last upload, and reads finished pages in chunks", async () => {
    const rig = jobRig({ recogniseAfter: 0 });
    const r = await settle(run(rig, 30));
    expect(r.ok).toBe(true);
    expect(rig.uploads.at(-1)?.at).toBe(5800);
    // 1 s and 3 s after the first upload, then 1 s after the last one: three reads for 30 pages.
    expect(rig.readsAt).toEqual([1000, 3000, 6800]);
    expect(r.at).toBe(6800);
    expect(rig.received.map(([p]) => p)).toEqual(Array.from({ length: 30 }, (_, i) => i));
  });

  it("a job whose every page is complete uploads nothing and reads its results in chunks of 200 at once", async () => {
    const rig = jobRig({});
    for (let i = 0; i < 450; i++) results.setResult("job-1", i, `done ${i}`);
    const r = await settle(run(rig, 450, Array.from({ length: 450 }, (_, i) => i)), 0);
    expect(r).toMatchObject({ ok: true, at: 0 });
    expect(rig.uploads).toEqual([]);
    expect(results.reads.map((x) => [x.kind, x.index, x.limit])).toEqual([
      ["chunk", -1, 200],
      ["chunk", 199, 200],
      ["chunk", 399, 200],
    ]);
    expect(rig.received.map(([p]) => p)).toEqual(Array.from({ length: 450 }, (_, i) => i));
  });

  it("a resumed job uploads only the missing pages and still hands all over in order", async () => {
    const rig = jobRig({});
    for (const i of [0, 1, 3]) results.setResult("job-1", i, `old ${i}`);
    const r = await settle(run(rig, 5, [0, 1, 3]));
    expect(r.ok).toBe(true);
    expect(rig.uploads.map((u) => u.page)).toEqual([2, 4]);
    expect(rig.received).toEqual([
      [0, "old 0"],
      [1, "old 1"],
      [2, "page 3"],
      [3, "old 3"],
      [4, "page 5"],
    ]);
  });

  it("a page whose result is already there when its turn comes is not sent again", async () => {
    // Page 2 was sent in an earlier run and recognised after the progress was read; the
    // first read finds it while page 2 still renders.
    const rig = jobRig({ renderMs: 100 });
    results.setResult("job-1", 0, "old 0");
    results.setResult("job-1", 1, "late 1");
    const r = await settle(run(rig, 3, [0]));
    expect(r.ok).toBe(true);
    expect(rig.uploads.map((u) => u.page)).toEqual([2]);
    expect(rig.received.map(([, md]) => md)).toEqual(["old 0", "late 1", "page 3"]);
    expect(rig.released).toHaveLength(2);
  });

  it("a completed page whose row reads null fails the job at once", async () => {
    const rig = jobRig({});
    results.setResult("job-1", 0, "a");
    results.setResult("job-1", 1, null);
    const r = await settle(run(rig, 3, [0, 1]), 0);
    expect(errorOf(r)).toBe("Page 2/3: recognition timed out after 300s");
    expect(r.at).toBe(0);
    expect(bridge.logText()).toContain("error: [PDF OCR] job-1 | Failed:");
  });

  it.each([
    { name: "a result at 299 s is accepted", after: 299_000, ok: true },
    { name: "a result at 306 s is too late", after: 306_000, ok: false },
  ])("recognition limit: $name", async ({ after, ok }) => {
    const rig = jobRig({ recogniseAfter: after });
    const r = await settle(run(rig, 1));
    expect(r.ok).toBe(ok);
    if (!r.ok) {
      expect(r.error.message).toBe("Page 1/1: recognition timed out after 300s");
      expect(r.at).toBeGreaterThanOrEqual(300_000);
      expect(r.at).toBeLessThanOrEqual(305_000);
    }
  });

  it("an upload answered 404 fails the job at once, without retry and without waiting for the poller", async () => {
    const rig = jobRig({ upload: (p) => (p === 1 ? { status: 404 } : { status: 200 }) });
    const r = await settle(run(rig, 4));
    expect(errorOf(r)).toBe("PDF job not found");
    expect(r.at).toBe(200);
    expect(rig.uploads.map((u) => u.page)).toEqual([0, 1]);
    expect(rig.received).toEqual([]);
  });

  it("an upload answered 500 six times fails the job after six attempts a second apart, all from one handle", async () => {
    const rig = jobRig({ upload: () => ({ status: 500 }) });
    const r = await settle(run(rig, 2));
    expect(r.ok).toBe(false);
    expect(rig.uploads.map((u) => u.at)).toEqual([0, 1000, 2000, 3000, 4000, 5000]);
    expect(new Set(rig.uploads.map((u) => u.handle)).size).toBe(1);
    expect(r.at).toBe(5000);
    // The page sent six times and the one rendered ahead are both let go of.
    expect(rig.released).toHaveLength(2);
    expect(rig.released[0]).toBe(rig.uploads[0].handle);
  });

  it("a failure in the page callback stops the uploads and is the job's error", async () => {
    const rig = jobRig({ recogniseAfter: 0, renderMs: 3000 });
    const r = await settle(
      run(rig, 10, [], (p) => {
        if (p === 0) throw new Error("conversion failed");
      }),
    );
    expect(errorOf(r)).toBe("conversion failed");
    expect(rig.received.map(([p]) => p)).toEqual([0]);
    // Page 1 fails in the callback at 4 s while page 2 renders; its upload never starts, and the
    // job ends once that render is done, with both pages let go of.
    expect(rig.uploads.map((u) => u.page)).toEqual([0]);
    expect(r.at).toBe(6000);
    expect(rig.released).toHaveLength(2);
  });

  it("a read refused as Unauthorized fails the job without retry", async () => {
    const rig = jobRig({});
    results.onRead = () => ({ error: { message: "JWT expired" }, status: 401 });
    const r = await settle(run(rig, 3));
    expect(errorOf(r)).toBe("Unauthorized");
    expect(results.reads).toHaveLength(1);
  });

  it("a cancelled run ends at once with the caller's reason and says when its uploads have ended", async () => {
    const rig = jobRig({ recogniseAfter: null });
    const stop = new AbortController();
    let ended = -1;
    const job = rig.protocol.runPdfJob("doc-1", "job-1", 5, () => undefined, new Set(), {
      signal: stop.signal,
      onUploadsEnded: () => {
        ended = Date.now();
      },
    });
    setTimeout(() => stop.abort(new Error("Stopped")), 500);
    const start = Date.now();
    const r = await settle(job);
    expect(errorOf(r)).toBe("Stopped");
    expect(r.at).toBe(500);
    expect(ended - start).toBe(500);
    expect(rig.uploads.map((u) => u.page)).toEqual([0, 1, 2]);
  });

  it("two jobs of one protocol share the pacer and the renderer", async () => {
    const rig = jobRig({ recogniseAfter: 0, renderMs: 50 });
    const r = await settle(Promise.all([run(rig, 3, [], undefined, "job-a", "doc-a"), run(rig, 3, [], undefined, "job-b", "doc-b")]));
    expect(r.ok).toBe(true);
    const starts = rig.uploads.map((u) => u.at);
    expect(starts).toHaveLength(6);
    for (let i = 1; i < starts.length; i++) expect(starts[i] - starts[i - 1]).toBeGreaterThanOrEqual(200);
    expect(rig.mostRendering).toBe(1);
    expect(new Set(rig.uploads.map((u) => u.pdfId))).toEqual(new Set(["job-a", "job-b"]));
  });
});
