// Messages between the page and the HEIC converter's worker.

export interface HeicRequest {
  id: number;
  /** The HEIC/HEIF file; transferred to the worker. */
  data: ArrayBuffer;
  /** The encoded output's MIME type ("image/jpeg"). */
  type: string;
  quality: number;
}

export interface HeicReply {
  id: number;
  /** The encoded image, when the conversion succeeded. */
  data?: ArrayBuffer;
  /** The reason, when it failed. */
  error?: string;
}
