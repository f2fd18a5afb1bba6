// A run's progress in the window title, so that a glance at the task bar tells
// how far it got: one overall figure ("37% · Quillan Desktop").

let titleBeforeRun: string | null = null;
let owner: string | null = null;
/** The run's overall figure in percent, or null while nothing runs (the tray shows it too). */
let percentNow: number | null = null;
const progressListeners = new Set<(percent: number | null) => void>();

function reportProgress(percent: number | null): void {
  if (percent === percentNow) return;
  percentNow = percent;
  for (const listener of [...progressListeners]) listener(percent);
}

/** Calls `listener` with the run's figure now and whenever it changes; returns the unsubscribe function. */
export function onRunProgress(listener: (percent: number | null) => void): () => void {
  progressListeners.add(listener);
  listener(percentNow);
  return () => progressListeners.delete(listener);
}

function percentOf(done: number, total: number): number {
  return total > 0 ? Math.floor((Math.max(0, Math.min(done, total)) / total) * 100) : 0;
}

/** The title for `done` of `total` units of work (pages or images) over `base`. */
export function progressTitle(done: number, total: number, base: string): string {
  return `${percentOf(done, total)}% · ${base}`;
}

/** Shows a run's progress; `who` names the run, so that only it clears the title again. */
export function showRunProgress(who: string, done: number, total: number): void {
  if (typeof document === "undefined") return;
  if (titleBeforeRun === null) titleBeforeRun = document.title;
  owner = who;
  document.title = progressTitle(done, total, titleBeforeRun);
  reportProgress(percentOf(done, total));
}

/** Puts the title back once `who`'s run has ended (another run's figure stays). */
export function clearRunProgress(who: string): void {
  if (typeof document === "undefined" || owner !== who) return;
  if (titleBeforeRun !== null) document.title = titleBeforeRun;
  titleBeforeRun = null;
  owner = null;
  reportProgress(null);
}
