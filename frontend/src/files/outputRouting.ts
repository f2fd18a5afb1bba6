// One screen's choice of where results go, shared by its batch (which saves through it and
// scans folders through it) and its header (which shows and changes it).
import { AppService, type ImageSelectionResult, type PDFSelectionResult, type PdfOutputTarget } from "../bridge";
import {
  activeOutputFolder,
  loadOutputSettings,
  markFolderGranted,
  outputTargetFor,
  saveOutputSettings,
  SourceRoots,
  type OutputScreen,
  type OutputSettings,
  type SettingsStorage,
} from "./outputTarget";

/** The native calls the routing makes. */
export interface OutputNative {
  SelectOutputFolder(): Promise<{ path: string; cancelled: boolean }>;
  SaveFileUnique(path: string, contentBase64: string, source?: string): Promise<string>;
  SaveFileUniqueIn(folder: string, relativePath: string, contentBase64: string, source?: string): Promise<string>;
  SavePdfOutput(account: string, pdfPath: string, pdfId: string, target: PdfOutputTarget, contentBase64: string): Promise<string>;
  SelectPDFFolderWith(includeSubfolders: boolean): Promise<PDFSelectionResult | null>;
  SelectImageFolderWith(includeSubfolders: boolean): Promise<ImageSelectionResult | null>;
}

export interface OutputRoutingDeps {
  native?: OutputNative;
  storage?: SettingsStorage | null;
}

/** What stopped a folder scan early, as the host reports it. */
export type ScanLimit = "depth" | "files";

export function scanLimitOf(result: { [key: string]: unknown } | null | undefined): ScanLimit | null {
  return result?.truncated === "depth" || result?.truncated === "files" ? result.truncated : null;
}

export class OutputRouting {
  readonly roots = new SourceRoots();
  private settings: OutputSettings;
  private readonly listeners = new Set<() => void>();
  private readonly native: OutputNative;
  private readonly storage: SettingsStorage | null | undefined;
  /** The limit that stopped the last folder scan, shown by the header until the next scan. */
  lastScanLimit: ScanLimit | null = null;

  constructor(
    readonly screen: OutputScreen,
    deps: OutputRoutingDeps = {},
  ) {
    this.native = deps.native ?? AppService;
    this.storage = deps.storage;
    this.settings = loadOutputSettings(screen, this.storage === undefined ? undefined : this.storage);
  }

  get(): OutputSettings {
    return this.settings;
  }

  /** The folder results go to now, or null for next to each file. */
  activeFolder(): string | null {
    return activeOutputFolder(this.settings);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(next: Partial<OutputSettings>): void {
    this.settings = { ...this.settings, ...next };
    saveOutputSettings(this.screen, this.settings, this.storage === undefined ? undefined : this.storage);
    for (const l of this.listeners) l();
  }

  /** Results next to each file. */
  chooseBeside(): void {
    this.set({ mode: "beside" });
  }

  /** Back to a mode without the dialog (the folder must already be granted to be used). */
  setMode(mode: OutputSettings["mode"]): void {
    this.set({ mode });
  }

  /** Opens the folder dialog; a picked folder becomes where results go. False when cancelled. */
  async chooseFolder(): Promise<boolean> {
    const picked = await this.native.SelectOutputFolder();
    if (picked.cancelled || !picked.path) return false;
    markFolderGranted(picked.path);
    this.set({ mode: "folder", folder: picked.path });
    return true;
  }

  setIncludeSubfolders(on: boolean): void {
    this.set({ includeSubfolders: on });
  }

  /** The folder picker of the screen's kind, with or without sub-folders as chosen. */
  async selectFolder(kind: "pdf"): Promise<PDFSelectionResult | null>;
  async selectFolder(kind: "image"): Promise<ImageSelectionResult | null>;
  async selectFolder(kind: "pdf" | "image"): Promise<PDFSelectionResult | ImageSelectionResult | null> {
    const include = this.settings.includeSubfolders;
    const result =
      kind === "pdf" ? await this.native.SelectPDFFolderWith(include) : await this.native.SelectImageFolderWith(include);
    if (!result || result.cancelled) return result;
    const root = typeof result.root === "string" ? result.root : "";
    if (root && Array.isArray(result.paths)) this.roots.record(result.paths, root);
    this.lastScanLimit = scanLimitOf(result);
    for (const l of this.listeners) l();
    return result;
  }

  /**
   * Saves a result named next to its source where the settings send it; the path written. The result takes the
   * permissions of `source` (the file it was made from).
   */
  save = async (wantedPath: string, contentBase64: string, source = ""): Promise<string> => {
    const target = outputTargetFor(wantedPath, this.settings, this.roots);
    if (target.kind === "beside") return this.native.SaveFileUnique(target.path, contentBase64, source);
    return this.native.SaveFileUniqueIn(target.folder, target.relativePath, contentBase64, source);
  };

  /** As save, for the output that finishes `account`'s job `pdfId` of the PDF at `pdfPath` (AppService.SavePdfOutput). */
  savePdfOutput = async (account: string, pdfPath: string, pdfId: string, wantedPath: string, contentBase64: string): Promise<string> => {
    const target = outputTargetFor(wantedPath, this.settings, this.roots);
    const place: PdfOutputTarget =
      target.kind === "beside" ? { path: target.path } : { folder: target.folder, relativePath: target.relativePath };
    return this.native.SavePdfOutput(account, pdfPath, pdfId, place, contentBase64);
  };
}

const routings = new Map<OutputScreen, OutputRouting>();

/** The routing of a screen, made on first use and kept while the page lives. */
export function outputRouting(screen: OutputScreen): OutputRouting {
  let r = routings.get(screen);
  if (!r) {
    r = new OutputRouting(screen);
    routings.set(screen, r);
  }
  return r;
}
