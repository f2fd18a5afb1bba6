import { useEffect, useRef, type ReactNode } from "react";
import { cn } from "./cn";

// Screens are shown on navigation (and after signing in): the focus goes to
// the new screen's heading, so that the next Tab starts at the top of it and a
// screen reader reads where the user arrived, instead of the focus dropping to
// the page body.

let mounts = 0;

/** How many screen headings have been shown so far (to tell whether a screen changed meanwhile). */
export function screenHeadingMounts(): number {
  return mounts;
}

/** Puts the focus on the shown screen's heading; false when there is none. */
export function focusScreenHeading(): boolean {
  const el = document.querySelector<HTMLElement>("[data-screen-heading]");
  if (!el) return false;
  el.focus({ preventScroll: true });
  return true;
}

/**
 * A screen's title as its first-level heading, for assistive technology (the
 * screen shows its name elsewhere). It takes the focus when the screen is shown.
 */
export function ScreenHeading({ children, className }: { children: ReactNode; className?: string }) {
  const ref = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    mounts += 1;
    ref.current?.focus({ preventScroll: true });
  }, []);
  return (
    <h1 ref={ref} tabIndex={-1} data-screen-heading="" className={cn("sr-only", className)}>
      {children}
    </h1>
  );
}
