// How calls reach the native half. In the desktop window this is the Qt web
// channel object "bridge"; tests and Node tools install their own transport.

export interface BridgeTransport {
  /** Sends one call; resolves with the decoded JSON result, rejects with the native error text. */
  invoke(methodId: number, args: unknown[]): Promise<unknown>;
  /** Subscribes to a named native event; returns the unsubscribe function. */
  subscribe(name: string, handler: (data: unknown) => void): () => void;
}

interface QtBridgeObject {
  call(seq: number, methodId: number, argsJson: string): void;
  reply: { connect(cb: (seq: number, ok: boolean, payload: string) => void): void };
  event: { connect(cb: (name: string, dataJson: string) => void): void };
}

interface QWebChannelCtor {
  new (transport: unknown, ready: (channel: { objects: Record<string, unknown> }) => void): unknown;
}

declare global {
  interface Window {
    qt?: { webChannelTransport?: unknown };
    QWebChannel?: QWebChannelCtor;
  }
}

type Pending = { resolve: (v: unknown) => void; reject: (e: Error) => void };

/** Transport over the Qt web channel: call(seq, id, argsJson) answered by reply(seq, ok, payload). */
export class QtChannelTransport implements BridgeTransport {
  private seq = 0;
  private pending = new Map<number, Pending>();
  private listeners = new Map<string, Set<(data: unknown) => void>>();
  private ready: Promise<QtBridgeObject>;

  constructor() {
    this.ready = new Promise<QtBridgeObject>((resolve, reject) => {
      const w = typeof window !== "undefined" ? window : undefined;
      if (!w?.QWebChannel || !w.qt?.webChannelTransport) {
        reject(new Error("native bridge unavailable: the page is not running inside the desktop window"));
        return;
      }
      new w.QWebChannel(w.qt.webChannelTransport, (channel) => {
        const obj = channel.objects.bridge as QtBridgeObject | undefined;
        if (!obj) {
          reject(new Error("native bridge unavailable: no bridge object"));
          return;
        }
        obj.reply.connect((seq, ok, payload) => this.onReply(seq, ok, payload));
        obj.event.connect((name, dataJson) => this.onEvent(name, dataJson));
        resolve(obj);
      });
    });
    // Keep an unavailable bridge from surfacing as an unhandled rejection; each call reports it.
    this.ready.catch(() => undefined);
  }

  async invoke(methodId: number, args: unknown[]): Promise<unknown> {
    const obj = await this.ready;
    const seq = ++this.seq;
    const argsJson = JSON.stringify(args);
    return new Promise<unknown>((resolve, reject) => {
      this.pending.set(seq, { resolve, reject });
      obj.call(seq, methodId, argsJson);
    });
  }

  subscribe(name: string, handler: (data: unknown) => void): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    set.add(handler);
    return () => {
      set?.delete(handler);
    };
  }

  private onReply(seq: number, ok: boolean, payload: string): void {
    const p = this.pending.get(seq);
    if (!p) return;
    this.pending.delete(seq);
    if (!ok) {
      p.reject(new Error(payload));
      return;
    }
    if (payload === "" || payload === undefined || payload === null) {
      p.resolve(null);
      return;
    }
    try {
      p.resolve(JSON.parse(payload));
    } catch {
      p.reject(new Error("invalid reply from native code"));
    }
  }

  private onEvent(name: string, dataJson: string): void {
    const set = this.listeners.get(name);
    if (!set || set.size === 0) return;
    let data: unknown = null;
    try {
      data = dataJson ? JSON.parse(dataJson) : null;
    } catch {
      data = dataJson;
    }
    for (const h of [...set]) {
      try {
        h(data);
      } catch (e) {
        console.error("event handler failed", e);
      }
    }
  }
}

let current: BridgeTransport | null = null;

export function getTransport(): BridgeTransport {
  if (!current) current = new QtChannelTransport();
  return current;
}

/** Replaces the transport (tests, Node tools). Passing null restores the default on next use. */
export function setTransport(t: BridgeTransport | null): void {
  current = t;
}
