import { describe, expect, it } from "vitest";
import { isNewerVersion } from "./isNewerVersion";

describe("isNewerVersion", () => {
  const cases: Array<[current: string, candidate: string, newer: boolean]> = [
    ["0.5.0", "0.5.0", false],
    ["0.5.0", "0.5", false],
    ["0.5.0", "0.5.1", true],
    ["0.5.0", "0.5.0.1", true],
    ["0.5.0", "0.6", true],
    ["0.5.0", "1.0.0-beta", true],
    ["0.5.0", "0.10.0", true],
    ["0.10.0", "0.5.0", false],
    ["0.5.0", "0.4.9", false],
    ["0.5.0", "1", true],
    ["0.5.0", "", false],
    ["0.5.0", "beta", false],
    ["0.5.0", " 0. 6", true],
    ["0.5.0", "0.+6", true],
    ["0.5.0", "0.-6", false],
    ["0.5.0", "0.5.0.0.0", false],
    ["0.5", "0.5.0.0.1", true],
    ["1.2.3", "1.2.3x", false],
    ["1.2.3", "1.2.4rc1", true],
  ];
  it.each(cases)("current %j, candidate %j → %s", (current, candidate, newer) => {
    expect(isNewerVersion(current, candidate)).toBe(newer);
  });
});
