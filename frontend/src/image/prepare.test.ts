import fs from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { COMPRESSION_OPTIONS, compressImage, MAX_DECODED_PIXELS, type Compressor } from "./compress";
import { extensionOf, heicNameToJpg, isAcceptedImagePath, isHeicImage, mimeTypeForPath } from "./formats";
import { readImageSize, readJpegOrientation } from "./imageinfo";
import { createImagePreparer, type ImagePreparationSteps } from "./prepare";
import { createSerialQueue } from "./queue";
import { deferred, settle } from "./test-support/runnerHarness";
import { fixtureDir, heifEnc, magick, whitePng, withExifOrientation } from "./test-support/fixtures";
import { decodeFirstHeifImage, type LibHeif } from "./heic/decode";

describe("image formats", () => {
  it.each([
    ["C:\\Scans\\photo.JPG", ".JPG", "image/jpeg"],
    ["/a/b.jpeg", ".jpeg", "image/jpeg"],
    ["/a/b.PNG", ".PNG", "image/png"],
    ["/a/b.webp", ".webp", "image/webp"],
    ["/a/b.bmp", ".bmp", "image/bmp"],
    ["/a/IMG_0042.HEIC", ".HEIC", "image/heic"],
    ["/a/b.heif", ".heif", "image/heif"],
    ["/a/b.tar.gz", ".gz", "application/octet-stream"],
    ["/a/b.gif", ".gif", "application/octet-stream"],
    ["/a/noext", "", "application/octet-stream"],
    ["C:\\dir.jpg\\noext", "", "application/octet-stream"],
    ["/dir.png/noext", "", "application/octet-stream"],
    ["/a/trailing.", ".", "application/octet-stream"],
  ])("%s has extension %j and type %s", (p, ext, mime) => {
    expect(extensionOf(p)).toBe(ext);
    expect(mimeTypeForPath(p)).toBe(mime);
  });

  it.each([
    ["a.jpg", "image/heic", true],
    ["a.jpg", "image/heif", true],
    ["a.jpg", "image/heic-sequence", true],
    ["a.jpg", "image/heif-sequence", true],
    ["IMG.HeIc", "application/octet-stream", true],
    ["IMG.HEIF", "", true],
    ["IMG.heic.jpg", "image/jpeg", false],
    ["heic", "image/png", false],
  ])("isHeicImage(%s, %s) is %s", (name, type, expected) => {
    expect(isHeicImage(name, type)).toBe(expected);
  });

  it.each([
    ["IMG_0042.HEIC", "IMG_0042.jpg"],
    ["a.heif", "a.jpg"],
    ["a.heic.heic", "a.heic.jpg"],
    ["scan.png", "scan.png"],
  ])("a HEIC/HEIF name %s is sent as %s", (name, expected) => {
    expect(heicNameToJpg(name)).toBe(expected);
  });

  it.each([
    ["/a/x.JpG", true],
    ["/a/x.heif", true],
    ["/a/x.gif", false],
    ["/a/x.jpg ", false],
    ["/a/jpg", false],
  ])("the list accepts %s: %s", (p, ok) => {
    expect(isAcceptedImagePath(p)).toBe(ok);
  });
});

describe("one-at-a-time queue", () => {
  it("runs work in call order, one at a time, and a failure does not block the rest", async () => {
    const enqueue = createSerialQueue();
    const gates = [deferred<string>(), deferred<string>(), deferred<string>()];
    const started: number[] = [];
    let active = 0;
    let maxActive = 0;
    const results = gates.map((g, i) =>
      enqueue(async () => {
        started.push(i);
        active++;
        maxActive = Math.max(maxActive, active);
        try {
          return await g.promise;
        } finally {
          active--;
        }
      }).then(
        (v) => `ok ${v}`,
        (e: Error) => `failed ${e.message}`,
      ),
    );
    await settle();
    expect(started).toEqual([0]);
    gates[1].resolve("second");
    await settle();
    expect(started).toEqual([0]);
    gates[0].reject(new Error("first"));
    await settle();
    expect(started).toEqual([0, 1, 2]);
    gates[2].resolve("third");
    expect(await Promise.all(results)).toEqual(["failed first", "ok second", "ok third"]);
    expect(maxActive).toBe(1);
  });
});

function fakeSteps(files: Record<string, Uint8Array>) {
  const calls: string[] = [];
  const steps: ImagePreparationSteps = {
    readLocalFile: vi.fn(async (p: string) => {
      calls.push(`read ${p}`);
      const f = files[p];
      if (!f) throw new Error(`failed to read file: open ${p}: no such file or directory`);
      return Buffer.from(f).toString("base64");
    }),
    convertHeic: vi.fn(async ({ blob }) => {
      calls.push(`heic ${blob.type}`);
      return new Blob([new Uint8Array([0xff, 0xd8, 0xff, 0xd9])], { type: "image/jpeg" });
    }),
    compress: vi.fn(async (bytes: Uint8Array, name: string, type: string) => {
      calls.push(`compress ${name} ${type} ${bytes.length}`);
      return new Blob([new Uint8Array([0x52, 0x49, 0x46, 0x46])], { type: "image/webp" });
    }),
  };
  return { steps, calls };
}

