import { describe, expect, it, vi } from "vitest";
import { installPolyfills } from "./polyfills";

// A stand-in global scope whose built-ins lack everything, so the polyfills are
// installed onto it and can be exercised against real arrays, sets and signals.
function bareScope() {
  const typedProto = {};
  const uint8Proto = Object.create(typedProto);
  const scope = {
    AbortSignal: {},
    Promise: {},
    Array: { prototype: {} },
    Uint8Array: { prototype: uint8Proto },
    Object: {},
    Map: {},
    Set: { prototype: {} },
    String: { prototype: {} },
    URL: {},
  };
  installPolyfills(scope as unknown as typeof globalThis);
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const fn = (target: object, name: string) => (target as any)[name] as (...a: any[]) => any;
  return { scope, typedProto, fn };
}

describe("array copies", () => {
  const { scope, typedProto, fn } = bareScope();
  const arr = scope.Array.prototype;

  it("toSorted leaves the source alone and sorts like sort()", () => {
    const src = [3, 1, 10, 2];
    expect(fn(arr, "toSorted").call(src)).toEqual([1, 10, 2, 3]);
    expect(fn(arr, "toSorted").call(src, (a: number, b: number) => a - b)).toEqual([1, 2, 3, 10]);
    expect(src).toEqual([3, 1, 10, 2]);
    expect(() => fn(arr, "toSorted").call(src, 5)).toThrow(TypeError);
  });

  it("toReversed, toSpliced and with copy", () => {
    const src = ["a", "b", "c", "d"];
    expect(fn(arr, "toReversed").call(src)).toEqual(["d", "c", "b", "a"]);
    const cases: Array<[unknown[], string[]]> = [
      [[], ["a", "b", "c", "d"]],
      [[1], ["a"]],
      [[1, 2], ["a", "d"]],
      [[1, 1, "x", "y"], ["a", "x", "y", "c", "d"]],
      [[-1, 1], ["a", "b", "c"]],
      [[0, 0, "z"], ["z", "a", "b", "c", "d"]],
    ];
    for (const [args, want] of cases) expect(fn(arr, "toSpliced").call(src, ...args)).toEqual(want);
    expect(fn(arr, "with").call(src, -1, "z")).toEqual(["a", "b", "c", "z"]);
    expect(() => fn(arr, "with").call(src, 4, "z")).toThrow(RangeError);
    expect(src).toEqual(["a", "b", "c", "d"]);
  });

  it("findLast and findLastIndex search from the end", () => {
    const src = [1, 2, 3, 4];
    expect(fn(arr, "findLast").call(src, (v: number) => v % 2 === 1)).toBe(3);
    expect(fn(arr, "findLastIndex").call(src, (v: number) => v > 10)).toBe(-1);
  });

  it("typed arrays keep their type", () => {
    const src = new Uint8Array([3, 1, 2]);
    const sorted = fn(typedProto, "toSorted").call(src);
    expect(sorted).toBeInstanceOf(Uint8Array);
    expect(Array.from(sorted)).toEqual([1, 2, 3]);
    expect(Array.from(fn(typedProto, "toReversed").call(src))).toEqual([2, 1, 3]);
    expect(Array.from(fn(typedProto, "with").call(src, 0, 9))).toEqual([9, 1, 2]);
    expect(Array.from(src)).toEqual([3, 1, 2]);
  });
});

