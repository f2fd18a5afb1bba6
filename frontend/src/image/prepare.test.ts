// The page's side of image preparation: which files count as images, the one-at-a-time queue,
// and prepareImage over the host's ImageService (answered here by a fake bridge). The
// preparation itself is native and tested on real images in tests/services/image.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { MethodId, setTransport, type HostPreparedImage } from "../bridge";
import { installFakeBridge, type FakeBridge } from "../net/test-support/fakeBridge";
import { extensionOf, heicNameToJpg, isAcceptedImagePath, isHeicImage, mimeTypeForPath } from "./formats";
import { createImagePreparer } from "./prepare";
import { createSerialQueue } from "./queue";
import { deferred, settle, type Deferred } from "./test-support/runnerHarness";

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

function hostImage(path: string, extra: Partial<HostPreparedImage> = {}): HostPreparedImage {
  const base = path.split(/[\\/]/).pop() ?? path;
  return { handle: `h-${base}`, size: 1234, name: base.replace(/\.(heic|heif)$/i, ".jpg"), type: "image/webp", width: 640, height: 480, ...extra };
}

describe("prepareImage over the host", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });
  afterEach(() => setTransport(null));

  it.each([
    ["C:\\x\\scan.png", "scan.png"],
    ["/p/IMG_0042.HEIC", "IMG_0042.jpg"],
  ])("asks the host for %s and keeps only the handle and size of its bytes, under the name %s", async (p, name) => {
    bridge.on(MethodId.ImageService_PrepareImage, ([path]) => hostImage(String(path)));
    const image = await createImagePreparer()(p);
    expect(image).toEqual({ name, type: "image/webp", handle: `h-${p.split(/[\\/]/).pop()}`, size: 1234 });
    expect(bridge.callsOf(MethodId.ImageService_PrepareImage)).toEqual([[p]]);
  });

  it.each([
    ["an empty file", "Image source returned no data"],
    ["a vanished file", "open /p/gone.jpg: no such file or directory"],
    ["a file never handed over", 'access denied: "/p/secret.jpg" was not chosen in this session'],
    ["an undecodable file", "the image could not be decoded: it is not a JPEG, PNG, WebP or BMP image"],
    ["a HEIC file without an image", "HEIC file holds no image"],
  ])("passes the host's failure for %s on unchanged", async (_label, message) => {
    bridge.on(MethodId.ImageService_PrepareImage, () => {
      throw new Error(message);
    });
    await expect(createImagePreparer()("/p/x.jpg")).rejects.toThrow(new Error(message));
  });

  it("an absent answer counts as an empty file", async () => {
    bridge.on(MethodId.ImageService_PrepareImage, () => null);
    await expect(createImagePreparer()("/p/x.jpg")).rejects.toThrow(new Error("Image source returned no data"));
  });

  it("three preparations asked together reach the host one after the other; a failing first does not stop the others", async () => {
    const answers: Array<Deferred<HostPreparedImage>> = [];
    bridge.on(MethodId.ImageService_PrepareImage, () => {
      const d = deferred<HostPreparedImage>();
      answers.push(d);
      return d.promise;
    });
    const prepare = createImagePreparer();
    const paths = ["/p/a.jpg", "/p/b.jpg", "/p/c.jpg"];
    const outcomes = Promise.allSettled(paths.map((p) => prepare(p)));
    await settle();
    expect(bridge.callsOf(MethodId.ImageService_PrepareImage)).toEqual([["/p/a.jpg"]]);
    answers[0].reject(new Error("Image source returned no data"));
    await settle();
    expect(bridge.callsOf(MethodId.ImageService_PrepareImage)).toEqual([["/p/a.jpg"], ["/p/b.jpg"]]);
    answers[1].resolve(hostImage("/p/b.jpg"));
    await settle();
    answers[2].resolve(hostImage("/p/c.jpg"));
    const settled = await outcomes;
    expect(settled.map((o) => o.status)).toEqual(["rejected", "fulfilled", "fulfilled"]);
    expect(bridge.callsOf(MethodId.ImageService_PrepareImage)).toEqual(paths.map((p) => [p]));
  });
});
