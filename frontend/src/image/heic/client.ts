// The page side of the HEIC converter. Its worker (with the libheif module
// inlined) starts on the first HEIC/HEIF image and is stopped after a while
// without work, which gives its memory back.
import HeicWorker from "./worker?worker&inline";
import type { HeicReply, HeicRequest } from "./protocol";

/** How long an idle worker is kept for the next HEIC image. */
const IDLE_MS = 30_000;
/**
 * A conversion still unanswered after this long is given up and the worker
 * stopped, so that one broken file cannot hold up every image queued after it.
 */
const CONVERSION_LIMIT_MS = 180_000;

interface Pending {
  resolve: (data: ArrayBuffer) => void;
  reject: (e: Error) => void;
}

let worker: Worker | null = null;
let nextId = 1;
const pending = new Map<number, Pending>();
let idleTimer: ReturnType<typeof setTimeout> | null = null;

function stopWorker(reason: string): void {
  const w = worker;
  worker = null;
  w?.terminate();
  const waiting = [...pending.values()];
  pending.clear();
  for (const p of waiting) p.reject(new Error(reason));
}

function ensureWorker(): Worker {
  if (worker) return worker;
  const w: Worker = new HeicWorker();
  w.onmessage = (event: MessageEvent<HeicReply>) => {
    const reply = event.data;
    const p = pending.get(reply.id);
    if (!p) return;
    pending.delete(reply.id);
    if (reply.data) p.resolve(reply.data);
    else p.reject(new Error(reply.error || "HEIC conversion failed"));
    scheduleIdleStop();
  };
  w.onerror = (event: ErrorEvent) => {
    event.preventDefault();
    if (worker === w) stopWorker(`HEIC converter failed: ${event.message || "the worker stopped"}`);
  };
  w.onmessageerror = () => {
    if (worker === w) stopWorker("HEIC converter failed: unreadable answer");
  };
  worker = w;
  return w;
}

function scheduleIdleStop(): void {
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = null;
  if (pending.size > 0) return;
  idleTimer = setTimeout(() => {
    idleTimer = null;
    if (pending.size === 0 && worker) stopWorker("HEIC converter stopped");
  }, IDLE_MS);
}

export interface HeicConversion {
  /** The HEIC/HEIF file. */
  blob: Blob;
  /** The output type, "image/jpeg". */
  type: string;
  /** Encoder quality from 0 to 1. */
  quality: number;
}

/** Converts the first top-level image of a HEIC/HEIF file, rendered opaque, to the given type. */
export async function heicTo({ blob, type, quality }: HeicConversion): Promise<Blob> {
  const data = await blob.arrayBuffer();
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = null;
  const w = ensureWorker();
  const id = nextId++;
  const out = await new Promise<ArrayBuffer>((resolve, reject) => {
    const limit = setTimeout(() => {
      if (pending.has(id) && worker === w) stopWorker("HEIC conversion timed out");
    }, CONVERSION_LIMIT_MS);
    pending.set(id, {
      resolve: (v) => {
        clearTimeout(limit);
        resolve(v);
      },
      reject: (e) => {
        clearTimeout(limit);
        reject(e);
      },
    });
    const request: HeicRequest = { id, data, type, quality };
    try {
      w.postMessage(request, [data]);
    } catch (e) {
      pending.delete(id);
      reject(e instanceof Error ? e : new Error(String(e)));
    }
  });
  return new Blob([out], { type });
}
