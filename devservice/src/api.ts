import { randomBytes } from 'node:crypto'
import { promises as fs } from 'node:fs'
import path from 'node:path'
import { isEmail, UUID_RE } from './checks.js'
import { checkUserToken, openSession, userJson } from './auth.js'
import { jsonReply, MultipartLimitError, type MultipartForm, type Reply, ReplyError, type RequestContext, type UploadedFile } from './http.js'
import { probeImage, type ImageInfo } from './images.js'
import { dropJob, pagesDir } from './jobs.js'
import type { Service } from './service.js'
import type { AuthUser } from './store.js'

export const UNAUTHORIZED = 'Unauthorized'
export const INSUFFICIENT_CREDITS = 'Insufficient credits'
export const JOB_NOT_FOUND = 'PDF job not found'

const MAX_PAGE_COUNT = 10_000
const MAX_FIELDS = 100
const MAX_FIELD_NAME = 200
/** Longest an upload answer waits for the recognition line to move; well inside a client's 30 s attempt. */
const UPLOAD_HOLD_MS = 20_000

function fail(status: number, error: string, headers: Record<string, string> = {}): ReplyError {
  return new ReplyError(jsonReply(status, { error }, headers))
}

function ok(value: unknown): Reply {
  return jsonReply(200, value)
}

function requireUser(svc: Service, ctx: RequestContext): AuthUser {
  const check = checkUserToken(svc, ctx.bearer())
  if (!check.ok) throw fail(401, UNAUTHORIZED)
  return check.caller.user
}

function jsonObject(ctx: RequestContext): Record<string, unknown> {
  const v = ctx.json(() => fail(400, 'Invalid JSON body'))
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw fail(400, 'Invalid JSON body')
  return v as Record<string, unknown>
}

async function form(ctx: RequestContext): Promise<MultipartForm> {
  if (!ctx.isMultipart()) throw fail(400, 'Expected multipart/form-data')
  try {
    return await ctx.multipart()
  } catch (e) {
    if (e instanceof MultipartLimitError) throw fail(413, e.message)
    throw fail(400, 'Malformed multipart body')
  }
}

function imagePart(f: MultipartForm): { file: UploadedFile; info: ImageInfo } {
  const file = f.files.find((p) => p.fieldName === 'image')
  if (!file) throw fail(400, 'Missing image')
  if (file.data.length === 0) throw fail(400, 'Image is empty')
  const info = probeImage(file.data)
  if (!info) throw fail(400, 'Unsupported image format')
  return { file, info }
}

function pdfIdOf(value: unknown): string {
  if (typeof value !== 'string' || value.trim() === '') throw fail(400, 'Missing pdfId')
  if (!UUID_RE.test(value)) throw fail(400, 'pdfId must be a UUID')
  return value.toLowerCase()
}

// ---- sign-up ------------------------------------------------------------------------------

async function signup(svc: Service, ctx: RequestContext): Promise<Reply> {
  const body = jsonObject(ctx)
  const email = typeof body.email === 'string' ? body.email.trim().toLowerCase() : ''
  const password = body.password
  const fingerprint = typeof body.browserFingerprint === 'string' ? body.browserFingerprint.trim() : ''
  if (!email) throw fail(400, 'Email is required')
  if (!isEmail(email)) throw fail(400, 'Unable to validate email address: invalid format')
  if (typeof password !== 'string' || password === '') throw fail(400, 'Password is required')
  if (password.length < 6) throw fail(400, 'Password should be at least 6 characters.')
  if (password.length > 72) throw fail(400, 'Password cannot be longer than 72 characters')
  if (!fingerprint) throw fail(400, 'Missing browser fingerprint')
  if (fingerprint.length > 256) throw fail(400, 'Invalid browser fingerprint')
  if (svc.store.userByEmail(email)) throw fail(400, 'User already registered')
  const passwordHash = await svc.hashPassword(password)
  // Free credits go to the first account of an installation only.
  const credits = svc.store.fingerprintUsed(fingerprint) ? 0 : svc.config.signupCredits
  let user: AuthUser
  try {
    user = svc.store.createUser({ email, passwordHash, provider: 'email', fingerprint, credits })
  } catch (e) {
    // Two sign-ups of one address racing: the unique key decides.
    if (/UNIQUE/.test((e as Error).message)) throw fail(400, 'User already registered')
    throw e
  }
  svc.log(`[signup] ${email} (${credits} credits)`)
  const session = openSession(svc, user, 'password')
  return ok({ data: { user: userJson(svc.store.userById(user.id)!), session } })
}

// ---- quota and version --------------------------------------------------------------------

