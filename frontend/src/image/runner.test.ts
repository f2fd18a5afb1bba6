import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../bridge";
import { initI18n } from "../i18n";
import { installFakeBridge, type FakeBridge } from "../net/test-support/fakeBridge";
import { processImageFor } from "./process";
import { UnusableAnswerError } from "./protocol";
import { createSerialQueue } from "./queue";
import { CREDIT_ERROR_TOAST_ID, CREDIT_REFRESH_TIMEOUT_MS, IMAGE_WORKER_LIMIT, imageBatchSummary, nameUnder } from "./runner";
import { deferred, makeRunner, preparedFor, settle, type Deferred } from "./test-support/runnerHarness";
import type { ImageBatchView, PreparedImage } from "./types";

let bridge: FakeBridge;
beforeAll(async () => {
  await initI18n();
});
beforeEach(() => {
  bridge = installFakeBridge();
  // The log lines are checked through the native log; keep the console quiet.
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

const paths = (n: number, dir = "C:\\Scans") => Array.from({ length: n }, (_, i) => `${dir}\\img${String(i + 1).padStart(2, "0")}.jpg`);

describe("adding images", () => {
  it("keeps each path once, in the incoming order, after the rows already listed", () => {
    const h = makeRunner();
    h.add("/a/1.jpg", "/a/2.PNG");
    h.add("/a/3.heic", "/a/1.jpg", "/a/3.heic", "/a/2.PNG", "/a/4.HEIF");
    expect(h.files().map((f) => f.path)).toEqual(["/a/1.jpg", "/a/2.PNG", "/a/3.heic", "/a/4.HEIF"]);
    expect(h.files().map((f) => f.name)).toEqual(["1.jpg", "2.PNG", "3.heic", "4.HEIF"]);
  });

  it("treats paths differing only in letter case as different images", () => {
    const h = makeRunner();
    h.add("C:\\x\\A.jpg", "C:\\x\\a.jpg");
    expect(h.files()).toHaveLength(2);
  });

  it.each([
    ["C:\\x\\scan.gif", "skipped"],
    ["C:\\x\\notes.txt", "skipped"],
    ["C:\\x\\noext", "skipped"],
    ["C:\\x\\photo.jpg.bak", "skipped"],
    ["C:\\x\\Photo.JPEG", "pending"],
    ["/x/a.webp", "pending"],
    ["/x/a.bmp", "pending"],
    ["/x/a.heif", "pending"],
  ])("%s becomes %s", (path, status) => {
    const h = makeRunner();
    h.add(path);
    expect(h.files()[0].status).toBe(status);
    if (status === "skipped") expect(h.files()[0].error).toBe("Unsupported image format");
    else expect(h.files()[0].error).toBeUndefined();
  });

  it("counts skipped rows apart and leaves them out of the total", () => {
    const h = makeRunner();
    h.add("/a/1.jpg", "/a/2.png", "/a/3.gif");
    const s = h.runner.getState();
    expect(s.counts).toEqual({ pending: 2, processing: 0, completed: 0, failed: 0, skipped: 1 });
    expect(s.summary).toBe("3 images ready · 1 skipped");
  });

  it("a list of skipped rows only is not complete and keeps the controls usable", () => {
    const h = makeRunner();
    h.add("/a/1.gif", "/a/2.tiff");
    const s = h.runner.getState();
    expect(s.isComplete).toBe(false);
    expect(s.controlsDisabled).toBe(false);
  });
});

describe("pickers", () => {
  it("adds the files picked and shows the loading flag while the picker is open", async () => {
    const h = makeRunner();
    const picked = deferred<string[]>();
    h.native.SelectImageFiles.mockReturnValueOnce(picked.promise);
    const done = h.runner.selectFiles();
    expect(h.runner.getState().isLoadingFiles).toBe(true);
    expect(h.runner.getState().controlsDisabled).toBe(true);
    picked.resolve(["/p/a.jpg", "/p/a.jpg", "/p/b.png"]);
    await done;
    expect(h.runner.getState().isLoadingFiles).toBe(false);
    expect(h.files().map((f) => f.path)).toEqual(["/p/a.jpg", "/p/b.png"]);
  });

  it("adding the same folder twice adds no row twice", async () => {
    const h = makeRunner();
    h.native.SelectImageFolder.mockResolvedValue({ paths: ["/f/1.jpg", "/f/2.jpg"], cancelled: false });
    await h.runner.selectFolder();
    await h.runner.selectFolder();
    expect(h.files().map((f) => f.path)).toEqual(["/f/1.jpg", "/f/2.jpg"]);
  });

  it.each([
    ["files, empty result", "files", []],
    ["folder, no result", "folder", null],
    ["folder, cancelled", "folder", { paths: ["/f/1.jpg"], cancelled: true }],
  ] as const)("cancelling (%s) changes nothing and tells nothing", async (_label, which, result) => {
    const h = makeRunner();
    h.add("/keep.jpg");
    const before = h.runner.getState().files;
    if (which === "files") h.native.SelectImageFiles.mockResolvedValueOnce(result as unknown as string[]);
    else h.native.SelectImageFolder.mockResolvedValueOnce(result as never);
    await (which === "files" ? h.runner.selectFiles() : h.runner.selectFolder());
    expect(h.runner.getState().files).toBe(before);
    expect(h.errors).toEqual([]);
    expect(bridge.logs).toEqual([]);
  });

  it("a folder without images says so", async () => {
    const h = makeRunner();
    h.native.SelectImageFolder.mockResolvedValueOnce({ paths: [], cancelled: false });
    await h.runner.selectFolder();
    expect(h.errors).toEqual([{ message: "No image files found in the selected folder" }]);
    expect(h.files()).toEqual([]);
  });

  it.each([
    ["files", "[Image] Native file selection failed"],
    ["folder", "[Image] Native folder selection failed"],
  ])("a failing %s picker logs and shows one toast", async (which, line) => {
    const h = makeRunner();
    const fail = new Error("dialog failed");
    h.native.SelectImageFiles.mockRejectedValueOnce(fail);
    h.native.SelectImageFolder.mockRejectedValueOnce(fail);
    await (which === "files" ? h.runner.selectFiles() : h.runner.selectFolder());
    expect(h.errors).toEqual([{ message: "Failed to load image file" }]);
    expect(bridge.logs.map((l) => [l.level, l.message.split(" {")[0]])).toEqual([["error", line]]);
    expect(h.runner.getState().isLoadingFiles).toBe(false);
  });
});

describe("starting", () => {
  it("with an empty list and no format, marks both and sends nothing", async () => {
    const h = makeRunner({ outputFormat: "" });
    await h.runner.start();
    const s = h.runner.getState();
    expect(s.fileSelectionError).toBe(true);
    expect(s.outputFormatError).toBe(true);
    expect(h.quota).not.toHaveBeenCalled();
    // Choosing a format and adding a file clear the marks at once.
    h.runner.setInputs({ ...h.inputs, outputFormat: "txt" });
    expect(h.runner.getState().outputFormatError).toBe(false);
    h.add("/a.jpg");
    expect(h.runner.getState().fileSelectionError).toBe(false);
  });

  it("without a format, marks only the format", async () => {
    const h = makeRunner({ outputFormat: "" });
    h.add("/a.jpg");
    await h.runner.start();
    expect(h.runner.getState().outputFormatError).toBe(true);
    expect(h.runner.getState().fileSelectionError).toBe(false);
    expect(h.quota).not.toHaveBeenCalled();
  });

  it("asks the screen when its own rule forbids a run", async () => {
    const h = makeRunner({ canProcess: false });
    h.add("/a.jpg");
    await h.runner.start();
    expect(h.inputs.onInvalidProcess).toHaveBeenCalledTimes(1);
    expect(h.quota).not.toHaveBeenCalled();
  });

  it("with rows but none pending, does nothing", async () => {
    const h = makeRunner();
    h.add("/a.gif");
    await h.runner.start();
    expect(h.quota).not.toHaveBeenCalled();
  });

  it("checks the credits for the first image; refused with nothing else running, it stops before any request", async () => {
    const h = makeRunner();
    h.add("/a.jpg", "/b.gif", "/c.png");
    const answer = deferred<void>();
    h.quota.mockReturnValueOnce(answer.promise);
    const run = h.runner.start();
    expect(h.runner.getState().isCheckingQuota).toBe(true);
    expect(h.runner.getState().controlsDisabled).toBe(true);
    expect([...h.guards.values()]).toEqual([{ message: "Image processing is in progress. Leaving now will cause the task to fail." }]);
    // A second start while checking does nothing.
    await h.runner.start();
    await settle();
    expect(h.quota).toHaveBeenCalledTimes(1);
    answer.reject(new Error("Insufficient credits"));
    await run;
    // One image is one credit, asked beside nothing else reserved.
    expect(h.quota.mock.calls).toEqual([[1]]);
    expect(h.statuses()).toEqual(["error", "skipped", "pending"]);
    expect(h.files()[0]).toEqual({
      path: "/a.jpg",
      name: "a.jpg",
      status: "error",
      error: "Insufficient credits",
      note: "Nothing was sent and no credits were used",
    });
    expect(h.dialogs()).toBe(1);
    expect(h.runner.getState().isCheckingQuota).toBe(false);
    expect(h.runner.getState().isProcessing).toBe(false);
    expect(h.guards.size).toBe(0);
    expect(h.prepare).not.toHaveBeenCalled();
    expect(h.scheduler.reservedFor("user-1")).toBe(0);
  });

  it.each([
    ["the check cannot reach the service", new Error("Couldn't connect to server"), "Quota check failed: Couldn't connect to server"],
    ["the session ended", new Error("Unauthorized"), "Please log in to continue"],
  ])("when %s, the run ends with its rows pending and one toast", async (_label, failure, toast) => {
    const h = makeRunner();
    h.add("/a.jpg", "/b.jpg");
    h.quota.mockRejectedValueOnce(failure);
    await h.runner.start();
    expect(h.statuses()).toEqual(["pending", "pending"]);
    expect(h.errors.map((e) => e.message)).toEqual([toast]);
    expect(h.prepare).not.toHaveBeenCalled();
    expect(h.dialogs()).toBe(0);
  });

  it("does not start when the screen went away during the check", async () => {
    const h = makeRunner();
    const unmount = h.runner.mount();
    h.add("/a.jpg");
    const answer = deferred<void>();
    h.quota.mockReturnValueOnce(answer.promise);
    const run = h.runner.start();
    await settle();
    expect(h.quota).toHaveBeenCalledTimes(1);
    expect(h.guards.size).toBe(1);
    unmount();
    expect(h.guards.size).toBe(0);
    answer.resolve();
    await run;
    expect(h.prepare).not.toHaveBeenCalled();
    expect(h.statuses()).toEqual(["pending"]);
    expect(h.guards.size).toBe(0);
  });

  it("a screen closed during the check does not stay on \"Checking credits\" and starts again when shown", async () => {
    const h = makeRunner();
    const unmount = h.runner.mount();
    h.add("/a.jpg");
    const answer = deferred<void>();
    h.quota.mockReturnValueOnce(answer.promise);
    const run = h.runner.start();
    await settle();
    unmount();
    const seen: boolean[] = [];
    h.runner.subscribe(() => seen.push(h.runner.getState().isCheckingQuota));
    answer.resolve();
    await run;
    // The kept runner tells its subscribers, so the screen shown again renders the ended check.
    expect(seen).toContain(false);
    expect(h.runner.getState().isCheckingQuota).toBe(false);
    expect(h.runner.getState().controlsDisabled).toBe(false);
    h.runner.mount();
    await h.runner.start();
    expect(h.quota).toHaveBeenCalledTimes(2);
    expect(h.statuses()).toEqual(["done"]);
  });
});

describe("a run", () => {
  it("saves each result next to its image under the image's full name plus the format", async () => {
    const h = makeRunner({ outputFormat: "docx" });
    h.native.SaveFileUnique.mockImplementation(async (path) => path.replace(".jpg.docx", ".jpg (2).docx"));
    h.add("C:\\Scans\\receipt.jpg");
    await h.runner.start();
    expect(h.native.SaveFileUnique).toHaveBeenCalledWith("C:\\Scans\\receipt.jpg.docx", btoa("result of receipt.jpg"));
    expect(h.files()[0]).toEqual({
      path: "C:\\Scans\\receipt.jpg",
      name: "receipt.jpg",
      status: "done",
      outputPath: "C:\\Scans\\receipt.jpg (2).docx",
    });
    const s = h.runner.getState();
    expect(s.isComplete).toBe(true);
    expect(s.controlsDisabled).toBe(true);
    expect(s.summary).toBe("Completed · 1 succeeded");
    expect(h.refreshes()).toBe(1);
    expect(h.guards.size).toBe(0);
  });

  it("hands each image's prepared form and row to processImage", async () => {
    const h = makeRunner();
    h.add("/p/IMG_1.HEIC");
    const prepared: PreparedImage = { name: "IMG_1.jpg", type: "image/webp", handle: "h-9", size: 9 };
    h.prepare.mockResolvedValueOnce(prepared);
    await h.runner.start();
    expect(h.prepare).toHaveBeenCalledWith("/p/IMG_1.HEIC");
    expect(h.process).toHaveBeenCalledWith(
      prepared,
      { path: "/p/IMG_1.HEIC", name: "IMG_1.HEIC", status: "pending" },
    );
  });

  it("runs at most ten images at once; the 11th starts only when one of the first ten finished", async () => {
    const h = makeRunner();
    const all = paths(25);
    h.add(...all);
    const answers = new Map<string, Deferred<string>>();
    const started: string[] = [];
    h.process.mockImplementation((image) => {
      const d = deferred<string>();
      answers.set(image.name, d);
      started.push(image.name);
      return d.promise;
    });
    const run = h.runner.start();
    await settle();
    expect(started).toHaveLength(IMAGE_WORKER_LIMIT);
    expect(started).toEqual(all.slice(0, 10).map((p) => p.split("\\").pop()));
    expect(h.statuses().filter((s) => s === "processing")).toHaveLength(10);
    expect(h.runner.getState().isProcessing).toBe(true);
    expect(h.runner.getState().summary).toBe("0 / 25 images processed");
    expect(h.runner.getState().lastProcessingIndex).toBe(9);

    answers.get("img04.jpg")!.resolve(btoa("x"));
    await settle();
    expect(started).toHaveLength(11);
    expect(started[10]).toBe("img11.jpg");
    expect(h.statuses()[3]).toBe("done");
    expect(h.runner.getState().summary).toBe("1 / 25 images processed · 1 succeeded");

    // Finish everything, in whatever order the images are in flight.
    while (started.length < 25 || [...answers.values()].some((d) => d)) {
      const open = started.filter((n) => answers.has(n));
      if (open.length === 0) break;
      for (const n of open) {
        answers.get(n)!.resolve(btoa(n));
        answers.delete(n);
      }
      await settle();
    }
    await run;
    expect(h.statuses().every((s) => s === "done")).toBe(true);
    expect(h.refreshes()).toBe(25);
    expect(h.runner.getState().summary).toBe("Completed · 25 succeeded");
  });

  it("stops taking images after \"Insufficient credits\": the others in hand finish, the rest stay pending", async () => {
    const h = makeRunner();
    h.add(...paths(25));
    const answers = new Map<string, Deferred<string>>();
    h.process.mockImplementation((image) => {
      const d = deferred<string>();
      answers.set(image.name, d);
      return d.promise;
    });
    const run = h.runner.start();
    await settle();
    expect(answers.size).toBe(10);
    answers.get("img03.jpg")!.reject(new Error("Insufficient credits"));
    await settle();
    expect(h.dialogs()).toBe(1);
    expect(h.files()[2]).toMatchObject({ status: "error", error: "Insufficient credits" });
    for (const [name, d] of answers) if (name !== "img03.jpg") d.resolve(btoa(name));
    await run;
    expect(h.process).toHaveBeenCalledTimes(10);
    const s = h.runner.getState();
    expect(s.counts).toEqual({ pending: 15, processing: 0, completed: 9, failed: 1, skipped: 0 });
    expect(s.isProcessing).toBe(false);
    expect(s.isComplete).toBe(false);
    expect(s.summary).toBe("10 / 25 images processed · 9 succeeded · 1 failed · 15 pending");
    expect(h.statuses().slice(10)).toEqual(Array(15).fill("pending"));
    expect(h.errors).toEqual([]);
    expect(h.refreshes()).toBe(10);
  });

  it("\"Unauthorized\" from several workers shows one replacing toast and stops the run", async () => {
    const h = makeRunner();
    h.add(...paths(12));
    const answers: Array<Deferred<string>> = [];
    h.process.mockImplementation(() => {
      const d = deferred<string>();
      answers.push(d);
      return d.promise;
    });
    const run = h.runner.start();
    for (let i = 0; i < 20 && answers.length < 10; i++) await settle();
    for (const d of answers) d.reject(new Error("Unauthorized"));
    await run;
    expect(h.process).toHaveBeenCalledTimes(10);
    expect(h.errors.length).toBeGreaterThan(0);
    expect(h.errors.every((e) => e.message === "Please log in to continue" && e.id === CREDIT_ERROR_TOAST_ID)).toBe(true);
    expect(h.files().slice(0, 10).every((f) => f.error === "Please log in to continue")).toBe(true);
    expect(h.statuses().slice(10)).toEqual(["pending", "pending"]);
    expect(h.dialogs()).toBe(0);
  });

  it.each([
    ["preparation fails", "prepare", new Error("failed to read file: gone"), "Failed to load image file", "[Image] Failed to process an image"],
    ["the service refuses", "process", new Error("Server exploded"), "Image processing failed", "[Image] Failed to process an image"],
    ["processing throws a parser's error", "process", new SyntaxError("Unexpected token <"), "Image processing failed", "[Image] Failed to process an image"],
    ["preparation says Unauthorized", "prepare", new Error("Unauthorized"), "Failed to load image file", "[Image] Failed to process an image"],
    [
      "preparation finds the file gone",
      "prepare",
      new Error("open /a/2.jpg: No such file or directory"),
      "Failed to load image file: the file or folder no longer exists",
      "[Image] Failed to process an image",
    ],
    [
      "the service cannot be reached",
      "process",
      new Error("POST https://api/desktop/ocr: Couldn't connect to server"),
      "Image processing failed: no connection to the service",
      "[Image] Failed to process an image",
    ],
  ])("when %s, only that row fails and the run goes on", async (_label, where, error, text, line) => {
    const h = makeRunner();
    h.add("/a/1.jpg", "/a/2.jpg", "/a/3.jpg");
    const failOn = "/a/2.jpg";
    h.prepare.mockImplementation(async (path) => {
      if (where === "prepare" && path === failOn) throw error;
      return preparedFor(path);
    });
    h.process.mockImplementation(async (image) => {
      if (where === "process" && image.name === "2.jpg") throw error;
      return btoa(image.name);
    });
    await h.runner.start();
    expect(h.statuses()).toEqual(["done", "error", "done"]);
    expect(h.files()[1]).toEqual({ path: failOn, name: "2.jpg", status: "error", error: text });
    expect(bridge.logs.filter((l) => l.level === "error").map((l) => l.message.split(" {")[0])).toEqual([line]);
    expect(h.errors).toEqual([]);
    expect(h.dialogs()).toBe(0);
    expect(h.runner.getState().failureCount).toBe(1);
    expect(h.runner.getState().summary).toBe("Completed · 2 succeeded · 1 failed");
  });

  it("a failing credit refresh is logged and changes nothing else", async () => {
    const h = makeRunner();
    h.add("/a/1.jpg", "/a/2.jpg");
    h.refreshUser.mockRejectedValue(new Error("network down"));
    await h.runner.start();
    expect(h.statuses()).toEqual(["done", "done"]);
    expect(bridge.logs.filter((l) => l.message.startsWith("[Image] Failed to refresh credits:"))).toHaveLength(2);
  });

  it("uses the format and processing that were in force when it started", async () => {
    const h = makeRunner({ outputFormat: "txt" });
    h.add("/a/1.jpg", "/a/2.jpg");
    const first = deferred<string>();
    h.process.mockReturnValueOnce(first.promise);
    const run = h.runner.start();
    await settle();
    const other = vi.fn(async () => "b3RoZXI=");
    h.runner.setInputs({ ...h.inputs, outputFormat: "md", processImage: other });
    first.resolve("eA==");
    await run;
    expect(h.saved.map((s) => s.path).sort()).toEqual(["/a/1.jpg.txt", "/a/2.jpg.txt"]);
    expect(other).not.toHaveBeenCalled();
  });

  it("keeps removing, clearing and starting away while it runs", async () => {
    const h = makeRunner();
    h.add("/a/1.jpg", "/a/2.jpg");
    const first = deferred<string>();
    h.process.mockReturnValueOnce(first.promise);
    const run = h.runner.start();
    await settle();
    const checks = h.quota.mock.calls.length;
    h.runner.removeFile(1);
    h.runner.reset();
    await h.runner.start();
    await h.runner.retryFailed();
    expect(h.files()).toHaveLength(2);
    expect(h.inputs.onReset).not.toHaveBeenCalled();
    expect(h.quota).toHaveBeenCalledTimes(checks);
    first.resolve("eA==");
    await run;
  });
});

describe("retrying failed images", () => {
  async function withFailures() {
    const h = makeRunner();
    h.add("/a/1.jpg", "/a/2.jpg", "/a/3.gif", "/a/4.jpg");
    h.process.mockImplementation(async (image) => {
      if (image.name !== "1.jpg") throw new Error("boom");
      return "eA==";
    });
    await h.runner.start();
    expect(h.statuses()).toEqual(["done", "error", "skipped", "error"]);
    h.process.mockImplementation(async () => "eQ==");
    return h;
  }

  it("moves every failed row back to pending before its credit check; refused, the first stops and the other stays pending", async () => {
    const h = await withFailures();
    const answer = deferred<void>();
    h.quota.mockReturnValueOnce(answer.promise);
    const retry = h.runner.retryFailed();
    expect(h.statuses()).toEqual(["done", "pending", "skipped", "pending"]);
    expect(h.files()[1].error).toBeUndefined();
    expect(h.runner.getState().isCheckingQuota).toBe(true);
    answer.reject(new Error("Insufficient credits"));
    await retry;
    expect(h.quota).toHaveBeenLastCalledWith(1);
    expect(h.statuses()).toEqual(["done", "error", "skipped", "pending"]);
    expect(h.runner.getState().summary).toBe("2 / 3 images processed · 1 succeeded · 1 failed · 1 pending · 1 skipped");
  });

  it("runs only the rows that had failed", async () => {
    const h = await withFailures();
    h.process.mockClear();
    await h.runner.retryFailed();
    expect(h.process.mock.calls.map((c) => c[0].name)).toEqual(["2.jpg", "4.jpg"]);
    expect(h.statuses()).toEqual(["done", "done", "skipped", "done"]);
    expect(h.runner.getState().summary).toBe("Completed · 3 succeeded · 1 skipped");
  });

  it("marks a missing format, or asks the screen, and changes no row", async () => {
    const h = await withFailures();
    h.runner.setInputs({ ...h.inputs, outputFormat: "" });
    await h.runner.retryFailed();
    expect(h.runner.getState().outputFormatError).toBe(true);
    h.runner.setInputs({ ...h.inputs, outputFormat: "md", canProcess: false });
    await h.runner.retryFailed();
    expect(h.inputs.onInvalidProcess).toHaveBeenCalledTimes(1);
    expect(h.statuses()).toEqual(["done", "error", "skipped", "error"]);
  });
});

describe("list operations", () => {
  it("removes one row and clears everything with reset", () => {
    const h = makeRunner({ outputFormat: "" });
    h.add("/a/1.jpg", "/a/2.jpg", "/a/3.jpg");
    h.runner.removeFile(1);
    expect(h.files().map((f) => f.name)).toEqual(["1.jpg", "3.jpg"]);
    h.runner.reset();
    expect(h.files()).toEqual([]);
    expect(h.inputs.onReset).toHaveBeenCalledTimes(1);
    expect(h.runner.getState().summary).toBe("");
  });

  it("reset clears the validation marks", async () => {
    const h = makeRunner({ outputFormat: "" });
    await h.runner.start();
    expect(h.runner.getState().fileSelectionError).toBe(true);
    h.runner.reset();
    expect(h.runner.getState().fileSelectionError).toBe(false);
    expect(h.runner.getState().outputFormatError).toBe(false);
  });

  it("reveals an output file, and says so when that fails", async () => {
    const h = makeRunner();
    await h.runner.revealOutputFile("/a/1.jpg.md");
    expect(h.native.RevealInFinder).toHaveBeenCalledWith("/a/1.jpg.md");
    h.native.RevealInFinder.mockRejectedValueOnce(new Error("no file manager"));
    await h.runner.revealOutputFile("/a/1.jpg.md");
    expect(h.errors).toEqual([{ message: "Failed to show the output file in the file manager" }]);
    expect(bridge.logs.map((l) => l.message.split(" {")[0])).toEqual(["[Image] Failed to reveal an output file"]);
  });

  it("gives a new snapshot after a change and the same one otherwise", () => {
    const h = makeRunner();
    const listener = vi.fn();
    h.runner.subscribe(listener);
    const a = h.runner.getState();
    expect(h.runner.getState()).toBe(a);
    h.add("/a/1.jpg");
    expect(h.runner.getState()).not.toBe(a);
    expect(listener).toHaveBeenCalledTimes(1);
    h.runner.setInputs({ ...h.inputs });
    expect(listener).toHaveBeenCalledTimes(1);
  });
});

describe("summary line", () => {
  const t = (key: string, v?: Record<string, string | number>) => `${key}${v ? JSON.stringify(v) : ""}`;
  const counts = (pending: number, processing: number, completed: number, failed: number, skipped: number) => ({
    pending,
    processing,
    completed,
    failed,
    skipped,
  });
  const files = (n: number) => Array.from({ length: n }, () => ({}) as never) as ImageBatchView["files"];
  it.each([
    ["empty", files(0), counts(0, 0, 0, 0, 0), false, false, ""],
    ["ready", files(4), counts(3, 0, 0, 0, 1), false, false, 'imageBatch.batchReadySummary{"total":4,"count":4} · imageBatch.batchSkipped{"count":1}'],
    [
      "running",
      files(5),
      counts(2, 2, 1, 0, 0),
      true,
      false,
      'imageBatch.batchProgress{"processed":1,"total":5} · imageBatch.batchSuccessCount{"count":1}',
    ],
    [
      "stopped early",
      files(4),
      counts(2, 0, 1, 1, 0),
      false,
      false,
      'imageBatch.batchProgress{"processed":2,"total":4} · imageBatch.batchSuccessCount{"count":1} · imageBatch.batchFailedCount{"count":1} · imageBatch.batchPendingCount{"count":2}',
    ],
    ["complete", files(2), counts(0, 0, 1, 1, 0), false, true, 'imageBatch.batchSummary · imageBatch.batchSuccessCount{"count":1} · imageBatch.batchFailedCount{"count":1}'],
  ])("%s", (_label, f, c, isProcessing, isComplete, expected) => {
    expect(imageBatchSummary({ files: f, counts: c, isProcessing, isComplete }, t)).toBe(expected);
  });
});

describe("paid answers are kept", () => {
  it.each([
    [
      "saving fails",
      "save",
      new Error("failed to write '/a/2.jpg.md': No space left on device"),
      "Could not save: the disk is full",
      "[Image] Failed to save a local result",
    ],
    [
      "saving is refused",
      "save",
      new Error("failed to create '/a/2.jpg.md': Permission denied"),
      "Could not save: access denied",
      "[Image] Failed to save a local result",
    ],
    ["converting fails", "convert", new Error("the formula could not be rendered"), "Could not create the output file", "[Image] Failed to convert a result"],
  ])("when %s, the row keeps the answer and its retry saves it with no request", async (_label, where, error, text, line) => {
    const h = makeRunner({ steps: true });
    h.add("/a/1.jpg", "/a/2.jpg");
    let failing = true;
    h.convert.mockImplementation(async (answer) => {
      if (where === "convert" && failing && answer === "answer of 2.jpg") throw error;
      return { content: btoa(String(answer)) };
    });
    h.native.SaveFileUnique.mockImplementation(async (path, content) => {
      if (where === "save" && failing && path === "/a/2.jpg.md") throw error;
      h.saved.push({ path, content });
      return path;
    });
    await h.runner.start();
    expect(h.files()[1]).toEqual({
      path: "/a/2.jpg",
      name: "2.jpg",
      status: "error",
      error: text,
      note: "The result is kept: retrying saves it without using credits again",
      retry: "save",
    });
    expect(bridge.logs.filter((l) => l.level === "error").map((l) => l.message.split(" {")[0])).toEqual([line]);
    expect(h.runner.getState().failureCount).toBe(1);
    expect(h.request).toHaveBeenCalledTimes(2);
    expect(h.quota).toHaveBeenCalledTimes(2);
    expect(h.refreshes()).toBe(2);

    // Space freed (or the converter mended): the retry neither sends nor checks credits.
    failing = false;
    await h.runner.retryFailed();
    expect(h.statuses()).toEqual(["done", "done"]);
    expect(h.request).toHaveBeenCalledTimes(2);
    expect(h.prepare).toHaveBeenCalledTimes(2);
    expect(h.quota).toHaveBeenCalledTimes(2);
    expect(h.refreshes()).toBe(2);
    expect(h.saved.map((s) => [s.path, atob(s.content)])).toEqual([
      ["/a/1.jpg.md", "answer of 1.jpg"],
      ["/a/2.jpg.md", "answer of 2.jpg"],
    ]);
    expect(h.runner.getState().summary).toBe("Completed · 2 succeeded");
  });

  it("a screen's processImage without halves keeps its output file and saves it again", async () => {
    const h = makeRunner();
    h.add("/a/1.jpg");
    h.native.SaveFileUnique.mockRejectedValueOnce(new Error("failed to write '/a/1.jpg.md': Read-only file system"));
    await h.runner.start();
    expect(h.files()[0]).toMatchObject({ status: "error", error: "Could not save: the disk is read-only", retry: "save" });
    await h.runner.retryFailed();
    expect(h.process).toHaveBeenCalledTimes(1);
    expect(h.saved).toEqual([{ path: "/a/1.jpg.md", content: btoa("result of 1.jpg") }]);
    expect(h.statuses()).toEqual(["done"]);
  });

  it("a retry of kept rows beside rows to send checks the credits only for those it sends", async () => {
    const h = makeRunner({ steps: true });
    h.add("/a/1.jpg", "/a/2.jpg", "/a/3.jpg");
    h.native.SaveFileUnique.mockRejectedValueOnce(new Error("ENOSPC: no space left on device"));
    h.request.mockImplementation(async (image) => {
      if (image.name === "3.jpg" && h.request.mock.calls.length <= 3) throw new Error("Server exploded");
      return `answer of ${image.name}`;
    });
    await h.runner.start();
    expect(h.files().map((f) => [f.status, f.retry])).toEqual([
      ["error", "save"],
      ["done", undefined],
      ["error", undefined],
    ]);
    const checks = h.quota.mock.calls.length;
    await h.runner.retryFailed();
    expect(h.quota.mock.calls.slice(checks)).toEqual([[1]]);
    expect(h.request.mock.calls.map((c) => c[0].name)).toEqual(["1.jpg", "2.jpg", "3.jpg", "3.jpg"]);
    expect(h.statuses()).toEqual(["done", "done", "done"]);
  });

  it("removing a row or clearing the list forgets its kept answer", async () => {
    const h = makeRunner({ steps: true });
    h.add("/a/1.jpg");
    h.native.SaveFileUnique.mockRejectedValueOnce(new Error("disk full"));
    await h.runner.start();
    h.runner.removeFile(0);
    h.add("/a/1.jpg");
    await h.runner.start();
    expect(h.request).toHaveBeenCalledTimes(2);
    expect(h.statuses()).toEqual(["done"]);
  });
});

describe("folders that cannot be written", () => {
  it("fail their rows before anything is sent, probing each folder once", async () => {
    const h = makeRunner({ steps: true });
    h.add("/ro/1.jpg", "/ok/2.jpg", "/ro/3.jpg", "/ok/4.jpg", "/ro/5.gif", "C:\\x.jpg", "/top.jpg");
    h.unwritable.set("/ro", new Error("failed to create '/ro/.quillan-probe.tmp': Permission denied"));
    await h.runner.start();
    expect(h.probed).toEqual(["/ro", "/ok", "C:\\", "/"]);
    expect(h.quota).toHaveBeenCalledTimes(4);
    expect(h.request.mock.calls.map((c) => c[0].name)).toEqual(["2.jpg", "4.jpg", "x.jpg", "top.jpg"]);
    const row = { status: "error", error: "Cannot save in this folder: access denied", note: "Nothing was sent and no credits were used" };
    expect(h.files()[0]).toEqual({ path: "/ro/1.jpg", name: "1.jpg", ...row });
    expect(h.files()[2]).toEqual({ path: "/ro/3.jpg", name: "3.jpg", ...row });
    expect(h.statuses()).toEqual(["error", "done", "error", "done", "skipped", "done", "done"]);
    expect(bridge.logs.filter((l) => l.level === "error").map((l) => l.message.split(" {")[0])).toEqual([
      "[Image] An output folder cannot be written",
    ]);

    // Made writable: the retry probes again and sends the two images.
    h.unwritable.clear();
    await h.runner.retryFailed();
    expect(h.probed.slice(4)).toEqual(["/ro"]);
    expect(h.quota).toHaveBeenCalledTimes(6);
    expect(h.statuses()).toEqual(["done", "done", "done", "done", "skipped", "done", "done"]);
  });

  it("with every folder unwritable, neither checks credits nor sends", async () => {
    const h = makeRunner({ steps: true });
    h.add("/ro/1.jpg", "/ro/2.jpg");
    h.unwritable.set("/ro", new Error("Read-only file system"));
    await h.runner.start();
    expect(h.quota).not.toHaveBeenCalled();
    expect(h.prepare).not.toHaveBeenCalled();
    expect(h.files().map((f) => f.error)).toEqual(["Cannot save in this folder: the disk is read-only", "Cannot save in this folder: the disk is read-only"]);
    expect(h.runner.getState().isProcessing).toBe(false);
    expect(h.runner.getState().failureCount).toBe(2);
  });

  it("a kept answer in a folder that became unwritable stays kept", async () => {
    const h = makeRunner({ steps: true });
    h.add("/f/1.jpg");
    h.native.SaveFileUnique.mockRejectedValueOnce(new Error("No space left on device"));
    await h.runner.start();
    h.unwritable.set("/f", new Error("Permission denied"));
    await h.runner.retryFailed();
    expect(h.files()[0]).toMatchObject({ status: "error", retry: "save", note: "The result is kept: retrying saves it without using credits again" });
    h.unwritable.clear();
    await h.runner.retryFailed();
    expect(h.statuses()).toEqual(["done"]);
    expect(h.request).toHaveBeenCalledTimes(1);
  });
});

describe("answers without content", () => {
  const send = (body: unknown) => vi.fn(async () => body);

  it.each([
    ["ocr", "md", { text: "  \n" }, "done", undefined, "No text found"],
    ["ocr", "docx", {}, "done", undefined, "No text found"],
    ["ocr", "txt", { text: "Total 9.50" }, "done", undefined, undefined],
    ["table", "csv", { tables: [] }, "done", undefined, "No table found"],
    ["table", "xlsx", { tables: [] }, "error", "none", undefined],
    ["extraction", "xlsx", { data: [] }, "done", undefined, undefined],
  ] as const)("%s as %s with %j: %s", async (mode, format, body, status, retry, note) => {
    const h = makeRunner({ outputFormat: format });
    h.runner.setInputs({ ...h.inputs, processImage: processImageFor(mode, format, { send: send(body) }) });
    h.add("/a/1.jpg");
    await h.runner.start();
    const row = h.files()[0];
    expect(row.status).toBe(status);
    expect(row.retry).toBe(retry);
    expect(row.note).toBe(note);
    if (status === "error") {
      expect(row.error).toBe("No table found: an XLSX file needs at least one table, so nothing was saved");
      expect(h.native.SaveFileUnique).not.toHaveBeenCalled();
      // Not offered for a retry: it would fail the same way.
      expect(h.runner.getState().failureCount).toBe(0);
      expect(h.runner.getState().summary).toBe("Completed · 1 failed");
      await h.runner.retryFailed();
      expect(h.quota).toHaveBeenCalledTimes(1);
      expect(h.statuses()).toEqual(["error"]);
    }
  });
});

describe("stopping a run", () => {
  it("lets sent requests finish and save, sends nothing more, and leaves the rest pending", async () => {
    const h = makeRunner({ steps: true });
    h.add(...paths(25, "/s"));
    const answers = new Map<string, Deferred<unknown>>();
    h.request.mockImplementation((image) => {
      const d = deferred<unknown>();
      answers.set(image.name, d);
      return d.promise;
    });
    // Preparation is one at a time: the 4th image is still being prepared when Stop comes,
    // the 5th to 10th wait for it.
    const preparing = deferred<void>();
    const enqueue = createSerialQueue();
    h.prepare.mockImplementation((path) =>
      enqueue(async () => {
        if (path.endsWith("img04.jpg")) await preparing.promise;
        return preparedFor(path);
      }),
    );
    const run = h.runner.start();
    await settle();
    expect([...answers.keys()]).toEqual(["img01.jpg", "img02.jpg", "img03.jpg"]);
    expect(h.files()[3].stage).toBe("preparing");
    expect(h.files()[10].stage).toBe("queued");

    h.runner.stop();
    expect(h.runner.getState().isStopping).toBe(true);
    expect(h.files().slice(10).every((f) => f.status === "pending" && f.stage === undefined)).toBe(true);
    preparing.resolve();
    await settle();
    // The image prepared after Stop is not sent and gives its prepared bytes back.
    expect(answers.has("img04.jpg")).toBe(false);
    expect(h.files()[3]).toEqual({ path: "/s\\img04.jpg", name: "img04.jpg", status: "pending" });
    expect(h.released.map((i) => i.name).sort()).toEqual(["img04.jpg", "img05.jpg", "img06.jpg", "img07.jpg", "img08.jpg", "img09.jpg", "img10.jpg"]);

    for (const [name, d] of answers) d.resolve(`answer of ${name}`);
    await run;
    expect(h.saved.map((s) => s.path)).toEqual(["/s\\img01.jpg.md", "/s\\img02.jpg.md", "/s\\img03.jpg.md"]);
    const s = h.runner.getState();
    expect(s.isProcessing).toBe(false);
    expect(s.isStopping).toBe(false);
    expect(s.counts).toEqual({ pending: 22, processing: 0, completed: 3, failed: 0, skipped: 0 });
    expect(s.summary).toBe("3 / 25 images processed · 3 succeeded · 22 pending");
    expect(h.guards.size).toBe(0);
    expect(h.refreshes()).toBe(3);

    // Started again, the rest runs.
    h.request.mockImplementation(async (image) => `answer of ${image.name}`);
    const checks = h.quota.mock.calls.length;
    await h.runner.start();
    // One credit check for each of the 22 images sent now.
    expect(h.quota.mock.calls.length - checks).toBe(22);
    expect(h.runner.getState().summary).toBe("Completed · 25 succeeded");
  });

  it("during the checks, keeps the run from starting", async () => {
    const h = makeRunner();
    h.add("/a/1.jpg", "/a/2.jpg");
    const answer = deferred<void>();
    h.quota.mockReturnValueOnce(answer.promise);
    const run = h.runner.start();
    await settle();
    h.runner.stop();
    answer.resolve();
    await run;
    expect(h.prepare).not.toHaveBeenCalled();
    expect(h.statuses()).toEqual(["pending", "pending"]);
    expect(h.runner.getState().isStopping).toBe(false);
  });

  it("does nothing when no run goes on", () => {
    const h = makeRunner();
    h.add("/a/1.jpg");
    const before = h.runner.getState();
    h.runner.stop();
    expect(h.runner.getState()).toBe(before);
  });
});

describe("row stages", () => {
  it("go Queued, Preparing, Sending, Waiting for the service, Saving, and leave done rows", async () => {
    vi.useFakeTimers();
    try {
      const h = makeRunner({ steps: true });
      h.add("/a/1.jpg");
      const prepared = deferred<PreparedImage>();
      const answered = deferred<unknown>();
      const saved = deferred<string>();
      h.prepare.mockReturnValueOnce(prepared.promise);
      h.request.mockReturnValueOnce(answered.promise);
      h.native.SaveFileUnique.mockReturnValueOnce(saved.promise);
      const stages: string[] = [];
      h.runner.subscribe(() => {
        const f = h.files()[0];
        const last = stages[stages.length - 1];
        const now = `${f.status}/${f.stage ?? "-"}`;
        if (now !== last) stages.push(now);
      });
      const run = h.runner.start();
      await vi.advanceTimersByTimeAsync(0);
      // A 3 MiB image takes a moment to send.
      prepared.resolve({ ...preparedFor("/a/1.jpg"), size: 3 << 20 });
      await vi.advanceTimersByTimeAsync(1000);
      expect(h.files()[0].stage).toBe("sending");
      await vi.advanceTimersByTimeAsync(3000);
      expect(h.files()[0].stage).toBe("waiting");
      answered.resolve("answer");
      await vi.advanceTimersByTimeAsync(0);
      saved.resolve("/a/1.jpg.md");
      await vi.advanceTimersByTimeAsync(0);
      await run;
      expect(stages).toEqual(["pending/-", "pending/queued", "processing/preparing", "processing/sending", "processing/waiting", "processing/saving", "done/-"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a credit refresh that never answers holds the run for its time limit only", async () => {
    vi.useFakeTimers();
    try {
      const h = makeRunner();
      h.add("/a/1.jpg", "/a/2.jpg");
      h.refreshUser.mockImplementation(() => new Promise(() => undefined));
      let ended = false;
      const run = h.runner.start().then(() => {
        ended = true;
      });
      await vi.advanceTimersByTimeAsync(CREDIT_REFRESH_TIMEOUT_MS - 1);
      expect(ended).toBe(false);
      expect(h.statuses()).toEqual(["done", "done"]);
      await vi.advanceTimersByTimeAsync(1);
      await run;
      expect(ended).toBe(true);
      expect(bridge.logs.filter((l) => l.message.startsWith("[Image] Failed to refresh credits:"))).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("releases each prepared image once its request has ended", async () => {
    const h = makeRunner({ steps: true });
    h.add("/a/1.jpg", "/a/2.jpg");
    h.request.mockRejectedValueOnce(new Error("Server exploded"));
    await h.runner.start();
    expect(h.released.map((i) => i.name).sort()).toEqual(["1.jpg", "2.jpg"]);
  });
});

describe("a folder with PDFs", () => {
  it.each([
    [["/f/a.jpg"], 3, [], ["PDF files skipped in this folder: 3. Use “PDF: Text” for them."]],
    [[], 2, ["No image files found in the selected folder"], ["PDF files skipped in this folder: 2. Use “PDF: Text” for them."]],
    [["/f/a.jpg"], 0, [], []],
  ])("images %j with %s PDFs", async (found, pdfCount, errors, infos) => {
    const h = makeRunner();
    const told: string[] = [];
    h.deps.notifyInfo = (m) => told.push(m);
    h.native.SelectImageFolder.mockResolvedValueOnce({ paths: found, cancelled: false, pdfCount });
    await h.runner.selectFolder();
    expect(h.errors.map((e) => e.message)).toEqual(errors);
    expect(told).toEqual(infos);
  });
});

describe("paid answers that cannot be used", () => {
  const charged = (cause: string) => ({
    status: "error",
    error: `Charged, but the service's answer was unusable: ${cause}`,
    note: "Not retried: sending it again would be charged again",
    retry: "none",
  });
  const notJson = async (): Promise<unknown> => {
    throw new UnusableAnswerError("notJson");
  };

  it.each([
    ["ocr", "md", notJson, "not in the expected format"],
    ["table", "xlsx", notJson, "not in the expected format"],
    ["table", "csv", async (): Promise<unknown> => ({ tables: "none" }), "no table list"],
    ["extraction", "xlsx", async (): Promise<unknown> => ({ rows: [] }), "no field list"],
  ] as const)("%s as %s: one request, the row says it was charged and why, and Retry sends nothing", async (mode, format, answer, cause) => {
    const h = makeRunner({ outputFormat: format });
    const send = vi.fn<() => Promise<unknown>>(answer);
    h.runner.setInputs({ ...h.inputs, processImage: processImageFor(mode, format, { send }) });
    h.add("/a/1.jpg", "/a/2.jpg");
    send.mockImplementationOnce(async () => ({ text: "ok", tables: [{ html: "<table><tr><td>1</td></tr></table>" }], data: [] }));
    await h.runner.start();
    expect(h.files()[0].status).toBe("done");
    expect(h.files()[1]).toEqual({ path: "/a/2.jpg", name: "2.jpg", ...charged(cause) });
    expect(send).toHaveBeenCalledTimes(2);
    expect(h.refreshes()).toBe(2);
    expect(h.native.SaveFileUnique).toHaveBeenCalledTimes(1);
    const v = h.runner.getState();
    expect([v.failureCount, v.keptCount, v.summary]).toEqual([0, 0, "Completed · 1 succeeded · 1 failed"]);

    await h.runner.retryFailed();
    expect(send).toHaveBeenCalledTimes(2);
    expect(h.quota).toHaveBeenCalledTimes(2);
    expect(h.files()[1]).toMatchObject(charged(cause));
    // Nothing kept: its × removes it without asking.
    h.runner.requestRemove(1);
    expect(h.files()).toHaveLength(1);
  });

  it("a screen's processImage without halves failing with an unusable answer is charged and not retried", async () => {
    const h = makeRunner();
    h.add("/a/1.jpg");
    h.process.mockImplementation(async () => {
      throw new UnusableAnswerError("notJson");
    });
    await h.runner.start();
    expect(h.files()[0]).toMatchObject(charged("not in the expected format"));
    await h.runner.retryFailed();
    expect(h.process).toHaveBeenCalledTimes(1);
  });
});

describe("dropping kept paid answers asks first", () => {
  async function withKept() {
    const h = makeRunner({ steps: true });
    h.add("/a/1.jpg", "/a/2.jpg", "/a/3.jpg");
    h.native.SaveFileUnique.mockImplementation(async (path) => {
      if (path === "/a/2.jpg.md") throw new Error("No space left on device");
      return path;
    });
    h.request.mockImplementation(async (image) => {
      if (image.name === "3.jpg") throw new Error("Server exploded");
      return `answer of ${image.name}`;
    });
    await h.runner.start();
    expect(h.files().map((f) => [f.status, f.retry])).toEqual([
      ["done", undefined],
      ["error", "save"],
      ["error", undefined],
    ]);
    expect(h.runner.getState().keptCount).toBe(1);
    return h;
  }

  it("Clear list asks while an answer is kept; Cancel keeps everything, confirming clears", async () => {
    const h = await withKept();
    h.runner.requestReset();
    expect(h.runner.getState().confirmReset).toBe(true);
    expect(h.files()).toHaveLength(3);
    h.runner.cancelReset();
    expect(h.runner.getState().confirmReset).toBe(false);
    expect(h.files()).toHaveLength(3);
    h.runner.requestReset();
    h.runner.reset();
    expect(h.files()).toEqual([]);
    expect(h.runner.getState()).toMatchObject({ confirmReset: false, keptCount: 0 });
    expect(h.inputs.onReset).toHaveBeenCalledTimes(1);
  });

  it("Clear list clears at once when nothing is kept", async () => {
    const h = makeRunner();
    h.add("/a/1.jpg");
    await h.runner.start();
    h.runner.requestReset();
    expect(h.files()).toEqual([]);
    expect(h.runner.getState().confirmReset).toBe(false);
  });

  it.each([
    ["the done row", 0, false],
    ["the row holding a paid answer", 1, true],
    ["the row whose request failed", 2, false],
  ])("the × of %s asks: %s", async (_label, index, asks) => {
    const h = await withKept();
    const path = h.files()[index].path;
    h.runner.requestRemove(index);
    expect(h.runner.getState().confirmRemovePath).toBe(asks ? path : null);
    expect(h.files().some((f) => f.path === path)).toBe(asks);
    if (!asks) return;
    h.runner.cancelRemove();
    expect(h.runner.getState().confirmRemovePath).toBeNull();
    expect(h.files()).toHaveLength(3);
    h.runner.requestRemove(index);
    h.runner.removeFile(index);
    expect(h.files().map((f) => f.path)).toEqual(["/a/1.jpg", "/a/3.jpg"]);
    expect(h.runner.getState()).toMatchObject({ confirmRemovePath: null, keptCount: 0 });
  });

  it("a run started while a question is open closes it", async () => {
    const h = await withKept();
    h.runner.requestRemove(1);
    await h.runner.retryFailed();
    expect(h.runner.getState().confirmRemovePath).toBeNull();
  });
});

describe("a run as a client of the program's scheduler", () => {
  /** The service's balance: a credit check refuses what it does not cover, each answer costs one. */
  function withBalance(h: ReturnType<typeof makeRunner>, credits: number) {
    const balance = { credits };
    h.quota.mockImplementation(async (total) => {
      if (total > balance.credits) throw new Error("Insufficient credits");
    });
    h.request.mockImplementation(async (image) => {
      balance.credits -= 1;
      return `answer of ${image.name}`;
    });
    return balance;
  }

  it("admits each image for one credit beside the others in flight", async () => {
    const h = makeRunner({ steps: true });
    h.add("/a/1.jpg", "/a/2.jpg", "/a/3.jpg");
    const held: Array<Deferred<unknown>> = [];
    h.request.mockImplementation(() => {
      const d = deferred<unknown>();
      held.push(d);
      return d.promise;
    });
    const run = h.runner.start();
    for (let i = 0; i < 20 && held.length < 3; i++) await settle();
    expect(h.quota.mock.calls).toEqual([[1], [2], [3]]);
    expect(h.scheduler.reservedFor("user-1")).toBe(3);
    for (const d of held) d.resolve("answer");
    await run;
    expect(h.scheduler.reservedFor("user-1")).toBe(0);
    // Each request carried the token of the run's own account.
    const tokens = await Promise.all(h.request.mock.calls.map((c) => c[2]!()));
    expect(tokens).toEqual(["token-1", "token-1", "token-1"]);
  });

  it("an image that does not fit waits while other work holds credits, then goes; the next stops before paying", async () => {
    const h = makeRunner({ steps: true });
    h.add("/a/1.jpg", "/a/2.jpg", "/a/3.jpg");
    const balance = withBalance(h, 5);
    // Another screen's PDF holds five credits of the same account.
    const other = await h.scheduler.admit({
      source: "pdf",
      label: "PDF book.pdf",
      account: { userId: "user-1", accessToken: async () => "t", ended: new AbortController().signal },
      credits: 5,
      checkCredits: async () => undefined,
      signal: new AbortController().signal,
    });
    const run = h.runner.start();
    await settle();
    expect(h.quota.mock.calls).toEqual([[6]]);
    expect(h.prepare).not.toHaveBeenCalled();
    expect(h.runner.getState()).toMatchObject({ isProcessing: true });
    expect(h.files()[0].stage).toBe("queued");

    // The PDF ends having paid four of its pages: one credit is left, for one image.
    balance.credits = 1;
    other.release();
    await run;
    expect(h.request.mock.calls.map((c) => c[0].name)).toEqual(["1.jpg"]);
    expect(h.statuses()).toEqual(["done", "error", "pending"]);
    expect(h.files()[1]).toMatchObject({ error: "Insufficient credits", note: "Nothing was sent and no credits were used" });
    expect(h.dialogs()).toBe(1);
    expect(balance.credits).toBe(0);
  });

  it("Stop while an image waits for credits ends the run with nothing sent", async () => {
    const h = makeRunner({ steps: true });
    h.add("/a/1.jpg", "/a/2.jpg");
    withBalance(h, 1);
    const other = await h.scheduler.admit({
      source: "image",
      label: "Image elsewhere.jpg",
      account: { userId: "user-1", accessToken: async () => "t", ended: new AbortController().signal },
      credits: 1,
      checkCredits: async () => undefined,
      signal: new AbortController().signal,
    });
    const run = h.runner.start();
    await settle();
    h.runner.stop();
    await run;
    expect(h.request).not.toHaveBeenCalled();
    expect(h.statuses()).toEqual(["pending", "pending"]);
    expect(h.runner.getState()).toMatchObject({ isProcessing: false, isStopping: false, isCheckingQuota: false });
    expect(h.dialogs()).toBe(0);
    other.release();
  });

  it("the end of the run account's session ends the run: what was sent is saved, nothing more is sent", async () => {
    const h = makeRunner({ steps: true });
    h.add(...paths(12));
    const held: Array<Deferred<unknown>> = [];
    h.request.mockImplementation(() => {
      const d = deferred<unknown>();
      held.push(d);
      return d.promise;
    });
    const run = h.runner.start();
    for (let i = 0; i < 20 && held.length < 10; i++) await settle();
    h.end(0);
    for (const d of held) d.resolve("answer");
    await run;
    expect(h.request).toHaveBeenCalledTimes(10);
    expect(h.statuses()).toEqual([...Array(10).fill("done"), "pending", "pending"]);
    expect(h.errors).toEqual([{ message: "Please log in to continue", id: CREDIT_ERROR_TOAST_ID }]);
    // A new run takes a new account.
    h.request.mockImplementation(async () => "answer");
    await h.runner.start();
    expect(h.accounts).toHaveLength(2);
    expect(h.statuses().every((s) => s === "done")).toBe(true);
  });
});

describe("a file found in a sub-folder", () => {
  it.each([
    ["/photos", "/photos/sub/scan.png", "sub/scan.png"],
    ["/photos/", "/photos/a/b/scan.png", "a/b/scan.png"],
    ["/photos", "/photos/scan.png", "scan.png"],
    ["/photos", "/photos2/scan.png", "scan.png"],
    ["C:\\Scans", "C:\\Scans\\sub\\scan.png", "sub\\scan.png"],
    ["", "/elsewhere/scan.png", "scan.png"],
  ])("found under %j, %j is listed as %j", (root, path, name) => {
    expect(nameUnder(root, path)).toBe(name);
  });
});
