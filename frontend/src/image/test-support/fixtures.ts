// Image files for tests, made on the spot with Debian's tools (ImageMagick's
// convert, libheif's heif-enc) or written byte by byte where the tools refuse.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

export function fixtureDir(prefix = "quillan-image-"): string {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

/** Runs ImageMagick's convert with the arguments (the last one is the output file). */
export function magick(...args: string[]): string {
  execFileSync("convert", args, { stdio: ["ignore", "ignore", "pipe"] });
  return args[args.length - 1];
}

/** Encodes an image file as HEIC with heif-enc. */
export function heifEnc(input: string, output: string, quality = 80): string {
  execFileSync("heif-enc", ["-q", String(quality), "-o", output, input], { stdio: ["ignore", "ignore", "pipe"] });
  return output;
}

/** A JPEG with an EXIF block (first after SOI) holding only the orientation tag. */
export function withExifOrientation(jpeg: Uint8Array, orientation: number, byteOrder: "II" | "MM" = "MM"): Uint8Array {
  const le = byteOrder === "II";
  const tiff = Buffer.alloc(8 + 2 + 12 + 4);
  tiff.write(byteOrder, 0, "latin1");
  const w16 = (v: number, o: number) => (le ? tiff.writeUInt16LE(v, o) : tiff.writeUInt16BE(v, o));
  const w32 = (v: number, o: number) => (le ? tiff.writeUInt32LE(v, o) : tiff.writeUInt32BE(v, o));
  w16(42, 2);
  w32(8, 4);
  w16(1, 8);
  w16(0x0112, 10);
  w16(3, 12);
  w32(1, 14);
  w16(orientation, 18);
  w32(0, 22);
  const payload = Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff]);
  const header = Buffer.alloc(4);
  header.writeUInt16BE(0xffe1, 0);
  header.writeUInt16BE(payload.length + 2, 2);
  return new Uint8Array(Buffer.concat([Buffer.from(jpeg.subarray(0, 2)), header, payload, Buffer.from(jpeg.subarray(2))]));
}

function crc32(buf: Buffer): number {
  let crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    let c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function pngChunk(type: string, data: Buffer): Buffer {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

/**
 * A white one-bit PNG of any size (ImageMagick refuses very large ones): small
 * on disk, yet four bytes per pixel once decoded.
 */
export function whitePng(width: number, height: number): Buffer {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 1; // bit depth
  ihdr[9] = 0; // greyscale
  const rowBytes = 1 + Math.ceil(width / 8);
  const raw = Buffer.alloc(rowBytes * height, 0xff);
  for (let y = 0; y < height; y++) raw[y * rowBytes] = 0;
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([
    signature,
    pngChunk("IHDR", ihdr),
    pngChunk("IDAT", zlib.deflateSync(raw, { level: 9 })),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

/**
 * A HEIF file with a valid file-type box and an empty image list: the file
 * type says HEIC, yet there is no image to decode.
 */
export function heifWithoutImage(): Buffer {
  const box = (type: string, body: Buffer) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(8 + body.length, 0);
    head.write(type, 4, "latin1");
    return Buffer.concat([head, body]);
  };
  const full = (type: string, body: Buffer) => box(type, Buffer.concat([Buffer.alloc(4), body]));
  const ftyp = box("ftyp", Buffer.concat([Buffer.from("heic", "latin1"), Buffer.alloc(4), Buffer.from("mif1heic", "latin1")]));
  const hdlr = full("hdlr", Buffer.concat([Buffer.alloc(4), Buffer.from("pict", "latin1"), Buffer.alloc(12), Buffer.from([0])]));
  const pitm = full("pitm", Buffer.from([0, 1]));
  const iinf = full("iinf", Buffer.from([0, 0]));
  const iloc = full("iloc", Buffer.from([0x44, 0x00, 0, 0]));
  const iprp = box("iprp", Buffer.concat([box("ipco", Buffer.alloc(0)), full("ipma", Buffer.alloc(4))]));
  const meta = full("meta", Buffer.concat([hdlr, pitm, iloc, iinf, iprp]));
  return Buffer.concat([ftyp, meta]);
}
