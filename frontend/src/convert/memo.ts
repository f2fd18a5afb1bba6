// Remembered results of converting formulas. Pages repeat formulas (a variable,
// a recurring equation), and rendering one and converting it costs far more
// than looking it up. The cached values are never changed by their users.

interface Outcome<T> {
  value?: T;
  error?: unknown;
}

export class BoundedMemo<T> {
  private readonly outcomes = new Map<string, Outcome<T>>();

  constructor(private readonly limit: number) {}

  /** The result of `compute` for `key`, computed once; a failure is remembered and thrown again. */
  get(key: string, compute: () => T): T {
    let outcome = this.outcomes.get(key);
    if (!outcome) {
      try {
        outcome = { value: compute() };
      } catch (error) {
        outcome = { error };
      }
      // The oldest entry goes first, so a long document keeps its memory bounded.
      if (this.outcomes.size >= this.limit) this.outcomes.delete(this.outcomes.keys().next().value as string);
      this.outcomes.set(key, outcome);
    }
    if ("error" in outcome) throw outcome.error;
    return outcome.value as T;
  }

  get size(): number {
    return this.outcomes.size;
  }
}
