import { cn } from "../cn";

/**
 * Why Start did not begin, in words next to the button ("Choose an output
 * format to start."). It is an assertive live region, present while empty (and
 * then taking no room) so that its first message is announced.
 */
export function StartHint({ messages, className }: { messages: readonly string[]; className?: string }) {
  return (
    <p role="alert" aria-live="assertive" data-testid="start-hint" className={cn("text-sm text-destructive empty:sr-only", className)}>
      {messages.join(" ")}
    </p>
  );
}
