import { createHash } from 'node:crypto'
import type { RequestContext } from './http.js'

/** One scripted misbehaviour of a route, as posted to the admin API. */
export interface FaultScript {
  /** HTTP method to match; any when absent. */
  method?: string
  /** Exact path, or a prefix when it ends with "*". */
  path: string
  /** Every entry must equal a query parameter, a JSON body member or a multipart field of the request. */
  match?: Record<string, string | number | boolean>
  /** Answer with this status instead of the real handler (or, with `after`, instead of its answer). */
  status?: number
  /** Body of the scripted answer: a text as is, anything else as JSON; no body when absent. */
  body?: unknown
  headers?: Record<string, string>
  /** Wait this long first. */
  delayMs?: number
  /** Close the connection without any answer. */
  drop?: boolean
  /** Let the real handler run first, then replace or drop its answer (the work is done, the answer lost). */
  after?: boolean
  /** Number of requests the fault applies to; 0 means every one. Default 1. */
  times?: number
  /** Let this many matching requests through untouched first. */
  skip?: number
}

export interface Fault extends Required<Pick<FaultScript, 'path' | 'times' | 'skip'>> {
  id: number
  script: FaultScript
  hits: number
}

export class FaultScriptError extends Error {}

function isObj(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v)
}

function nonNegInt(v: unknown, name: string, max: number): number | undefined {
  if (v === undefined) return undefined
  if (typeof v !== 'number' || !Number.isInteger(v) || v < 0 || v > max) {
    throw new FaultScriptError(`${name} must be an integer from 0 to ${max}`)
  }
  return v
}

export function parseFaultScript(raw: unknown): FaultScript {
  if (!isObj(raw)) throw new FaultScriptError('a fault must be a JSON object')
  const known = new Set(['method', 'path', 'match', 'status', 'body', 'headers', 'delayMs', 'drop', 'after', 'times', 'skip'])
  for (const k of Object.keys(raw)) if (!known.has(k)) throw new FaultScriptError(`unknown fault field "${k}"`)
  if (typeof raw.path !== 'string' || !raw.path.startsWith('/')) throw new FaultScriptError('path must be a text starting with "/"')
  const script: FaultScript = { path: raw.path }
  if (raw.method !== undefined) {
    if (typeof raw.method !== 'string' || !/^[A-Za-z]+$/.test(raw.method)) throw new FaultScriptError('method must be an HTTP method')
    script.method = raw.method.toUpperCase()
  }
  if (raw.match !== undefined) {
    if (!isObj(raw.match)) throw new FaultScriptError('match must be an object')
    for (const [k, v] of Object.entries(raw.match)) {
      if (!['string', 'number', 'boolean'].includes(typeof v)) throw new FaultScriptError(`match.${k} must be a text, number or boolean`)
    }
    script.match = raw.match as Record<string, string | number | boolean>
  }
  if (raw.status !== undefined) {
    if (typeof raw.status !== 'number' || !Number.isInteger(raw.status) || raw.status < 200 || raw.status > 599) {
      throw new FaultScriptError('status must be an integer from 200 to 599')
    }
    script.status = raw.status
  }
  if (raw.body !== undefined) script.body = raw.body
  if (raw.headers !== undefined) {
    if (!isObj(raw.headers) || Object.values(raw.headers).some((v) => typeof v !== 'string')) {
      throw new FaultScriptError('headers must map names to texts')
    }
    script.headers = raw.headers as Record<string, string>
  }
  script.delayMs = nonNegInt(raw.delayMs, 'delayMs', 600_000)
  if (raw.drop !== undefined) {
    if (typeof raw.drop !== 'boolean') throw new FaultScriptError('drop must be a boolean')
    script.drop = raw.drop
  }
  if (raw.after !== undefined) {
    if (typeof raw.after !== 'boolean') throw new FaultScriptError('after must be a boolean')
    script.after = raw.after
  }
  script.times = nonNegInt(raw.times, 'times', 1_000_000)
  script.skip = nonNegInt(raw.skip, 'skip', 1_000_000)
  if (script.status === undefined && !script.drop && script.delayMs === undefined) {
    throw new FaultScriptError('a fault needs at least one of status, drop or delayMs')
  }
  if (script.status !== undefined && script.drop) throw new FaultScriptError('status and drop exclude each other')
  if (script.after && script.status === undefined && !script.drop) throw new FaultScriptError('after needs status or drop')
  if (script.body !== undefined && script.status === undefined) throw new FaultScriptError('body needs a status')
  return script
}

/** The values a fault's `match` may look at: query, JSON body members, multipart fields. */
export async function requestFacts(ctx: RequestContext): Promise<Record<string, string>> {
  const facts: Record<string, string> = {}
  for (const [k, v] of ctx.url.searchParams) facts[k] = v
  const ct = ctx.contentType()
  if (ct === 'application/json' || ct.endsWith('+json')) {
    try {
      const v = JSON.parse(ctx.body.toString('utf8')) as unknown
      if (isObj(v)) {
        for (const [k, val] of Object.entries(v)) {
          if (val === null || ['string', 'number', 'boolean'].includes(typeof val)) facts[k] = String(val)
        }
      }
    } catch {
      // not JSON: nothing to match on
    }
  } else if (ctx.isMultipart()) {
    const form = await ctx.multipartForLog()
    if (form) Object.assign(facts, form.fields)
  }
  return facts
}

