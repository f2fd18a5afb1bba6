import { describe, expect, it } from "vitest";
import { readPausedFiles, writePausedFiles, type PausedFile } from "./pausedFiles";
import { failedStepText, readRowText, renderRowText, rowTextWithCause, type FailedStep } from "./rowState";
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

describe("which step of a file failed, and why", () => {
  const error = (message: string, details: Record<string, unknown> = {}) => Object.assign(new Error(message), details);
  it.each<[string, unknown, FailedStep, boolean, string]>([
    ["every upload answered 500", error("HTTP 500", { step: "upload", page: 3, status: 500 }), "pages", false, "Sending page 3 failed: the service answered with status 500"],
    ["the service's own message", error("Internal error", { step: "upload", page: 1, status: 500 }), "pages", false,
      "Sending page 1 failed: the service answered with status 500 (Internal error)"],
    ["a result that never came", error("Page 2/4: recognition timed out after 300s", { step: "results", page: 2 }), "pages", false,
      "Reading the result of page 2 failed: the operation took too long"],
    ["the job refused", error("HTTP 503", { status: 503 }), "create", false, "Starting the job on the service failed: the service answered with status 503"],
    ["an output that could not be written", error("failed to write 'a.md': No space left on device"), "save", true, "Saving the result failed: the disk is full"],
    ["no connection", error("Could not connect to server"), "progress", false, "Asking the service for the saved progress failed: no connection to the service"],
  ])("%s", (_name, e, step, local, shown) => {
    const text = failedStepText(e, step, local);
    expect(renderRowText(text, englishText)).toBe(shown);
    // Kept and read back (a restart) it says the same.
    expect(renderRowText(readRowText(JSON.parse(JSON.stringify(text)))!, englishText)).toBe(shown);
  });
});
