export * from "./types";
export type { ImageBatchDeps, ImageBatchInputs, ImageBatchNative, ImageBatchGuard, ImageBatchNotices, ProcessImage } from "./deps";
export {
  ImageBatchRunner,
  ImagePreparationError,
  createImageBatchRunner,
  imageBatchSummary,
  countImageFiles,
  IMAGE_WORKER_LIMIT,
  CREDIT_ERROR_TOAST_ID,
} from "./runner";
export { processImageFor, ocrText, answerTables, answerColumns } from "./process";
export type { ProcessImageOptions } from "./process";
export { sendImageRequest, requireImageCredits, imageEndpoint, IMAGE_REQUESTS, responseErrorText } from "./protocol";
export { prepareImage, createImagePreparer } from "./prepare";
export { isHeicImage, mimeTypeForPath, extensionOf, isAcceptedImagePath, IMAGE_MIME_TYPES } from "./formats";
