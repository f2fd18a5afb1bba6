// Preparation of one image for the service: the host reads it, turns a HEIC/HEIF photo into a
// JPEG and recompresses it to WebP, keeping the bytes; the page gets their handle. Preparations
// are asked for one at a time, in call order, so that two images are never decoded or
// compressed at once (the host keeps the same order for whatever asks it).
import { ImageService, type HostPreparedImage } from "../bridge";
import { createSerialQueue } from "./queue";
import type { PreparedImage } from "./types";

/** The host's preparation (ImageService.PrepareImage). */
export type HostPreparation = (path: string) => Promise<HostPreparedImage>;

export const NO_DATA = "Image source returned no data";

async function prepareNow(path: string, host: HostPreparation): Promise<PreparedImage> {
  const prepared = await host(path);
  // An absent result counts as an empty file, as an absent file read does.
  if (!prepared || typeof prepared.handle !== "string" || prepared.handle === "") throw new Error(NO_DATA);
  return { name: prepared.name, type: prepared.type, handle: prepared.handle, size: prepared.size };
}

/** A prepareImage with its own one-at-a-time queue. */
export function createImagePreparer(host: HostPreparation = (path) => ImageService.PrepareImage(path)): (path: string) => Promise<PreparedImage> {
  const enqueue = createSerialQueue();
  return (path: string) => enqueue(() => prepareNow(path, host));
}

/**
 * Prepares the image at an absolute local path. Fails with the error of the step that failed,
 * as the host words it ("Image source returned no data" for an empty file). Calls wait for each other.
 */
export const prepareImage: (path: string) => Promise<PreparedImage> = createImagePreparer();
