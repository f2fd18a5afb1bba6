import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { MethodId, setTransport } from "../bridge";
import { FakeBridge, installFakeBridge } from "./test-support/fakeBridge";
import { makeApiFile, relayJson, relayMultipart, RelayResponse } from "./relay";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => setTransport(null));

describe("relayJson", () => {
  it("passes method, url, headers, JSON body and the rounded time-out in order", async () => {
    bridge.on(MethodId.APIService_DoJSON, () => ({ status: 200, body: '{"a":1}' }));
    const r = await relayJson("POST", "https://quillan.app/api/v1/x", { Authorization: "Bearer t" }, { pdfId: "p", pageCount: 3 }, 1234.6);
    expect(bridge.callsOf(MethodId.APIService_DoJSON)).toEqual([
      ["POST", "https://quillan.app/api/v1/x", { Authorization: "Bearer t" }, '{"pdfId":"p","pageCount":3}', 1235],
    ]);
    expect(r.ok).toBe(true);
    expect(await r.json()).toEqual({ a: 1 });
  });

  it("sends the empty text without a body and defaults to 30000 ms", async () => {
    bridge.on(MethodId.APIService_DoJSON, () => ({ status: 200, body: "{}" }));
    await relayJson("GET", "https://quillan.app/api/v1/desktop/version", {});
    expect(bridge.callsOf(MethodId.APIService_DoJSON)[0]).toEqual(["GET", "https://quillan.app/api/v1/desktop/version", {}, "", 30000]);
  });

  it.each([
    { status: 204, body: "", ok: true, json: null, text: "" },
    { status: 401, body: '{"error":"Unauthorized"}', ok: false, json: { error: "Unauthorized" }, text: '{"error":"Unauthorized"}' },
    { status: 500, body: "<html>oops</html>", ok: false, json: null, text: "<html>oops</html>" },
    { status: 299, body: "[]", ok: true, json: [], text: "[]" },
    { status: 300, body: "", ok: false, json: null, text: "" },
    { status: 199, body: "1", ok: false, json: 1, text: "1" },
  ])("status $status is an answer, never a failure", async ({ status, body, ok, json, text }) => {
    bridge.on(MethodId.APIService_DoJSON, () => ({ status, body }));
    const r = await relayJson("DELETE", "https://quillan.app/api/v1/desktop/pdf/cleanup", {}, { pdfId: "x" });
    expect(r).toBeInstanceOf(RelayResponse);
    expect(r.status).toBe(status);
    expect(r.ok).toBe(ok);
    expect(r.statusText).toBe("");
    expect(r.headers.get("Content-Type")).toBe("application/json");
    expect(await r.text()).toBe(text);
    if (json === null) await expect(r.json()).rejects.toThrow();
    else expect(await r.json()).toEqual(json);
    expect(r.body).toBe(body === "" ? null : body);
  });

  it("a record without a body gives a response without one", async () => {
    bridge.on(MethodId.APIService_DoJSON, () => ({ status: 204 }));
    const r = await relayJson("GET", "https://quillan.app/x", {});
    expect(r.body).toBeNull();
    expect(await r.text()).toBe("");
  });

  it("fails with the relay's own text when there is no HTTP answer", async () => {
    bridge.on(MethodId.APIService_DoJSON, () => {
      throw new Error("GET https://quillan.app/x: request timed out");
    });
    await expect(relayJson("GET", "https://quillan.app/x", {})).rejects.toThrow(/^GET https:\/\/quillan\.app\/x: request timed out$/);
  });
});

describe("relayMultipart", () => {
  it("passes url, headers, fields, files and the rounded time-out", async () => {
    bridge.on(MethodId.APIService_DoMultipart, () => ({ status: 202, body: "" }));
    const file = { fieldName: "image", fileName: "page-0.jpeg", dataBase64: "AAE=" };
    const r = await relayMultipart("https://quillan.app/api/v1/desktop/pdf/pages", { Authorization: "Bearer t" }, { pdfId: "p", pageIndex: "0" }, [file], 29999.5);
    expect(bridge.callsOf(MethodId.APIService_DoMultipart)).toEqual([
      ["https://quillan.app/api/v1/desktop/pdf/pages", { Authorization: "Bearer t" }, { pdfId: "p", pageIndex: "0" }, [file], 30000],
    ]);
    expect(r.ok).toBe(true);
    expect(r.status).toBe(202);
  });

  it("fails with the relay's error text", async () => {
    bridge.on(MethodId.APIService_DoMultipart, () => {
      throw new Error("host not allowed: evil.example");
    });
    await expect(relayMultipart("https://evil.example/", {}, {}, [], 1000)).rejects.toThrow("host not allowed: evil.example");
  });
});

describe("makeApiFile", () => {
  it("takes the file's own name and its whole content in Base64", async () => {
    const bytes = new Uint8Array([0, 1, 2, 250, 255]);
    const file = new File([bytes], "photo.webp", { type: "image/webp" });
    expect(await makeApiFile("image", file)).toEqual({ fieldName: "image", fileName: "photo.webp", dataBase64: "AAEC+v8=" });
  });

  it("encodes an empty file as the empty text", async () => {
    expect(await makeApiFile("image", new File([], "empty.bin"))).toEqual({ fieldName: "image", fileName: "empty.bin", dataBase64: "" });
  });
});
