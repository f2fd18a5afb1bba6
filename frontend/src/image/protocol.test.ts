import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { MethodId, setTransport } from "../bridge";
import { initI18n } from "../i18n";
import { apiUrl } from "../net";
import { installFakeBridge, type FakeBridge } from "../net/test-support/fakeBridge";
import { processImageFor } from "./process";
import { imageEndpoint, imageRequestTimeoutMs, requireImageCredits, sendImageRequest, UnusableAnswerError } from "./protocol";
import type { PreparedImage } from "./types";

let bridge: FakeBridge;
beforeAll(async () => {
  await initI18n();
});
beforeEach(() => {
  bridge = installFakeBridge();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const token = async () => "tok-1";
const webp: PreparedImage = { name: "scan.png", type: "image/webp", handle: "h-0123456789abcdef0123456789abcdef", size: 6 };

function answerMultipart(status: number, body: string) {
  bridge.on(MethodId.APIService_DoMultipart, () => ({ status, body }));
}

describe("sendImageRequest", () => {
  it("posts the host's prepared bytes by handle under the source name as part \"image\", with the token and the form fields", async () => {
    answerMultipart(200, '{"text":"# Hi"}');
    const body = await sendImageRequest("Image Extraction", imageEndpoint("extraction"), webp, { fields: '["total","date"]' }, token);
    expect(body).toEqual({ text: "# Hi" });
    expect(bridge.callsOf(MethodId.APIService_DoMultipart)).toEqual([
      [
        apiUrl("/desktop/extraction"),
        { Authorization: "Bearer tok-1" },
        { fields: '["total","date"]' },
        [{ fieldName: "image", fileName: "scan.png", dataBase64: "", handle: "h-0123456789abcdef0123456789abcdef" }],
        301000,
      ],
    ]);
  });

  it.each([
    ["an error text", 500, '{"error":"Server exploded"}', "Server exploded"],
    ["Insufficient credits, whatever the status", 400, '{"error":"Insufficient credits"}', "Insufficient credits"],
    ["Unauthorized", 401, '{"error":"Unauthorized"}', "Unauthorized"],
    ["402 with an empty body", 402, "", "Request failed"],
    ["a body that is not JSON", 502, "<html>bad gateway</html>", "Request failed"],
    ["an error that is not text", 500, '{"error":{"code":1}}', "Request failed"],
  ])("a refused request fails with %s", async (_label, status, body, message) => {
    answerMultipart(status, body);
    await expect(sendImageRequest("Image OCR", imageEndpoint("ocr"), webp, {}, token)).rejects.toThrow(new Error(message));
    expect(bridge.callsOf(MethodId.APIService_DoMultipart)).toHaveLength(1);
    expect(bridge.logs.map((l) => l.message.split(" {")[0])).toEqual(["[Image OCR] All 1 attempts failed. Last error:"]);
  });

  it.each([200, 204, 299])("a %s answer whose body is not JSON fails as paid for but unusable, sent once", async (status) => {
    answerMultipart(status, "<html>Bad gateway</html>");
    const failure = await sendImageRequest("Image OCR", imageEndpoint("ocr"), webp, {}, token).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(UnusableAnswerError);
    expect((failure as UnusableAnswerError).reason).toBe("notJson");
    expect(bridge.callsOf(MethodId.APIService_DoMultipart)).toHaveLength(1);
  });

  it("fails with \"Unauthorized\" before sending when nobody is signed in", async () => {
    answerMultipart(200, "{}");
    const none = async () => {
      throw new Error("Unauthorized");
    };
    await expect(sendImageRequest("Image OCR", imageEndpoint("ocr"), webp, {}, none)).rejects.toThrow("Unauthorized");
    expect(bridge.callsOf(MethodId.APIService_DoMultipart)).toHaveLength(0);
  });

  it.each([
    [0, 300_000],
    [6, 301_000],
    [65_536, 301_000],
    [65_537, 302_000],
    [3.5 * 1024 * 1024, 356_000],
  ])("a %s-byte image has %s ms for its answer and its upload", (size, limit) => {
    expect(imageRequestTimeoutMs({ ...webp, size })).toBe(limit);
  });

  it("a request still unanswered after 300 seconds and its upload time fails and is not repeated", async () => {
    vi.useFakeTimers();
    bridge.on(MethodId.APIService_DoMultipart, () => new Promise(() => undefined));
    const sent = sendImageRequest("Image Table", imageEndpoint("table"), webp, {}, token);
    const outcome = sent.then(
      () => "answered",
      (e: Error) => e.message,
    );
    await vi.advanceTimersByTimeAsync(300_999);
    expect(await Promise.race([outcome, Promise.resolve("waiting")])).toBe("waiting");
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("Timed out");
    await vi.advanceTimersByTimeAsync(600_000);
    expect(bridge.callsOf(MethodId.APIService_DoMultipart)).toHaveLength(1);
  });
});

describe("requireImageCredits", () => {
  it("a total of 0 sends nothing", async () => {
    await requireImageCredits(0, token);
    expect(bridge.calls).toEqual([]);
  });

  it("asks for the total with the account's token, 30 s at most, and reads no body on success", async () => {
    bridge.on(MethodId.APIService_DoJSON, () => ({ status: 200, body: "not even json" }));
    await requireImageCredits(25, token);
    expect(bridge.callsOf(MethodId.APIService_DoJSON)).toEqual([
      ["GET", apiUrl("/desktop?count=25"), { Authorization: "Bearer tok-1" }, "", 30000],
    ]);
  });

  it.each([
    [401, '{"error":"Unauthorized"}', "Unauthorized"],
    [402, '{"error":"Insufficient credits"}', "Insufficient credits"],
    [429, '{"error":"Too many requests"}', "Too many requests"],
    [500, "", "Request failed"],
  ])("a %s answer fails with its reason (%s)", async (status, body, reason) => {
    bridge.on(MethodId.APIService_DoJSON, () => ({ status, body }));
    await expect(requireImageCredits(3, token)).rejects.toThrow(reason);
  });

  it("an account whose session ended fails with Unauthorized before asking", async () => {
    const ended = async () => Promise.reject(new Error("Unauthorized"));
    await expect(requireImageCredits(2, ended)).rejects.toThrow("Unauthorized");
    expect(bridge.calls).toEqual([]);
  });
});

describe("processImage of each mode", () => {
  const fakeSend = (body: unknown) => vi.fn(async () => body);
  const decode = (b64: string) => Buffer.from(b64, "base64");

  it("sends the mode's label, endpoint and form fields", async () => {
    const send = fakeSend({ data: [] });
    await processImageFor("extraction", "csv", { fields: ["Invoice no, total", "date"], send })(webp, {
      path: "/a/scan.png",
      name: "scan.png",
      status: "processing",
    });
    expect(send).toHaveBeenCalledWith("Image Extraction", apiUrl("/desktop/extraction"), webp, { fields: '["Invoice no, total","date"]' }, undefined);
    const ocr = fakeSend({ text: "" });
    await processImageFor("ocr", "md", { send: ocr })(webp, { path: "/a", name: "a", status: "processing" });
    expect(ocr).toHaveBeenCalledWith("Image OCR", apiUrl("/desktop/ocr"), webp, {}, undefined);
    const table = fakeSend({ tables: [] });
    await processImageFor("table", "csv", { send: table })(webp, { path: "/a", name: "a", status: "processing" });
    expect(table).toHaveBeenCalledWith("Image Table", apiUrl("/desktop/table"), webp, {}, undefined);
  });

  it.each([
    ["md", { text: "# Title\n\n**bold**" }, "# Title\n\n**bold**"],
    ["md", {}, ""],
    ["md", { text: 42 }, ""],
    ["txt", { text: null }, ""],
  ])("ocr %s of %j", async (format, body, expected) => {
    const out = await processImageFor("ocr", format, { send: fakeSend(body) })(webp, { path: "/a", name: "a", status: "processing" });
    expect(decode(out).toString("utf8")).toBe(expected);
  });

  it("an OCR answer without text gives a Word file with an empty body", async () => {
    const out = await processImageFor("ocr", "docx", { send: fakeSend({}) })(webp, { path: "/a", name: "a", status: "processing" });
    expect(decode(out).subarray(0, 2).toString("latin1")).toBe("PK");
  });

  it("a table answer without tables gives an empty CSV file, and no workbook", async () => {
    const csv = await processImageFor("table", "csv", { send: fakeSend({ tables: [] }) })(webp, { path: "/a", name: "a", status: "processing" });
    expect(decode(csv).length).toBe(0);
    await expect(
      processImageFor("table", "xlsx", { send: fakeSend({ tables: [] }) })(webp, { path: "/a", name: "a", status: "processing" }),
    ).rejects.toThrow();
  });

  it("extraction answers become one table per image", async () => {
    const body = { data: [{ key: "item", values: ["a", 'say "hi"', "c"] }, { key: "total", values: ["9"] }] };
    const csv = await processImageFor("extraction", "csv", { send: fakeSend(body) })(webp, { path: "/a", name: "a", status: "processing" });
    expect(decode(csv).toString("utf8")).toBe('"item","total"\n"a","9"\n"say ""hi""",""\n"c",""\n');
    const empty = await processImageFor("extraction", "csv", { send: fakeSend({ data: [] }) })(webp, { path: "/a", name: "a", status: "processing" });
    expect(decode(empty).toString("utf8")).toBe("\n");
  });

  it.each([
    ["table", "csv", { tables: "none" }],
    ["table", "xlsx", {}],
    ["extraction", "csv", { data: null }],
    ["extraction", "xlsx", { data: {} }],
    ["ocr", "pdf", { text: "x" }],
  ] as const)("%s %s fails on an answer without its list (%j)", async (mode, format, body) => {
    await expect(processImageFor(mode, format, { send: fakeSend(body) })(webp, { path: "/a", name: "a", status: "processing" })).rejects.toThrow();
  });

  it.each([
    ["table", "csv", async (): Promise<unknown> => ({ tables: "none" }), "noTables"],
    ["extraction", "xlsx", async (): Promise<unknown> => ({ data: {} }), "noData"],
    ["extraction", "csv", async (): Promise<unknown> => null, "noData"],
    [
      "ocr",
      "md",
      async (): Promise<unknown> => {
        throw new UnusableAnswerError("notJson");
      },
      "notJson",
    ],
  ] as const)("%s: a paid answer that cannot be used is the request's answer; its conversion fails with the reason", async (mode, format, send, reason) => {
    const run = processImageFor(mode, format, { send: vi.fn(send) });
    const file = { path: "/a", name: "a", status: "processing" as const };
    const answer = await run.request!(webp, file);
    expect(answer).toEqual({ mode, unusable: reason });
    const failure = await run.convert!(answer, file).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(UnusableAnswerError);
    expect((failure as UnusableAnswerError).reason).toBe(reason);
  });

  it("a request that fails before any answer still fails as a request", async () => {
    const run = processImageFor("ocr", "md", { send: vi.fn(async () => Promise.reject(new Error("Request failed"))) });
    await expect(run.request!(webp, { path: "/a", name: "a", status: "processing" })).rejects.toThrow("Request failed");
  });
});
