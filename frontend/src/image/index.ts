export * from "./types";
export type { ImageBatchDeps, ImageBatchInputs, ImageBatchNative, ImageBatchGuard, ImageBatchNotices, ProcessImage } from "./deps";
export { ImageBatchRunner, createImageBatchRunner, IMAGE_WORKER_LIMIT } from "./runner";
export { processImageFor } from "./process";
export type { ProcessImageOptions } from "./process";
