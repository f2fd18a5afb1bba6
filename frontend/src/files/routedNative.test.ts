import { describe, expect, it } from "vitest";
import { OutputRouting, type OutputNative } from "./outputRouting";
import { imageOfOutput, routedImageNative } from "./routedNative";
import { markFolderGranted, type SettingsStorage } from "./outputTarget";

function memoryStorage(): SettingsStorage {
  const data = new Map<string, string>();
  return { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
}

describe("imageOfOutput", () => {
  it.each([
    ["/in/a/photo.jpg.txt", "/in/a/photo.jpg"],
    ["C:\\in\\photo.png.docx", "C:\\in\\photo.png"],
    ["/in/a.b/notes", ""],
    ["notes", ""],
  ])("%s was made from %s", (output, image) => {
    expect(imageOfOutput(output)).toBe(image);
  });
});

describe("routed image saves", () => {
  it("name the image each result was made from, beside it and below an output folder", async () => {
    const calls: unknown[][] = [];
    const native: OutputNative = {
      SelectOutputFolder: async () => ({ path: "/out", cancelled: false }),
      SaveFileUnique: async (...args) => {
        calls.push(["beside", ...args]);
        return args[0];
      },
      SaveFileUniqueIn: async (...args) => {
        calls.push(["in", ...args]);
        return `${args[0]}/${args[1]}`;
      },
      SavePdfOutput: async () => "",
      SelectPDFFolderWith: async () => null,
      SelectImageFolderWith: async () => null,
    };
    const routing = new OutputRouting("image-ocr", { native, storage: memoryStorage() });
    const base: {
      SaveFileUnique(path: string, contentBase64: string, source?: string): Promise<string>;
      SelectImageFolder(): Promise<null>;
    } = {
      SaveFileUnique: async (path) => path,
      SelectImageFolder: async () => null,
    };
    const routed = routedImageNative(base, routing);
    await routed.SaveFileUnique("/in/photo.jpg.txt", "QQ==");
    expect(calls.pop()).toEqual(["beside", "/in/photo.jpg.txt", "QQ==", "/in/photo.jpg"]);
    markFolderGranted("/out");
    expect(await routing.chooseFolder()).toBe(true);
    await routed.SaveFileUnique("/in/photo.jpg.md", "QQ==");
    expect(calls.pop()).toEqual(["in", "/out", "photo.jpg.md", "QQ==", "/in/photo.jpg"]);
  });
});