export class FaultBook {
  private faults: Fault[] = []
  private nextId = 1

  add(script: FaultScript): Fault {
    const fault: Fault = { id: this.nextId++, script, path: script.path, times: script.times ?? 1, skip: script.skip ?? 0, hits: 0 }
    this.faults.push(fault)
    return fault
  }

  list(): Fault[] {
    return this.faults.map((f) => ({ ...f }))
  }

  remove(id: number): boolean {
    const before = this.faults.length
    this.faults = this.faults.filter((f) => f.id !== id)
    return this.faults.length !== before
  }

  clear(): void {
    this.faults = []
  }

  get size(): number {
    return this.faults.length
  }

  /** Finds the first fault for this request and uses it up by one. */
  async take(ctx: RequestContext): Promise<Fault | undefined> {
    if (this.faults.length === 0) return undefined
    let facts: Record<string, string> | undefined
    for (const f of this.faults) {
      if (f.script.method && f.script.method !== ctx.method) continue
      const p = f.script.path
      if (p.endsWith('*') ? !ctx.path.startsWith(p.slice(0, -1)) : ctx.path !== p) continue
      if (f.script.match) {
        facts ??= await requestFacts(ctx)
        const ok = Object.entries(f.script.match).every(([k, v]) => facts![k] === String(v))
        if (!ok) continue
      }
      if (f.skip > 0) {
        f.skip--
        return undefined
      }
      f.hits++
      if (f.times > 0) {
        f.times--
        if (f.times === 0) this.faults = this.faults.filter((x) => x !== f)
      }
      return f
    }
    return undefined
  }
}

export interface RecordedFile {
  fieldName: string
  fileName: string
  contentType: string
  size: number
  sha256: string
}

export interface RecordedRequest {
  id: number
  time: string
  method: string
  path: string
  query: Record<string, string>
  headers: Record<string, string>
  /** The body as text when it is textual (JSON, forms), at most 64 KiB. */
  bodyText?: string
  json?: unknown
  form?: { fields: Record<string, string>; files: RecordedFile[] }
  bodyBytes: number
  status?: number
  faultId?: number
  dropped?: boolean
}

const MAX_RECORDS = 2000
const MAX_TEXT = 64 * 1024

/** What clients sent, kept in memory only, for tests to read back through the admin API. */
export class RequestRecorder {
  private records: RecordedRequest[] = []
  private nextId = 1

  async record(ctx: RequestContext): Promise<RecordedRequest> {
    const headers: Record<string, string> = {}
    for (const [k, v] of Object.entries(ctx.headers)) {
      if (v !== undefined) headers[k] = Array.isArray(v) ? v.join(', ') : v
    }
    const query: Record<string, string> = {}
    for (const [k, v] of ctx.url.searchParams) query[k] = v
    const rec: RecordedRequest = {
      id: this.nextId++,
      time: new Date().toISOString(),
      method: ctx.method,
      path: ctx.path,
      query,
      headers,
      bodyBytes: ctx.body.length,
    }
    const ct = ctx.contentType()
    if (ctx.isMultipart()) {
      const form = await ctx.multipartForLog()
      if (form) {
        rec.form = {
          fields: { ...form.fields },
          files: form.files.map((f) => ({
            fieldName: f.fieldName,
            fileName: f.fileName,
            contentType: f.contentType,
            size: f.data.length,
            sha256: createHash('sha256').update(f.data).digest('hex'),
          })),
        }
      }
    } else if (ctx.body.length > 0 && (ct === '' || ct.startsWith('text/') || ct.includes('json') || ct.includes('x-www-form-urlencoded'))) {
      rec.bodyText = ctx.body.subarray(0, MAX_TEXT).toString('utf8')
      try {
        rec.json = JSON.parse(ctx.body.toString('utf8'))
      } catch {
        // not JSON
      }
    }
    this.records.push(rec)
    if (this.records.length > MAX_RECORDS) this.records.splice(0, this.records.length - MAX_RECORDS)
    return rec
  }

  list(filter: { method?: string; path?: string; sinceId?: number }): RecordedRequest[] {
    return this.records.filter((r) => {
      if (filter.method && r.method !== filter.method.toUpperCase()) return false
      if (filter.path) {
        const p = filter.path
        if (p.endsWith('*') ? !r.path.startsWith(p.slice(0, -1)) : r.path !== p) return false
      }
      if (filter.sinceId !== undefined && r.id <= filter.sinceId) return false
      return true
    })
  }

  clear(): void {
    this.records = []
  }

  get lastId(): number {
    return this.nextId - 1
  }
}

/** What the admin API scripts and reads back, kept in memory for the life of the process. */
export interface AdminState {
  faults: FaultBook
  recorder: RequestRecorder
}

export function newAdminState(): AdminState {
  return { faults: new FaultBook(), recorder: new RequestRecorder() }
}
