// Image preparation in the real window: the page asks the host's ImageService over the bridge,
// the host reads only files the user handed over and keeps the WebP it makes, and the image
// request sends it by handle through the relay. What arrives is read by the local service's own
// image reader (its answer names the format, size and length) and its request recorder. The
// pixels themselves (orientation, alpha, no EXIF) are checked with libwebp's tools in the native
// tests of the same code (tests/services/image).
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fixtureDir, heifEnc, heifWithoutImage, magick, withExifOrientation } from "../../frontend/src/image/test-support/fixtures";
import { App } from "../harness/app";
import { admin, DEMO_EMAIL } from "../harness/devservice";
import { attachProbe, pickFolder, probeScript, type PreparedImage } from "./probe";

let app: App;
let dir: string;
let outside: string;
let token: string;
let probe: Awaited<ReturnType<typeof attachProbe>>;
const f = (name: string) => path.join(dir, name);

/** A PNG whose header claims a size its few bytes of pixels never fill. */
function pngClaiming(width: number, height: number): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 1;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(Buffer.alloc(64))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

interface Recorded {
  path: string;
  form?: { files: Array<{ fieldName: string; fileName: string; contentType: string; size: number }> };
}

/** Sends the prepared image to the OCR endpoint; the service's answer and what it recorded. */
async function send(image: PreparedImage) {
  const answer = await probe.recognise({ image, token });
  const requests = (await admin("/requests?path=/api/v1/desktop/ocr")) as Recorded[];
  return { answer, recorded: requests[requests.length - 1] };
}

async function prepared(name: string): Promise<PreparedImage & { width: number; height: number }> {
  const r = await probe.prepare(f(name));
  if (!r.ok) throw new Error(r.error);
  return r;
}

beforeAll(async () => {
  dir = fixtureDir("quillan-e2e-images-");
  outside = fixtureDir("quillan-e2e-outside-");
  magick("-size", "4000x3000", "gradient:navy-orange", "-quality", "85", f("photo.jpg"));
  magick("-size", "400x300", "xc:white", "-fill", "red", "-draw", "rectangle 0,0 59,59", "-quality", "95", f("stored.jpg"));
  fs.writeFileSync(f("portrait.jpg"), withExifOrientation(new Uint8Array(fs.readFileSync(f("stored.jpg"))), 6));
  magick("-size", "200x100", "xc:none", "-fill", "blue", "-draw", "rectangle 0,0 99,99", `PNG32:${f("alpha.png")}`);
  magick("-size", "640x480", "gradient:yellow-purple", `PNG24:${f("heic-source.png")}`);
  heifEnc(f("heic-source.png"), f("IMG_0042.HEIC"));
  fs.writeFileSync(f("empty.heic"), heifWithoutImage());
  fs.writeFileSync(f("text.png"), "this is not an image\n");
  fs.writeFileSync(f("huge.png"), pngClaiming(100_000, 100_000));
  fs.writeFileSync(f("zero.jpg"), "");
  fs.copyFileSync(f("stored.jpg"), path.join(outside, "never-chosen.jpg"));
  probeScript();
  token = ((await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}/sessions`, { body: {} })) as { access_token: string }).access_token;
  app = await App.launch();
  // Handed over as a user would: the folder's images through the real folder dialog.
  await pickFolder(app, dir);
  probe = await attachProbe(app.page);
}, 300_000);

afterAll(async () => {
  await app?.stop();
  for (const d of [dir, outside]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

describe("image preparation in the host, from the application's window", () => {
  it("a 4000 × 3000 JPEG leaves as a 2048 × 1536 WebP, sent by handle under its own name", async () => {
    const image = await prepared("photo.jpg");
    expect([image.name, image.type, image.width, image.height]).toEqual(["photo.jpg", "image/webp", 2048, 1536]);
    expect(image.handle).toMatch(/^h-[0-9a-f]{32}$/);
    const { answer, recorded } = await send(image);
    if (!answer.ok) throw new Error(answer.error);
    expect(answer.text).toContain(`WEBP image, 2048 × 1536 pixels, ${image.size} bytes`);
    expect(recorded.form?.files).toEqual([expect.objectContaining({ fieldName: "image", fileName: "photo.jpg", size: image.size })]);
  });

  it("EXIF orientation 6 leaves upright and without EXIF", async () => {
    const image = await prepared("portrait.jpg");
    expect([image.width, image.height]).toEqual([300, 400]);
    const { answer } = await send(image);
    if (!answer.ok) throw new Error(answer.error);
    expect(answer.text).toContain(`WEBP image, 300 × 400 pixels, ${image.size} bytes`);
  });

  it("a PNG with transparency keeps its name and size", async () => {
    const image = await prepared("alpha.png");
    expect([image.name, image.type, image.width, image.height]).toEqual(["alpha.png", "image/webp", 200, 100]);
    const { answer, recorded } = await send(image);
    if (!answer.ok) throw new Error(answer.error);
    expect(answer.text).toContain(`WEBP image, 200 × 100 pixels, ${image.size} bytes`);
    expect(recorded.form?.files[0]).toMatchObject({ fileName: "alpha.png", contentType: "application/octet-stream" });
  });

  it("converts HEIC with libheif in the host and sends it as IMG_0042.jpg", async () => {
    const image = await prepared("IMG_0042.HEIC");
    expect([image.name, image.type, image.width, image.height]).toEqual(["IMG_0042.jpg", "image/webp", 640, 480]);
    const { answer, recorded } = await send(image);
    if (!answer.ok) throw new Error(answer.error);
    expect(answer.text).toContain("WEBP image, 640 × 480 pixels");
    expect(recorded.form?.files[0]?.fileName).toBe("IMG_0042.jpg");
  });

  it("bytes given back cannot be sent again", async () => {
    const image = await prepared("alpha.png");
    await probe.release(image.handle);
    const answer = await probe.recognise({ image, token });
    expect(answer).toEqual({ ok: false, error: 'file "image": unknown handle (its bytes were released or never held)' });
  });

  it("bad files fail alone, with their reasons, and the queue goes on in call order", async () => {
    const files = [...["text.png", "empty.heic", "huge.png", "zero.jpg", "vanished.jpg"].map(f), path.join(outside, "never-chosen.jpg"), f("alpha.png")];
    const { order, results } = await probe.prepareMany(files);
    expect(order).toEqual(files);
    const by = Object.fromEntries(results.map((r) => [path.basename(r.path), r]));
    expect(by["alpha.png"]).toMatchObject({ ok: true, name: "alpha.png" });
    expect(by["text.png"]).toMatchObject({ ok: false, error: "the image could not be decoded: it is not a JPEG, PNG, WebP or BMP image" });
    expect(by["empty.heic"].error).toMatch(/^HEIC file /);
    expect(by["huge.png"]).toMatchObject({
      ok: false,
      error: "image too large to decode: 100000 × 100000 pixels (at most 100 megapixels are decoded)",
    });
    expect(by["zero.jpg"]).toMatchObject({ ok: false, error: "Image source returned no data" });
    expect(by["vanished.jpg"].ok).toBe(false);
    expect(by["vanished.jpg"].error).not.toBe("");
    // A file the user never handed over is not read, whatever the page asks.
    expect(by["never-chosen.jpg"].ok).toBe(false);
    expect(by["never-chosen.jpg"].error).toMatch(/^access denied: /);
  });
});
