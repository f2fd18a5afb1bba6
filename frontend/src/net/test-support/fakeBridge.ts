// A bridge transport for unit tests: answers native calls from handlers, records
// every call and every log message, and lets the test emit native events.
import { BridgeTransport, MethodId, setTransport } from "../../bridge";

export type LogLevel = "debug" | "info" | "warning" | "error";

export interface LoggedLine {
  level: LogLevel;
  message: string;
}

type Handler = (args: unknown[]) => unknown;

const LOG_IDS = new Map<number, LogLevel>([
  [MethodId.Log_Debug, "debug"],
  [MethodId.Log_Info, "info"],
  [MethodId.Log_Warning, "warning"],
  [MethodId.Log_Error, "error"],
]);

export class FakeBridge implements BridgeTransport {
  readonly calls: Array<{ id: number; args: unknown[] }> = [];
  readonly logs: LoggedLine[] = [];
  private handlers = new Map<number, Handler>();
  private listeners = new Map<string, Set<(data: unknown) => void>>();

  /** Answers calls of a method id; a throwing handler makes the call fail with that error. */
  on(id: number, handler: Handler): this {
    this.handlers.set(id, handler);
    return this;
  }

  async invoke(methodId: number, args: unknown[]): Promise<unknown> {
    const level = LOG_IDS.get(methodId);
    if (level) {
      this.logs.push({ level, message: String(args[0]) });
      return null;
    }
    this.calls.push({ id: methodId, args });
    const h = this.handlers.get(methodId);
    if (!h) throw new Error(`no fake answer for method ${methodId}`);
    return await h(args);
  }

  subscribe(name: string, handler: (data: unknown) => void): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    set.add(handler);
    return () => set?.delete(handler);
  }

  /** Delivers a native event to every subscriber, as the shell would. */
  emit(name: string, data: unknown): void {
    for (const h of [...(this.listeners.get(name) ?? [])]) h(data);
  }

  listenerCount(name: string): number {
    return this.listeners.get(name)?.size ?? 0;
  }

  callsOf(id: number): unknown[][] {
    return this.calls.filter((c) => c.id === id).map((c) => c.args);
  }

  /** Everything the native log received, one line per message. */
  logText(): string {
    return this.logs.map((l) => `${l.level}: ${l.message}`).join("\n");
  }
}

/** Installs a fresh fake bridge as the transport and returns it. */
export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  setTransport(fake);
  return fake;
}
