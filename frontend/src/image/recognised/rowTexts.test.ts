import { describe, expect, it, vi } from "vitest";
import type { ProcessImage } from "../deps";
import type { ImageBatchFile, PreparedImage } from "../types";
import { keepRecognisedText, RowTexts } from "./rowTexts";

const row = (path: string): ImageBatchFile => ({ path, name: path.split("/").pop()!, status: "processing" });
const image: PreparedImage = { name: "a.png", type: "image/webp", handle: "h-1", size: 1 };

function steps(convert: (answer: unknown) => Promise<{ content: string }>): ProcessImage {
  const request = vi.fn(async () => ({ mode: "ocr", text: "never used" }));
  return Object.assign(async () => "whole", { request, convert: vi.fn(convert) });
}

describe("keepRecognisedText", () => {
  it("keeps an OCR answer's text once its output is made", async () => {
    const store = new RowTexts();
    const wrapped = keepRecognisedText("ocr", steps(async () => ({ content: "eA==" })), store);
    const output = await wrapped.convert!({ mode: "ocr", text: "Total 9.50" }, row("/s/a.png"));
    expect(output).toEqual({ content: "eA==" });
    expect(store.get("/s/a.png")).toBe("Total 9.50");
    expect(wrapped.request).toBeDefined();
    expect(await wrapped(image, row("/s/a.png"))).toBe("whole");
  });

  it("keeps nothing when the output cannot be made", async () => {
    const store = new RowTexts();
    const wrapped = keepRecognisedText("ocr", steps(async () => Promise.reject(new Error("no converter"))), store);
    await expect(wrapped.convert!({ mode: "ocr", text: "x" }, row("/s/a.png"))).rejects.toThrow("no converter");
    expect(store.get("/s/a.png")).toBeUndefined();
  });

  it("a retried row's new text replaces the old", async () => {
    const store = new RowTexts();
    const wrapped = keepRecognisedText("ocr", steps(async () => ({ content: "" })), store);
    await wrapped.convert!({ mode: "ocr", text: "first" }, row("/s/a.png"));
    await wrapped.convert!({ mode: "ocr", text: "" }, row("/s/a.png"));
    expect(store.get("/s/a.png")).toBe("");
  });

  it("leaves the table screen alone", () => {
    const inner = steps(async () => ({ content: "" }));
    expect(keepRecognisedText("table", inner)).toBe(inner);
  });

  it.each<[string, Array<{ key: string; values: string[] }>, string, number]>([
    ["every field found", [{ key: "date", values: ["2024-05-01"] }, { key: "total", values: ["9.50"] }], "date: 2024-05-01\ntotal: 9.50", 0],
    ["one field empty", [{ key: "invoice number", values: [""] }, { key: "total", values: ["9.50", "1.20"] }], "invoice number:\ntotal: 9.50; 1.20", 1],
    ["no values at all", [{ key: "a", values: [] }, { key: "b", values: [" "] }], "a:\nb:", 2],
  ])("keeps an extraction answer's values and counts its empty fields: %s", async (_name, columns, text, empty) => {
    const store = new RowTexts();
    const wrapped = keepRecognisedText("extraction", steps(async () => ({ content: "" })), store);
    await wrapped.convert!({ mode: "extraction", columns }, row("/s/a.png"));
    expect(store.get("/s/a.png")).toBe(text);
    expect(store.emptyFields("/s/a.png")).toBe(empty);
  });

  it("tells its readers of every change", () => {
    const store = new RowTexts();
    const seen: number[] = [];
    const stop = store.subscribe(() => seen.push(store.getVersion()));
    store.set("/a", "x");
    store.clear();
    store.clear(); // already empty: no change
    stop();
    store.set("/b", "y");
    expect(seen).toEqual([1, 2]);
  });
});
