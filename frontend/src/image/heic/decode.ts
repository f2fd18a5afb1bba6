// Decoding of HEIC/HEIF files with the libheif WebAssembly build: the first
// top-level image of the file as opaque RGBA pixels. Runs wherever the module
// runs (the converter's worker, Node in tests).

interface HeifError {
  code: unknown;
  message?: string;
}

interface DecodedChannel {
  id: unknown;
  width: number;
  height: number;
  stride: number;
  data: Uint8Array;
}

interface DecodedImage {
  code?: unknown;
  image?: unknown;
  channels?: DecodedChannel[];
}

/** What this code uses of the libheif module (its embind API). */
export interface LibHeif {
  heif_context_alloc(): unknown;
  heif_context_free(ctx: unknown): void;
  heif_context_read_from_memory(ctx: unknown, data: Uint8Array): HeifError;
  heif_js_context_get_list_of_top_level_image_IDs(ctx: unknown): number[] | HeifError;
  heif_js_context_get_image_handle(ctx: unknown, id: number): unknown;
  heif_image_handle_get_width(handle: unknown): number;
  heif_image_handle_get_height(handle: unknown): number;
  heif_image_handle_release(handle: unknown): void;
  heif_js_decode_image2(handle: unknown, colorspace: unknown, chroma: unknown): DecodedImage | null;
  heif_image_release(image: unknown): void;
  heif_error_code: { heif_error_Ok: unknown };
  heif_colorspace: { heif_colorspace_RGB: unknown };
  heif_chroma: { heif_chroma_interleaved_RGBA: unknown };
  heif_channel: { heif_channel_interleaved: unknown };
}

export interface RgbaPixels {
  width: number;
  height: number;
  data: Uint8ClampedArray;
}

function isError(v: unknown): v is HeifError {
  return typeof v === "object" && v !== null && !Array.isArray(v) && "code" in v;
}

function reason(e: unknown): string {
  return (isError(e) && typeof e.message === "string" && e.message) || "unknown error";
}

/**
 * The first top-level image of a HEIC/HEIF file, with every pixel fully opaque.
 * Fails with a short reason when the file cannot be read, holds no image or its
 * image cannot be decoded.
 */
export function decodeFirstHeifImage(lib: LibHeif, bytes: Uint8Array): RgbaPixels {
  const ctx = lib.heif_context_alloc();
  if (!ctx) throw new Error("HEIC decoding failed: out of memory");
  let handle: unknown = null;
  let decoded: DecodedImage | null = null;
  try {
    const read = lib.heif_context_read_from_memory(ctx, bytes);
    if (read.code !== lib.heif_error_code.heif_error_Ok) throw new Error(`HEIC file could not be read: ${reason(read)}`);
    const ids = lib.heif_js_context_get_list_of_top_level_image_IDs(ctx);
    if (isError(ids)) throw new Error(`HEIC file could not be read: ${reason(ids)}`);
    if (!Array.isArray(ids) || ids.length === 0) throw new Error("HEIC file holds no image");
    const h = lib.heif_js_context_get_image_handle(ctx, ids[0]);
    if (!h || isError(h)) throw new Error(`HEIC image could not be opened: ${reason(h)}`);
    handle = h;
    const width = lib.heif_image_handle_get_width(handle);
    const height = lib.heif_image_handle_get_height(handle);
    if (!(width > 0 && height > 0)) throw new Error("HEIC image has no pixels");

    const result = lib.heif_js_decode_image2(handle, lib.heif_colorspace.heif_colorspace_RGB, lib.heif_chroma.heif_chroma_interleaved_RGBA);
    if (!result || ("code" in result && result.code !== lib.heif_error_code.heif_error_Ok)) {
      throw new Error(`HEIC image could not be decoded: ${reason(result)}`);
    }
    decoded = result;
    const plane = result.channels?.find((c) => c.id === lib.heif_channel.heif_channel_interleaved);
    if (!plane) throw new Error("HEIC image could not be decoded: no pixel data");
    // The decoded image may differ from the handle's size (transformations); trust the plane.
    const w = plane.width;
    const rows = plane.height;
    const out = new Uint8ClampedArray(w * rows * 4);
    const rowBytes = w * 4;
    if (plane.stride === rowBytes) out.set(plane.data.subarray(0, rowBytes * rows));
    else for (let y = 0; y < rows; y++) out.set(plane.data.subarray(y * plane.stride, y * plane.stride + rowBytes), y * rowBytes);
    // The photo is re-encoded as JPEG, which has no transparency: every pixel is made opaque.
    for (let i = 3; i < out.length; i += 4) out[i] = 255;
    return { width: w, height: rows, data: out };
  } finally {
    if (decoded?.image) lib.heif_image_release(decoded.image);
    if (handle) lib.heif_image_handle_release(handle);
    lib.heif_context_free(ctx);
  }
}
