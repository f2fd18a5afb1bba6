// The program's one run scheduler, made on first use and shared by every screen and every
// other source of work (see scheduler.ts).
import { AppLog } from "../bridge";
import { RunScheduler } from "./scheduler";

export * from "./scheduler";
export { sessionRunAccount, type SessionSource } from "./account";

let scheduler: RunScheduler | null = null;

/** The program's scheduler. */
export function programScheduler(): RunScheduler {
  scheduler ??= new RunScheduler({ log: (line) => AppLog.info(line) });
  return scheduler;
}
