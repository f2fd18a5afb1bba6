// Facts read from an image file's header without decoding it: its pixel size
// and, for JPEG, its EXIF orientation. Every read is bounds-checked, so a cut
// or malformed header gives "unknown" instead of an exception.

export interface ImageSize {
  width: number;
  height: number;
}

function u16be(b: Uint8Array, o: number): number {
  return (b[o] << 8) | b[o + 1];
}

function u16le(b: Uint8Array, o: number): number {
  return b[o] | (b[o + 1] << 8);
}

function u24le(b: Uint8Array, o: number): number {
  return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16);
}

function u32be(b: Uint8Array, o: number): number {
  return ((b[o] << 24) | (b[o + 1] << 16) | (b[o + 2] << 8) | b[o + 3]) >>> 0;
}

function u32le(b: Uint8Array, o: number): number {
  return (b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (b[o + 3] << 24)) >>> 0;
}

function ascii(b: Uint8Array, o: number, n: number): string {
  if (o + n > b.length) return "";
  return String.fromCharCode(...b.subarray(o, o + n));
}

interface JpegSegment {
  marker: number;
  /** Offset of the segment's payload (after the length field). */
  start: number;
  /** Payload length. */
  length: number;
}

/** The header segments of a JPEG up to the start of scan; stops quietly at anything malformed. */
function* jpegSegments(b: Uint8Array): Generator<JpegSegment> {
  if (b.length < 4 || b[0] !== 0xff || b[1] !== 0xd8) return;
  let o = 2;
  while (o + 1 < b.length) {
    if (b[o] !== 0xff) return;
    let marker = b[o + 1];
    // Fill bytes: any number of 0xFF before the marker code.
    while (marker === 0xff && o + 2 < b.length) {
      o++;
      marker = b[o + 1];
    }
    o += 2;
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
    if (marker === 0xd9 || o + 2 > b.length) return;
    const len = u16be(b, o);
    if (len < 2 || o + len > b.length) return;
    yield { marker, start: o + 2, length: len - 2 };
    if (marker === 0xda) return;
    o += len;
  }
}

function jpegSize(b: Uint8Array): ImageSize | null {
  for (const s of jpegSegments(b)) {
    const m = s.marker;
    if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc && s.length >= 5) {
      return { height: u16be(b, s.start + 1), width: u16be(b, s.start + 3) };
    }
  }
  return null;
}

/**
 * The EXIF orientation of a JPEG (tag 274 of the first image file directory,
 * from the first APP1 segment when that one is an "Exif" segment), or -1 when
 * the file has none or it cannot be read.
 */
export function readJpegOrientation(b: Uint8Array): number {
  for (const s of jpegSegments(b)) {
    if (s.marker !== 0xe1) continue;
    if (s.length < 14 || ascii(b, s.start, 4) !== "Exif") return -1;
    const tiff = s.start + 6;
    const end = s.start + s.length;
    const order = ascii(b, tiff, 2);
    const le = order === "II";
    if (!le && order !== "MM") return -1;
    const r16 = (o: number) => (le ? u16le(b, o) : u16be(b, o));
    const r32 = (o: number) => (le ? u32le(b, o) : u32be(b, o));
    if (r16(tiff + 2) !== 42) return -1;
    const ifd = tiff + r32(tiff + 4);
    if (ifd + 2 > end) return -1;
    const count = r16(ifd);
    for (let i = 0; i < count; i++) {
      const entry = ifd + 2 + i * 12;
      if (entry + 12 > end) return -1;
      if (r16(entry) === 0x0112) return r16(entry + 8);
    }
    return -1;
  }
  return -1;
}

function pngSize(b: Uint8Array): ImageSize | null {
  if (b.length < 24 || u32be(b, 0) !== 0x89504e47 || ascii(b, 12, 4) !== "IHDR") return null;
  return { width: u32be(b, 16), height: u32be(b, 20) };
}

function webpSize(b: Uint8Array): ImageSize | null {
  if (b.length < 30 || ascii(b, 0, 4) !== "RIFF" || ascii(b, 8, 4) !== "WEBP") return null;
  switch (ascii(b, 12, 4)) {
    case "VP8 ":
      return { width: u16le(b, 26) & 0x3fff, height: u16le(b, 28) & 0x3fff };
    case "VP8L": {
      const bits = u32le(b, 21);
      return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
    }
    case "VP8X":
      return { width: u24le(b, 24) + 1, height: u24le(b, 27) + 1 };
    default:
      return null;
  }
}

function bmpSize(b: Uint8Array): ImageSize | null {
  if (b.length < 26 || ascii(b, 0, 2) !== "BM") return null;
  if (u32le(b, 14) === 12) return { width: u16le(b, 18), height: u16le(b, 20) };
  const h = u32le(b, 22) | 0;
  return { width: u32le(b, 18) | 0, height: Math.abs(h) };
}

/** The pixel size stated by a JPEG, PNG, WebP or BMP header, or null when the bytes are none of these. */
export function readImageSize(b: Uint8Array): ImageSize | null {
  return jpegSize(b) ?? pngSize(b) ?? webpSize(b) ?? bmpSize(b);
}
