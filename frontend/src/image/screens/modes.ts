// What tells the three image screens apart: texts and output formats.
import { IMAGE_OUTPUT_FORMATS, type ImageFormatOption, type ImageMode } from "../types";

export interface ImageModeScreen {
  mode: ImageMode;
  titleKey: string;
  descriptionKey: string;
  actionKey: string;
  formats: ReadonlyArray<ImageFormatOption>;
}

export const IMAGE_MODE_SCREENS: Readonly<Record<ImageMode, ImageModeScreen>> = {
  ocr: {
    mode: "ocr",
    titleKey: "imageBatch.modes.ocr.title",
    descriptionKey: "imageBatch.modes.ocr.description",
    actionKey: "imageBatch.modes.ocr.action",
    formats: IMAGE_OUTPUT_FORMATS.ocr,
  },
  table: {
    mode: "table",
    titleKey: "imageBatch.modes.table.title",
    descriptionKey: "imageBatch.modes.table.description",
    actionKey: "imageBatch.modes.table.action",
    formats: IMAGE_OUTPUT_FORMATS.table,
  },
  extraction: {
    mode: "extraction",
    titleKey: "imageBatch.modes.extraction.title",
    descriptionKey: "imageBatch.modes.extraction.description",
    actionKey: "imageBatch.modes.extraction.action",
    formats: IMAGE_OUTPUT_FORMATS.extraction,
  },
};
