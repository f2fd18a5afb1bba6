import * as ToggleGroup from "@radix-ui/react-toggle-group";
import { forwardRef, useId } from "react";
import { cn } from "../cn";

export interface FormatOption {
  value: string;
  /** Shown as it stands in every language. */
  label: string;
}

export interface FormatToggleProps {
  /** The visible label; it is also the group's accessible name. */
  label: string;
  options: readonly FormatOption[];
  /** The chosen value, "" when none is chosen. */
  value: string;
  /** Called with the new value, or "" when the choice is cleared. */
  onChange: (value: string) => void;
  /** Whether pressing the chosen item again clears the choice (else it stays chosen). */
  clearable?: boolean;
  disabled?: boolean;
  invalid?: boolean;
  /**
   * Read by assistive technology only, while invalid; it describes the group.
   * The screen says it aloud itself, next to its start button.
   */
  invalidMessage?: string;
  className?: string;
}

/**
 * The output-format choice of a batch: a labelled single-choice toggle row.
 * Focusing the group (its ref) puts the focus on the chosen item, or the first.
 */
export const FormatToggle = forwardRef<HTMLDivElement, FormatToggleProps>(function FormatToggle(
  { label, options, value, onChange, clearable = false, disabled = false, invalid = false, invalidMessage, className },
  ref,
) {
  const labelId = useId();
  const alertId = useId();
  const describe = invalid && invalidMessage ? alertId : undefined;
  return (
    <div className={cn("flex items-center gap-3", className)}>
      <span id={labelId} className={cn("text-sm font-medium", invalid ? "text-destructive" : "text-foreground")}>
        {label}
      </span>
      <ToggleGroup.Root
        ref={ref}
        type="single"
        value={value}
        onValueChange={(next: string) => {
          if (next === "" && !clearable) return;
          onChange(next);
        }}
        disabled={disabled}
        aria-labelledby={labelId}
        aria-invalid={invalid || undefined}
        aria-describedby={describe}
        data-testid="format-toggle"
        className="inline-flex items-center gap-1"
      >
        {options.map((o) => (
          <ToggleGroup.Item
            key={o.value}
            value={o.value}
            className={cn(
              "inline-flex h-8 items-center justify-center rounded-lg border px-3 text-sm font-medium transition-colors",
              "hover:bg-accent focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
              "disabled:pointer-events-none disabled:opacity-50",
              "data-[state=on]:border-primary data-[state=on]:bg-primary data-[state=on]:text-primary-foreground",
              invalid ? "border-destructive" : "border-input bg-card",
            )}
          >
            {o.label}
          </ToggleGroup.Item>
        ))}
      </ToggleGroup.Root>
      {describe && (
        <span id={alertId} className="sr-only">
          {invalidMessage}
        </span>
      )}
    </div>
  );
});
