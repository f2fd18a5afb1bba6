import { createHash, randomBytes, randomUUID, timingSafeEqual } from 'node:crypto'
import {
  escapeHtml,
  htmlReply,
  jsonReply,
  parseForm,
  redirectReply,
  type Reply,
  ReplyError,
  type RequestContext,
} from './http.js'
import { JwtError, type JwtPayload } from './jwt.js'
import { verifyPassword } from './passwords.js'
import { isEmail } from './checks.js'
import type { Service } from './service.js'
import type { AuthUser } from './store.js'

const API_VERSION = '2024-01-01'
/** A refresh token presented again within this window still works (two tabs refreshing at once). */
const REFRESH_REUSE_WINDOW_MS = 10_000
const CONSENT_TTL_SECONDS = 600
/** How long an authorization code of the PKCE flow may wait for its exchange (the hosted default). */
export const FLOW_STATE_TTL_MS = 300_000

// ---- answers in the account service's own shapes ------------------------------------------

function wantsVersionedErrors(ctx: RequestContext): boolean {
  const v = ctx.header('x-supabase-api-version')
  if (!v) return false
  const t = Date.parse(`${v}T00:00:00Z`)
  return Number.isFinite(t) && t >= Date.parse(`${API_VERSION}T00:00:00Z`)
}

export function authError(ctx: RequestContext, status: number, code: string, message: string): Reply {
  if (wantsVersionedErrors(ctx)) {
    return jsonReply(status, { code, message }, { 'X-Supabase-Api-Version': API_VERSION })
  }
  return jsonReply(status, { code: status, error_code: code, msg: message })
}

function authJson(ctx: RequestContext, status: number, value: unknown): Reply {
  const headers: Record<string, string> = wantsVersionedErrors(ctx) ? { 'X-Supabase-Api-Version': API_VERSION } : {}
  return jsonReply(status, value, headers)
}

