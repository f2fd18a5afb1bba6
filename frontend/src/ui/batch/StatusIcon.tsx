import { Ban, ChartPie, CircleAlert, CircleCheck, CirclePause, LoaderCircle } from "lucide-react";
import { cn } from "../cn";

/**
 * What a row's icon says about its file. Each tool maps its own statuses onto
 * these: waiting files show nothing, failed ones a problem, files that will not
 * be processed (unreadable, discarded) an inactive mark, work saved with parts
 * missing (a partial export) a partial mark, work the user stopped (kept to be
 * continued, nothing wrong with it) a paused mark.
 */
export type StatusTone = "none" | "working" | "success" | "partial" | "paused" | "problem" | "inactive";

const iconClass = "h-4 w-4 shrink-0";

export function StatusIcon({ tone, className }: { tone: StatusTone; className?: string }) {
  const common = { "aria-hidden": true as const, "data-tone": tone };
  switch (tone) {
    case "working":
      return <LoaderCircle {...common} className={cn(iconClass, "animate-spin text-primary", className)} />;
    case "success":
      return <CircleCheck {...common} className={cn(iconClass, "text-success", className)} />;
    case "partial":
      return <ChartPie {...common} className={cn(iconClass, "text-warning", className)} />;
    case "paused":
      return <CirclePause {...common} className={cn(iconClass, "text-muted-foreground", className)} />;
    case "problem":
      return <CircleAlert {...common} className={cn(iconClass, "text-destructive", className)} />;
    case "inactive":
      return <Ban {...common} className={cn(iconClass, "text-muted-foreground", className)} />;
    default:
      // Keeps the name column aligned with the rows that do have an icon.
      return <span {...common} className={cn(iconClass, "inline-block", className)} />;
  }
}
