import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { MethodId, setTransport } from "../../bridge";
import { installFakeBridge, type FakeBridge } from "../../net/test-support/fakeBridge";
import { imageEndpoint, UnusableAnswerError } from "../protocol";
import { recogniseHostImage, recognisedTextOf } from "./recognise";

let bridge: FakeBridge;
const image = { handle: "h-abc", size: 1234, name: "clipboard.png", type: "image/webp", width: 10, height: 5 };
const token = async () => "tok";

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on(MethodId.ImageService_ReleaseHandle, () => null);
});
afterEach(() => setTransport(null));

describe("recogniseHostImage", () => {
  it("sends the host's bytes by handle and gives them back after", async () => {
    bridge.on(MethodId.APIService_DoMultipart, () => ({ status: 200, body: JSON.stringify({ text: "Hello" }) }));
    expect(await recogniseHostImage(image, { accessToken: token })).toBe("Hello");
    expect(bridge.callsOf(MethodId.APIService_DoMultipart)).toEqual([
      [imageEndpoint("ocr"), { Authorization: "Bearer tok" }, {}, [{ fieldName: "image", fileName: "clipboard.png", dataBase64: "", handle: "h-abc" }], 300000],
    ]);
    expect(bridge.callsOf(MethodId.ImageService_ReleaseHandle)).toEqual([["h-abc"]]);
  });

  it.each([
    [402, '{"error":"Insufficient credits"}', "Insufficient credits"],
    [401, '{"error":"Unauthorized"}', "Unauthorized"],
    [502, "<html>bad gateway</html>", "Request failed"],
  ])("a %s answer fails with the service's reason and still gives the bytes back", async (status, body, message) => {
    bridge.on(MethodId.APIService_DoMultipart, () => ({ status, body }));
    await expect(recogniseHostImage(image, { accessToken: token })).rejects.toThrow(message);
    expect(bridge.callsOf(MethodId.APIService_DoMultipart)).toHaveLength(1); // paid requests are never repeated
    expect(bridge.callsOf(MethodId.ImageService_ReleaseHandle)).toEqual([["h-abc"]]);
  });

  it.each([200, 201])("a %s answer whose body is not JSON fails as paid for but unusable, sent once", async (status) => {
    bridge.on(MethodId.APIService_DoMultipart, () => ({ status, body: "<html>gateway</html>" }));
    const failure = await recogniseHostImage(image, { accessToken: token }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(UnusableAnswerError);
    expect(bridge.callsOf(MethodId.APIService_DoMultipart)).toHaveLength(1);
    expect(bridge.callsOf(MethodId.ImageService_ReleaseHandle)).toEqual([["h-abc"]]);
  });

  it("a failed release does not hide the text", async () => {
    bridge.on(MethodId.APIService_DoMultipart, () => ({ status: 200, body: '{"text":"ok"}' }));
    bridge.on(MethodId.ImageService_ReleaseHandle, () => {
      throw new Error("unknown handle");
    });
    expect(await recogniseHostImage(image, { accessToken: token })).toBe("ok");
  });

  it("reads only a text answer", () => {
    expect(recognisedTextOf({ text: "a" })).toBe("a");
    expect(recognisedTextOf({ text: 5 })).toBe("");
    expect(recognisedTextOf({})).toBe("");
    expect(recognisedTextOf(null)).toBe("");
    expect(recognisedTextOf(["text"])).toBe("");
  });
});