function identityId(user: AuthUser, provider: string): string {
  const h = createHash('sha256').update(`${user.id}:${provider}`).digest('hex')
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-a${h.slice(17, 20)}-${h.slice(20, 32)}`
}

export function userJson(user: AuthUser): Record<string, unknown> {
  const providers = JSON.parse(user.providers) as string[]
  return {
    id: user.id,
    aud: 'authenticated',
    role: 'authenticated',
    email: user.email,
    email_confirmed_at: user.created_at,
    phone: '',
    confirmed_at: user.created_at,
    last_sign_in_at: user.last_sign_in_at,
    app_metadata: { provider: user.provider, providers },
    user_metadata: { email: user.email, email_verified: true, phone_verified: false, sub: user.id },
    identities: providers.map((provider) => ({
      identity_id: identityId(user, provider),
      id: user.id,
      user_id: user.id,
      identity_data: { email: user.email, email_verified: true, phone_verified: false, sub: user.id },
      provider,
      last_sign_in_at: user.last_sign_in_at,
      created_at: user.created_at,
      updated_at: user.updated_at,
      email: user.email,
    })),
    created_at: user.created_at,
    updated_at: user.updated_at,
    is_anonymous: false,
  }
}

export interface SessionJson {
  access_token: string
  token_type: 'bearer'
  expires_in: number
  expires_at: number
  refresh_token: string
  user: Record<string, unknown>
}

function accessToken(svc: Service, user: AuthUser, sessionId: string, amr: string, amrTimestamp: number) {
  const iat = Math.floor(Date.now() / 1000)
  const exp = iat + svc.runtime.accessTokenTtl
  const claims: JwtPayload = {
    iss: `${svc.publicUrl}/auth/v1`,
    sub: user.id,
    aud: 'authenticated',
    exp,
    iat,
    email: user.email,
    phone: '',
    app_metadata: { provider: user.provider, providers: JSON.parse(user.providers) as string[] },
    user_metadata: { email: user.email, email_verified: true, phone_verified: false, sub: user.id },
    role: 'authenticated',
    aal: 'aal1',
    amr: [{ method: amr, timestamp: amrTimestamp }],
    session_id: sessionId,
    is_anonymous: false,
  }
  return { token: svc.jwt.sign(claims), exp }
}

function sessionJson(svc: Service, user: AuthUser, sessionId: string, refreshToken: string, amr: string, amrTimestamp: number): SessionJson {
  const { token, exp } = accessToken(svc, user, sessionId, amr, amrTimestamp)
  return {
    access_token: token,
    token_type: 'bearer',
    expires_in: svc.runtime.accessTokenTtl,
    expires_at: exp,
    refresh_token: refreshToken,
    user: userJson(svc.store.userById(user.id) ?? user),
  }
}

/** Opens a new session for `user` (password sign-in, sign-up, browser sign-in, admin). */
export function openSession(svc: Service, user: AuthUser, amr: 'password' | 'oauth'): SessionJson {
  svc.store.touchSignIn(user.id)
  const { session, refreshToken } = svc.store.createSession(user.id, amr)
  const fresh = svc.store.userById(user.id) ?? user
  return sessionJson(svc, fresh, session.id, refreshToken, amr, Math.floor(Date.parse(session.created_at) / 1000))
}

/** Access token minted for tests, optionally already expired (negative lifetime). */
export function mintAccessToken(svc: Service, user: AuthUser, sessionId: string, lifetimeSeconds: number): string {
  const iat = Math.floor(Date.now() / 1000)
  const claims: JwtPayload = {
    iss: `${svc.publicUrl}/auth/v1`,
    sub: user.id,
    aud: 'authenticated',
    exp: iat + lifetimeSeconds,
    iat: Math.min(iat, iat + lifetimeSeconds - 1),
    email: user.email,
    phone: '',
    app_metadata: { provider: user.provider, providers: JSON.parse(user.providers) as string[] },
    user_metadata: {},
    role: 'authenticated',
    aal: 'aal1',
    amr: [{ method: 'password', timestamp: iat }],
    session_id: sessionId,
    is_anonymous: false,
  }
  return svc.jwt.sign(claims)
}

// ---- token checks shared with the other front doors ---------------------------------------

export interface SignedInCaller {
  user: AuthUser
  sessionId: string
  claims: JwtPayload
}

export type TokenCheck =
  | { ok: true; caller: SignedInCaller }
  | { ok: false; reason: 'missing' | 'invalid' | 'expired' | 'no_session' | 'no_user'; detail: string }

/** Full check of a user's access token: signature, expiry, live session, existing user. */
export function checkUserToken(svc: Service, token: string | undefined): TokenCheck {
  if (!token) return { ok: false, reason: 'missing', detail: 'no bearer token' }
  let claims: JwtPayload
  try {
    claims = svc.jwt.verify(token)
  } catch (e) {
    const err = e as JwtError
    return { ok: false, reason: err.reason === 'expired' ? 'expired' : 'invalid', detail: err.message }
  }
  if (claims.role !== 'authenticated' || typeof claims.sub !== 'string') {
    return { ok: false, reason: 'invalid', detail: 'token is not a user token' }
  }
  const sessionId = typeof claims.session_id === 'string' ? claims.session_id : ''
  if (!sessionId || !svc.store.session(sessionId)) return { ok: false, reason: 'no_session', detail: 'session ended' }
  const user = svc.store.userById(claims.sub)
  if (!user) return { ok: false, reason: 'no_user', detail: 'user does not exist' }
  return { ok: true, caller: { user, sessionId, claims } }
}

// ---- the apikey gateway ----------------------------------------------------------------------

/** The hosted backend's gateway refuses any request without the project's key. */
export function checkApiKey(svc: Service, ctx: RequestContext): Reply | null {
  const key = ctx.header('apikey') ?? ctx.url.searchParams.get('apikey') ?? undefined
  if (!key) {
    return jsonReply(401, { message: 'No API key found in request', hint: 'No `apikey` request header or url param was found.' })
  }
  if (key !== svc.config.anonKey) {
    return jsonReply(401, { message: 'Invalid API key', hint: 'Double check your Supabase `anon` or `service_role` API key.' })
  }
  return null
}

// ---- /auth/v1 --------------------------------------------------------------------------------

function bodyObject(ctx: RequestContext): Record<string, unknown> {
  const value = ctx.json(() => new ReplyError(authError(ctx, 400, 'bad_json', 'Could not parse request body as JSON')))
  if (!value || typeof value !== 'object' || Array.isArray(value)) {
    throw new ReplyError(authError(ctx, 400, 'bad_json', 'Could not parse request body as JSON'))
  }
  return value as Record<string, unknown>
}

async function passwordGrant(svc: Service, ctx: RequestContext): Promise<Reply> {
  const body = bodyObject(ctx)
  const email = typeof body.email === 'string' ? body.email.trim().toLowerCase() : ''
  const password = typeof body.password === 'string' ? body.password : ''
  if (!email && typeof body.phone !== 'string') {
    return authError(ctx, 400, 'validation_failed', 'missing email or phone')
  }
  const user = email ? svc.store.userByEmail(email) : undefined
  // Same answer for an unknown address and a wrong password: no account probing.
  const ok = await verifyPassword(password, user?.password_hash ?? null)
  if (!user || !ok) return authError(ctx, 400, 'invalid_credentials', 'Invalid login credentials')
  return authJson(ctx, 200, openSession(svc, user, 'password'))
}

function refreshGrant(svc: Service, ctx: RequestContext): Reply {
  const body = bodyObject(ctx)
  const token = typeof body.refresh_token === 'string' ? body.refresh_token : ''
  if (!token) return authError(ctx, 400, 'validation_failed', 'refresh_token required')
  const row = svc.store.refreshTokenRow(token)
  const session = row ? svc.store.session(row.session_id) : undefined
  if (!row || !session) {
    return authError(ctx, 400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found')
  }
  const user = svc.store.userById(session.user_id)
  if (!user) return authError(ctx, 400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found')
  let next: string
  if (row.revoked_at !== null) {
    if (Date.now() - row.revoked_at > REFRESH_REUSE_WINDOW_MS) {
      // A replayed old token means it leaked: end the whole session.
      svc.store.deleteSession(session.id)
      return authError(ctx, 400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used')
    }
    next = svc.store.addRefreshToken(session.id)
  } else {
    next = svc.store.rotateRefreshToken(row.token_hash, session.id)
  }
  return authJson(ctx, 200, sessionJson(svc, user, session.id, next, session.amr_method, Math.floor(Date.parse(session.created_at) / 1000)))
}

function userTokenError(ctx: RequestContext, check: Exclude<TokenCheck, { ok: true }>): Reply {
  switch (check.reason) {
    case 'missing':
      return authError(ctx, 401, 'no_authorization', 'This endpoint requires a valid Bearer token')
    case 'expired':
      return authError(ctx, 403, 'bad_jwt', 'invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired')
    case 'invalid':
      return authError(ctx, 403, 'bad_jwt', `invalid JWT: unable to parse or verify signature, ${check.detail}`)
    case 'no_session':
      return authError(ctx, 403, 'session_not_found', 'Session from session_id claim in JWT does not exist')
    case 'no_user':
      return authError(ctx, 403, 'user_not_found', 'User from sub claim in JWT does not exist')
  }
}

function getUser(svc: Service, ctx: RequestContext): Reply {
  const check = checkUserToken(svc, ctx.bearer())
  if (!check.ok) return userTokenError(ctx, check)
  return authJson(ctx, 200, userJson(check.caller.user))
}

function logout(svc: Service, ctx: RequestContext): Reply {
  const scope = ctx.url.searchParams.get('scope') ?? 'global'
  if (!['global', 'local', 'others'].includes(scope)) {
    return authError(ctx, 400, 'validation_failed', `Unsupported logout scope "${scope}"`)
  }
  const check = checkUserToken(svc, ctx.bearer())
  if (!check.ok) return userTokenError(ctx, check)
  const { user, sessionId } = check.caller
  if (scope === 'global') svc.store.deleteSessionsOfUser(user.id)
  else if (scope === 'local') svc.store.deleteSession(sessionId)
  else svc.store.deleteSessionsOfUser(user.id, sessionId)
  return { status: 204, headers: wantsVersionedErrors(ctx) ? { 'X-Supabase-Api-Version': API_VERSION } : {}, body: '' }
}

// ---- browser sign-in (provider "google", answered by a local consent page) ---------------------

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]'])

/**
 * Where the tokens may be sent. Like the hosted service's allow list: only loopback callbacks (the
 * desktop's sign-in server) and this site itself; anything else falls back to the site's /app page
 * so tokens never leave the machine.
 */
export function allowedRedirect(svc: Service, raw: string | null): string {
  const fallback = `${svc.publicUrl}/app`
  if (!raw) return fallback
  let u: URL
  try {
    u = new URL(raw)
  } catch {
    return fallback
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return fallback
  if (u.username || u.password) return fallback
  if (!LOOPBACK_HOSTS.has(u.hostname.toLowerCase())) return fallback
  return u.toString()
}

const usedConsentNonces = new Map<string, number>()

function rememberNonce(nonce: string, exp: number): boolean {
  const now = Math.floor(Date.now() / 1000)
  for (const [n, e] of usedConsentNonces) if (e < now) usedConsentNonces.delete(n)
  if (usedConsentNonces.has(nonce)) return false
  usedConsentNonces.set(nonce, exp)
  return true
}

// ---- the authorization-code flow with PKCE (RFC 7636) ------------------------------------------

const CODE_CHALLENGE = /^[A-Za-z0-9._~-]{43,128}$/

/**
 * The PKCE parameters of an authorize request: both or neither, a challenge of 43 to 128
 * unreserved characters, and the S256 method (the desktop sends nothing else; "plain" would let
 * anyone who sees the address redeem the code).
 */
function pkceParams(ctx: RequestContext): { challenge: string | null } | { error: string } {
  const challenge = ctx.url.searchParams.get('code_challenge') ?? ''
  const method = (ctx.url.searchParams.get('code_challenge_method') ?? '').trim().toLowerCase()
  if ((challenge === '') !== (method === '')) return { error: 'PKCE flow requires code_challenge_method and code_challenge' }
  if (challenge === '') return { challenge: null }
  if (challenge.length < 43 || challenge.length > 128) return { error: 'code challenge has to be between 43 and 128 characters' }
  if (!CODE_CHALLENGE.test(challenge)) {
    return { error: 'code challenge can only contain alphanumeric characters, hyphens, periods, underscores and tildes' }
  }
  if (method !== 's256') return { error: 'code challenge method not supported' }
  return { challenge }
}

interface FlowState {
  userId: string
  challenge: string
  createdAt: number
}

/** Codes waiting for their exchange, per running service. */
const flowStates = new WeakMap<Service, Map<string, FlowState>>()

function flowStatesOf(svc: Service): Map<string, FlowState> {
  let states = flowStates.get(svc)
  if (!states) {
    states = new Map()
    flowStates.set(svc, states)
  }
  const now = Date.now()
  for (const [code, f] of states) if (now - f.createdAt > 2 * FLOW_STATE_TTL_MS) states.delete(code)
  return states
}

function issueAuthCode(svc: Service, userId: string, challenge: string): string {
  const code = randomUUID()
  flowStatesOf(svc).set(code, { userId, challenge, createdAt: Date.now() })
  return code
}

function s256(verifier: string): string {
  return createHash('sha256').update(verifier).digest('base64url')
}

/**
 * grant_type=pkce: a code is exchanged once, within its lifetime, for the verifier whose S256
 * is the challenge it was issued for. Any attempt uses the code up, so a wrong verifier cannot be
 * followed by guesses.
 */
function pkceGrant(svc: Service, ctx: RequestContext): Reply {
  const body = bodyObject(ctx)
  const authCode = typeof body.auth_code === 'string' ? body.auth_code : ''
  const verifier = typeof body.code_verifier === 'string' ? body.code_verifier : ''
  if (!authCode || !verifier) {
    return authError(ctx, 400, 'validation_failed', 'invalid request: both auth code and code verifier should be non-empty')
  }
  const states = flowStatesOf(svc)
  const flow = states.get(authCode)
  states.delete(authCode)
  if (!flow) return authError(ctx, 404, 'flow_state_not_found', 'invalid flow state, no valid flow state found')
  if (Date.now() - flow.createdAt > FLOW_STATE_TTL_MS) {
    return authError(ctx, 422, 'flow_state_expired', 'invalid flow state, flow state has expired')
  }
  const expected = Buffer.from(flow.challenge)
  const got = Buffer.from(s256(verifier))
  if (expected.length !== got.length || !timingSafeEqual(expected, got)) {
    return authError(ctx, 400, 'bad_code_verifier', 'code challenge does not match previously saved code verifier')
  }
  const user = svc.store.userById(flow.userId)
  if (!user) return authError(ctx, 404, 'flow_state_not_found', 'invalid flow state, no valid flow state found')
  return authJson(ctx, 200, openSession(svc, user, 'oauth'))
}

function page(title: string, inner: string): string {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)}</title>
<style>
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;background:#f5f6f8;margin:0;display:flex;min-height:100vh;align-items:center;justify-content:center;color:#1f2328}
main{background:#fff;border-radius:12px;box-shadow:0 2px 12px rgba(0,0,0,.08);padding:32px;max-width:420px;width:100%}
h1{font-size:20px;margin:0 0 8px}p{color:#57606a;line-height:1.5}
button{width:100%;padding:10px 14px;border-radius:8px;border:1px solid #d0d7de;background:#fff;font-size:15px;cursor:pointer;margin-top:8px}
button.primary{background:#1a73e8;border-color:#1a73e8;color:#fff}
input{width:100%;box-sizing:border-box;padding:9px 10px;border:1px solid #d0d7de;border-radius:8px;font-size:15px}
hr{border:none;border-top:1px solid #eaeef2;margin:20px 0}.small{font-size:13px}
</style></head><body><main>${inner}</main></body></html>`
}

