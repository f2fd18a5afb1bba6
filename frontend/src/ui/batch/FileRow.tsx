import { FolderOpen, X } from "lucide-react";
import { forwardRef, type ReactNode } from "react";
import { Button } from "../Button";
import { cn } from "../cn";
import { Tooltip } from "../Tooltip";
import { StatusIcon, type StatusTone } from "./StatusIcon";

export interface FileRowProps {
  tone: StatusTone;
  name: string;
  /** The status text of the file, as data for tests and styling. */
  status: string;
  /** The file's identity (its full path). */
  path: string;
  /** Saved with parts missing (a partial export): marked apart from a whole success. */
  partial?: boolean;
  nameMuted?: boolean;
  /** The detail area under the name. */
  children?: ReactNode;
  /** With both set, a remove button (cross icon) ends the row. */
  onRemove?: () => void;
  removeLabel?: string;
}

/** One file of a batch list: status icon, name on one truncated line, details, remove button. */
export const FileRow = forwardRef<HTMLLIElement, FileRowProps>(function FileRow(
  { tone, name, status, path, partial, nameMuted, children, onRemove, removeLabel },
  ref,
) {
  return (
    <li
      ref={ref}
      data-testid="batch-row"
      data-status={status}
      data-partial={partial || undefined}
      data-path={path}
      className="flex items-start gap-3 px-4 py-3"
    >
      <span className="flex h-5 items-center">
        <StatusIcon tone={tone} />
      </span>
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <span
          data-testid="batch-row-name"
          className={cn("truncate text-sm font-medium", nameMuted && "text-muted-foreground")}
        >
          {name}
        </span>
        {children}
      </div>
      {onRemove && removeLabel !== undefined && (
        <Button variant="ghost" size="iconSm" aria-label={removeLabel} onClick={onRemove} data-testid="batch-row-remove">
          <X className="h-4 w-4" aria-hidden="true" />
        </Button>
      )}
    </li>
  );
});

/** How many characters of a long file name stay visible at the end of a shortened path. */
const KEPT_END = 24;

/**
 * A path split where it may be shortened: the end (the file name, or the last
 * characters of a long one) always stays, so that names that differ only at
 * their end (" (2).docx") stay apart.
 */
export function splitForMiddleEllipsis(path: string): { head: string; tail: string } {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1;
  const name = path.slice(cut);
  const keep = name.length <= KEPT_END ? name.length : KEPT_END;
  return { head: path.slice(0, path.length - keep), tail: path.slice(path.length - keep) };
}

/** A path on one line, shortened in the middle when it does not fit. */
export function MiddleTruncatedPath({ path, className }: { path: string; className?: string }) {
  const { head, tail } = splitForMiddleEllipsis(path);
  return (
    <span className={cn("flex min-w-0 font-mono text-xs", className)} data-testid="middle-truncated">
      <span className="min-w-0 truncate">{head}</span>
      <span className="shrink-0 whitespace-pre">{tail}</span>
    </span>
  );
}

/** A link-style button showing the output path; it asks for the file to be shown in the file manager. */
export function RevealOutputButton({ path, label, onReveal }: { path: string; label: string; onReveal: () => void }) {
  return (
    <Tooltip content={path} side="top">
      <Button
        variant="link"
        size="sm"
        aria-label={label}
        onClick={onReveal}
        data-testid="batch-row-output"
        className="!h-auto min-w-0 max-w-full self-start gap-1.5 !p-0"
      >
        <FolderOpen className="h-3.5 w-3.5" aria-hidden="true" />
        <MiddleTruncatedPath path={path} />
      </Button>
    </Tooltip>
  );
}

/** Smaller muted text under a row's main text: why it failed, what was kept. */
export function RowNote({ children, className, testId = "batch-row-note" }: { children: ReactNode; className?: string; testId?: string }) {
  return (
    <span data-testid={testId} className={cn("block text-xs text-muted-foreground", className)}>
      {children}
    </span>
  );
}

/** Text cut to one line with its full wording in a tooltip (errors, notes). */
export function TruncatedText({ text, className }: { text: string; className?: string }) {
  return (
    <Tooltip content={text} side="top">
      <span data-testid="batch-row-text" className={cn("block truncate text-xs", className)}>
        {text}
      </span>
    </Tooltip>
  );
}

/** A thin bar and "completed / total"; an empty bar when the total is not known. */
export function PageProgress({ completed, total }: { completed: number; total: number }) {
  // A count can run ahead of the page count when pages are received again; never show more than all.
  const shown = total > 0 ? Math.max(0, Math.min(completed, total)) : Math.max(0, completed);
  const percent = total > 0 ? (shown / total) * 100 : 0;
  return (
    <div className="flex items-center gap-2" data-testid="batch-row-progress">
      <div
        className="h-1 min-w-0 flex-1 overflow-hidden rounded-full bg-border"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={Math.max(total, shown)}
        aria-valuenow={shown}
      >
        <div className="h-full bg-primary transition-[width] duration-300" style={{ width: `${percent}%` }} />
      </div>
      <span className="shrink-0 font-mono text-xs text-muted-foreground">
        {shown} / {total}
      </span>
    </div>
  );
}

/** What an empty list shows: a large title and the hint below it, centred. */
export function BatchEmptyState({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center" data-testid="batch-empty">
      <h2 className="font-serif text-2xl font-semibold">{title}</h2>
      {children}
    </div>
  );
}
