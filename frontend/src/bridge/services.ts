// One typed async function per native method. Arguments travel in call order.
import { MethodId } from "./ids";
import { getTransport } from "./transport";
import {
  APIFile,
  APIResponse,
  HostBytes,
  CaptureShortcutState,
  HostPausedList,
  HostPreparedImage,
  ImageSelectionResult,
  PDFOpenResult,
  PDFSelectionResult,
  PdfOutputTarget,
  SaveFileChoice,
} from "./records";

function call(id: number, ...args: unknown[]): Promise<unknown> {
  return getTransport().invoke(id, args);
}

function toList(v: unknown): string[] {
  return Array.isArray(v) ? (v as string[]) : [];
}

export const APIService = {
  DoJSON: async (
    method: string,
    url: string,
    headers: Record<string, string>,
    body: string,
    timeoutMs: number,
  ): Promise<APIResponse> =>
    APIResponse.createFrom(await call(MethodId.APIService_DoJSON, method, url, headers, body, timeoutMs)),
  DoMultipart: async (
    url: string,
    headers: Record<string, string>,
    fields: Record<string, string>,
    files: APIFile[],
    timeoutMs: number,
  ): Promise<APIResponse> =>
    APIResponse.createFrom(await call(MethodId.APIService_DoMultipart, url, headers, fields, files, timeoutMs)),
};

