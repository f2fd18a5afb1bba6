import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bundledResources, changeLanguage, initI18n, LANGUAGES, t } from "./index";
import { classifyNativeError, nativeErrorCause, rawCause, withNativeCause, type NativeErrorKind } from "./nativeErrors";

beforeAll(async () => {
  await initI18n();
  await changeLanguage("en");
});
afterAll(async () => {
  await changeLanguage("en");
});

function timeoutError(): Error {
  const e = new Error("Timed out");
  e.name = "TimeoutError";
  return e;
}

describe("recognising the common causes", () => {
  it.each<[string, unknown, NativeErrorKind | null]>([
    // POSIX strerror texts inside the host's contexts
    ["EACCES", new Error("failed to create '/srv/out/a.jpg.md': Permission denied"), "permissionDenied"],
    ["EPERM", new Error("failed to write '/a': Operation not permitted"), "permissionDenied"],
    ["ENOSPC", new Error("failed to write '/t/a.jpg.docx': No space left on device"), "diskFull"],
    ["EDQUOT", new Error("failed to write '/t/a': Disk quota exceeded"), "diskFull"],
    ["ENOENT", new Error("open /a/b.jpg: No such file or directory"), "notFound"],
    ["ENAMETOOLONG", new Error("failed to create '/a/x': File name too long"), "nameTooLong"],
    ["EROFS", new Error("failed to create '/mnt/cd/a.md': Read-only file system"), "readOnly"],
    ["ESTALE", new Error("read /net/a.jpg: Stale file handle"), "networkPathGone"],
    ["EHOSTDOWN", new Error("open /net/a.jpg: Host is down"), "networkPathGone"],
    // Windows FormatMessage texts (English)
    ["ERROR_ACCESS_DENIED", new Error("failed to create 'C:\\Windows\\a.md': Access is denied"), "permissionDenied"],
    ["ERROR_SHARING_VIOLATION", new Error("The process cannot access the file because it is being used by another process"), "permissionDenied"],
    ["ERROR_DISK_FULL", new Error("failed to write 'D:\\a.md': There is not enough space on the disk"), "diskFull"],
    ["ERROR_FILE_NOT_FOUND", new Error("open C:\\a.jpg: The system cannot find the file specified"), "notFound"],
    ["ERROR_PATH_NOT_FOUND", new Error("The system cannot find the path specified"), "notFound"],
    ["ERROR_FILENAME_EXCED_RANGE", new Error("The filename or extension is too long"), "nameTooLong"],
    ["ERROR_WRITE_PROTECT", new Error("The media is write protected"), "readOnly"],
    ["ERROR_BAD_NETPATH", new Error("open \\\\nas\\scans\\a.jpg: The network path was not found"), "networkPathGone"],
    ["ERROR_NETNAME_DELETED", new Error("The specified network name is no longer available"), "networkPathGone"],
    ["ERROR_UNEXP_NET_ERR", new Error("An unexpected network error occurred"), "networkPathGone"],
    // The relay, libcurl and the page's own time-outs
    ["relay time-out", new Error("POST https://api.example/desktop/ocr: request timed out"), "serviceTimeout"],
    ["page time-out", timeoutError(), "serviceTimeout"],
    ["curl time-out", new Error("POST https://a/b: Operation timed out after 30000 milliseconds"), "serviceTimeout"],
    ["other time-out", new Error("reading the document timed out"), "timeout"],
    ["refused", new Error("POST https://a/b: Couldn't connect to server"), "noConnection"],
    ["DNS", new Error("GET https://a/b: Could not resolve host: a"), "noConnection"],
    ["reset", new Error("POST https://a/b: Connection reset by peer"), "noConnection"],
    // Not one of them
    ["service text", new Error("Server exploded"), null],
    ["job", new Error("PDF job not found"), null],
    ["empty", new Error(""), null],
    ["not an error", undefined, null],
  ])("%s", (_label, error, kind) => {
    expect(classifyNativeError(error)).toBe(kind);
  });

  it("a text or an error-like object counts by its message", () => {
    expect(classifyNativeError("No space left on device")).toBe("diskFull");
    expect(classifyNativeError({ message: "Permission denied" })).toBe("permissionDenied");
  });
});

describe("telling the cause", () => {
  it("appends the translated cause to the message in the active language", async () => {
    const e = new Error("failed to write '/t/a.md': No space left on device");
    const cases: Array<[string, string]> = [
      ["en", "Could not save: the disk is full"],
      ["de", "Speichern nicht möglich: der Datenträger ist voll"],
      ["ja", "保存できませんでした：ディスクの空き容量がありません"],
      ["fr", "Impossible d'enregistrer : le disque est plein"],
    ];
    for (const [code, text] of cases) {
      await changeLanguage(code);
      expect(withNativeCause(t("imageRun.couldNotSave"), e), code).toBe(text);
    }
  });

  it("keeps the system's own wording of any other cause, without its contexts", () => {
    const e = new Error("failed to write '/t/a.md': Input/output error\nfailed to remove incomplete file: Input/output error");
    expect(rawCause(e)).toBe("Input/output error");
    expect(nativeErrorCause(e)).toBe("Input/output error");
    expect(rawCause(new Error("plain"))).toBe("plain");
    expect(withNativeCause("Could not save", new Error(""))).toBe("Could not save");
  });

  it("has a text for every cause in every language", () => {
    const resources = bundledResources();
    const kinds: NativeErrorKind[] = [
      "permissionDenied",
      "diskFull",
      "notFound",
      "nameTooLong",
      "readOnly",
      "networkPathGone",
      "timeout",
      "serviceTimeout",
      "noConnection",
    ];
    for (const { code } of LANGUAGES) {
      const table = (resources[code]?.translation ?? {}) as { nativeErrors?: Record<string, string> };
      for (const kind of [...kinds, "withCause"]) expect(table.nativeErrors?.[kind], `${code} ${kind}`).toBeTruthy();
    }
  });
});
