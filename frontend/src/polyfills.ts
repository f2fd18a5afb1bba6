// The desktop window runs Chromium 102. The build lowers syntax to it, but not
// library APIs: these are the ones our code and our libraries call that 102 lacks
// (Radix collections sort with toSorted, request code links signals with
// AbortSignal.any/timeout, …). Each is installed only when missing, as a
// non-enumerable property like the built-in it stands for.

type AnyFn = (...args: never[]) => unknown;

function define(target: object, name: string, value: AnyFn): void {
  if (name in target) return;
  Object.defineProperty(target, name, { value, writable: true, configurable: true, enumerable: false });
}

function toIntegerOrInfinity(v: unknown): number {
  const n = Number(v);
  if (Number.isNaN(n) || n === 0) return 0;
  if (!Number.isFinite(n)) return n;
  return Math.trunc(n);
}

function relativeIndex(v: unknown, len: number, fallback: number): number {
  if (v === undefined) return fallback;
  const i = toIntegerOrInfinity(v);
  if (i < 0) return Math.max(len + i, 0);
  return Math.min(i, len);
}

// ---- AbortSignal ----------------------------------------------------------

export function abortSignalAny(signals: Iterable<AbortSignal>): AbortSignal {
  const controller = new AbortController();
  const list = Array.from(signals);
  for (const s of list) {
    if (s.aborted) {
      controller.abort(s.reason);
      return controller.signal;
    }
  }
  const cleanups: Array<() => void> = [];
  const stop = () => {
    for (const c of cleanups) c();
    cleanups.length = 0;
  };
  for (const s of list) {
    const onAbort = () => {
      stop();
      controller.abort(s.reason);
    };
    s.addEventListener("abort", onAbort);
    cleanups.push(() => s.removeEventListener("abort", onAbort));
  }
  return controller.signal;
}

export function abortSignalTimeout(ms: number): AbortSignal {
  const controller = new AbortController();
  const delay = Math.max(0, toIntegerOrInfinity(ms));
  setTimeout(() => {
    controller.abort(new DOMException("signal timed out", "TimeoutError"));
  }, delay);
  return controller.signal;
}

// ---- Promise --------------------------------------------------------------

