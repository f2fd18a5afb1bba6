// Image preparation in the application's own web engine (Qt WebEngine): the
// compressor, EXIF orientation and the HEIC converter's worker with its
// WebAssembly module, reading files through the native ReadLocalFile.
import fs from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  fixtureDir,
  heifEnc,
  heifWithoutImage,
  magick,
  whitePng,
  withExifOrientation,
} from "../../frontend/src/image/test-support/fixtures";
import { App } from "../harness/app";
import { attachProbe, pickFolder, probeScript } from "./probe";

let app: App;
let dir: string;
let probe: Awaited<ReturnType<typeof attachProbe>>;
const f = (name: string) => path.join(dir, name);

beforeAll(async () => {
  dir = fixtureDir("quillan-e2e-images-");
  magick("-size", "4000x3000", "gradient:navy-orange", "-quality", "85", f("photo.jpg"));
  magick("-size", "400x300", "xc:white", "-fill", "red", "-draw", "rectangle 0,0 59,59", "-quality", "95", f("stored.jpg"));
  fs.writeFileSync(f("portrait.jpg"), withExifOrientation(new Uint8Array(fs.readFileSync(f("stored.jpg"))), 6));
  magick("-size", "200x100", "xc:none", "-fill", "blue", "-draw", "rectangle 0,0 99,99", `PNG32:${f("alpha.png")}`);
  magick("-size", "640x480", "gradient:yellow-purple", `PNG24:${f("heic-source.png")}`);
  heifEnc(f("heic-source.png"), f("IMG_0042.HEIC"));
  fs.writeFileSync(f("empty.heic"), heifWithoutImage());
  fs.writeFileSync(f("text.png"), "this is not an image\n");
  fs.writeFileSync(f("huge.png"), whitePng(30000, 30000));
  fs.writeFileSync(f("zero.jpg"), "");
  probeScript();
  app = await App.launch();
  // Handed over as a user would: the folder's images through the real folder dialog.
  await pickFolder(app, dir);
  probe = await attachProbe(app.page);
}, 300_000);

afterAll(async () => {
  await app?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

describe("image preparation in the application's web engine", () => {
  it("a 4000 × 3000 JPEG leaves as a 2048 × 1536 WebP", async () => {
    const r = await probe.prepare(f("photo.jpg"));
    if (!r.ok) throw new Error(r.error);
    expect([r.type, r.info.container, r.info.width, r.info.height]).toEqual(["image/webp", "RIFFWEBP", 2048, 1536]);
  });

  it("EXIF orientation 6 leaves upright without EXIF", async () => {
    const r = await probe.prepare(f("portrait.jpg"));
    if (!r.ok) throw new Error(r.error);
    expect([r.info.width, r.info.height, r.info.hasExif]).toEqual([300, 400, false]);
    expect(r.info.topRight[0]).toBeGreaterThan(200);
    expect(r.info.topRight[1] + r.info.topRight[2]).toBeLessThan(100);
  });

  it("keeps transparency", async () => {
    const r = await probe.prepare(f("alpha.png"));
    if (!r.ok) throw new Error(r.error);
    expect([r.info.topLeft[3], r.info.topRight[3]]).toEqual([255, 0]);
  });

  it("converts HEIC with the libheif module in its worker", async () => {
    const r = await probe.prepare(f("IMG_0042.HEIC"));
    if (!r.ok) throw new Error(r.error);
    expect([r.name, r.type, r.info.width, r.info.height]).toEqual(["IMG_0042.jpg", "image/webp", 640, 480]);
  });

  it("bad files fail alone, with their reasons, and the queue goes on", async () => {
    const files = ["text.png", "empty.heic", "huge.png", "zero.jpg", "vanished.jpg", "alpha.png"].map(f);
    const { order, results } = await probe.prepareMany(files);
    expect(order).toEqual(files);
    const by = Object.fromEntries(results.map((r) => [path.basename(r.path), r]));
    expect(by["alpha.png"].ok).toBe(true);
    expect(by["text.png"]).toMatchObject({ ok: false, error: "the image could not be decoded" });
    expect(by["empty.heic"].error).toMatch(/^HEIC file could not be read: /);
    expect(by["huge.png"]).toMatchObject({ ok: false, error: "image too large to decode: 30000 × 30000 pixels" });
    expect(by["zero.jpg"]).toMatchObject({ ok: false, error: "Image source returned no data" });
    expect(by["vanished.jpg"].ok).toBe(false);
    expect(by["vanished.jpg"].error).not.toBe("");
  });
});
