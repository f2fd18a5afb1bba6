import { randomBytes } from 'node:crypto'
import { promises as fs } from 'node:fs'
import http from 'node:http'
import type { AddressInfo } from 'node:net'
import path from 'node:path'
import { handleAdmin } from './admin.js'
import { handleApi } from './api.js'
import { handleAuth } from './auth.js'
import type { DevServiceConfig } from './config.js'
import { type Fault, newAdminState } from './faults.js'
import { jsonReply, readBody, type Reply, RequestContext } from './http.js'
import { sweepExpiredJobs } from './jobs.js'
import { JwtSigner } from './jwt.js'
import { hashPassword, verifyPassword } from './passwords.js'
import { RecognitionQueue } from './queue.js'
import { DeterministicRecognizer } from './recognizer.js'
import { handleRest } from './rest.js'
import type { Service } from './service.js'
import { handleSite } from './site.js'
import { Store } from './store.js'
import { probeTesseract, TesseractRecognizer } from './tesseract.js'

const MAX_BODY = 32 * 1024 * 1024
const SWEEP_INTERVAL_MS = 60_000

const EXPOSED_HEADERS = 'Content-Range, Content-Location, X-Supabase-Api-Version'
const DEFAULT_ALLOWED_HEADERS =
  'authorization, x-client-info, apikey, content-type, x-retry-count, x-supabase-api-version, accept-profile, content-profile, prefer, range'

/** The desktop page's origin, and loopback pages (tests, local tools). */
export function corsOriginAllowed(origin: string): boolean {
  if (origin === 'quillan://app') return true
  return /^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?$/i.test(origin)
}

export interface DevService {
  readonly url: string
  readonly port: number
  readonly service: Service
  close(): Promise<void>
}

async function loadSecret(config: DevServiceConfig): Promise<string> {
  if (config.jwtSecret) return config.jwtSecret
  const file = path.join(config.dataDir, 'jwt-secret')
  try {
    const existing = (await fs.readFile(file, 'utf8')).trim()
    if (existing.length >= 32) return existing
    throw new Error(`${file} holds a secret shorter than 32 characters; delete it to make a new one`)
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code !== 'ENOENT') throw e
  }
  const secret = randomBytes(48).toString('base64url')
  try {
    await fs.writeFile(file, `${secret}\n`, { flag: 'wx', mode: 0o600 })
    return secret
  } catch (e) {
    // Another process made it first: use theirs.
    if ((e as NodeJS.ErrnoException).code === 'EEXIST') return (await fs.readFile(file, 'utf8')).trim()
    throw e
  }
}

/** Tesseract when it is asked for or, with "auto", when it is installed; null otherwise. */
async function makeTesseract(config: DevServiceConfig): Promise<TesseractRecognizer | null> {
  if (config.recognizer === 'deterministic') return null
  const setup = await probeTesseract()
  if (!setup) {
    if (config.recognizer === 'tesseract') {
      throw new Error('DEVSERVICE_RECOGNIZER=tesseract needs the tesseract program (Debian package tesseract-ocr)')
    }
    return null
  }
  if (config.tesseractLang !== 'auto') {
    const missing = config.tesseractLang.split('+').filter((l) => !setup.languages.includes(l))
    if (missing.length > 0) {
      throw new Error(`DEVSERVICE_TESSERACT_LANG names languages Tesseract does not have: ${missing.join(', ')} (installed: ${setup.languages.join(', ')})`)
    }
  }
  return new TesseractRecognizer(setup, {
    language: config.tesseractLang,
    concurrency: config.recognitionWorkers,
    timeoutMs: config.tesseractTimeoutMs,
  })
}

async function seedDemo(svc: Service): Promise<void> {
  const { demoEmail, demoPassword, demoCredits } = svc.config
  const existing = svc.store.userByEmail(demoEmail)
  if (!existing) {
    svc.store.createUser({ email: demoEmail, passwordHash: await svc.hashPassword(demoPassword), provider: 'email', credits: demoCredits })
    return
  }
  // The printed password must work even when the configured one changed since the last start.
  if (!(await verifyPassword(demoPassword, existing.password_hash))) {
    svc.store.setPassword(existing.id, await svc.hashPassword(demoPassword))
  }
}

