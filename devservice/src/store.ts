import Database from 'better-sqlite3'
import { createHash, randomBytes, randomUUID } from 'node:crypto'

export interface AuthUser {
  id: string
  email: string
  password_hash: string | null
  provider: string
  providers: string
  browser_fingerprint: string | null
  created_at: string
  updated_at: string
  last_sign_in_at: string | null
}

export interface ProfileRow {
  id: string
  email: string
  credits: number
  subscription_credits: number | null
  created_at: string
  updated_at: string
}

export interface SessionRow {
  id: string
  user_id: string
  amr_method: string
  created_at: string
  refreshed_at: string | null
}

export interface JobRow {
  pdf_id: string
  user_id: string
  page_count: number
  created_at: string
  expires_at: number
}

export interface PageRow {
  id: number
  pdf_id: string
  user_id: string
  page_index: number
  result: string | null
  charged: number
  image_path: string | null
  created_at: string
  updated_at: string
}

const SCHEMA = `
CREATE TABLE IF NOT EXISTS auth_users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT,
  provider TEXT NOT NULL,
  providers TEXT NOT NULL,
  browser_fingerprint TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_sign_in_at TEXT
);
CREATE INDEX IF NOT EXISTS auth_users_fingerprint ON auth_users (browser_fingerprint);
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY REFERENCES auth_users (id) ON DELETE CASCADE,
  email TEXT NOT NULL,
  credits INTEGER NOT NULL DEFAULT 0,
  subscription_credits INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES auth_users (id) ON DELETE CASCADE,
  amr_method TEXT NOT NULL,
  created_at TEXT NOT NULL,
  refreshed_at TEXT
);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions (id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS refresh_tokens_session ON refresh_tokens (session_id);
CREATE TABLE IF NOT EXISTS pdf_jobs (
  pdf_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES auth_users (id) ON DELETE CASCADE,
  page_count INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS desktop_pdf_pages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pdf_id TEXT NOT NULL REFERENCES pdf_jobs (pdf_id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  page_index INTEGER NOT NULL,
  result TEXT,
  charged INTEGER NOT NULL DEFAULT 0,
  image_path TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (pdf_id, page_index)
);
CREATE TABLE IF NOT EXISTS credit_ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  delta INTEGER NOT NULL,
  reason TEXT NOT NULL,
  ref TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS credit_ledger_user ON credit_ledger (user_id);
`

export function nowIso(): string {
  return new Date().toISOString()
}

/** Refresh tokens are kept only as digests: a copy of the database reveals no live token. */
export function digestToken(token: string): string {
  return createHash('sha256').update(token, 'utf8').digest('hex')
}

export function newRefreshToken(): string {
  // Same shape as the hosted backend's short opaque tokens, with more entropy.
  return randomBytes(18).toString('base64url')
}

export class Store {
  readonly db: Database.Database

  constructor(file: string) {
    this.db = new Database(file)
    this.db.pragma('journal_mode = WAL')
    this.db.pragma('foreign_keys = ON')
    this.db.pragma('busy_timeout = 5000')
    this.db.exec(SCHEMA)
  }

  close(): void {
    this.db.close()
  }

  transaction<T>(fn: () => T): T {
    return this.db.transaction(fn)()
  }

  // ---- accounts -----------------------------------------------------------

  userByEmail(email: string): AuthUser | undefined {
    return this.db.prepare('SELECT * FROM auth_users WHERE email = ?').get(email.toLowerCase()) as AuthUser | undefined
  }

  userById(id: string): AuthUser | undefined {
    return this.db.prepare('SELECT * FROM auth_users WHERE id = ?').get(id) as AuthUser | undefined
  }

  profile(id: string): ProfileRow | undefined {
    return this.db.prepare('SELECT * FROM users WHERE id = ?').get(id) as ProfileRow | undefined
  }

