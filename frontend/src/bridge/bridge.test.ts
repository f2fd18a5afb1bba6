import { afterEach, describe, expect, it } from "vitest";
import {
  APIResponse,
  AppLog,
  AppService,
  ImageSelectionResult,
  MethodId,
  PDFOpenResult,
  PDFService,
  PDFSelectionResult,
  appendExtension,
  base64ToBytes,
  baseName,
  bytesToBase64,
  joinLogMessage,
  onNativeEvent,
  replaceExtension,
  setTransport,
  textToBase64,
  type BridgeTransport,
} from "./index";

function fakeTransport(answer: (id: number, args: unknown[]) => unknown) {
  const calls: { id: number; args: unknown[] }[] = [];
  const handlers = new Map<string, (d: unknown) => void>();
  const t: BridgeTransport = {
    async invoke(id, args) {
      calls.push({ id, args });
      const r = answer(id, args);
      if (r instanceof Error) throw r;
      return r;
    },
    subscribe(name, h) {
      handlers.set(name, h);
      return () => handlers.delete(name);
    },
  };
  setTransport(t);
  return { calls, handlers };
}

afterEach(() => setTransport(null));

describe("method ids", () => {
  it("are the 32-bit FNV-1a hashes of the qualified names", () => {
    const fnv = (s: string) => {
      let h = 2166136261;
      for (const b of new TextEncoder().encode(s)) h = Math.imul(h ^ b, 16777619) >>> 0;
      return h;
    };
    for (const [key, id] of Object.entries(MethodId)) {
      if (key.startsWith("Log_")) continue;
      const [service, method] = key.split("_");
      expect(fnv(`main.${service}.${method}`), key).toBe(id);
    }
  });
});

describe("records", () => {
  it.each([
    [APIResponse.createFrom({ status: 200 }), { status: 200, body: "" }],
    [APIResponse.createFrom('{"body":"x","extra":1}'), { status: 0, body: "x", extra: 1 }],
    [PDFOpenResult.createFrom({}), { documentId: "", pageCount: 0 }],
    [PDFSelectionResult.createFrom({ paths: null, cancelled: true }), { paths: [], cancelled: true }],
    [ImageSelectionResult.createFrom({ paths: ["a"] }), { paths: ["a"], cancelled: false }],
  ])("rebuilds %j", (got, want) => expect(got).toEqual(want));

  it("turns null lists into empty lists and keeps null folder answers null", async () => {
    fakeTransport((id) => (id === MethodId.AppService_SelectPDFFolder ? null : null));
    expect(await AppService.SelectPDFFiles()).toEqual([]);
    expect(await AppService.SelectImageFiles()).toEqual([]);
    expect(await AppService.SelectPDFFolder()).toBeNull();
    expect(await AppService.ReadLocalFile("x")).toBe("");
  });

  it("passes arguments in order and surfaces the native error text unchanged", async () => {
    const { calls } = fakeTransport((id) =>
      id === MethodId.PDFService_RenderPage ? new Error("failed to render page 3: 6: incorrect page") : null,
    );
    await expect(PDFService.RenderPage("doc", 3)).rejects.toThrow(/^failed to render page 3: 6: incorrect page$/);
    expect(calls).toEqual([{ id: MethodId.PDFService_RenderPage, args: ["doc", 3] }]);
  });

  it("delivers native events to subscribers", () => {
    const { handlers } = fakeTransport(() => null);
    const seen: unknown[] = [];
    const off = onNativeEvent("oauth-callback", (d) => seen.push(d));
    handlers.get("oauth-callback")?.("data");
    off();
    expect(seen).toEqual(["data"]);
    expect(handlers.has("oauth-callback")).toBe(false);
  });
});

describe("log messages", () => {
  it("joins texts and JSON with one space", () => {
    expect(joinLogMessage(["[Auth] x", { a: 1 }])).toBe('[Auth] x {"a":1}');
    expect(joinLogMessage(["[Auth] x", undefined])).toBe("[Auth] x ");
    expect(joinLogMessage([() => 1, "y"])).toBe(" y");
    expect(joinLogMessage([42, null, true])).toBe("42 null true");
  });

  it("expands errors at any depth with their own fields first", () => {
    const e = Object.assign(new Error("boom"), { status: 503 });
    const msg = joinLogMessage(["[PDF OCR] failed:", { cause: e }]);
    const parsed = JSON.parse(msg.slice("[PDF OCR] failed: ".length));
    expect(Object.keys(parsed.cause)).toEqual(["status", "name", "message", "stack"]);
    expect(parsed.cause).toMatchObject({ status: 503, name: "Error", message: "boom" });
    expect(JSON.parse(joinLogMessage([new TypeError("t")])).name).toBe("TypeError");
  });

  it("falls back to the default text form for cyclic values", () => {
    const a: Record<string, unknown> = {};
    a.self = a;
    expect(joinLogMessage([a])).toBe("[object Object]");
  });

  it("sends to the native entry point by level without waiting, and never throws", async () => {
    const { calls } = fakeTransport(() => new Error("native log down"));
    const quiet = { ...console };
    for (const k of ["log", "info", "warn", "error", "debug"] as const) console[k] = () => undefined;
    try {
      AppLog.log("a");
      AppLog.info("b");
      AppLog.warn("c");
      AppLog.error("d");
      AppLog.debug("e");
    } finally {
      Object.assign(console, quiet);
    }
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.map((c) => [c.id, c.args])).toEqual([
      [MethodId.Log_Info, ["a", []]],
      [MethodId.Log_Info, ["b", []]],
      [MethodId.Log_Warning, ["c", []]],
      [MethodId.Log_Error, ["d", []]],
      [MethodId.Log_Debug, ["e", []]],
    ]);
  });
});

describe("file names", () => {
  it.each([
    ["C:\\docs\\report.pdf", "docx", "C:\\docs\\report.docx"],
    ["/a/archive.tar.gz", "docx", "/a/archive.tar.docx"],
    ["/a/report.pdf", "partial.docx", "/a/report.partial.docx"],
    ["noext", "md", "noext"],
    ["endsdot.", "md", "endsdot."],
    ["/dir.v2/file", "md", "/dir.md"], // only the last dot-suffix without dots is replaced
  ])("replaceExtension(%s, %s)", (name, ext, want) => expect(replaceExtension(name, ext)).toBe(want));

  it("appendExtension and baseName", () => {
    expect(appendExtension("/p/photo.jpg", "md")).toBe("/p/photo.jpg.md");
    expect(baseName("C:\\a/b\\c.pdf")).toBe("c.pdf");
    expect(baseName("plain")).toBe("plain");
    expect(baseName("/dir/")).toBe("");
  });
});

describe("base64", () => {
  it("round-trips bytes and text", async () => {
    const bytes = new Uint8Array(70_000).map((_, i) => (i * 7) & 0xff);
    expect(base64ToBytes(await bytesToBase64(bytes))).toEqual(bytes);
    expect(await textToBase64("Zoë ✓")).toBe("Wm/DqyDinJM=");
    expect(await bytesToBase64(new Uint8Array([]))).toBe("");
  });
});