describe("prepareImage", () => {
  it("keeps the source name for an ordinary image, with WebP bytes", async () => {
    const { steps, calls } = fakeSteps({ "C:\\x\\scan.png": new Uint8Array([1, 2, 3]) });
    const image = await createImagePreparer(steps)("C:\\x\\scan.png");
    expect(image).toEqual({ name: "scan.png", type: "image/webp", bytes: new Uint8Array([0x52, 0x49, 0x46, 0x46]) });
    expect(calls).toEqual(["read C:\\x\\scan.png", "compress scan.png image/png 3"]);
  });

  it("converts a HEIC photo to JPEG at 0.8 first, then sends it as IMG_0042.jpg", async () => {
    const { steps, calls } = fakeSteps({ "/p/IMG_0042.HEIC": new Uint8Array([7, 7]) });
    const image = await createImagePreparer(steps)("/p/IMG_0042.HEIC");
    expect(image.name).toBe("IMG_0042.jpg");
    expect(steps.convertHeic).toHaveBeenCalledWith(expect.objectContaining({ type: "image/jpeg", quality: 0.8 }));
    expect(calls).toEqual(["read /p/IMG_0042.HEIC", "heic image/heic", "compress IMG_0042.jpg image/jpeg 4"]);
  });

  it.each([
    ["an empty file", "/p/empty.jpg", "Image source returned no data"],
    ["a path that vanished", "/p/gone.jpg", "failed to read file: open /p/gone.jpg: no such file or directory"],
  ])("fails for %s with %j", async (_label, p, message) => {
    const { steps } = fakeSteps({ "/p/empty.jpg": new Uint8Array(0) });
    await expect(createImagePreparer(steps)(p)).rejects.toThrow(new Error(message));
    expect(steps.compress).not.toHaveBeenCalled();
  });

  it("three preparations asked together run one after the other; a failing first does not stop the others", async () => {
    const { steps } = fakeSteps({ "/p/b.jpg": new Uint8Array([1]), "/p/c.jpg": new Uint8Array([2]) });
    let active = 0;
    let maxActive = 0;
    const order: string[] = [];
    const inner = steps.readLocalFile;
    steps.readLocalFile = async (p: string) => {
      active++;
      maxActive = Math.max(maxActive, active);
      order.push(p);
      await new Promise((r) => setTimeout(r, 5));
      try {
        return await inner(p);
      } finally {
        active--;
      }
    };
    const prepare = createImagePreparer(steps);
    const outcomes = await Promise.allSettled(["/p/a.jpg", "/p/b.jpg", "/p/c.jpg"].map((p) => prepare(p)));
    expect(outcomes.map((o) => o.status)).toEqual(["rejected", "fulfilled", "fulfilled"]);
    expect(order).toEqual(["/p/a.jpg", "/p/b.jpg", "/p/c.jpg"]);
    expect(maxActive).toBe(1);
  });
});

describe("compressImage (before the compressor)", () => {
  it("passes the fixed options and the orientation it read", async () => {
    const compressor = vi.fn(async () => new Blob([], { type: "image/webp" })) as unknown as Compressor & ReturnType<typeof vi.fn>;
    const jpeg = withExifOrientation(new Uint8Array([0xff, 0xd8, 0xff, 0xd9]), 6);
    await compressImage(jpeg, "a.jpg", "image/jpeg", compressor);
    await compressImage(new Uint8Array(whitePng(10, 10)), "a.png", "image/png", compressor);
    expect(compressor.mock.calls.map((c: unknown[]) => c[1])).toEqual([
      { maxSizeMB: 3.5, maxWidthOrHeight: 2048, useWebWorker: false, fileType: "image/webp", exifOrientation: 6 },
      { ...COMPRESSION_OPTIONS, exifOrientation: -1 },
    ]);
    const file = compressor.mock.calls[0][0] as File;
    expect([file.name, file.type, file.size]).toEqual(["a.jpg", "image/jpeg", jpeg.length]);
  });

  it("refuses an image too large to decode before handing it over", async () => {
    const compressor = vi.fn() as unknown as Compressor;
    const png = new Uint8Array(whitePng(30000, 30000));
    expect(30000 * 30000).toBeGreaterThan(MAX_DECODED_PIXELS);
    await expect(compressImage(png, "huge.png", "image/png", compressor)).rejects.toThrow("image too large to decode: 30000 × 30000 pixels");
    expect(compressor).not.toHaveBeenCalled();
  });

  it("turns a bare decoding event into an error with a reason", async () => {
    const compressor = vi.fn(async () => Promise.reject(new Event("error"))) as unknown as Compressor;
    await expect(compressImage(new Uint8Array([1, 2]), "x.png", "image/png", compressor)).rejects.toThrow("the image could not be decoded");
  });
});

