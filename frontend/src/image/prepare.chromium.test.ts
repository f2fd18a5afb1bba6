// The preparation on real encoded images, in a real browser: Debian's Chromium
// runs the page's code as Vite builds it, under the application's content policy.
import fs from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fixtureDir, heifEnc, heifWithoutImage, magick, whitePng, withExifOrientation } from "./test-support/fixtures";
import { openImagePage, type ImagePage } from "./test-support/browserPage";

const CEILING = 3_670_016;

let page: ImagePage;
let dir: string;
const f = (name: string) => path.join(dir, name);

type PrepareResult = Awaited<ReturnType<Window["imageTest"]["prepare"]>>;

async function prepare(file: string): Promise<PrepareResult> {
  return page.page.evaluate((p) => window.imageTest.prepare(p), file);
}

function webpEncodes(r: PrepareResult) {
  return r.encodes.filter((e) => e.type === "image/webp");
}

beforeAll(async () => {
  dir = fixtureDir();
  magick("-size", "4000x3000", "gradient:navy-orange", "-quality", "85", f("photo.jpg"));
  magick("-size", "1000x800", "gradient:white-green", f("medium.png"));
  magick("-size", "3000x3000", "gradient:red-blue", "-quality", "85", f("square.jpg"));
  magick("-size", "3000x2000", "gradient:red-blue", "-quality", "85", f("wide.jpg"));
  // Stored landscape with a red mark at its top-left corner; EXIF 6 says "turn right to view".
  magick("-size", "400x300", "xc:white", "-fill", "red", "-draw", "rectangle 0,0 59,59", "-quality", "95", f("stored.jpg"));
  fs.writeFileSync(f("portrait.jpg"), withExifOrientation(new Uint8Array(fs.readFileSync(f("stored.jpg"))), 6));
  // One-pixel checks compress to almost nothing as PNG and badly as WebP.
  magick("-size", "256x256", "pattern:gray50", f("checks.png"));
  magick("-size", "2048x2048", "xc:", "+noise", "Random", `PNG24:${f("noise.png")}`);
  magick("-size", "200x100", "xc:none", "-fill", "blue", "-draw", "rectangle 0,0 99,99", `PNG32:${f("alpha.png")}`);
  magick("-size", "640x480", "gradient:yellow-purple", `PNG24:${f("heic-source.png")}`);
  heifEnc(f("heic-source.png"), f("IMG_0042.HEIC"));
  fs.copyFileSync(f("IMG_0042.HEIC"), f("really-heic.jpg"));
  fs.writeFileSync(f("empty.heic"), heifWithoutImage());
  fs.writeFileSync(f("text.png"), "this is not an image\n");
  fs.writeFileSync(f("zero.jpg"), "");
  const full = fs.readFileSync(f("photo.jpg"));
  fs.writeFileSync(f("truncated.jpg"), full.subarray(0, 200));
  fs.writeFileSync(f("huge.png"), whitePng(30000, 30000));
  page = await openImagePage();
}, 180_000);

