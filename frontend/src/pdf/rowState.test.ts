import { describe, expect, it } from "vitest";
import { readPausedFiles, writePausedFiles, type PausedFile } from "./pausedFiles";
import { readRowText, renderRowText, rowTextWithCause } from "./rowState";
import { MemoryStore, englishText } from "./test-support/fakeBatchDeps";

describe("a row's text kept as a key and values", () => {
  it.each<[string, unknown, ReturnType<typeof readRowText>]>([
    ["a key", { key: "pdfRun.stopped" }, { key: "pdfRun.stopped" }],
    ["a key with values and a common cause", { key: "pdfOcr.errorProcessing", values: { page: 3, bad: {} }, causeKey: "nativeErrors.diskFull" },
      { key: "pdfOcr.errorProcessing", values: { page: 3 }, causeKey: "nativeErrors.diskFull" }],
    ["a cause in the service's words", { key: "pdfOcr.errorQuota", cause: "limit" }, { key: "pdfOcr.errorQuota", cause: "limit" }],
    // A sentence an older version kept in the language of its day is not shown again as it was.
    ["a rendered sentence", "Gestoppt. Setzen Sie fort, wann Sie möchten.", undefined],
    ["a key that is no key", { key: "not a key!" }, undefined],
    ["a cause key outside the causes", { key: "pdfRun.stopped", causeKey: "auth.password" }, { key: "pdfRun.stopped" }],
  ])("%s", (_name, kept, read) => {
    expect(readRowText(kept)).toEqual(read);
  });

  it.each<[string, unknown, string]>([
    ["a common cause, in the user's words", new Error("failed to write 'a.md': No space left on device"), "OCR processing failed: the disk is full"],
    ["any other cause, in the system's words", new Error("open: bad header"), "OCR processing failed: bad header"],
    ["no cause", new Error(""), "OCR processing failed"],
  ])("a failure's cause: %s", (_name, e, shown) => {
    expect(renderRowText(rowTextWithCause("pdfOcr.errorProcessing", e), englishText)).toBe(shown);
  });

  it("a paused record keeps the key, the reason and the pages paid for across a restart; an old sentence is dropped", () => {
    const storage = new MemoryStore();
    const record: PausedFile = {
      path: "/a.pdf",
      name: "a.pdf",
      pageCount: 4,
      pdfId: "j1",
      completedPagesCount: 0,
      paidPagesCount: 4,
      error: { key: "pdfRun.stopped" },
      failure: { reason: "stopped", beforeJob: false },
      savedAt: 1,
    };
    writePausedFiles(storage, "u", new Map([[record.path, record]]));
    expect(readPausedFiles(storage, "u")).toEqual([{ ...record, outputFormat: undefined, source: undefined }]);

    storage.setItem("quillan_pdf_paused_files:u", JSON.stringify([{ ...record, error: "Gestoppt.", paidPagesCount: 9, failure: { reason: "odd" } }]));
    expect(readPausedFiles(storage, "u")).toEqual([
      { ...record, error: undefined, failure: undefined, paidPagesCount: 4, outputFormat: undefined, source: undefined },
    ]);
  });
});