describe("image headers", () => {
  let dir: string;
  beforeAll(() => {
    dir = fixtureDir();
  });
  afterAll(() => fs.rmSync(dir, { recursive: true, force: true }));

  it.each([
    ["jpg", 321, 123],
    ["png", 64, 48],
    ["bmp", 30, 20],
    ["webp", 200, 100],
  ])("reads the size of a %s file", (ext, w, h) => {
    const file = magick("-size", `${w}x${h}`, "gradient:red-blue", path.join(dir, `s.${ext}`));
    expect(readImageSize(new Uint8Array(fs.readFileSync(file)))).toEqual({ width: w, height: h });
  });

  it("reads the size of lossless and extended WebP files", () => {
    const lossless = magick("-size", "77x33", "xc:red", "-define", "webp:lossless=true", path.join(dir, "l.webp"));
    expect(readImageSize(new Uint8Array(fs.readFileSync(lossless)))).toEqual({ width: 77, height: 33 });
    const alpha = magick("-size", "90x10", "xc:none", "-fill", "red", "-draw", "point 1,1", path.join(dir, "a.webp"));
    expect(readImageSize(new Uint8Array(fs.readFileSync(alpha)))).toEqual({ width: 90, height: 10 });
  });

  it.each([1, 3, 6, 8])("reads EXIF orientation %i in either byte order", (o) => {
    const jpeg = new Uint8Array(fs.readFileSync(magick("-size", "8x8", "xc:white", path.join(dir, "o.jpg"))));
    expect(readJpegOrientation(withExifOrientation(jpeg, o, "MM"))).toBe(o);
    expect(readJpegOrientation(withExifOrientation(jpeg, o, "II"))).toBe(o);
    expect(readJpegOrientation(jpeg)).toBe(-1);
  });

  it("gives no orientation, and no exception, for cut or malformed headers", () => {
    const jpeg = new Uint8Array(fs.readFileSync(magick("-size", "8x8", "xc:white", path.join(dir, "m.jpg"))));
    const exif = withExifOrientation(jpeg, 6);
    for (let n = 0; n < 60; n++) expect(() => readJpegOrientation(exif.subarray(0, n))).not.toThrow();
    const badOffset = exif.slice();
    badOffset.set([0x7f, 0xff, 0xff, 0xff], 2 + 4 + 6 + 4); // IFD offset far outside the segment
    expect(readJpegOrientation(badOffset)).toBe(-1);
    expect(readImageSize(exif.subarray(0, 30))).toBeNull();
    expect(readImageSize(new TextEncoder().encode("hello, not an image"))).toBeNull();
  });
});

describe("HEIC decoding with libheif", () => {
  let dir: string;
  let lib: LibHeif;
  beforeAll(async () => {
    dir = fixtureDir();
    const factory = (await import("libheif-js/libheif-wasm/libheif-bundle.mjs")).default;
    lib = factory() as LibHeif;
  });
  afterAll(() => fs.rmSync(dir, { recursive: true, force: true }));

  it("decodes the first top-level image, fully opaque", () => {
    const png = path.join(dir, "half.png");
    magick("-size", "64x48", "xc:none", "-fill", "red", "-draw", "rectangle 0,0 31,47", `PNG32:${png}`);
    const heic = heifEnc(png, path.join(dir, "half.heic"), 90);
    const px = decodeFirstHeifImage(lib, new Uint8Array(fs.readFileSync(heic)));
    expect([px.width, px.height]).toEqual([64, 48]);
    for (let i = 3; i < px.data.length; i += 4) expect(px.data[i]).toBe(255);
    expect(px.data[0]).toBeGreaterThan(200);
  });

  it.each([
    ["a file cut short", (b: Buffer) => b.subarray(0, Math.floor(b.length / 2)), /HEIC image could not be decoded|HEIC file could not be read/],
    ["a PNG", () => whitePng(4, 4), /HEIC file could not be read/],
    ["an empty list of images", () => Buffer.from(""), /HEIC file could not be read/],
  ])("fails with a reason for %s", (_label, make, reason) => {
    const png = magick("-size", "32x32", "plasma:", path.join(dir, "p.png"));
    const heic = fs.readFileSync(heifEnc(png, path.join(dir, "p.heic")));
    expect(() => decodeFirstHeifImage(lib, new Uint8Array(make(heic)))).toThrow(reason);
  });
});