export const AppService = {
  GetInstallationID: async (): Promise<string> => String((await call(MethodId.AppService_GetInstallationID)) ?? ""),
  OpenBrowser: async (url: string): Promise<void> => {
    await call(MethodId.AppService_OpenBrowser, url);
  },
  ReadLocalFile: async (path: string): Promise<string> => {
    const r = await call(MethodId.AppService_ReadLocalFile, path);
    return typeof r === "string" ? r : "";
  },
  RevealInFinder: async (path: string): Promise<void> => {
    await call(MethodId.AppService_RevealInFinder, path);
  },
  /** Saves beside the source, never replacing; the result takes the permissions of `source` (the file it was made from). */
  SaveFileUnique: async (path: string, contentBase64: string, source = ""): Promise<string> =>
    String((await call(MethodId.AppService_SaveFileUnique, path, contentBase64, source)) ?? ""),
  SelectImageFiles: async (): Promise<string[]> => toList(await call(MethodId.AppService_SelectImageFiles)),
  SelectImageFolder: async (): Promise<ImageSelectionResult | null> => {
    const r = await call(MethodId.AppService_SelectImageFolder);
    return r === null || r === undefined ? null : ImageSelectionResult.createFrom(r);
  },
  SelectPDFFiles: async (): Promise<string[]> => toList(await call(MethodId.AppService_SelectPDFFiles)),
  SelectPDFFolder: async (): Promise<PDFSelectionResult | null> => {
    const r = await call(MethodId.AppService_SelectPDFFolder);
    return r === null || r === undefined ? null : PDFSelectionResult.createFrom(r);
  },
  // The paused-PDF calls name the account (the signed-in user's id) whose job it is: the host keeps
  // each account's entries apart, so two people pausing the same PDF keep a job each.
  /**
   * Keeps the right to open this PDF (and save its outputs) across restarts while `account`'s job
   * `pdfId` is paused, with `details` (a small JSON object) to show its row again and `sourceRoot`
   * ("" or the scanned folder whose tree its outputs mirror). On disk when this returns.
   */
  KeepPausedPDF: async (
    account: string,
    path: string,
    pdfId: string,
    details: Record<string, unknown>,
    sourceRoot = "",
  ): Promise<void> => {
    await call(MethodId.AppService_KeepPausedPDF, account, path, pdfId, details, sourceRoot);
  },
  /** The PDFs the host keeps for `account`'s paused jobs, most recently kept first. */
  ListPausedPDFs: async (account: string): Promise<HostPausedList> => {
    const r = (await call(MethodId.AppService_ListPausedPDFs, account)) as { acrossSessions?: unknown; files?: unknown } | null;
    const files: HostPausedList["files"] = [];
    if (Array.isArray(r?.files)) {
      for (const f of r.files as Array<Record<string, unknown> | null>) {
        if (!f || typeof f.path !== "string" || typeof f.pdfId !== "string") continue;
        const keptAt = typeof f.keptAt === "number" ? f.keptAt : 0;
        const entry: HostPausedList["files"][number] = { path: f.path, pdfId: f.pdfId, keptAt, details: f.details ?? null };
        if (typeof f.savedAs === "string" && f.savedAs !== "") entry.savedAs = f.savedAs;
        if (typeof f.sourceRoot === "string" && f.sourceRoot !== "") entry.sourceRoot = f.sourceRoot;
        files.push(entry);
      }
    }
    return { acrossSessions: r?.acrossSessions === true, files };
  },
  /**
   * Saves the output that finishes `account`'s job `pdfId` of the PDF at `pdfPath`; the host keeps
   * the job as saved (see ListPausedPDFs) until it is forgotten. The path written.
   */
  SavePdfOutput: async (
    account: string,
    pdfPath: string,
    pdfId: string,
    target: PdfOutputTarget,
    contentBase64: string,
  ): Promise<string> =>
    String((await call(MethodId.AppService_SavePdfOutput, account, pdfPath, pdfId, target, contentBase64)) ?? ""),
  /**
   * Drops what KeepPausedPDF kept for `account`'s job `pdfId` of this PDF (saved, discarded or
   * started afresh); an entry of another job or account stays.
   */
  ForgetPausedPDF: async (account: string, path: string, pdfId: string): Promise<void> => {
    await call(MethodId.AppService_ForgetPausedPDF, account, path, pdfId);
  },
  /**
   * Fails, with the system's reason, when no file can be created in this folder (the folder of a
   * file the user handed over); creates and removes a small temporary file to find out.
   */
  ProbeFolderWritable: async (folder: string): Promise<void> => {
    await call(MethodId.AppService_ProbeFolderWritable, folder);
  },
  /** The native folder dialog; the folder is granted for writing results only. */
  SelectOutputFolder: async (): Promise<{ path: string; cancelled: boolean }> => {
    const r = (await call(MethodId.AppService_SelectOutputFolder)) as { path?: unknown; cancelled?: unknown } | null;
    const path = typeof r?.path === "string" ? r.path : "";
    return { path, cancelled: r?.cancelled === true || path === "" };
  },
  /**
   * Saves below an output folder chosen in this session (`relativePath` with "/" or "\\"), never replacing; the
   * result and the folders made for it take the permissions of `source` (the file it was made from).
   */
  SaveFileUniqueIn: async (folder: string, relativePath: string, contentBase64: string, source = ""): Promise<string> =>
    String((await call(MethodId.AppService_SaveFileUniqueIn, folder, relativePath, contentBase64, source)) ?? ""),
  /** The PDF folder picker, optionally descending into sub-folders; `root` is the folder picked. */
  SelectPDFFolderWith: async (includeSubfolders: boolean): Promise<PDFSelectionResult | null> => {
    const r = await call(MethodId.AppService_SelectPDFFolderWith, includeSubfolders);
    return r === null || r === undefined ? null : PDFSelectionResult.createFrom(r);
  },
  /** The image folder picker, optionally descending into sub-folders; `root` is the folder picked. */
  SelectImageFolderWith: async (includeSubfolders: boolean): Promise<ImageSelectionResult | null> => {
    const r = await call(MethodId.AppService_SelectImageFolderWith, includeSubfolders);
    return r === null || r === undefined ? null : ImageSelectionResult.createFrom(r);
  },
};

export const ImageService = {
  /** Reads, converts and compresses an image in the host; the bytes stay there under the handle. */
  PrepareImage: async (path: string): Promise<HostPreparedImage> =>
    HostPreparedImage.createFrom(await call(MethodId.ImageService_PrepareImage, path)),
  ReleaseHandle: async (handle: string): Promise<void> => {
    await call(MethodId.ImageService_ReleaseHandle, handle);
  },
  ReleaseAllHandles: async (): Promise<void> => {
    await call(MethodId.ImageService_ReleaseAllHandles);
  },
};

