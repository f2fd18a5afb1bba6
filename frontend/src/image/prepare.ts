// Preparation of one image for the service: read it, turn a HEIC/HEIF photo into
// a JPEG, and recompress it to WebP. Preparations run one at a time, in call
// order, so that two images are never decoded or compressed at once.
import { AppService, base64ToBytes, baseName } from "../bridge";
import { compressImage } from "./compress";
import { heicNameToJpg, isHeicImage, mimeTypeForPath } from "./formats";
import { createSerialQueue } from "./queue";
import type { PreparedImage } from "./types";

/** The HEIC converter's options, under the converter's own names. */
export const HEIC_CONVERSION = Object.freeze({ type: "image/jpeg", quality: 0.8 });

export interface ImagePreparationSteps {
  /** The whole file as standard Base64 text (ReadLocalFile). */
  readLocalFile(path: string): Promise<string>;
  /** Converts the first top-level image of a HEIC/HEIF file. */
  convertHeic(options: { blob: Blob; type: string; quality: number }): Promise<Blob>;
  /** Recompresses an image; the result's type is the output MIME type. */
  compress(bytes: Uint8Array, name: string, type: string): Promise<Blob>;
}

/** Loads the converter on first use, in a chunk of its own. */
async function convertHeic(options: { blob: Blob; type: string; quality: number }): Promise<Blob> {
  const { heicTo } = await import("./heic/client");
  return heicTo(options);
}

export const defaultPreparationSteps: ImagePreparationSteps = {
  readLocalFile: (path) => AppService.ReadLocalFile(path),
  convertHeic,
  compress: (bytes, name, type) => compressImage(bytes, name, type),
};

async function prepareNow(path: string, steps: ImagePreparationSteps): Promise<PreparedImage> {
  const base64 = (await steps.readLocalFile(path)) ?? "";
  if (base64 === "") throw new Error("Image source returned no data");
  let bytes = base64ToBytes(base64);
  let name = baseName(path);
  let type = mimeTypeForPath(path);
  if (isHeicImage(name, type)) {
    const jpeg = await steps.convertHeic({ blob: new Blob([bytes as BlobPart], { type }), ...HEIC_CONVERSION });
    bytes = new Uint8Array(await jpeg.arrayBuffer());
    name = heicNameToJpg(name);
    type = "image/jpeg";
  }
  const out = await steps.compress(bytes, name, type);
  return { name, type: out.type, bytes: new Uint8Array(await out.arrayBuffer()) };
}

/** A prepareImage with its own one-at-a-time queue. */
export function createImagePreparer(steps: ImagePreparationSteps = defaultPreparationSteps): (path: string) => Promise<PreparedImage> {
  const enqueue = createSerialQueue();
  return (path: string) => enqueue(() => prepareNow(path, steps));
}

/**
 * Reads, converts and compresses the image at an absolute local path. Fails with
 * the error of the step that failed. Calls wait for each other.
 */
export const prepareImage: (path: string) => Promise<PreparedImage> = createImagePreparer();
