// Where a screen's results go: next to each source file (the default) or into a folder the user
// picked, where files that came from a picked source folder keep their path below it
// (in/a/b/scan.pdf -> out/a/b/scan.docx) and other files go to the folder itself.
//
// The host grants a picked output folder for this run of the program only. The choice and the
// folder are remembered per screen, but a folder remembered from an earlier run is not used until
// the user picks it again: until then results go next to each file and the screen says so.

/** The screens that save results. */
export type OutputScreen = "pdf-ocr" | "image-ocr" | "image-table" | "image-extraction";

export type OutputMode = "beside" | "folder";

export interface OutputSettings {
  mode: OutputMode;
  /** The folder last picked for results ("" when none). */
  folder: string;
  /** Folder scans descend into sub-folders. */
  includeSubfolders: boolean;
}

export interface SettingsStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const DEFAULTS: OutputSettings = { mode: "beside", folder: "", includeSubfolders: false };

function storageKey(screen: OutputScreen): string {
  return `quillan.outputs.${screen}`;
}

function pageStorage(): SettingsStorage | null {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
}

export function loadOutputSettings(screen: OutputScreen, storage: SettingsStorage | null = pageStorage()): OutputSettings {
  try {
    const raw = storage?.getItem(storageKey(screen));
    if (!raw) return { ...DEFAULTS };
    const v = JSON.parse(raw) as Partial<OutputSettings>;
    return {
      mode: v.mode === "folder" ? "folder" : "beside",
      folder: typeof v.folder === "string" ? v.folder : "",
      includeSubfolders: v.includeSubfolders === true,
    };
  } catch {
    return { ...DEFAULTS };
  }
}

export function saveOutputSettings(
  screen: OutputScreen,
  settings: OutputSettings,
  storage: SettingsStorage | null = pageStorage(),
): void {
  try {
    storage?.setItem(storageKey(screen), JSON.stringify(settings));
  } catch {
    // A full or unavailable storage only loses the remembered choice.
  }
}

function isSeparator(c: string): boolean {
  return c === "/" || c === "\\";
}

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
}

/** The folder part of a path, without its trailing separator. */
export function folderOf(path: string): string {
  const i = lastSeparator(path);
  return i < 0 ? "" : path.slice(0, i);
}

function trimSeparators(path: string): string {
  let end = path.length;
  while (end > 1 && isSeparator(path[end - 1])) end--;
  return path.slice(0, end);
}

/**
 * The path of `outputPath` (a result named next to its source) relative to the source `root`:
 * the source's folders below the root, then the output's name, joined with "/". Null when the
 * output does not lie below the root. Without a root the name alone.
 */
export function relativeOutputPath(outputPath: string, root: string | null | undefined): string | null {
  const name = outputPath.slice(lastSeparator(outputPath) + 1);
  if (!name) return null;
  if (!root) return name;
  const base = trimSeparators(root);
  const folder = folderOf(outputPath);
  if (folder === base) return name;
  const sameStart = folder.startsWith(base) && (isSeparator(base[base.length - 1]) || isSeparator(folder[base.length]));
  if (!sameStart) return null;
  const below = folder.slice(base.length).split(/[\\/]+/).filter((p) => p !== "");
  if (below.some((p) => p === "." || p === "..")) return null;
  return [...below, name].join("/");
}

/** Where one result goes: next to its source, or below an output folder. */
export type OutputTarget = { kind: "beside"; path: string } | { kind: "folder"; folder: string; relativePath: string };

/**
 * Which picked source folder each listed file came from, so that its result can keep its path
 * below the output folder. Files added otherwise (picked one by one, dropped) have none.
 */
export class SourceRoots {
  /** source folder -> the files from folder scans in it, with their root */
  private readonly byFolder = new Map<string, { path: string; root: string }[]>();

  record(paths: readonly string[], root: string): void {
    if (!root) return;
    for (const path of paths) {
      const folder = folderOf(path);
      const list = this.byFolder.get(folder) ?? [];
      if (!list.some((e) => e.path === path)) list.push({ path, root });
      this.byFolder.set(folder, list);
    }
  }

  /**
   * The root of the source an output path was named after. Results are named next to their
   * source: the source's name with its extension replaced or with the format appended.
   */
  rootOfOutput(outputPath: string): string | null {
    const list = this.byFolder.get(folderOf(outputPath));
    if (!list) return null;
    for (const { path, root } of list) {
      const dot = path.lastIndexOf(".");
      const stem = dot > lastSeparator(path) ? path.slice(0, dot) : path;
      if (outputPath.startsWith(path + ".") || outputPath.startsWith(stem + ".")) return root;
    }
    return null;
  }

  clear(): void {
    this.byFolder.clear();
  }
}

/** Folders the host granted in this run of the program (picked with SelectOutputFolder). */
const grantedFolders = new Set<string>();

export function markFolderGranted(folder: string): void {
  if (folder) grantedFolders.add(folder);
}

export function isFolderGranted(folder: string): boolean {
  return grantedFolders.has(folder);
}

/** The folder results really go to now: the picked one once granted in this run, else none. */
export function activeOutputFolder(settings: OutputSettings): string | null {
  return settings.mode === "folder" && settings.folder && isFolderGranted(settings.folder) ? settings.folder : null;
}

/** Where the result named `wantedPath` (next to its source) goes under these settings. */
export function outputTargetFor(wantedPath: string, settings: OutputSettings, roots: SourceRoots): OutputTarget {
  const folder = activeOutputFolder(settings);
  if (!folder) return { kind: "beside", path: wantedPath };
  const relativePath = relativeOutputPath(wantedPath, roots.rootOfOutput(wantedPath)) ??
    (relativeOutputPath(wantedPath, null) as string);
  return { kind: "folder", folder, relativePath };
}
