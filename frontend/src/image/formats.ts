// Which files count as images, and under which MIME type they are handled.

/** Supported extensions (lower case, with the dot) and their MIME types. */
export const IMAGE_MIME_TYPES: Readonly<Record<string, string>> = {
  ".jpg": "image/jpeg",
  ".jpeg": "image/jpeg",
  ".png": "image/png",
  ".webp": "image/webp",
  ".bmp": "image/bmp",
  ".heic": "image/heic",
  ".heif": "image/heif",
};

export const UNKNOWN_MIME_TYPE = "application/octet-stream";

/** The extension of a path: its last run that starts with "." and holds no further ".", "/" or "\"; "" when none. */
export function extensionOf(path: string): string {
  const m = /\.[^./\\]*$/.exec(path);
  return m ? m[0] : "";
}

/** The MIME type of a path by its extension (compared in lower case). */
export function mimeTypeForPath(path: string): string {
  const ext = extensionOf(path).toLowerCase();
  return Object.prototype.hasOwnProperty.call(IMAGE_MIME_TYPES, ext) ? IMAGE_MIME_TYPES[ext] : UNKNOWN_MIME_TYPE;
}

const HEIC_TYPES = new Set(["image/heic", "image/heif", "image/heic-sequence", "image/heif-sequence"]);
const HEIC_NAME = /\.(heic|heif)$/i;

/** Whether an image is HEIC/HEIF, by its MIME type or its name. */
export function isHeicImage(name: string, type: string): boolean {
  return HEIC_TYPES.has(type) || HEIC_NAME.test(name);
}

/** A HEIC/HEIF name with its final ".heic"/".heif" (any case) replaced by ".jpg"; other names unchanged. */
export function heicNameToJpg(name: string): string {
  return name.replace(HEIC_NAME, ".jpg");
}

/** Paths the image list accepts: ending in a supported extension, in any letter case. */
export const ACCEPTED_IMAGE_PATH = /\.(jpg|jpeg|png|webp|bmp|heic|heif)$/i;

export function isAcceptedImagePath(path: string): boolean {
  return ACCEPTED_IMAGE_PATH.test(path);
}
