// Version texts compare part by part as numbers: "0.10.0" is newer than "0.5.0".

function partNumber(part: string): number {
  // The decimal integer at the start of the part (blanks skipped, sign allowed);
  // a part without one, such as "beta", counts as 0.
  const n = parseInt(part, 10);
  return Number.isNaN(n) ? 0 : n;
}

/** True when `candidate` names a later version than `current`. */
export function isNewerVersion(current: string, candidate: string): boolean {
  const a = current.split(".").map(partNumber);
  const b = candidate.split(".").map(partNumber);
  const len = Math.max(a.length, b.length);
  for (let i = 0; i < len; i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (y > x) return true;
    if (y < x) return false;
  }
  return false;
}