function authorize(svc: Service, ctx: RequestContext): Reply {
  const provider = (ctx.url.searchParams.get('provider') ?? '').trim().toLowerCase()
  if (provider !== 'google') {
    return authError(ctx, 400, 'validation_failed', 'Unsupported provider: provider is not enabled')
  }
  const redirectTo = allowedRedirect(svc, ctx.url.searchParams.get('redirect_to'))
  const pkce = pkceParams(ctx)
  if ('error' in pkce) return authError(ctx, 400, 'validation_failed', pkce.error)
  const nonce = randomBytes(16).toString('base64url')
  const exp = Math.floor(Date.now() / 1000) + CONSENT_TTL_SECONDS
  const state = svc.jwt.sign({
    typ: 'consent',
    provider,
    redirect_to: redirectTo,
    nonce,
    exp,
    role: 'consent',
    ...(pkce.challenge ? { code_challenge: pkce.challenge, code_challenge_method: 's256' } : {}),
  })
  const demo = svc.config.demoEmail
  const target = new URL(redirectTo)
  const html = page(
    'Sign in with Google',
    `<h1>Sign in with Google</h1>
<p>Quillan Desktop wants to sign you in. This is the local development service: no Google account is used.
After you choose, the browser returns to <strong>${escapeHtml(target.host)}</strong>.</p>
<form method="post" action="/auth/v1/callback">
<input type="hidden" name="state" value="${escapeHtml(state)}">
<input type="hidden" name="email" value="${escapeHtml(demo)}">
<button class="primary" type="submit" name="action" value="allow">Continue as ${escapeHtml(demo)}</button>
</form>
<hr>
<form method="post" action="/auth/v1/callback">
<input type="hidden" name="state" value="${escapeHtml(state)}">
<label class="small" for="email">Another e-mail address (an account is made when none exists)</label>
<input id="email" name="email" type="email" required placeholder="name@example.com">
<button type="submit" name="action" value="allow">Continue with this e-mail</button>
</form>
<form method="post" action="/auth/v1/callback">
<input type="hidden" name="state" value="${escapeHtml(state)}">
<button type="submit" name="action" value="deny">Cancel</button>
</form>`,
  )
  // The consent page must never be framed by another site.
  return htmlReply(200, html, { 'X-Frame-Options': 'DENY', 'Content-Security-Policy': "frame-ancestors 'none'" })
}

