// Files listed as the file manager lists them: "n2" before "n10", letter case
// and accents aside, folder by folder.

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

function parts(path: string): string[] {
  return path.split(/[\\/]/);
}

/**
 * Compares two paths component by component, numbers in names by their
 * value. Paths that still compare equal (they differ only in case or
 * accents) keep a fixed order by their text.
 */
export function compareNatural(a: string, b: string): number {
  const pa = parts(a);
  const pb = parts(b);
  const n = Math.min(pa.length, pb.length);
  for (let i = 0; i < n; i++) {
    const c = collator.compare(pa[i], pb[i]);
    if (c !== 0) return c;
  }
  if (pa.length !== pb.length) return pa.length - pb.length;
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The paths in natural order (a new array). */
export function naturalOrder(paths: readonly string[]): string[] {
  return [...paths].sort(compareNatural);
}
