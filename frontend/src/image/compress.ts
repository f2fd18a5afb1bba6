// Recompression of an image into a WebP of at most 2048 pixels on its longest
// side and, as far as ten attempts allow, at most 3.5 MiB. The compressor runs
// inline: its worker mode loads the library from the network, which the page's
// policy refuses.
import imageCompression from "browser-image-compression";
import { readImageSize, readJpegOrientation } from "./imageinfo";

/** The compressor's options under its own names; everything else keeps its default. */
export const COMPRESSION_OPTIONS = Object.freeze({
  maxSizeMB: 3.5,
  maxWidthOrHeight: 2048,
  useWebWorker: false,
  fileType: "image/webp",
});

/**
 * The largest image (in pixels) handed to the decoder: a bitmap of four bytes
 * per pixel must fit in 2 GiB, which is also where the web engine's own decoder
 * gives up. Larger images are refused before their pixels are allocated, with
 * a reason that says so.
 */
export const MAX_DECODED_PIXELS = 2 ** 29;

export type Compressor = typeof imageCompression;

function errorOf(e: unknown, fallback: string): Error {
  if (e instanceof Error) return e;
  if (typeof e === "string" && e !== "") return new Error(e);
  // The image element's decoding failure arrives as a bare event.
  return new Error(fallback);
}

/**
 * Compresses one image file. Fails with the compressor's error, or with a short
 * reason when the image cannot be decoded or is too large to decode.
 */
export async function compressImage(
  bytes: Uint8Array,
  name: string,
  type: string,
  compressor: Compressor = imageCompression,
): Promise<Blob> {
  const size = readImageSize(bytes);
  if (size && size.width * size.height > MAX_DECODED_PIXELS) {
    throw new Error(`image too large to decode: ${size.width} \u00d7 ${size.height} pixels`);
  }
  // The compressor would read the orientation itself, with a reader that never
  // settles on some malformed files; it gets the same value from a checked reader.
  const exifOrientation = type === "image/jpeg" ? readJpegOrientation(bytes) : -1;
  const file = new File([bytes as BlobPart], name, { type });
  try {
    return await compressor(file, { ...COMPRESSION_OPTIONS, exifOrientation });
  } catch (e) {
    throw errorOf(e, "the image could not be decoded");
  }
}