describe("signals and promises", () => {
  const { scope, fn } = bareScope();

  it("AbortSignal.any follows the first signal to abort, with its reason", () => {
    const a = new AbortController();
    const b = new AbortController();
    const any = fn(scope.AbortSignal, "any")([a.signal, b.signal]) as AbortSignal;
    expect(any.aborted).toBe(false);
    b.abort("second");
    expect(any.aborted).toBe(true);
    expect(any.reason).toBe("second");
    a.abort("first");
    expect(any.reason).toBe("second");
  });

  it("AbortSignal.any of an aborted signal is aborted at once", () => {
    const a = new AbortController();
    a.abort("done");
    const any = fn(scope.AbortSignal, "any")([new AbortController().signal, a.signal]) as AbortSignal;
    expect(any.aborted).toBe(true);
    expect(any.reason).toBe("done");
  });

  it("AbortSignal.timeout aborts with a TimeoutError", () => {
    vi.useFakeTimers();
    try {
      const s = fn(scope.AbortSignal, "timeout")(50) as AbortSignal;
      vi.advanceTimersByTime(49);
      expect(s.aborted).toBe(false);
      vi.advanceTimersByTime(1);
      expect(s.aborted).toBe(true);
      expect((s.reason as DOMException).name).toBe("TimeoutError");
    } finally {
      vi.useRealTimers();
    }
  });

  it("Promise.withResolvers settles from outside", async () => {
    const { promise, resolve } = fn(scope.Promise, "withResolvers")();
    resolve(42);
    await expect(promise).resolves.toBe(42);
    const r = fn(scope.Promise, "withResolvers")();
    r.reject(new Error("no"));
    await expect(r.promise).rejects.toThrow("no");
  });
});

describe("grouping, sets, strings, URLs", () => {
  const { scope, fn } = bareScope();

  it("groups by key", () => {
    const byParity = fn(scope.Object, "groupBy")([1, 2, 3, 4], (v: number) => (v % 2 ? "odd" : "even"));
    expect({ ...byParity }).toEqual({ odd: [1, 3], even: [2, 4] });
    expect(Object.getPrototypeOf(byParity)).toBe(null);
    const m = fn(scope.Map, "groupBy")(["a", "bb", "c"], (v: string) => v.length);
    expect([...m.entries()]).toEqual([
      [1, ["a", "c"]],
      [2, ["bb"]],
    ]);
  });

  it("set algebra", () => {
    const p = scope.Set.prototype;
    const a = new Set([1, 2, 3]);
    const b = new Set([3, 4]);
    expect([...fn(p, "union").call(a, b)]).toEqual([1, 2, 3, 4]);
    expect([...fn(p, "intersection").call(a, b)]).toEqual([3]);
    expect([...fn(p, "difference").call(a, b)]).toEqual([1, 2]);
    expect([...fn(p, "symmetricDifference").call(a, b)]).toEqual([1, 2, 4]);
    expect(fn(p, "isSubsetOf").call(new Set([1, 2]), a)).toBe(true);
    expect(fn(p, "isSupersetOf").call(a, new Set([1, 4]))).toBe(false);
    expect(fn(p, "isDisjointFrom").call(a, new Set([7]))).toBe(true);
  });

  it("well-formed strings", () => {
    const p = scope.String.prototype;
    expect(fn(p, "isWellFormed").call("a😀b")).toBe(true);
    expect(fn(p, "isWellFormed").call("a\uD800b")).toBe(false);
    expect(fn(p, "toWellFormed").call("a\uDC00\uD800")).toBe("a\uFFFD\uFFFD");
  });

  it("URL.canParse", () => {
    expect(fn(scope.URL, "canParse")("http://x/")).toBe(true);
    expect(fn(scope.URL, "canParse")("/path", "quillan://app/")).toBe(true);
    expect(fn(scope.URL, "canParse")("not a url")).toBe(false);
  });
});

describe("installation", () => {
  it("never replaces a built-in that exists", () => {
    const own = () => "native";
    const scope = { Promise: { withResolvers: own } };
    installPolyfills(scope as unknown as typeof globalThis);
    expect(scope.Promise.withResolvers).toBe(own);
  });

  it("installs as non-enumerable so for-in over arrays is unaffected", () => {
    const proto = {};
    installPolyfills({ Array: { prototype: proto } } as unknown as typeof globalThis);
    expect(Object.keys(proto)).toEqual([]);
    expect(typeof (proto as Record<string, unknown>).toSorted).toBe("function");
  });
});
