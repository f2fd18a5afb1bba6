import { mintAccessToken, openSession } from './auth.js'
import { isEmail, UUID_RE } from './checks.js'
import { parseFaultScript, FaultScriptError } from './faults.js'
import { jsonReply, type Reply, type RequestContext } from './http.js'
import { dropJob } from './jobs.js'
import type { Service } from './service.js'
import type { JobRow } from './store.js'

class AdminError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message)
  }
}

function body(ctx: RequestContext): Record<string, unknown> {
  const text = ctx.body.toString('utf8').trim()
  if (text === '') return {}
  let v: unknown
  try {
    v = JSON.parse(text)
  } catch {
    throw new AdminError(400, 'body must be JSON')
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new AdminError(400, 'body must be a JSON object')
  return v as Record<string, unknown>
}

function credit(v: unknown, name: string, nullable: boolean): number | null | undefined {
  if (v === undefined) return undefined
  if (v === null && nullable) return null
  if (typeof v !== 'number' || !Number.isInteger(v) || v < 0 || v > 1_000_000_000) {
    throw new AdminError(400, `${name} must be a non-negative integer${nullable ? ' or null' : ''}`)
  }
  return v
}

function userView(svc: Service, email: string) {
  const user = svc.store.userByEmail(email)
  if (!user) throw new AdminError(404, `no user ${email}`)
  const profile = svc.store.profile(user.id)!
  return {
    id: user.id,
    email: user.email,
    providers: JSON.parse(user.providers) as string[],
    credits: profile.credits,
    subscription_credits: profile.subscription_credits,
    balance: svc.store.balance(user.id),
    sessions: svc.store.sessionCount(user.id),
    browserFingerprint: user.browser_fingerprint,
    ledger: svc.store.ledgerFor(user.id),
  }
}

function pageRule(b: Record<string, unknown>): { pdfId?: string; pageIndex?: number } {
  const rule: { pdfId?: string; pageIndex?: number } = {}
  if (b.pdfId !== undefined) {
    if (typeof b.pdfId !== 'string' || !UUID_RE.test(b.pdfId)) throw new AdminError(400, 'pdfId must be a UUID')
    rule.pdfId = b.pdfId.toLowerCase()
  }
  if (b.pageIndex !== undefined) {
    if (typeof b.pageIndex !== 'number' || !Number.isInteger(b.pageIndex) || b.pageIndex < 0) {
      throw new AdminError(400, 'pageIndex must be a non-negative integer')
    }
    rule.pageIndex = b.pageIndex
  }
  return rule
}

function jobList(svc: Service, owner: string | null): JobRow[] {
  if (owner === null) return svc.store.jobs()
  const user = svc.store.userByEmail(owner.trim().toLowerCase())
  if (!user) throw new AdminError(404, `no user ${owner}`)
  return svc.store.jobs(user.id)
}

function jobView(svc: Service, job: JobRow) {
  const pages = svc.store.pages(job.pdf_id)
  return {
    pdfId: job.pdf_id,
    owner: svc.store.userById(job.user_id)?.email ?? null,
    pageCount: job.page_count,
    live: job.expires_at > Date.now(),
    createdAt: job.created_at,
    expiresAt: new Date(job.expires_at).toISOString(),
    completedPages: pages.filter((pg) => pg.result !== null).map((pg) => pg.page_index),
  }
}

function initialRecognizer(svc: Service): Service['runtime']['recognizer'] {
  return svc.recognizers.tesseract ? 'tesseract' : 'deterministic'
}

export interface AdminHooks {
  /** Wipes every table and seeds the demo account again. */
  resetData(): Promise<void>
}

async function route(svc: Service, hooks: AdminHooks, ctx: RequestContext): Promise<Reply> {
  const a = svc.admin
  const p = ctx.path.replace(/\/+$/, '')
  const m = ctx.method
  let match: RegExpExecArray | null

  if (p === '/__admin' && m === 'GET') {
    return jsonReply(200, {
      publicUrl: svc.publicUrl,
      recognizer: svc.recognizer.name,
      tesseract: svc.recognizers.tesseract?.setup ?? null,
      runtime: svc.runtime,
      faults: a.faults.size,
      lastRequestId: a.recorder.lastId,
    })
  }
  if (p === '/__admin/reset' && m === 'POST') {
    const b = body(ctx)
    a.faults.clear()
    a.recorder.clear()
    svc.queue.clearRules()
    svc.runtime.recognizer = initialRecognizer(svc)
    svc.runtime.recognitionDelayMs = svc.config.recognitionDelayMs
    svc.runtime.imageAnswerDelayMs = svc.config.imageAnswerDelayMs
    svc.runtime.accessTokenTtl = svc.config.accessTokenTtl
    svc.runtime.latestVersion = svc.config.latestVersion
    if (b.data !== false) await hooks.resetData()
    return jsonReply(200, { ok: true })
  }
  if (p === '/__admin/config' && (m === 'PATCH' || m === 'POST')) {
    const b = body(ctx)
    const delay = credit(b.recognitionDelayMs, 'recognitionDelayMs', false)
    const imageDelay = credit(b.imageAnswerDelayMs, 'imageAnswerDelayMs', false)
    if (imageDelay !== undefined && imageDelay !== null && imageDelay > 600_000) {
      throw new AdminError(400, 'imageAnswerDelayMs must be at most 600000')
    }
    const ttl = credit(b.accessTokenTtl, 'accessTokenTtl', false)
    if (ttl !== undefined && ttl !== null && ttl < 1) throw new AdminError(400, 'accessTokenTtl must be at least 1')
    if (b.latestVersion !== undefined && (typeof b.latestVersion !== 'string' || b.latestVersion.trim() === '')) {
      throw new AdminError(400, 'latestVersion must be a text')
    }
    if (b.recognizer !== undefined && b.recognizer !== 'deterministic' && b.recognizer !== 'tesseract') {
      throw new AdminError(400, 'recognizer must be "deterministic" or "tesseract"')
    }
    if (b.recognizer === 'tesseract' && !svc.recognizers.tesseract) throw new AdminError(409, 'Tesseract is not installed here')
    if (b.instant !== undefined && b.instant !== true) throw new AdminError(400, 'instant must be true')
    const delayed = (d: number | null | undefined) => d !== undefined && d !== null && d !== 0
    if (b.instant === true && (b.recognizer === 'tesseract' || delayed(delay) || delayed(imageDelay))) {
      throw new AdminError(400, 'instant means the deterministic recogniser without delay')
    }
    if (delay !== undefined && delay !== null) svc.runtime.recognitionDelayMs = delay
    if (imageDelay !== undefined && imageDelay !== null) svc.runtime.imageAnswerDelayMs = imageDelay
    if (ttl !== undefined && ttl !== null) svc.runtime.accessTokenTtl = ttl
    if (typeof b.latestVersion === 'string') svc.runtime.latestVersion = b.latestVersion.trim()
    if (b.recognizer === 'deterministic' || b.recognizer === 'tesseract') svc.runtime.recognizer = b.recognizer
    if (b.instant === true) {
      svc.runtime.recognizer = 'deterministic'
      svc.runtime.recognitionDelayMs = 0
      svc.runtime.imageAnswerDelayMs = 0
    }
    return jsonReply(200, svc.runtime)
  }

  // faults
  if (p === '/__admin/faults') {
    if (m === 'GET') return jsonReply(200, a.faults.list())
    if (m === 'DELETE') {
      a.faults.clear()
      return jsonReply(200, { ok: true })
    }
    if (m === 'POST') {
      const text = ctx.body.toString('utf8')
      let raw: unknown
      try {
        raw = JSON.parse(text)
      } catch {
        throw new AdminError(400, 'body must be JSON')
      }
      const scripts = (Array.isArray(raw) ? raw : [raw]).map((r) => {
        try {
          return parseFaultScript(r)
        } catch (e) {
          if (e instanceof FaultScriptError) throw new AdminError(400, e.message)
          throw e
        }
      })
      const added = scripts.map((s) => a.faults.add(s))
      return jsonReply(201, Array.isArray(raw) ? added : added[0])
    }
  }
  if ((match = /^\/__admin\/faults\/(\d+)$/.exec(p)) && m === 'DELETE') {
    if (!a.faults.remove(Number(match[1]))) throw new AdminError(404, 'no such fault')
    return jsonReply(200, { ok: true })
  }

  // recorded requests
  if (p === '/__admin/requests') {
    if (m === 'GET') {
      const q = ctx.url.searchParams
      const since = q.get('since')
      return jsonReply(
        200,
        a.recorder.list({
          method: q.get('method') ?? undefined,
          path: q.get('path') ?? undefined,
          sinceId: since !== null && /^\d+$/.test(since) ? Number(since) : undefined,
        }),
      )
    }
    if (m === 'DELETE') {
      a.recorder.clear()
      return jsonReply(200, { ok: true })
    }
  }

  if (p === '/__admin/uploads' && m === 'GET') {
    // Page uploads as the client made them, attempts included, oldest first.
    const q = ctx.url.searchParams
    const since = q.get('since')
    const pdfId = q.get('pdfId')?.toLowerCase()
    const uploads = a.recorder
      .list({ method: 'POST', path: '/api/v1/desktop/pdf/pages', sinceId: since !== null && /^\d+$/.test(since) ? Number(since) : undefined })
      .map((r) => {
        const index = r.form?.fields.pageIndex
        const file = r.form?.files.find((f) => f.fieldName === 'image')
        return {
          id: r.id,
          time: r.time,
          pdfId: r.form?.fields.pdfId?.toLowerCase() ?? null,
          pageIndex: index !== undefined && /^\d+$/.test(index) ? Number(index) : null,
          status: r.status ?? null,
          faultId: r.faultId ?? null,
          dropped: r.dropped ?? false,
          fileName: file?.fileName ?? null,
          size: file?.size ?? null,
        }
      })
      .filter((u) => pdfId === undefined || u.pdfId === pdfId)
    return jsonReply(200, uploads)
  }

  // accounts
  if (p === '/__admin/users' && m === 'POST') {
    const b = body(ctx)
    const email = typeof b.email === 'string' ? b.email.trim().toLowerCase() : ''
    if (!isEmail(email)) throw new AdminError(400, 'email must be an e-mail address')
    if (typeof b.password !== 'string' || b.password.length < 6) throw new AdminError(400, 'password must have at least 6 characters')
    const credits = credit(b.credits, 'credits', false) ?? 0
    const sub = credit(b.subscription_credits, 'subscription_credits', true)
    const existing = svc.store.userByEmail(email)
    const hash = await svc.hashPassword(b.password)
    if (existing) {
      svc.store.setPassword(existing.id, hash)
      svc.store.setCredits(existing.id, credits, sub ?? null)
    } else {
      svc.store.createUser({ email, passwordHash: hash, provider: 'email', credits, subscriptionCredits: sub ?? null })
    }
    return jsonReply(existing ? 200 : 201, userView(svc, email))
  }
  if ((match = /^\/__admin\/users\/([^/]+)$/.exec(p))) {
    const email = decodeURIComponent(match[1]).toLowerCase()
    if (m === 'GET') return jsonReply(200, userView(svc, email))
    if (m === 'PATCH' || m === 'PUT') {
      const b = body(ctx)
      const user = svc.store.userByEmail(email)
      if (!user) throw new AdminError(404, `no user ${email}`)
      const credits = credit(b.credits, 'credits', false)
      const sub = credit(b.subscription_credits, 'subscription_credits', true)
      svc.store.setCredits(user.id, credits ?? undefined, sub)
      return jsonReply(200, userView(svc, email))
    }
  }
  if ((match = /^\/__admin\/users\/([^/]+)\/sessions$/.exec(p))) {
    const email = decodeURIComponent(match[1]).toLowerCase()
    const user = svc.store.userByEmail(email)
    if (!user) throw new AdminError(404, `no user ${email}`)
    if (m === 'POST') {
      // A signed-in session for tests; `accessTokenTtl` may be negative to get an expired token.
      const b = body(ctx)
      const session = openSession(svc, user, 'password')
      if (b.accessTokenTtl !== undefined) {
        if (typeof b.accessTokenTtl !== 'number' || !Number.isInteger(b.accessTokenTtl)) {
          throw new AdminError(400, 'accessTokenTtl must be an integer')
        }
        const sessionId = (svc.jwt.verify(session.access_token).session_id as string) ?? ''
        const token = mintAccessToken(svc, user, sessionId, b.accessTokenTtl)
        const exp = Math.floor(Date.now() / 1000) + b.accessTokenTtl
        return jsonReply(201, { ...session, access_token: token, expires_in: b.accessTokenTtl, expires_at: exp })
      }
      return jsonReply(201, session)
    }
    if (m === 'DELETE') {
      svc.store.deleteSessionsOfUser(user.id)
      return jsonReply(200, { ok: true })
    }
  }

  // jobs and recognition
  if (p === '/__admin/jobs' && m === 'GET') {
    const owner = ctx.url.searchParams.get('owner')
    return jsonReply(200, jobList(svc, owner).map((job) => jobView(svc, job)))
  }
  if (p === '/__admin/jobs/expire' && m === 'POST') {
    // For tests that cannot know the client-made pdfId: every live job (of one user) expires.
    const b = body(ctx)
    if (b.owner !== undefined && typeof b.owner !== 'string') throw new AdminError(400, 'owner must be an e-mail address')
    const expired: string[] = []
    for (const job of jobList(svc, (b.owner as string | undefined) ?? null)) {
      if (!svc.store.liveJob(job.pdf_id)) continue
      await dropJob(svc, job.pdf_id, 'expired by admin')
      expired.push(job.pdf_id)
    }
    return jsonReply(200, { expired })
  }
  if ((match = /^\/__admin\/jobs\/([^/]+)$/.exec(p)) && m === 'GET') {
    const pdfId = decodeURIComponent(match[1]).toLowerCase()
    const job = svc.store.anyJob(pdfId)
    if (!job) throw new AdminError(404, 'no such job')
    const held = svc.queue.heldPages()
    return jsonReply(200, {
      ...jobView(svc, job),
      pages: svc.store.pages(pdfId).map((pg) => ({
        pageIndex: pg.page_index,
        result: pg.result,
        pending: pg.result === null && pg.image_path !== null,
        held: held.includes(pg.id),
      })),
    })
  }
  if ((match = /^\/__admin\/jobs\/([^/]+)\/expire$/.exec(p)) && m === 'POST') {
    const pdfId = decodeURIComponent(match[1]).toLowerCase()
    if (!svc.store.anyJob(pdfId)) throw new AdminError(404, 'no such job')
    await dropJob(svc, pdfId, 'expired by admin')
    return jsonReply(200, { ok: true })
  }
  if (p === '/__admin/holds') {
    if (m === 'POST') return jsonReply(201, svc.queue.addHold(pageRule(body(ctx))))
    if (m === 'GET') return jsonReply(200, { holds: svc.queue.holds, heldPages: svc.queue.heldPages().length })
    if (m === 'DELETE') return jsonReply(200, { released: svc.queue.releaseHolds() })
  }
  if (p === '/__admin/results' && m === 'POST') {
    const b = body(ctx)
    if (typeof b.markdown !== 'string') throw new AdminError(400, 'markdown must be a text')
    const times = credit(b.times, 'times', false) ?? 1
    return jsonReply(201, svc.queue.addScripted({ ...pageRule(b), markdown: b.markdown, times: times === 0 ? Infinity : times }))
  }
  if (p === '/__admin/idle' && m === 'POST') {
    await svc.queue.idle()
    return jsonReply(200, { ok: true })
  }
  throw new AdminError(404, `no admin route ${m} ${p}`)
}

export async function handleAdmin(svc: Service, hooks: AdminHooks, ctx: RequestContext): Promise<Reply> {
  try {
    return await route(svc, hooks, ctx)
  } catch (e) {
    if (e instanceof AdminError) return jsonReply(e.status, { error: e.message })
    throw e
  }
}
