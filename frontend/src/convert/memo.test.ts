import { describe, expect, it } from "vitest";
import { BoundedMemo } from "./memo";

describe("BoundedMemo", () => {
  it("computes a key's value once and returns it again", () => {
    const memo = new BoundedMemo<string[]>(10);
    let calls = 0;
    const first = memo.get("a", () => [`value ${++calls}`]);
    expect(memo.get("a", () => [`value ${++calls}`])).toBe(first);
    expect(calls).toBe(1);
  });

  it("remembers a failure and throws it again without computing", () => {
    const memo = new BoundedMemo<number>(10);
    let calls = 0;
    const fail = () => {
      calls++;
      throw new Error("cannot convert");
    };
    expect(() => memo.get("bad", fail)).toThrow("cannot convert");
    expect(() => memo.get("bad", fail)).toThrow("cannot convert");
    expect(calls).toBe(1);
  });

  it("keeps undefined and empty results as results", () => {
    const memo = new BoundedMemo<unknown>(10);
    let calls = 0;
    for (const key of ["undefined", "empty"]) {
      memo.get(key, () => (calls++, key === "empty" ? "" : undefined));
      memo.get(key, () => (calls++, "again"));
    }
    expect(calls).toBe(2);
  });

  it("drops the oldest entries beyond its limit", () => {
    const memo = new BoundedMemo<number>(3);
    for (const key of ["a", "b", "c", "d"]) memo.get(key, () => 1);
    expect(memo.size).toBe(3);
    let recomputed = false;
    memo.get("a", () => ((recomputed = true), 2));
    expect(recomputed).toBe(true);
    recomputed = false;
    memo.get("d", () => ((recomputed = true), 2));
    expect(recomputed).toBe(false);
  });
});
