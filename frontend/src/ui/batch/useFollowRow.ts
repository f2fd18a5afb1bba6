import { useCallback, useEffect, useRef, type PointerEvent } from "react";

export interface FollowRowOptions {
  /** Index of the row to keep in view; -1 for none. */
  target: number;
  /**
   * Follow only when the target lies further down than the row last followed
   * (a run that moves forward through the list); otherwise every change of the
   * target is followed.
   */
  forwardOnly?: boolean;
  /** While true, scrolling by hand leaves no mark and an earlier mark is cleared. */
  keepClear?: boolean;
}

export interface FollowRow {
  /** The ref callback for the row of a file index. */
  rowRef: (index: number) => (el: HTMLElement | null) => void;
  /** Handlers for the scrolling list: turning the wheel, dragging by touch or by the scroll bar marks it. */
  listHandlers: {
    onWheel: () => void;
    onTouchMove: () => void;
    onPointerDown: (e: PointerEvent<HTMLElement>) => void;
  };
  /** Forgets the scrolled-by-hand mark and the row last followed. */
  clearMark: () => void;
  /** Whether the user has scrolled by hand since the mark was last cleared. */
  scrolledByHand: () => boolean;
}

/**
 * Keeps the row a run is working on in view, scrolling smoothly by as little as
 * needed, until the user scrolls the list by hand; from then on the list stays
 * where the user left it until the mark is cleared.
 */
export function useFollowRow({ target, forwardOnly = false, keepClear = false }: FollowRowOptions): FollowRow {
  const rows = useRef(new Map<number, HTMLElement>());
  const refCallbacks = useRef(new Map<number, (el: HTMLElement | null) => void>());
  const byHand = useRef(false);
  const lastFollowed = useRef(-1);
  const keepClearRef = useRef(keepClear);
  keepClearRef.current = keepClear;

  const rowRef = useCallback((index: number) => {
    let cb = refCallbacks.current.get(index);
    if (!cb) {
      cb = (el: HTMLElement | null) => {
        if (el) rows.current.set(index, el);
        else if (rows.current.get(index)) rows.current.delete(index);
      };
      refCallbacks.current.set(index, cb);
    }
    return cb;
  }, []);

  const clearMark = useCallback(() => {
    byHand.current = false;
    lastFollowed.current = -1;
  }, []);

  const mark = useCallback(() => {
    if (!keepClearRef.current) byHand.current = true;
  }, []);

  const onPointerDown = useCallback(
    (e: PointerEvent<HTMLElement>) => {
      // A press on the list's own scroll bar (outside its content box) is a drag by hand.
      const el = e.currentTarget;
      if (e.target !== el) return;
      const rect = el.getBoundingClientRect();
      if (e.clientX - rect.left > el.clientWidth || e.clientY - rect.top > el.clientHeight) mark();
    },
    [mark],
  );

  useEffect(() => {
    if (keepClear) clearMark();
  }, [keepClear, clearMark]);

  useEffect(() => {
    if (target < 0 || byHand.current) return;
    if (forwardOnly && target <= lastFollowed.current) return;
    const el = rows.current.get(target);
    if (!el) return;
    lastFollowed.current = target;
    if (typeof el.scrollIntoView === "function") el.scrollIntoView({ behavior: "smooth", block: "nearest" });
  }, [target, forwardOnly]);

  return {
    rowRef,
    listHandlers: { onWheel: mark, onTouchMove: mark, onPointerDown },
    clearMark,
    scrolledByHand: () => byHand.current,
  };
}
