/** Replaces the last ".suffix" (a suffix without dots) with "." + ext; otherwise returns name unchanged. */
export function replaceExtension(name: string, ext: string): string {
  const m = /\.[^.]+$/.exec(name);
  if (!m) return name;
  return name.slice(0, m.index) + "." + ext;
}

export function appendExtension(path: string, ext: string): string {
  return path + "." + ext;
}

export function baseName(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i < 0 ? path : path.slice(i + 1);
}
