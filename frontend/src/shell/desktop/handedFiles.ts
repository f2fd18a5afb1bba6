// Files handed over by a later start of the program (or given to this one on its command line),
// waiting for the screen whose list they join. A screen takes its files while its list may grow,
// exactly as it takes a drop; until then they wait here (its run is going, or it was not opened).
import { useEffect, useRef } from "react";
import type { ImageMode } from "../../image/types";

export type HandedScreen = "pdf" | ImageMode;

type Listener = () => void;

export class HandedFiles {
  private readonly queues = new Map<HandedScreen, string[]>();
  private readonly accepting = new Map<HandedScreen, number>();
  private readonly listeners = new Set<Listener>();

  /** Queues paths for a screen (a path already waiting there is not queued twice). */
  add(screen: HandedScreen, paths: readonly string[]): void {
    if (paths.length === 0) return;
    const queue = this.queues.get(screen) ?? [];
    for (const p of paths) if (!queue.includes(p)) queue.push(p);
    this.queues.set(screen, queue);
    for (const l of [...this.listeners]) l();
  }

  /** The paths waiting for a screen, removed. */
  take(screen: HandedScreen): string[] {
    const queue = this.queues.get(screen) ?? [];
    this.queues.delete(screen);
    return queue;
  }

  waiting(screen: HandedScreen): number {
    return this.queues.get(screen)?.length ?? 0;
  }

  /** Whether a screen takes files now (shown, and its list may grow). */
  isAccepting(screen: HandedScreen): boolean {
    return (this.accepting.get(screen) ?? 0) > 0;
  }

  /** Marks a screen as taking files until the returned function is called. */
  markAccepting(screen: HandedScreen): () => void {
    this.accepting.set(screen, (this.accepting.get(screen) ?? 0) + 1);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.accepting.set(screen, Math.max(0, (this.accepting.get(screen) ?? 1) - 1));
    };
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Forgets everything (tests). */
  clear(): void {
    this.queues.clear();
    this.accepting.clear();
    this.listeners.clear();
  }
}

export const handedFiles = new HandedFiles();

/**
 * For a screen: while `accepting`, the files handed over for it join its list through `add` (the
 * same call a drop makes), now and whenever more arrive.
 */
export function useHandedFiles(screen: HandedScreen, accepting: boolean, add: (paths: string[]) => void): void {
  const latest = useRef(add);
  latest.current = add;
  useEffect(() => {
    if (!accepting) return undefined;
    const release = handedFiles.markAccepting(screen);
    const drain = () => {
      const paths = handedFiles.take(screen);
      if (paths.length > 0) latest.current(paths);
    };
    drain();
    const unsubscribe = handedFiles.subscribe(drain);
    return () => {
      unsubscribe();
      release();
    };
  }, [screen, accepting]);
}
