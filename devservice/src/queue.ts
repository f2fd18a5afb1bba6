import { promises as fs } from 'node:fs'
import { probeImage } from './images.js'
import type { Recognizer } from './recognizer.js'
import type { PageRow, Store } from './store.js'

/** The little the queue needs of the service around it. */
export interface QueueHost {
  store: Store
  /** The recogniser in use now (the admin API may switch it). */
  recognizer(): Recognizer
  /** Delay before a queued page is recognised, milliseconds, as set now. */
  delayMs(): number
  /** Pages recognised at once. */
  workers: number
  log(message: string): void
}

/** Pages whose results must stay null (a recognition that never finishes), set by the admin API. */
export interface Hold {
  id: number
  pdfId?: string
  pageIndex?: number
}

/** Markdown to write for the next matching pages instead of what the recogniser would say. */
export interface ScriptedResult {
  id: number
  pdfId?: string
  pageIndex?: number
  markdown: string
  times: number
}

function matches(rule: { pdfId?: string; pageIndex?: number }, page: PageRow): boolean {
  return (rule.pdfId === undefined || rule.pdfId === page.pdf_id) && (rule.pageIndex === undefined || rule.pageIndex === page.page_index)
}

/**
 * Pages are recognised by a small pool of workers, each page after a short delay, like the real
 * service's worker pool; results go straight into desktop_pdf_pages where the client polls for them.
 */
export class RecognitionQueue {
  private readonly timers = new Set<NodeJS.Timeout>()
  private readonly ready: number[] = []
  private readonly queued = new Set<number>()
  private readonly held = new Set<number>()
  private readonly running = new Set<Promise<void>>()
  private closed = false
  private roomWaiters: (() => void)[] = []
  holds: Hold[] = []
  scripted: ScriptedResult[] = []
  private nextRuleId = 1

  constructor(private readonly host: QueueHost) {}

  enqueue(pageId: number): void {
    if (this.closed || this.queued.has(pageId)) return
    this.queued.add(pageId)
    const delay = this.host.delayMs()
    if (delay === 0) {
      this.ready.push(pageId)
      this.pump()
      return
    }
    const t = setTimeout(() => {
      this.timers.delete(t)
      this.ready.push(pageId)
      this.pump()
    }, delay)
    this.timers.add(t)
  }

  /** Re-queues every page that was waiting when the process last stopped. */
  resume(): void {
    for (const p of this.host.store.pendingPages()) this.enqueue(p.id)
  }

  addHold(rule: Omit<Hold, 'id'>): Hold {
    const hold = { id: this.nextRuleId++, ...rule }
    this.holds.push(hold)
    return hold
  }

  /** Lifts every hold; the held pages are recognised now. */
  releaseHolds(): number {
    this.holds = []
    const ids = [...this.held]
    this.held.clear()
    for (const id of ids) this.enqueue(id)
    return ids.length
  }

  heldPages(): number[] {
    return [...this.held]
  }

  addScripted(rule: Omit<ScriptedResult, 'id'>): ScriptedResult {
    const s = { id: this.nextRuleId++, ...rule }
    this.scripted.push(s)
    return s
  }

  clearRules(): void {
    this.holds = []
    this.scripted = []
    this.held.clear()
  }

  /** Pages waiting for a worker beyond which uploads are answered only once the line moves. */
  get backlogLimit(): number {
    return Math.max(1, this.host.workers) * 4
  }

  /**
   * Resolves once fewer than `backlogLimit` pages wait for a worker, or after `maxWaitMs`. Upload
   * answers wait on it, so a client pacing its uploads by the answers does not pile up pages whose
   * recognition would start only after its time-out for them ran out.
   */
  room(maxWaitMs: number): Promise<void> {
    if (this.closed || this.ready.length < this.backlogLimit) return Promise.resolve()
    return new Promise<void>((resolve) => {
      const done = () => {
        clearTimeout(timer)
        this.roomWaiters = this.roomWaiters.filter((w) => w !== done)
        resolve()
      }
      const timer = setTimeout(done, maxWaitMs)
      this.roomWaiters.push(done)
    })
  }

  /** Resolves when nothing is queued or being recognised (tests). */
  async idle(): Promise<void> {
    while (this.queued.size > 0 || this.running.size > 0) {
      if (this.running.size > 0) await Promise.all(this.running)
      else await new Promise((r) => setTimeout(r, 5))
    }
  }

  private pump(): void {
    while (!this.closed && this.ready.length > 0 && this.running.size < Math.max(1, this.host.workers)) {
      const id = this.ready.shift()!
      const work: Promise<void> = this.process(id)
        .catch((e: unknown) => this.host.log(`[recognition] page ${id} failed: ${(e as Error).message}`))
        .finally(() => {
          this.queued.delete(id)
          this.running.delete(work)
          this.pump()
        })
      this.running.add(work)
      if (this.ready.length < this.backlogLimit) for (const wake of [...this.roomWaiters]) wake()
    }
  }

  private async process(id: number): Promise<void> {
    const { store, log } = this.host
    const page = store.pageById(id)
    if (!page || page.result !== null || !page.image_path) return
    if (!store.liveJob(page.pdf_id)) return
    if (this.holds.some((h) => matches(h, page))) {
      this.held.add(id)
      return
    }
    const file = page.image_path
    try {
      const data = await fs.readFile(file)
      const info = probeImage(data)
      if (!info) throw new Error('stored page image is not readable')
      const script = this.scripted.find((s) => matches(s, page))
      let markdown: string
      if (script) {
        markdown = script.markdown
        if (--script.times === 0) this.scripted = this.scripted.filter((s) => s !== script)
      } else {
        markdown = await this.host.recognizer().page(data, info, page.page_index)
      }
      if (store.completePage(id, markdown)) {
        log(`[recognition] ${page.pdf_id} page ${page.page_index + 1} done (${markdown.length} characters)`)
      }
    } catch (e) {
      // No result will come for this page: give its credit back; a new upload re-arms it.
      log(`[recognition] ${page.pdf_id} page ${page.page_index + 1} failed: ${(e as Error).message}`)
      store.transaction(() => {
        const current = store.pageById(id)
        if (current && current.result === null && current.charged) {
          store.failPage(id)
          store.refund(current.user_id, 1, 'page refund', `${current.pdf_id}#${current.page_index}`)
        }
      })
    } finally {
      await fs.rm(file, { force: true }).catch(() => undefined)
    }
  }

  async close(): Promise<void> {
    this.closed = true
    for (const wake of [...this.roomWaiters]) wake()
    for (const t of this.timers) clearTimeout(t)
    this.timers.clear()
    await Promise.all(this.running)
  }
}