function quota(svc: Service, ctx: RequestContext): Reply {
  const user = requireUser(svc, ctx)
  const raw = ctx.url.searchParams.get('count')
  if (raw === null || raw.trim() === '') throw fail(400, 'Missing count')
  if (!/^\d{1,9}$/.test(raw.trim())) throw fail(400, 'count must be a non-negative integer')
  const count = Number(raw.trim())
  const balance = svc.store.balance(user.id)
  if (balance < count) throw fail(403, INSUFFICIENT_CREDITS)
  return ok({ success: true, count, credits: balance })
}

function version(svc: Service): Reply {
  return ok({ version: svc.runtime.latestVersion, downloadUrl: `${svc.publicUrl}/desktop` })
}

// ---- PDF jobs -----------------------------------------------------------------------------

async function createJob(svc: Service, ctx: RequestContext): Promise<Reply> {
  const user = requireUser(svc, ctx)
  const body = jsonObject(ctx)
  const pdfId = pdfIdOf(body.pdfId)
  const pageCount = body.pageCount
  if (typeof pageCount !== 'number' || !Number.isInteger(pageCount) || pageCount < 1 || pageCount > MAX_PAGE_COUNT) {
    throw fail(400, `pageCount must be an integer from 1 to ${MAX_PAGE_COUNT}`)
  }
  const stale = svc.store.anyJob(pdfId)
  if (stale && !svc.store.liveJob(pdfId)) await dropJob(svc, pdfId, 'expired')
  const existing = svc.store.liveJob(pdfId)
  if (existing) {
    if (existing.user_id !== user.id) throw fail(409, 'PDF job already exists')
    if (existing.page_count !== pageCount) throw fail(409, 'PDF job already exists with a different page count')
    // A repeated create (its first answer was lost) finds the job it made.
    return ok({ success: true, pdfId, pageCount })
  }
  if (svc.store.balance(user.id) < pageCount) throw fail(403, INSUFFICIENT_CREDITS)
  const expiresAt = Date.now() + svc.config.jobTtlHours * 3600_000
  try {
    svc.store.createJob(pdfId, user.id, pageCount, expiresAt)
  } catch (e) {
    if (/UNIQUE|PRIMARY/.test((e as Error).message)) throw fail(409, 'PDF job already exists')
    throw e
  }
  svc.log(`[jobs] ${pdfId} created by ${user.email}: ${pageCount} pages`)
  return ok({ success: true, pdfId, pageCount })
}

async function uploadPage(svc: Service, ctx: RequestContext): Promise<Reply> {
  const user = requireUser(svc, ctx)
  const f = await form(ctx)
  const pdfId = pdfIdOf(f.fields.pdfId)
  const rawIndex = f.fields.pageIndex
  if (rawIndex === undefined || rawIndex.trim() === '') throw fail(400, 'Missing pageIndex')
  if (!/^\d{1,6}$/.test(rawIndex.trim())) throw fail(400, 'pageIndex must be a non-negative integer')
  const pageIndex = Number(rawIndex.trim())
  const job = svc.store.liveJob(pdfId)
  if (!job || job.user_id !== user.id) throw fail(404, JOB_NOT_FOUND)
  if (pageIndex >= job.page_count) throw fail(400, `pageIndex must be below the job's page count (${job.page_count})`)
  const { file } = imagePart(f)

  const existing = svc.store.page(pdfId, pageIndex)
  if (existing && (existing.result !== null || existing.image_path !== null)) {
    // Already recognised or still queued: a repeated upload is accepted without a second charge.
    return ok({ success: true, pdfId, pageIndex })
  }

  const dir = pagesDir(svc.config.dataDir, pdfId)
  await fs.mkdir(dir, { recursive: true })
  const imagePath = path.join(dir, `${pageIndex}-${randomBytes(6).toString('hex')}.img`)
  await fs.writeFile(imagePath, file.data, { flag: 'wx', mode: 0o600 })

  let pageId: number | null = null
  try {
    pageId = svc.store.transaction(() => {
      if (!svc.store.liveJob(pdfId)) return -1
      const again = svc.store.page(pdfId, pageIndex)
      if (again && (again.result !== null || again.image_path !== null)) return 0
      if (!svc.store.charge(user.id, 1, 'pdf page', `${pdfId}#${pageIndex}`)) return null
      if (again) {
        svc.store.rearmPage(again.id, imagePath, true)
        return again.id
      }
      return svc.store.insertPendingPage(pdfId, user.id, pageIndex, imagePath)
    })
  } catch (e) {
    await fs.rm(imagePath, { force: true })
    throw e
  }
  if (pageId === null || pageId <= 0) await fs.rm(imagePath, { force: true })
  if (pageId === null) throw fail(403, INSUFFICIENT_CREDITS)
  if (pageId === -1) throw fail(404, JOB_NOT_FOUND)
  if (pageId > 0) {
    svc.queue.enqueue(pageId)
    await svc.queue.room(UPLOAD_HOLD_MS)
  }
  return ok({ success: true, pdfId, pageIndex })
}