function consentFailure(message: string): Reply {
  return htmlReply(400, page('Sign-in failed', `<h1>Sign-in failed</h1><p>${escapeHtml(message)}</p>`))
}

async function callback(svc: Service, ctx: RequestContext): Promise<Reply> {
  const form = parseForm(ctx.body)
  let state: JwtPayload
  try {
    state = svc.jwt.verify(form.get('state') ?? '')
  } catch {
    return consentFailure('This sign-in page has expired. Start the sign-in again from Quillan Desktop.')
  }
  if (state.typ !== 'consent' || typeof state.redirect_to !== 'string' || typeof state.nonce !== 'string') {
    return consentFailure('This sign-in request is not valid. Start the sign-in again from Quillan Desktop.')
  }
  if (!rememberNonce(state.nonce, state.exp ?? 0)) {
    return consentFailure('This sign-in page was already used. Start the sign-in again from Quillan Desktop.')
  }
  const target = new URL(allowedRedirect(svc, state.redirect_to))
  if (form.get('action') === 'deny') {
    const params = new URLSearchParams({
      error: 'access_denied',
      error_code: 'access_denied',
      error_description: 'The user denied the sign-in request',
    })
    target.search = params.toString()
    target.hash = params.toString()
    return redirectReply(target.toString(), 303)
  }
  const email = (form.get('email') ?? '').trim().toLowerCase()
  if (!isEmail(email)) return consentFailure('Enter a valid e-mail address.')
  let user = svc.store.userByEmail(email)
  if (!user) {
    user = svc.store.createUser({ email, passwordHash: null, provider: 'google', credits: svc.config.signupCredits })
    svc.log(`[auth] new account ${email} made by browser sign-in`)
  } else {
    svc.store.addProvider(user.id, 'google')
  }
  if (typeof state.code_challenge === 'string' && state.code_challenge !== '') {
    // The authorization-code flow: the browser carries only a code, good once and only for the
    // holder of the verifier; the session is made when the code is exchanged.
    target.searchParams.set('code', issueAuthCode(svc, user.id, state.code_challenge))
    return redirectReply(target.toString(), 303)
  }
  const session = openSession(svc, user, 'oauth')
  const fragment = new URLSearchParams({
    access_token: session.access_token,
    expires_at: String(session.expires_at),
    expires_in: String(session.expires_in),
    provider_token: randomBytes(24).toString('base64url'),
    refresh_token: session.refresh_token,
    token_type: 'bearer',
  })
  target.hash = fragment.toString()
  return redirectReply(target.toString(), 303)
}