async function resetData(svc: Service): Promise<void> {
  svc.store.transaction(() => {
    for (const t of ['desktop_pdf_pages', 'pdf_jobs', 'refresh_tokens', 'sessions', 'users', 'auth_users', 'credit_ledger']) {
      svc.store.db.prepare(`DELETE FROM ${t}`).run()
    }
  })
  await fs.rm(path.join(svc.config.dataDir, 'pages'), { recursive: true, force: true })
  await seedDemo(svc)
}

function faultReply(fault: Fault): Reply {
  const script = fault.script
  const headers: Record<string, string> = { ...(script.headers ?? {}) }
  let body = ''
  if (script.body !== undefined) {
    if (typeof script.body === 'string') {
      body = script.body
      let isJson = false
      try {
        JSON.parse(body)
        isJson = true
      } catch {
        isJson = false
      }
      if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) {
        headers['Content-Type'] = isJson ? 'application/json; charset=utf-8' : 'text/plain; charset=utf-8'
      }
    } else {
      body = JSON.stringify(script.body)
      if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) headers['Content-Type'] = 'application/json; charset=utf-8'
    }
  }
  return { status: script.status!, headers, body }
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))

export async function startDevService(config: DevServiceConfig): Promise<DevService> {
  // The folder holds password hashes and the signing secret: keep it private.
  await fs.mkdir(config.dataDir, { recursive: true, mode: 0o700 })
  const secret = await loadSecret(config)
  const tesseract = await makeTesseract(config)
  const deterministic = new DeterministicRecognizer()
  const store = new Store(path.join(config.dataDir, 'devservice.sqlite'))

  const runtime: Service['runtime'] = {
    recognizer: tesseract ? 'tesseract' : 'deterministic',
    recognitionDelayMs: config.recognitionDelayMs,
    imageAnswerDelayMs: config.imageAnswerDelayMs,
    accessTokenTtl: config.accessTokenTtl,
    latestVersion: config.latestVersion,
  }
  const log = (message: string) => {
    if (config.logRequests) console.log(message)
  }
  const recognizers = { deterministic, tesseract }
  const current = () => (runtime.recognizer === 'tesseract' && tesseract ? tesseract : deterministic)
  const queue = new RecognitionQueue({
    store,
    recognizer: current,
    delayMs: () => runtime.recognitionDelayMs,
    workers: config.recognitionWorkers,
    log,
  })
  const svc: Service = {
    config,
    store,
    jwt: new JwtSigner(secret),
    get recognizer() {
      return current()
    },
    recognizers,
    queue,
    admin: newAdminState(),
    publicUrl: `http://${config.host}:${config.port}`,
    runtime,
    log,
    hashPassword: (password) => hashPassword(password, config.scryptN),
  }
  await seedDemo(svc)
  const hooks = { resetData: () => resetData(svc) }

  async function route(ctx: RequestContext): Promise<Reply> {
    const p = ctx.path
    if (p === '/api/v1' || p.startsWith('/api/v1/')) return handleApi(svc, ctx)
    if (p === '/auth/v1' || p.startsWith('/auth/v1/')) return handleAuth(svc, ctx)
    if (p === '/rest/v1' || p.startsWith('/rest/v1/')) return handleRest(svc, ctx)
    const site = await handleSite(svc, ctx)
    if (site) return site
    return jsonReply(404, { error: 'Not found' })
  }

  async function handle(req: http.IncomingMessage, res: http.ServerResponse): Promise<void> {
    const started = Date.now()
    let url: URL
    try {
      url = new URL(req.url ?? '/', svc.publicUrl)
    } catch {
      res.writeHead(400, { 'Content-Type': 'application/json; charset=utf-8' }).end(JSON.stringify({ error: 'Bad request' }))
      return
    }
    const origin = req.headers.origin
    const cors: Record<string, string> = {}
    if (origin && corsOriginAllowed(origin)) {
      cors['Access-Control-Allow-Origin'] = origin
      cors['Access-Control-Expose-Headers'] = EXPOSED_HEADERS
      cors['Vary'] = 'Origin'
    }
    if (req.method === 'OPTIONS' && req.headers['access-control-request-method']) {
      req.resume()
      if (!cors['Access-Control-Allow-Origin']) {
        res.writeHead(403, { Vary: 'Origin' }).end()
        return
      }
      res
        .writeHead(204, {
          ...cors,
          'Access-Control-Allow-Methods': 'GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS',
          'Access-Control-Allow-Headers': (req.headers['access-control-request-headers'] as string | undefined) ?? DEFAULT_ALLOWED_HEADERS,
          'Access-Control-Max-Age': '86400',
        })
        .end()
      return
    }

    const body = await readBody(req, MAX_BODY)
    if (body === null) {
      res.writeHead(413, { ...cors, 'Content-Type': 'application/json; charset=utf-8', Connection: 'close' })
      res.end(JSON.stringify({ error: 'Request body too large' }))
      return
    }
    const ctx = new RequestContext(req, url, body)
    const isAdmin = ctx.path === '/__admin' || ctx.path.startsWith('/__admin/')

    let reply: Reply | undefined
    let record: Awaited<ReturnType<typeof svc.admin.recorder.record>> | undefined
    let fault: Fault | undefined
    if (isAdmin) {
      reply = config.admin ? await handleAdmin(svc, hooks, ctx) : jsonReply(404, { error: 'Not found' })
    } else {
      if (config.admin) {
        record = await svc.admin.recorder.record(ctx)
        fault = await svc.admin.faults.take(ctx)
        if (fault) record.faultId = fault.id
      }
      if (fault?.script.delayMs) await sleep(fault.script.delayMs)
      if (fault && !fault.script.after) {
        if (fault.script.drop) {
          record!.dropped = true
          req.socket.destroy()
          return
        }
        if (fault.script.status !== undefined) reply = faultReply(fault)
      }
      if (!reply) {
        try {
          reply = await route(ctx)
        } catch (e) {
          console.error(`[devservice] ${ctx.method} ${ctx.path} failed:`, e)
          reply = jsonReply(500, { error: 'Internal server error' })
        }
      }
      if (fault?.script.after) {
        if (fault.script.drop) {
          record!.dropped = true
          req.socket.destroy()
          return
        }
        reply = faultReply(fault)
      }
    }

    if (record) record.status = reply.status
    const headers: Record<string, string> = { ...cors, ...(reply.headers ?? {}) }
    const payload = reply.body ?? ''
    if (reply.status !== 204 && reply.status !== 304) headers['Content-Length'] = String(Buffer.byteLength(payload))
    if (!res.headersSent) {
      res.writeHead(reply.status, headers)
      res.end(req.method === 'HEAD' ? undefined : payload)
    }
    if (config.logRequests && !isAdmin) {
      console.log(`${ctx.method} ${ctx.path} ${reply.status} ${Date.now() - started}ms${fault ? ` (fault ${fault.id})` : ''}`)
    }
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((e: unknown) => {
      console.error('[devservice] request failed:', e)
      if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'application/json; charset=utf-8' })
      res.end(JSON.stringify({ error: 'Internal server error' }))
    })
  })
  // Well past the idle time after which clients drop a kept connection (4 s for Node's fetch),
  // so the service never closes one just as a client sends on it.
  server.keepAliveTimeout = 30_000

  try {
    await new Promise<void>((resolve, reject) => {
      server.once('error', reject)
      server.listen(config.port, config.host, () => {
        server.off('error', reject)
        resolve()
      })
    })
  } catch (e) {
    store.close()
    const err = e as NodeJS.ErrnoException
    if (err.code === 'EADDRINUSE') throw new Error(`port ${config.port} on ${config.host} is already in use (set DEVSERVICE_PORT)`)
    throw e
  }
  const port = (server.address() as AddressInfo).port
  svc.publicUrl = `http://${config.host}:${port}`

  await sweepExpiredJobs(svc)
  queue.resume()
  const sweeper = setInterval(() => {
    sweepExpiredJobs(svc).catch((e: unknown) => console.error('[devservice] sweeping expired jobs failed:', e))
  }, SWEEP_INTERVAL_MS)
  sweeper.unref()

  let closed = false
  return {
    url: svc.publicUrl,
    port,
    service: svc,
    async close() {
      if (closed) return
      closed = true
      clearInterval(sweeper)
      await new Promise<void>((resolve) => {
        server.close(() => resolve())
        server.closeAllConnections()
      })
      await queue.close()
      store.close()
    },
  }
}