afterAll(async () => {
  await page?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

describe("size rules", () => {
  it("does not load the HEIC converter for images that are not HEIC", async () => {
    expect(page.chunks.some((c) => c.startsWith("client-"))).toBe(true);
    await prepare(f("medium.png"));
    const scripts = await page.page.evaluate(() => window.imageTest.loadedScripts());
    expect(scripts.some((s) => /\/client-[^/]*\.js$/.test(s))).toBe(false);
  });

  it.each([
    ["photo.jpg", 2048, 1536],
    ["medium.png", 1000, 800],
    ["square.jpg", 2048, 2048],
    ["wide.jpg", 2048, 1365],
  ])("%s leaves as a %i × %i WebP under its own name", async (name, width, height) => {
    const r = await prepare(f(name));
    if (!r.ok) throw new Error(r.error);
    expect(r.name).toBe(name);
    expect(r.type).toBe("image/webp");
    expect(r.info.container).toBe("RIFFWEBP");
    expect([r.info.width, r.info.height]).toEqual([width, height]);
    expect(webpEncodes(r)[0]).toMatchObject({ width, height, quality: 1 });
  });

  it("a portrait stored landscape with EXIF orientation 6 leaves upright and without EXIF", async () => {
    const r = await prepare(f("portrait.jpg"));
    if (!r.ok) throw new Error(r.error);
    expect([r.info.width, r.info.height]).toEqual([300, 400]);
    expect(r.info.hasExif).toBe(false);
    // The stored top-left corner is now the top-right one.
    const [red, green, blue] = r.info.topRight;
    expect(red).toBeGreaterThan(200);
    expect(green + blue).toBeLessThan(100);
    expect(r.info.topLeft.slice(0, 3).every((c) => c > 200)).toBe(true);
  });

  it("an image whose WebP is larger than the PNG is re-encoded at falling quality and unchanged size, ten times at most", async () => {
    const input = fs.statSync(f("checks.png")).size;
    const r = await prepare(f("checks.png"));
    if (!r.ok) throw new Error(r.error);
    const encodes = webpEncodes(r);
    expect(encodes.length).toBeGreaterThan(1);
    expect(encodes.length).toBeLessThanOrEqual(11);
    encodes.forEach((e, i) => {
      expect([e.width, e.height]).toEqual([256, 256]);
      expect(e.quality).toBeCloseTo(0.95 ** i, 10);
    });
    const last = encodes[encodes.length - 1];
    // It ends at the first small enough result, or after ten reductions with whatever the last gave.
    expect(encodes.slice(0, -1).every((e) => e.size > input)).toBe(true);
    if (encodes.length < 11) expect(last.size).toBeLessThanOrEqual(input);
    expect(r.info.size).toBe(last.size);
  });

  it("an image whose first WebP exceeds 3.5 MiB shrinks to 95 % per side with quality × 0.95 each time", async () => {
    const r = await prepare(f("noise.png"));
    if (!r.ok) throw new Error(r.error);
    const encodes = webpEncodes(r);
    expect(encodes[0]).toMatchObject({ width: 2048, height: 2048, quality: 1 });
    expect(encodes[0].size).toBeGreaterThan(CEILING);
    expect(encodes.length).toBeGreaterThan(1);
    for (let i = 1; i < encodes.length; i++) {
      expect(encodes[i].width).toBe(Math.trunc(encodes[i - 1].width * 0.95));
      expect(encodes[i].height).toBe(Math.trunc(encodes[i - 1].height * 0.95));
      expect(encodes[i].quality).toBeCloseTo(0.95 ** i, 10);
    }
    expect(encodes.slice(0, -1).every((e) => e.size > CEILING)).toBe(true);
    expect(r.info.size).toBe(encodes[encodes.length - 1].size);
    expect(r.info.size).toBeLessThanOrEqual(CEILING);
    expect([r.info.width, r.info.height]).toEqual([encodes[encodes.length - 1].width, encodes[encodes.length - 1].height]);
  });

  it("keeps transparency: no background is painted", async () => {
    const r = await prepare(f("alpha.png"));
    if (!r.ok) throw new Error(r.error);
    expect(r.info.topLeft[3]).toBe(255);
    expect(r.info.topRight[3]).toBe(0);
  });
});

describe("HEIC/HEIF", () => {
  it("IMG_0042.HEIC is converted and leaves as a WebP named IMG_0042.jpg", async () => {
    const r = await prepare(f("IMG_0042.HEIC"));
    if (!r.ok) throw new Error(r.error);
    expect(r.name).toBe("IMG_0042.jpg");
    expect(r.type).toBe("image/webp");
    expect([r.info.width, r.info.height]).toEqual([640, 480]);
    const scripts = await page.page.evaluate(() => window.imageTest.loadedScripts());
    expect(scripts.some((s) => /\/client-[^/]*\.js$/.test(s))).toBe(true);
  });

  it("a HEIC file named .jpg is handled by its name and fails as an undecodable JPEG", async () => {
    const r = await prepare(f("really-heic.jpg"));
    expect(r).toMatchObject({ ok: false });
  });
});

describe("bad input fails only its own preparation", () => {
  it("each of several bad files fails with a reason while the queue goes on to the good one", async () => {
    const files = ["text.png", "truncated.jpg", "empty.heic", "huge.png", "zero.jpg", "vanished.jpg", "medium.png"].map(f);
    const { order, results } = await page.page.evaluate((p) => window.imageTest.prepareMany(p), files);
    expect(order).toEqual(files);
    const byName = Object.fromEntries(results.map((r) => [path.basename(r.path), r]));
    expect(byName["medium.png"]).toMatchObject({ ok: true, name: "medium.png" });
    expect(byName["text.png"]).toMatchObject({ ok: false, error: "the image could not be decoded" });
    expect(byName["empty.heic"].ok).toBe(false);
    expect(byName["empty.heic"].error).toMatch(/^HEIC file could not be read: /);
    expect(byName["huge.png"]).toMatchObject({ ok: false, error: "image too large to decode: 30000 × 30000 pixels" });
    expect(byName["zero.jpg"]).toMatchObject({ ok: false, error: "Image source returned no data" });
    expect(byName["vanished.jpg"].ok).toBe(false);
    expect(byName["vanished.jpg"].error).toMatch(/^failed to read file: /);
    // A JPEG cut inside its headers cannot be decoded at all.
    expect(byName["truncated.jpg"].ok).toBe(false);
  });
});
