import { forwardRef } from "react";
import { cn } from "../cn";

export const SUMMARY_SEPARATOR = " · ";

/** Drops the empty parts and joins the rest with a middle dot. */
export function joinSummary(parts: ReadonlyArray<string | false | null | undefined>): string {
  return parts.filter((p): p is string => typeof p === "string" && p !== "").join(SUMMARY_SEPARATOR);
}

/**
 * The batch's one-line summary. It is a polite live region, so assistive
 * technology reads each new text once the user is idle, without moving focus.
 * The region stays in the page while empty: a region added together with its
 * first text is often not announced. It takes the focus when a run starts (the
 * start button goes away), so it can be focused but is no tab stop.
 */
export const SummaryLine = forwardRef<
  HTMLParagraphElement,
  { parts: ReadonlyArray<string | false | null | undefined>; className?: string }
>(function SummaryLine({ parts, className }, ref) {
  return (
    <p
      ref={ref}
      tabIndex={-1}
      role="status"
      aria-live="polite"
      aria-atomic="true"
      data-testid="batch-summary"
      className={cn("min-w-0 rounded-sm text-sm text-muted-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring", className)}
    >
      {joinSummary(parts)}
    </p>
  );
});
