import { describe, expect, it } from "vitest";
import { OutputRouting, type OutputNative } from "./outputRouting";
import { loadOutputSettings, relativeOutputPath, SourceRoots, type SettingsStorage } from "./outputTarget";

function memoryStorage(): SettingsStorage & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
}

describe("relativeOutputPath", () => {
  it.each([
    ["/in/a/b/scan.docx", "/in", "a/b/scan.docx"],
    ["/in/a/b/scan.docx", "/in/", "a/b/scan.docx"],
    ["/in/scan.docx", "/in", "scan.docx"],
    ["C:\\in\\a\\b\\scan.docx", "C:\\in", "a/b/scan.docx"],
    ["C:\\in\\a\\photo.jpg.md", "C:\\in\\", "a/photo.jpg.md"],
    ["/input/a/scan.docx", "/in", null],
    ["/other/scan.docx", "/in", null],
    ["/in/a/scan.docx", null, "scan.docx"],
  ])("%s below %s", (output, root, expected) => {
    expect(relativeOutputPath(output, root)).toBe(expected);
  });
});

describe("SourceRoots", () => {
  it("finds the root of outputs named after a folder's files, not of other files there", () => {
    const roots = new SourceRoots();
    roots.record(["/in/a/scan.pdf", "/in/a/photo.jpg"], "/in");
    expect(roots.rootOfOutput("/in/a/scan.docx")).toBe("/in");
    expect(roots.rootOfOutput("/in/a/scan.partial.md")).toBe("/in");
    expect(roots.rootOfOutput("/in/a/photo.jpg.xlsx")).toBe("/in");
    expect(roots.rootOfOutput("/in/a/picked.docx")).toBeNull();
    expect(roots.rootOfOutput("/elsewhere/scan.docx")).toBeNull();
  });
});

function fakeNative(picked: string | null) {
  const calls: unknown[][] = [];
  const native: OutputNative = {
    SelectOutputFolder: async () => ({ path: picked ?? "", cancelled: picked === null }),
    SaveFileUnique: async (path) => {
      calls.push(["beside", path]);
      return path;
    },
    SaveFileUniqueIn: async (folder, rel) => {
      calls.push(["in", folder, rel]);
      return `${folder}/${rel}`;
    },
    SavePdfOutput: async (account, pdfPath, pdfId, target) => {
      calls.push(["job", account, pdfPath, pdfId, target]);
      return "path" in target ? target.path : `${target.folder}/${target.relativePath}`;
    },
    SelectPDFFolderWith: async (include) => ({
      paths: include ? ["/in/top.pdf", "/in/a/b/scan.pdf"] : ["/in/top.pdf"],
      cancelled: false,
      root: "/in",
      truncated: include ? "files" : undefined,
    }),
    SelectImageFolderWith: async () => ({ paths: [], cancelled: true }),
  };
  return { native, calls };
}

describe("OutputRouting", () => {
  it("mirrors scanned files below the chosen folder and sends picked files to the folder itself", async () => {
    const { native, calls } = fakeNative("/out");
    const storage = memoryStorage();
    const r = new OutputRouting("pdf-ocr", { native, storage });
    r.setIncludeSubfolders(true);
    const scan = await r.selectFolder("pdf");
    expect(scan?.paths).toHaveLength(2);
    expect(r.lastScanLimit).toBe("files");
    await r.save("/in/a/b/scan.docx", "QQ==");
    expect(calls.pop()).toEqual(["beside", "/in/a/b/scan.docx"]);
    expect(await r.chooseFolder()).toBe(true);
    await r.save("/in/a/b/scan.docx", "QQ==");
    await r.save("/in/top.txt", "QQ==");
    await r.save("/picked/one.docx", "QQ==");
    // A job's output goes the same way, with its PDF and job for the host to keep it by.
    await r.savePdfOutput("ann", "/in/a/b/scan.pdf", "job-1", "/in/a/b/scan.partial.md", "QQ==");
    expect(calls).toEqual([
      ["in", "/out", "a/b/scan.docx"],
      ["in", "/out", "top.txt"],
      ["in", "/out", "one.docx"],
      ["job", "ann", "/in/a/b/scan.pdf", "job-1", { folder: "/out", relativePath: "a/b/scan.partial.md" }],
    ]);
    expect(loadOutputSettings("pdf-ocr", storage)).toEqual({ mode: "folder", folder: "/out", includeSubfolders: true });
    r.chooseBeside();
    await r.savePdfOutput("ann", "/in/top.pdf", "job-2", "/in/top.md", "QQ==");
    expect(calls.pop()).toEqual(["job", "ann", "/in/top.pdf", "job-2", { path: "/in/top.md" }]);
  });

  it("uses a folder remembered from an earlier run only after it is picked again", async () => {
    const storage = memoryStorage();
    storage.setItem("quillan.outputs.image-ocr", JSON.stringify({ mode: "folder", folder: "/remembered", includeSubfolders: false }));
    const { native, calls } = fakeNative(null);
    const r = new OutputRouting("image-ocr", { native, storage });
    expect(r.get().folder).toBe("/remembered");
    expect(r.activeFolder()).toBeNull();
    await r.save("/in/p.jpg.md", "QQ==");
    expect(calls).toEqual([["beside", "/in/p.jpg.md"]]);
    // Cancelling the dialog changes nothing.
    expect(await r.chooseFolder()).toBe(false);
    expect(r.get()).toEqual({ mode: "folder", folder: "/remembered", includeSubfolders: false });
  });

  it("reads damaged stored settings as the defaults", () => {
    const storage = memoryStorage();
    storage.setItem("quillan.outputs.image-table", "{not json");
    expect(loadOutputSettings("image-table", storage)).toEqual({ mode: "beside", folder: "", includeSubfolders: false });
  });
});
