/** Stands in for a tool screen that is not part of the program yet. */
export function PlaceholderScreen() {
  return <div className="flex-1" data-testid="placeholder-screen" />;
}