async function cleanup(svc: Service, ctx: RequestContext): Promise<Reply> {
  const user = requireUser(svc, ctx)
  const body = jsonObject(ctx)
  const pdfId = pdfIdOf(body.pdfId)
  const job = svc.store.liveJob(pdfId)
  if (!job || job.user_id !== user.id) throw fail(404, JOB_NOT_FOUND)
  await dropJob(svc, pdfId, 'cleaned up')
  return ok({ success: true })
}

// ---- images -------------------------------------------------------------------------------

function parseFields(raw: string | undefined): string[] {
  if (raw === undefined || raw.trim() === '') throw fail(400, 'Missing fields')
  let v: unknown
  try {
    v = JSON.parse(raw)
  } catch {
    throw fail(400, 'fields must be a JSON array of field names')
  }
  if (!Array.isArray(v) || v.some((x) => typeof x !== 'string')) throw fail(400, 'fields must be a JSON array of field names')
  const names = (v as string[]).map((s) => s.trim())
  if (names.length === 0 || names.some((s) => s === '')) throw fail(400, 'fields must name at least one field, none of them empty')
  if (names.length > MAX_FIELDS) throw fail(400, `At most ${MAX_FIELDS} fields can be extracted at once`)
  if (names.some((s) => s.length > MAX_FIELD_NAME)) throw fail(400, `Field names are limited to ${MAX_FIELD_NAME} characters`)
  return names
}

async function imageRequest(svc: Service, ctx: RequestContext, mode: 'ocr' | 'table' | 'extraction'): Promise<Reply> {
  const user = requireUser(svc, ctx)
  const f = await form(ctx)
  const fields = mode === 'extraction' ? parseFields(f.fields.fields) : []
  const { file, info } = imagePart(f)
  if (svc.store.balance(user.id) < 1) throw fail(403, INSUFFICIENT_CREDITS)
  // The real service takes a while for each image; benchmarks set how long, and the recognition
  // runs within that time rather than after it.
  const answerAt = Date.now() + svc.runtime.imageAnswerDelayMs
  let result: Record<string, unknown>
  try {
    if (mode === 'ocr') result = { text: await svc.recognizer.text(file.data, info) }
    else if (mode === 'table') result = { tables: await svc.recognizer.tables(file.data, info) }
    else result = { data: await svc.recognizer.extract(file.data, info, fields) }
  } catch (e) {
    svc.log(`[image] ${mode} failed: ${(e as Error).message}`)
    throw fail(500, 'Recognition failed')
  } finally {
    const wait = answerAt - Date.now()
    if (wait > 0) await new Promise<void>((resolve) => setTimeout(resolve, wait))
  }
  // Charged only once the result exists; a balance spent meanwhile by another request still refuses.
  if (!svc.store.charge(user.id, 1, `image ${mode}`, file.fileName || null)) throw fail(403, INSUFFICIENT_CREDITS)
  return ok(result)
}

// ---- routing ------------------------------------------------------------------------------

type Handler = (svc: Service, ctx: RequestContext) => Reply | Promise<Reply>

const ROUTES: Record<string, Partial<Record<string, Handler>>> = {
  '/api/v1/auth/signup': { POST: signup },
  '/api/v1/desktop/version': { GET: (svc) => version(svc) },
  '/api/v1/desktop': { GET: quota },
  '/api/v1/desktop/pdf': { POST: createJob },
  '/api/v1/desktop/pdf/pages': { POST: uploadPage },
  '/api/v1/desktop/pdf/cleanup': { DELETE: cleanup },
  '/api/v1/desktop/ocr': { POST: (svc, ctx) => imageRequest(svc, ctx, 'ocr') },
  '/api/v1/desktop/table': { POST: (svc, ctx) => imageRequest(svc, ctx, 'table') },
  '/api/v1/desktop/extraction': { POST: (svc, ctx) => imageRequest(svc, ctx, 'extraction') },
}

export async function handleApi(svc: Service, ctx: RequestContext): Promise<Reply> {
  const p = ctx.path.length > 1 && ctx.path.endsWith('/') ? ctx.path.slice(0, -1) : ctx.path
  const route = ROUTES[p]
  if (!route) return jsonReply(404, { error: 'Not found' })
  const method = ctx.method === 'HEAD' && route.GET ? 'GET' : ctx.method
  const handler = route[method]
  if (!handler) return jsonReply(405, { error: 'Method not allowed' }, { Allow: Object.keys(route).join(', ') })
  try {
    return await handler(svc, ctx)
  } catch (e) {
    if (e instanceof ReplyError) return e.reply
    throw e
  }
}