function settings(ctx: RequestContext): Reply {
  return authJson(ctx, 200, {
    external: { email: true, google: true, phone: false },
    disable_signup: false,
    mailer_autoconfirm: true,
    phone_autoconfirm: false,
    sms_provider: '',
    saml_enabled: false,
  })
}

/** Routes under /auth/v1. */
export async function handleAuth(svc: Service, ctx: RequestContext): Promise<Reply> {
  const sub = ctx.path.slice('/auth/v1'.length) || '/'
  const method = ctx.method
  // Browser navigations carry no project key; the hosted gateway lets these through too.
  if (sub === '/authorize' && method === 'GET') return authorize(svc, ctx)
  if (sub === '/callback' && method === 'POST') return callback(svc, ctx)

  const keyProblem = checkApiKey(svc, ctx)
  if (keyProblem) return keyProblem

  if (sub === '/token' && method === 'POST') {
    const grant = ctx.url.searchParams.get('grant_type')
    if (grant === 'password') return passwordGrant(svc, ctx)
    if (grant === 'refresh_token') return refreshGrant(svc, ctx)
    if (grant === 'pkce') return pkceGrant(svc, ctx)
    return authError(ctx, 400, 'validation_failed', 'unsupported_grant_type')
  }
  if (sub === '/user' && method === 'GET') return getUser(svc, ctx)
  if (sub === '/logout' && method === 'POST') return logout(svc, ctx)
  if (sub === '/settings' && method === 'GET') return settings(ctx)
  if (sub === '/health' && method === 'GET') {
    return authJson(ctx, 200, { version: 'devservice', name: 'GoTrue', description: 'local account service' })
  }
  return authError(ctx, 404, 'not_found', 'Not found')
}

