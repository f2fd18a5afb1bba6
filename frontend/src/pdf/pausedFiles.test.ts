import { describe, expect, it } from "vitest";
import type { HostPausedList } from "../bridge";
import { reconcilePausedFiles, type PausedFile } from "./pausedFiles";

const record = (path: string, pdfId: string, extra: Partial<PausedFile> = {}): PausedFile => ({
  path,
  name: path.slice(1),
  pageCount: 4,
  pdfId,
  completedPagesCount: 2,
  error: { key: "pdfRun.stopped" },
  outputFormat: "md",
  savedAt: 1,
  ...extra,
});
const entry = (path: string, pdfId: string, details: unknown): HostPausedList["files"][number] => ({ path, pdfId, keptAt: 7, details });
const mine = { name: "scan.pdf", pageCount: 9, outputFormat: "docx" };

describe("the page's paused records beside the host's list", () => {
  it.each<[string, PausedFile[], HostPausedList, PausedFile[], string[]]>([
    ["the same job on both: the page's record, with its pages done", [record("/a.pdf", "j1")],
      { acrossSessions: true, files: [entry("/a.pdf", "j1", mine)] }, [record("/a.pdf", "j1")], []],
    ["gone from the host: dropped", [record("/a.pdf", "j1")], { acrossSessions: true, files: [] }, [], ["/a.pdf"]],
    ["a newer job on the host: the host's", [record("/a.pdf", "j1")],
      { acrossSessions: true, files: [entry("/a.pdf", "j2", mine)] },
      [{ path: "/a.pdf", name: "scan.pdf", pageCount: 9, pdfId: "j2", completedPagesCount: 0, outputFormat: "docx", source: undefined, savedAt: 7 }], []],
    ["a newer job of a host kept without details: the host's job under the page's name", [record("/a.pdf", "j1")],
      { acrossSessions: true, files: [entry("/a.pdf", "j2", null)] },
      [record("/a.pdf", "j2", { completedPagesCount: 0, error: undefined })], []],
    // The host's list is this user's alone: what details an earlier version wrote (naming the
    // user) changes nothing.
    ["details naming a user, as an earlier version wrote them: the host's job", [record("/a.pdf", "j1")],
      { acrossSessions: true, files: [entry("/a.pdf", "j2", { ...mine, userId: "u2" })] },
      [{ path: "/a.pdf", name: "scan.pdf", pageCount: 9, pdfId: "j2", completedPagesCount: 0, outputFormat: "docx", source: undefined, savedAt: 7 }], []],
    ["only on the host (oldest first), and unreadable ones", [],
      { acrossSessions: true, files: [entry("/new.pdf", "j3", mine), entry("/old.pdf", "j4", { ...mine, name: "" }), entry("/y.pdf", "j6", { pageCount: 0 })] },
      [
        { path: "/old.pdf", name: "old.pdf", pageCount: 9, pdfId: "j4", completedPagesCount: 0, outputFormat: "docx", source: undefined, savedAt: 7 },
        { path: "/new.pdf", name: "scan.pdf", pageCount: 9, pdfId: "j3", completedPagesCount: 0, outputFormat: "docx", source: undefined, savedAt: 7 },
      ], []],
    ["a host that keeps nothing beyond the session: the page's records stand", [record("/a.pdf", "j1")],
      { acrossSessions: false, files: [] }, [record("/a.pdf", "j1")], []],
  ])("%s", (_name, local, host, records, dropped) => {
    expect(reconcilePausedFiles(local, host)).toEqual({ records, dropped });
  });
});
