import type { IncomingHttpHeaders, IncomingMessage } from 'node:http'
import busboy from 'busboy'

/** What a route handler answers; the dispatcher writes it (or a scripted fault replaces it). */
export interface Reply {
  status: number
  headers?: Record<string, string>
  body?: string | Buffer
}

/** A handler failure that already knows its answer. */
export class ReplyError extends Error {
  constructor(readonly reply: Reply) {
    super(`HTTP ${reply.status}`)
  }
}

export interface UploadedFile {
  fieldName: string
  fileName: string
  contentType: string
  data: Buffer
}

export interface MultipartForm {
  fields: Record<string, string>
  files: UploadedFile[]
}

export class RequestContext {
  private multipartCache: Promise<MultipartForm> | undefined

  constructor(
    readonly req: IncomingMessage,
    readonly url: URL,
    readonly body: Buffer,
  ) {}

  get method(): string {
    return (this.req.method ?? 'GET').toUpperCase()
  }

  get path(): string {
    return this.url.pathname
  }

  get headers(): IncomingHttpHeaders {
    return this.req.headers
  }

  header(name: string): string | undefined {
    const v = this.req.headers[name.toLowerCase()]
    if (Array.isArray(v)) return v[0]
    return v
  }

  contentType(): string {
    return (this.header('content-type') ?? '').split(';')[0].trim().toLowerCase()
  }

  isMultipart(): boolean {
    return this.contentType() === 'multipart/form-data'
  }

  /** Bearer token of the Authorization header, or undefined when absent or of another scheme. */
  bearer(): string | undefined {
    const h = this.header('authorization')
    if (!h) return undefined
    const m = /^Bearer\s+(\S+)\s*$/i.exec(h)
    return m ? m[1] : undefined
  }

  /** Parses the body as JSON; a missing or malformed body is the caller's error (400). */
  json(onError: () => ReplyError): unknown {
    const text = this.body.toString('utf8')
    if (text.trim() === '') throw onError()
    try {
      return JSON.parse(text)
    } catch {
      throw onError()
    }
  }

  /** Parses the multipart body once; fails with MultipartLimitError or a parse error. */
  multipart(limits: MultipartLimits = DEFAULT_MULTIPART_LIMITS): Promise<MultipartForm> {
    if (!this.multipartCache) {
      this.multipartCache = parseMultipart(this.req.headers, this.body, limits)
    }
    return this.multipartCache
  }

  /** Parsed multipart body for the request log; never throws. */
  async multipartForLog(): Promise<MultipartForm | undefined> {
    if (!this.isMultipart()) return undefined
    try {
      return await this.multipart()
    } catch {
      return undefined
    }
  }
}

export interface MultipartLimits {
  fileSize: number
  files: number
  fields: number
  fieldSize: number
}

export const DEFAULT_MULTIPART_LIMITS: MultipartLimits = {
  fileSize: 25 * 1024 * 1024,
  files: 4,
  fields: 32,
  fieldSize: 256 * 1024,
}

export class MultipartLimitError extends Error {}

export function parseMultipart(
  headers: IncomingHttpHeaders,
  body: Buffer,
  limits: MultipartLimits,
): Promise<MultipartForm> {
  return new Promise<MultipartForm>((resolve, reject) => {
    let bb: busboy.Busboy
    try {
      bb = busboy({ headers, limits, defParamCharset: 'utf8' })
    } catch (e) {
      reject(new Error(`malformed multipart request: ${(e as Error).message}`))
      return
    }
    const form: MultipartForm = { fields: {}, files: [] }
    let failed = false
    const fail = (err: Error) => {
      if (failed) return
      failed = true
      reject(err)
    }
    bb.on('field', (name, value, info) => {
      if (info.valueTruncated) fail(new MultipartLimitError(`form field "${name}" is too large`))
      form.fields[name] = value
    })
    bb.on('file', (name, stream, info) => {
      const chunks: Buffer[] = []
      stream.on('data', (c: Buffer) => chunks.push(c))
      stream.on('limit', () => fail(new MultipartLimitError(`file "${name}" is too large`)))
      // A body cut inside a file part ends that part's stream with an error of its own; left
      // unheard it would take the whole process down.
      stream.on('error', (e: Error) => fail(new Error(`malformed multipart body: ${e.message}`)))
      stream.on('close', () => {
        form.files.push({
          fieldName: name,
          fileName: info.filename ?? '',
          contentType: info.mimeType ?? 'application/octet-stream',
          data: Buffer.concat(chunks),
        })
      })
    })
    bb.on('filesLimit', () => fail(new MultipartLimitError('too many files')))
    bb.on('fieldsLimit', () => fail(new MultipartLimitError('too many form fields')))
    bb.on('error', (e: unknown) => fail(new Error(`malformed multipart body: ${(e as Error).message}`)))
    bb.on('close', () => {
      if (!failed) resolve(form)
    })
    bb.end(body)
  })
}

export function jsonReply(status: number, value: unknown, headers: Record<string, string> = {}): Reply {
  return {
    status,
    headers: { 'Content-Type': 'application/json; charset=utf-8', ...headers },
    body: JSON.stringify(value),
  }
}

export function htmlReply(status: number, html: string, headers: Record<string, string> = {}): Reply {
  return {
    status,
    headers: { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store', ...headers },
    body: html,
  }
}

export function redirectReply(location: string, status = 302): Reply {
  return { status, headers: { Location: location, 'Cache-Control': 'no-store' }, body: '' }
}

export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
}

/** Reads a request body up to `limit` bytes; null when the body was larger. */
export function readBody(req: IncomingMessage, limit: number): Promise<Buffer | null> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = []
    let size = 0
    let over = false
    req.on('data', (c: Buffer) => {
      size += c.length
      if (size > limit) {
        over = true
        chunks.length = 0
        return
      }
      if (!over) chunks.push(c)
    })
    req.on('end', () => resolve(over ? null : Buffer.concat(chunks)))
    req.on('error', reject)
  })
}

export function parseForm(body: Buffer): URLSearchParams {
  return new URLSearchParams(body.toString('utf8'))
}
