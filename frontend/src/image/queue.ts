/**
 * A queue that runs work strictly one at a time in call order. Each call waits
 * until the previous work has settled, succeeded or failed, and receives only
 * its own outcome.
 */
export function createSerialQueue(): <T>(work: () => Promise<T>) => Promise<T> {
  let tail: Promise<void> = Promise.resolve();
  return <T>(work: () => Promise<T>): Promise<T> => {
    const result = tail.then(work);
    tail = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  };
}