export const DesktopService = {
  /** The clipboard's image prepared for upload (bytes kept in the host), or null when it holds none. */
  PasteImage: async (): Promise<HostPreparedImage | null> => {
    const r = await call(MethodId.DesktopService_PasteImage);
    return r === null || r === undefined ? null : HostPreparedImage.createFrom(r);
  },
  /** Hides the window, lets the user drag an area over the frozen screens, prepares it; null when cancelled. */
  CaptureArea: async (hint: string): Promise<HostPreparedImage | null> => {
    const r = await call(MethodId.DesktopService_CaptureArea, hint);
    return r === null || r === undefined ? null : HostPreparedImage.createFrom(r);
  },
  CopyText: async (text: string): Promise<void> => {
    await call(MethodId.DesktopService_CopyText, text);
  },
  /** The native save dialog (Text, Markdown, Word); the chosen path may be written once with WriteChosenFile. */
  ChooseSaveFile: async (title: string, suggestedName: string): Promise<SaveFileChoice> =>
    SaveFileChoice.createFrom(await call(MethodId.DesktopService_ChooseSaveFile, title, suggestedName)),
  WriteChosenFile: async (path: string, contentBase64: string): Promise<void> => {
    await call(MethodId.DesktopService_WriteChosenFile, path, contentBase64);
  },
  /** Opens a result this program wrote in this session with its default program. */
  OpenFile: async (path: string): Promise<void> => {
    await call(MethodId.DesktopService_OpenFile, path);
  },
  /** A system notification; false when the system shows none. */
  Notify: async (title: string, body: string): Promise<boolean> => (await call(MethodId.DesktopService_Notify, title, body)) === true,
  /** Takes the capture shortcut ("" for the platform's default) or, with enabled false, gives it up. */
  SetCaptureShortcut: async (shortcut: string, enabled: boolean): Promise<CaptureShortcutState> =>
    CaptureShortcutState.createFrom(await call(MethodId.DesktopService_SetCaptureShortcut, shortcut, enabled)),
};

/** The native event sent when the capture shortcut is pressed. */
export const CAPTURE_SHORTCUT_EVENT = "capture:shortcut";

export const AuthService = {
  LoginWithGoogle: async (authURL: string): Promise<void> => {
    await call(MethodId.AuthService_LoginWithGoogle, authURL);
  },
  /** Ends a LoginWithGoogle that is still waiting for the browser; it then fails. Nothing waiting: nothing happens. */
  CancelLoginWithGoogle: async (): Promise<void> => {
    await call(MethodId.AuthService_CancelLoginWithGoogle);
  },
};

export const PDFService = {
  OpenPDF: async (path: string): Promise<PDFOpenResult | null> => {
    const r = await call(MethodId.PDFService_OpenPDF, path);
    return r === null || r === undefined ? null : PDFOpenResult.createFrom(r);
  },
  RenderPage: async (documentId: string, pageIndex: number): Promise<string> =>
    String((await call(MethodId.PDFService_RenderPage, documentId, pageIndex)) ?? ""),
  ClosePDF: async (documentId: string): Promise<void> => {
    await call(MethodId.PDFService_ClosePDF, documentId);
  },
  /** Renders a page like RenderPage but keeps the JPEG in the host under a handle. */
  RenderPageHandle: async (documentId: string, pageIndex: number): Promise<HostBytes> =>
    HostBytes.createFrom(await call(MethodId.PDFService_RenderPageHandle, documentId, pageIndex)),
};

export const WindowService = {
  SetCloseGuard: async (guarded: boolean): Promise<void> => {
    await call(MethodId.WindowService_SetCloseGuard, guarded);
  },
  ForceClose: async (): Promise<void> => {
    await call(MethodId.WindowService_ForceClose);
  },
};

/** The native log service's four entry points; records are accepted and discarded natively. */
export const LogService = {
  Debug: (message: string): Promise<unknown> => call(MethodId.Log_Debug, message, []),
  Info: (message: string): Promise<unknown> => call(MethodId.Log_Info, message, []),
  Warning: (message: string): Promise<unknown> => call(MethodId.Log_Warning, message, []),
  Error: (message: string): Promise<unknown> => call(MethodId.Log_Error, message, []),
};

/** Subscribes to a native event ("oauth-callback", "window:close-requested"). */
export function onNativeEvent(name: string, handler: (data: unknown) => void): () => void {
  return getTransport().subscribe(name, handler);
}