export function promiseWithResolvers<T>(): {
  promise: Promise<T>;
  resolve: (value: T | PromiseLike<T>) => void;
  reject: (reason?: unknown) => void;
} {
  let resolve!: (value: T | PromiseLike<T>) => void;
  let reject!: (reason?: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// ---- Array and typed arrays ----------------------------------------------

interface ArrayLikeSelf<T> {
  readonly length: number;
  [i: number]: T;
}

function copyOf<T>(self: ArrayLikeSelf<T>): T[] {
  const len = self.length >>> 0;
  const out = new Array<T>(len);
  for (let i = 0; i < len; i++) out[i] = self[i];
  return out;
}

function arrayToSorted<T>(this: ArrayLikeSelf<T>, compare?: (a: T, b: T) => number): T[] {
  if (compare !== undefined && typeof compare !== "function") {
    throw new TypeError("The comparison function must be either a function or undefined");
  }
  return copyOf(this).sort(compare);
}

function arrayToReversed<T>(this: ArrayLikeSelf<T>): T[] {
  return copyOf(this).reverse();
}

function arrayToSpliced<T>(this: ArrayLikeSelf<T>, start?: number, deleteCount?: number, ...items: T[]): T[] {
  const copy = copyOf(this);
  if (arguments.length === 0) return copy;
  const from = relativeIndex(start, copy.length, 0);
  const count =
    arguments.length === 1 ? copy.length - from : Math.min(Math.max(toIntegerOrInfinity(deleteCount), 0), copy.length - from);
  copy.splice(from, count, ...items);
  return copy;
}

function checkedIndex(index: number, len: number): number {
  const rel = toIntegerOrInfinity(index);
  const actual = rel >= 0 ? rel : len + rel;
  if (actual >= len || actual < 0) throw new RangeError("Invalid index : " + index);
  return actual;
}

function arrayWith<T>(this: ArrayLikeSelf<T>, index: number, value: T): T[] {
  const copy = copyOf(this);
  copy[checkedIndex(index, copy.length)] = value;
  return copy;
}

type TypedArray = Int8Array | Uint8Array | Uint8ClampedArray | Int16Array | Uint16Array | Int32Array | Uint32Array | Float32Array | Float64Array;
type TypedCtor = { new (len: number): TypedArray };

function typedToSorted(this: TypedArray, compare?: (a: number, b: number) => number): TypedArray {
  if (compare !== undefined && typeof compare !== "function") {
    throw new TypeError("The comparison function must be either a function or undefined");
  }
  return (this.slice() as TypedArray).sort(compare);
}

function typedToReversed(this: TypedArray): TypedArray {
  return (this.slice() as TypedArray).reverse();
}

function typedWith(this: TypedArray, index: number, value: number): TypedArray {
  const copy = new (this.constructor as TypedCtor)(this.length);
  copy.set(this);
  copy[checkedIndex(index, this.length)] = Number(value);
  return copy;
}

function arrayFindLast<T>(this: ArrayLikeSelf<T>, pred: (v: T, i: number, a: ArrayLikeSelf<T>) => unknown, thisArg?: unknown): T | undefined {
  for (let i = (this.length >>> 0) - 1; i >= 0; i--) if (pred.call(thisArg, this[i], i, this)) return this[i];
  return undefined;
}

function arrayFindLastIndex<T>(this: ArrayLikeSelf<T>, pred: (v: T, i: number, a: ArrayLikeSelf<T>) => unknown, thisArg?: unknown): number {
  for (let i = (this.length >>> 0) - 1; i >= 0; i--) if (pred.call(thisArg, this[i], i, this)) return i;
  return -1;
}

// ---- Object.groupBy / Map.groupBy ------------------------------------------

export function objectGroupBy<T, K extends PropertyKey>(items: Iterable<T>, key: (item: T, index: number) => K): Partial<Record<K, T[]>> {
  const out = Object.create(null) as Partial<Record<K, T[]>>;
  let i = 0;
  for (const item of items) {
    const k = key(item, i++);
    (out[k] ??= []).push(item);
  }
  return out;
}

export function mapGroupBy<T, K>(items: Iterable<T>, key: (item: T, index: number) => K): Map<K, T[]> {
  const out = new Map<K, T[]>();
  let i = 0;
  for (const item of items) {
    const k = key(item, i++);
    const list = out.get(k);
    if (list) list.push(item);
    else out.set(k, [item]);
  }
  return out;
}

// ---- Set methods -----------------------------------------------------------

interface SetLike<T> {
  size: number;
  has(v: T): boolean;
  keys(): Iterator<T>;
}

function iterate<T>(other: SetLike<T>, fn: (v: T) => void): void {
  const it = other.keys();
  for (let r = it.next(); !r.done; r = it.next()) fn(r.value);
}

const setMethods = {
  union<T>(this: Set<T>, other: SetLike<T>): Set<T> {
    const out = new Set(this);
    iterate(other, (v) => out.add(v));
    return out;
  },
  intersection<T>(this: Set<T>, other: SetLike<T>): Set<T> {
    const out = new Set<T>();
    for (const v of this) if (other.has(v)) out.add(v);
    return out;
  },
  difference<T>(this: Set<T>, other: SetLike<T>): Set<T> {
    const out = new Set<T>();
    for (const v of this) if (!other.has(v)) out.add(v);
    return out;
  },
  symmetricDifference<T>(this: Set<T>, other: SetLike<T>): Set<T> {
    const out = new Set(this);
    iterate(other, (v) => {
      if (this.has(v)) out.delete(v);
      else out.add(v);
    });
    return out;
  },
  isSubsetOf<T>(this: Set<T>, other: SetLike<T>): boolean {
    for (const v of this) if (!other.has(v)) return false;
    return true;
  },
  isSupersetOf<T>(this: Set<T>, other: SetLike<T>): boolean {
    let all = true;
    iterate(other, (v) => {
      if (!this.has(v)) all = false;
    });
    return all;
  },
  isDisjointFrom<T>(this: Set<T>, other: SetLike<T>): boolean {
    for (const v of this) if (other.has(v)) return false;
    return true;
  },
};

// ---- Strings and URLs -------------------------------------------------------

function stringIsWellFormed(this: string): boolean {
  return !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(String(this));
}

function stringToWellFormed(this: string): string {
  return String(this).replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "\uFFFD");
}

function urlCanParse(url: string, base?: string): boolean {
  try {
    new URL(url, base);
    return true;
  } catch {
    return false;
  }
}

// ---- DOM --------------------------------------------------------------------

interface CheckVisibilityOptions {
  checkOpacity?: boolean;
  checkVisibilityCSS?: boolean;
  opacityProperty?: boolean;
  visibilityProperty?: boolean;
}

function elementCheckVisibility(this: Element, options?: CheckVisibilityOptions): boolean {
  // Not rendered at all: display:none on it or an ancestor, or detached.
  if (!this.isConnected) return false;
  for (let el: Element | null = this; el; el = el.parentElement) {
    const style = getComputedStyle(el);
    if (style.display === "none") return false;
    if ((options?.checkOpacity || options?.opacityProperty) && style.opacity === "0") return false;
  }
  if (options?.checkVisibilityCSS || options?.visibilityProperty) {
    if (getComputedStyle(this).visibility !== "visible") return false;
  }
  return true;
}

/** Installs every missing API on the given global scope (the real one by default). */
export function installPolyfills(scope: typeof globalThis = globalThis): void {
  const g = scope as unknown as Record<string, unknown>;

  const abortSignal = g.AbortSignal as Record<string, unknown> | undefined;
  if (abortSignal) {
    define(abortSignal, "any", abortSignalAny as AnyFn);
    define(abortSignal, "timeout", abortSignalTimeout as AnyFn);
  }

  const promise = g.Promise as Record<string, unknown> | undefined;
  if (promise) define(promise, "withResolvers", promiseWithResolvers as AnyFn);

  const arrayProto = (g.Array as ArrayConstructor | undefined)?.prototype;
  if (arrayProto) {
    define(arrayProto, "toSorted", arrayToSorted as AnyFn);
    define(arrayProto, "toReversed", arrayToReversed as AnyFn);
    define(arrayProto, "toSpliced", arrayToSpliced as AnyFn);
    define(arrayProto, "with", arrayWith as AnyFn);
    define(arrayProto, "findLast", arrayFindLast as AnyFn);
    define(arrayProto, "findLastIndex", arrayFindLastIndex as AnyFn);
  }

  // All typed arrays share one hidden prototype.
  const uint8 = g.Uint8Array as { prototype: object } | undefined;
  if (uint8) {
    const typedProto = Object.getPrototypeOf(uint8.prototype) as object;
    define(typedProto, "toSorted", typedToSorted as AnyFn);
    define(typedProto, "toReversed", typedToReversed as AnyFn);
    define(typedProto, "with", typedWith as AnyFn);
  }

  const objectCtor = g.Object as Record<string, unknown> | undefined;
  if (objectCtor) define(objectCtor, "groupBy", objectGroupBy as AnyFn);
  const mapCtor = g.Map as Record<string, unknown> | undefined;
  if (mapCtor) define(mapCtor, "groupBy", mapGroupBy as AnyFn);

  const setProto = (g.Set as SetConstructor | undefined)?.prototype;
  if (setProto) {
    for (const [name, fn] of Object.entries(setMethods)) define(setProto, name, fn as AnyFn);
  }

  const stringProto = (g.String as StringConstructor | undefined)?.prototype;
  if (stringProto) {
    define(stringProto, "isWellFormed", stringIsWellFormed as AnyFn);
    define(stringProto, "toWellFormed", stringToWellFormed as AnyFn);
  }

  const urlCtor = g.URL as Record<string, unknown> | undefined;
  if (urlCtor) define(urlCtor, "canParse", urlCanParse as AnyFn);

  const elementProto = (g.Element as { prototype: object } | undefined)?.prototype;
  if (elementProto) define(elementProto, "checkVisibility", elementCheckVisibility as AnyFn);
}

installPolyfills();