  fingerprintUsed(fingerprint: string): boolean {
    return this.db.prepare('SELECT 1 FROM auth_users WHERE browser_fingerprint = ? LIMIT 1').get(fingerprint) !== undefined
  }

  createUser(args: {
    email: string
    passwordHash: string | null
    provider: 'email' | 'google'
    fingerprint?: string | null
    credits: number
    subscriptionCredits?: number | null
  }): AuthUser {
    const id = randomUUID()
    const now = nowIso()
    const email = args.email.toLowerCase()
    this.transaction(() => {
      this.db
        .prepare(
          `INSERT INTO auth_users (id, email, password_hash, provider, providers, browser_fingerprint, created_at, updated_at)
           VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
        )
        .run(id, email, args.passwordHash, args.provider, JSON.stringify([args.provider]), args.fingerprint ?? null, now, now)
      this.db
        .prepare('INSERT INTO users (id, email, credits, subscription_credits, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)')
        .run(id, email, args.credits, args.subscriptionCredits ?? null, now, now)
      if (args.credits !== 0) this.ledger(id, args.credits, 'signup', null)
      if (args.subscriptionCredits) this.ledger(id, args.subscriptionCredits, 'subscription', null)
    })
    return this.userById(id)!
  }

  setPassword(userId: string, passwordHash: string): void {
    this.db.prepare('UPDATE auth_users SET password_hash = ?, updated_at = ? WHERE id = ?').run(passwordHash, nowIso(), userId)
  }

  addProvider(userId: string, provider: string): void {
    const user = this.userById(userId)
    if (!user) return
    const providers = JSON.parse(user.providers) as string[]
    if (providers.includes(provider)) return
    providers.push(provider)
    this.db.prepare('UPDATE auth_users SET providers = ?, updated_at = ? WHERE id = ?').run(JSON.stringify(providers), nowIso(), userId)
  }

  touchSignIn(userId: string): void {
    this.db.prepare('UPDATE auth_users SET last_sign_in_at = ? WHERE id = ?').run(nowIso(), userId)
  }

  // ---- credits ------------------------------------------------------------

  balance(userId: string): number {
    const p = this.profile(userId)
    if (!p) return 0
    return (p.credits ?? 0) + (p.subscription_credits ?? 0)
  }

  private ledger(userId: string, delta: number, reason: string, ref: string | null): void {
    this.db
      .prepare('INSERT INTO credit_ledger (user_id, delta, reason, ref, created_at) VALUES (?, ?, ?, ?, ?)')
      .run(userId, delta, reason, ref, nowIso())
  }

  /**
   * Takes `amount` credits, subscription credits first; false (and nothing taken) when the balance
   * is short. Runs inside the caller's transaction when there is one.
   */
  charge(userId: string, amount: number, reason: string, ref: string | null): boolean {
    return this.transaction(() => {
      const p = this.profile(userId)
      if (!p) return false
      const sub = Math.max(0, p.subscription_credits ?? 0)
      const own = p.credits ?? 0
      if (sub + own < amount) return false
      const fromSub = Math.min(sub, amount)
      const fromOwn = amount - fromSub
      this.db
        .prepare(
          `UPDATE users SET subscription_credits = CASE WHEN subscription_credits IS NULL THEN NULL ELSE subscription_credits - ? END,
             credits = credits - ?, updated_at = ? WHERE id = ?`,
        )
        .run(fromSub, fromOwn, nowIso(), userId)
      this.ledger(userId, -amount, reason, ref)
      return true
    })
  }

  refund(userId: string, amount: number, reason: string, ref: string | null): void {
    this.transaction(() => {
      this.db.prepare('UPDATE users SET credits = credits + ?, updated_at = ? WHERE id = ?').run(amount, nowIso(), userId)
      this.ledger(userId, amount, reason, ref)
    })
  }

  addCredits(userId: string, amount: number, reason: string): void {
    this.refund(userId, amount, reason, null)
  }

  setCredits(userId: string, credits: number | undefined, subscriptionCredits: number | null | undefined): void {
    this.transaction(() => {
      const p = this.profile(userId)
      if (!p) return
      const nextCredits = credits === undefined ? p.credits : credits
      const nextSub = subscriptionCredits === undefined ? p.subscription_credits : subscriptionCredits
      this.db
        .prepare('UPDATE users SET credits = ?, subscription_credits = ?, updated_at = ? WHERE id = ?')
        .run(nextCredits, nextSub, nowIso(), userId)
      const delta = nextCredits + (nextSub ?? 0) - (p.credits + (p.subscription_credits ?? 0))
      if (delta !== 0) this.ledger(userId, delta, 'admin', null)
    })
  }

  ledgerFor(userId: string): { delta: number; reason: string; ref: string | null; created_at: string }[] {
    return this.db
      .prepare('SELECT delta, reason, ref, created_at FROM credit_ledger WHERE user_id = ? ORDER BY id')
      .all(userId) as { delta: number; reason: string; ref: string | null; created_at: string }[]
  }

  // ---- sessions -----------------------------------------------------------

  createSession(userId: string, amrMethod: string): { session: SessionRow; refreshToken: string } {
    const id = randomUUID()
    const now = nowIso()
    const refreshToken = newRefreshToken()
    this.transaction(() => {
      this.db.prepare('INSERT INTO sessions (id, user_id, amr_method, created_at) VALUES (?, ?, ?, ?)').run(id, userId, amrMethod, now)
      this.db
        .prepare('INSERT INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?, ?, ?)')
        .run(digestToken(refreshToken), id, Date.now())
    })
    return { session: this.session(id)!, refreshToken }
  }

  session(id: string): SessionRow | undefined {
    return this.db.prepare('SELECT * FROM sessions WHERE id = ?').get(id) as SessionRow | undefined
  }

  refreshTokenRow(token: string): { token_hash: string; session_id: string; created_at: number; revoked_at: number | null } | undefined {
    return this.db.prepare('SELECT * FROM refresh_tokens WHERE token_hash = ?').get(digestToken(token)) as
      | { token_hash: string; session_id: string; created_at: number; revoked_at: number | null }
      | undefined
  }

  /** Revokes `oldHash` and issues its successor in the same session. */
  rotateRefreshToken(oldHash: string, sessionId: string): string {
    const next = newRefreshToken()
    this.transaction(() => {
      this.db.prepare('UPDATE refresh_tokens SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL').run(Date.now(), oldHash)
      this.db
        .prepare('INSERT INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?, ?, ?)')
        .run(digestToken(next), sessionId, Date.now())
      this.db.prepare('UPDATE sessions SET refreshed_at = ? WHERE id = ?').run(nowIso(), sessionId)
    })
    return next
  }

  /** The reuse window answers a repeated refresh with another token rather than failing a racing client. */
  addRefreshToken(sessionId: string): string {
    const next = newRefreshToken()
    this.db
      .prepare('INSERT INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?, ?, ?)')
      .run(digestToken(next), sessionId, Date.now())
    return next
  }

  deleteSession(id: string): void {
    this.db.prepare('DELETE FROM sessions WHERE id = ?').run(id)
  }

  deleteSessionsOfUser(userId: string, exceptId?: string): void {
    if (exceptId) this.db.prepare('DELETE FROM sessions WHERE user_id = ? AND id <> ?').run(userId, exceptId)
    else this.db.prepare('DELETE FROM sessions WHERE user_id = ?').run(userId)
  }

  sessionCount(userId: string): number {
    return (this.db.prepare('SELECT COUNT(*) AS n FROM sessions WHERE user_id = ?').get(userId) as { n: number }).n
  }

  // ---- PDF jobs -----------------------------------------------------------

  /** A job that exists and has not expired. */
  liveJob(pdfId: string, now = Date.now()): JobRow | undefined {
    return this.db.prepare('SELECT * FROM pdf_jobs WHERE pdf_id = ? AND expires_at > ?').get(pdfId, now) as JobRow | undefined
  }

  anyJob(pdfId: string): JobRow | undefined {
    return this.db.prepare('SELECT * FROM pdf_jobs WHERE pdf_id = ?').get(pdfId) as JobRow | undefined
  }

  createJob(pdfId: string, userId: string, pageCount: number, expiresAt: number): void {
    this.db
      .prepare('INSERT INTO pdf_jobs (pdf_id, user_id, page_count, created_at, expires_at) VALUES (?, ?, ?, ?, ?)')
      .run(pdfId, userId, pageCount, nowIso(), expiresAt)
  }

  setJobExpiry(pdfId: string, expiresAt: number): void {
    this.db.prepare('UPDATE pdf_jobs SET expires_at = ? WHERE pdf_id = ?').run(expiresAt, pdfId)
  }

  /** Every job, oldest first; only one user's when `userId` is given. */
  jobs(userId?: string): JobRow[] {
    if (userId === undefined) return this.db.prepare('SELECT * FROM pdf_jobs ORDER BY rowid').all() as JobRow[]
    return this.db.prepare('SELECT * FROM pdf_jobs WHERE user_id = ? ORDER BY rowid').all(userId) as JobRow[]
  }

  expiredJobs(now = Date.now()): JobRow[] {
    return this.db.prepare('SELECT * FROM pdf_jobs WHERE expires_at <= ?').all(now) as JobRow[]
  }

  pages(pdfId: string): PageRow[] {
    return this.db.prepare('SELECT * FROM desktop_pdf_pages WHERE pdf_id = ? ORDER BY page_index').all(pdfId) as PageRow[]
  }

  page(pdfId: string, pageIndex: number): PageRow | undefined {
    return this.db.prepare('SELECT * FROM desktop_pdf_pages WHERE pdf_id = ? AND page_index = ?').get(pdfId, pageIndex) as
      | PageRow
      | undefined
  }

  pageById(id: number): PageRow | undefined {
    return this.db.prepare('SELECT * FROM desktop_pdf_pages WHERE id = ?').get(id) as PageRow | undefined
  }

  pendingPages(): PageRow[] {
    return this.db
      .prepare('SELECT * FROM desktop_pdf_pages WHERE result IS NULL AND image_path IS NOT NULL ORDER BY id')
      .all() as PageRow[]
  }

  insertPendingPage(pdfId: string, userId: string, pageIndex: number, imagePath: string): number {
    const now = nowIso()
    const info = this.db
      .prepare(
        `INSERT INTO desktop_pdf_pages (pdf_id, user_id, page_index, result, charged, image_path, created_at, updated_at)
         VALUES (?, ?, ?, NULL, 1, ?, ?, ?)`,
      )
      .run(pdfId, userId, pageIndex, imagePath, now, now)
    return Number(info.lastInsertRowid)
  }

  /** Re-arms a page whose earlier upload never produced a result. */
  rearmPage(id: number, imagePath: string, charged: boolean): void {
    this.db
      .prepare('UPDATE desktop_pdf_pages SET image_path = ?, charged = ?, updated_at = ? WHERE id = ? AND result IS NULL')
      .run(imagePath, charged ? 1 : 0, nowIso(), id)
  }

  /** Writes a page's result once; false when the page is gone or already has one. */
  completePage(id: number, result: string): boolean {
    const info = this.db
      .prepare('UPDATE desktop_pdf_pages SET result = ?, image_path = NULL, updated_at = ? WHERE id = ? AND result IS NULL')
      .run(result, nowIso(), id)
    return info.changes === 1
  }

  failPage(id: number): void {
    this.db.prepare('UPDATE desktop_pdf_pages SET image_path = NULL, charged = 0, updated_at = ? WHERE id = ?').run(nowIso(), id)
  }

  deleteJob(pdfId: string): void {
    this.db.prepare('DELETE FROM pdf_jobs WHERE pdf_id = ?').run(pdfId)
  }
}
