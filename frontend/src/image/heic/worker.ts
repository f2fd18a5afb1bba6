// The HEIC converter's worker: decodes with libheif and encodes the JPEG, away
// from the page's thread. The module is started on the first request.
import factory from "libheif-js/libheif-wasm/libheif-bundle.mjs";
import { decodeFirstHeifImage, type LibHeif } from "./decode";
import type { HeicReply, HeicRequest } from "./protocol";

let lib: LibHeif | null = null;

async function convert(request: HeicRequest): Promise<ArrayBuffer> {
  lib ??= factory() as LibHeif;
  const pixels = decodeFirstHeifImage(lib, new Uint8Array(request.data));
  const canvas = new OffscreenCanvas(pixels.width, pixels.height);
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("HEIC conversion failed: no drawing surface");
  ctx.putImageData(new ImageData(pixels.data as Uint8ClampedArray<ArrayBuffer>, pixels.width, pixels.height), 0, 0);
  const blob = await canvas.convertToBlob({ type: request.type, quality: request.quality });
  canvas.width = 0;
  canvas.height = 0;
  return blob.arrayBuffer();
}

self.onmessage = (event: MessageEvent<HeicRequest>) => {
  const request = event.data;
  convert(request).then(
    (data) => {
      const reply: HeicReply = { id: request.id, data };
      (self as unknown as Worker).postMessage(reply, [data]);
    },
    (e: unknown) => {
      // A module that failed inside (out of memory) is not trusted again.
      if (!(e instanceof Error) || e.name !== "Error") lib = null;
      const reply: HeicReply = { id: request.id, error: e instanceof Error ? e.message : String(e) };
      (self as unknown as Worker).postMessage(reply);
    },
  );
};
