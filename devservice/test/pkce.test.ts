// The browser sign-in's authorization-code flow with PKCE (RFC 7636), as the hosted account
// service runs it: the authorize address takes a challenge, the consent sends the browser back
// with only a code, and the token endpoint trades that code once for the verifier's holder.
import { createClient } from '@supabase/supabase-js'
import { createHash, randomBytes } from 'node:crypto'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { FLOW_STATE_TTL_MS } from '../src/auth.js'
import { ANON, DEMO, REALTIME, type Harness, startHarness } from './helpers.js'

let h: Harness

beforeAll(async () => {
  h = await startHarness()
})
afterAll(async () => {
  await h.stop()
})
beforeEach(async () => {
  await h.admin('POST', '/__admin/reset')
})
afterEach(() => {
  vi.restoreAllMocks()
})

const CALLBACK = 'http://127.0.0.1:45123/cb-0123456789abcdef0123456789abcdef'

function pkce() {
  const verifier = randomBytes(32).toString('base64url')
  return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url') }
}

function authorizeUrl(params: Record<string, string>): string {
  return `${h.url}/auth/v1/authorize?${new URLSearchParams({ provider: 'google', redirect_to: CALLBACK, ...params })}`
}

/** The user at the consent page: opens it and presses a button; answers where the browser goes next. */
async function consent(address: string, action: 'allow' | 'deny' = 'allow', email = DEMO.email): Promise<URL> {
  const page = await fetch(address)
  expect(page.status).toBe(200)
  const state = /name="state" value="([^"]+)"/.exec(await page.text())![1]
  const back = await fetch(`${h.url}/auth/v1/callback`, {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ state, email, action }),
  })
  expect(back.status).toBe(303)
  return new URL(back.headers.get('location')!)
}

/** What the desktop does with the code: POST /token?grant_type=pkce. */
function exchange(body: unknown) {
  return h.call('POST', '/auth/v1/token?grant_type=pkce', { headers: { apikey: ANON }, json: body })
}

describe('the authorization-code flow with PKCE', () => {
  it('sends the browser back with a code only, which the verifier trades once for a session', async () => {
    const { verifier, challenge } = pkce()
    const back = await consent(authorizeUrl({ code_challenge: challenge, code_challenge_method: 's256' }))
    expect(`${back.origin}${back.pathname}`).toBe(CALLBACK)
    expect([...back.searchParams.keys()]).toEqual(['code'])
    expect(back.hash).toBe('')
    const code = back.searchParams.get('code')!

    const ok = await exchange({ auth_code: code, code_verifier: verifier })
    expect(ok.status).toBe(200)
    expect(ok.body.token_type).toBe('bearer')
    expect(ok.body.refresh_token).toBeTruthy()
    expect(ok.body.user.email).toBe(DEMO.email)
    const user = await h.call('GET', '/auth/v1/user', { token: ok.body.access_token, headers: { apikey: ANON } })
    expect(user.status).toBe(200)

    // Good once: the same code again, even with the right verifier, is refused.
    const again = await exchange({ auth_code: code, code_verifier: verifier })
    expect(again.status).toBe(404)
    expect(again.body).toMatchObject({ error_code: 'flow_state_not_found', msg: 'invalid flow state, no valid flow state found' })
  })

  it('refuses a code with the wrong verifier, and the code is spent', async () => {
    const { verifier, challenge } = pkce()
    const code = (await consent(authorizeUrl({ code_challenge: challenge, code_challenge_method: 'S256' }))).searchParams.get('code')!
    for (const wrong of [pkce().verifier, challenge, verifier.slice(0, -1), `${verifier}x`]) {
      const res = await exchange({ auth_code: code, code_verifier: wrong })
      expect(res.status).toBeGreaterThanOrEqual(400)
      expect(res.body.access_token).toBeUndefined()
    }
    const first = await exchange({ auth_code: (await consent(authorizeUrl({ code_challenge: challenge, code_challenge_method: 's256' }))).searchParams.get('code')!, code_verifier: pkce().verifier })
    expect(first.status).toBe(400)
    expect(first.body).toMatchObject({ error_code: 'bad_code_verifier', msg: 'code challenge does not match previously saved code verifier' })
    // The verifier that would have been right comes too late: the code was used up by the attempt.
    const late = await exchange({ auth_code: code, code_verifier: verifier })
    expect(late.status).toBe(404)
  })

  it('refuses an expired code', async () => {
    const { verifier, challenge } = pkce()
    const code = (await consent(authorizeUrl({ code_challenge: challenge, code_challenge_method: 's256' }))).searchParams.get('code')!
    const now = Date.now()
    vi.spyOn(Date, 'now').mockReturnValue(now + FLOW_STATE_TTL_MS + 1000)
    const res = await exchange({ auth_code: code, code_verifier: verifier })
    vi.restoreAllMocks()
    expect(res.status).toBe(422)
    expect(res.body).toMatchObject({ error_code: 'flow_state_expired', msg: 'invalid flow state, flow state has expired' })
  })

  it.each([
    { name: 'no verifier', body: { auth_code: 'x' } },
    { name: 'no code', body: { code_verifier: 'x' } },
    { name: 'empty values', body: { auth_code: '', code_verifier: '' } },
  ])('refuses an exchange with $name', async ({ body }) => {
    const res = await exchange(body)
    expect(res.status).toBe(400)
    expect(res.body).toMatchObject({ error_code: 'validation_failed', msg: 'invalid request: both auth code and code verifier should be non-empty' })
  })

  it('sends a refusal on the consent page back in the query', async () => {
    const back = await consent(authorizeUrl({ code_challenge: pkce().challenge, code_challenge_method: 's256' }), 'deny')
    expect(back.searchParams.get('error')).toBe('access_denied')
    expect(back.searchParams.get('code')).toBeNull()
  })

  it.each([
    { name: 'a challenge without its method', params: { code_challenge: 'a'.repeat(43) }, msg: 'PKCE flow requires code_challenge_method and code_challenge' },
    { name: 'a method without a challenge', params: { code_challenge_method: 's256' }, msg: 'PKCE flow requires code_challenge_method and code_challenge' },
    { name: 'a short challenge', params: { code_challenge: 'a'.repeat(42), code_challenge_method: 's256' }, msg: 'code challenge has to be between 43 and 128 characters' },
    { name: 'a long challenge', params: { code_challenge: 'a'.repeat(129), code_challenge_method: 's256' }, msg: 'code challenge has to be between 43 and 128 characters' },
    { name: 'a challenge with other characters', params: { code_challenge: `${'a'.repeat(42)}+`, code_challenge_method: 's256' }, msg: 'code challenge can only contain alphanumeric characters, hyphens, periods, underscores and tildes' },
    { name: 'the plain method', params: { code_challenge: 'a'.repeat(43), code_challenge_method: 'plain' }, msg: 'code challenge method not supported' },
  ])('refuses an authorize request with $name', async ({ params, msg }) => {
    const res = await fetch(authorizeUrl(params as Record<string, string>))
    expect(res.status).toBe(400)
    expect(await res.json()).toMatchObject({ error_code: 'validation_failed', msg })
  })

  it('sends a code only to a loopback address; any other goes to the site itself', async () => {
    const { challenge } = pkce()
    const back = await consent(authorizeUrl({ code_challenge: challenge, code_challenge_method: 's256', redirect_to: 'https://evil.test/steal' }))
    expect(`${back.origin}${back.pathname}`).toBe(`${h.url}/app`)
  })

  // The hosted service's own client in its PKCE mode signs in through this service unchanged.
  it('works with supabase-js in its pkce flow', async () => {
    const store = new Map<string, string>()
    const sb = createClient(h.url, ANON, {
      realtime: REALTIME,
      auth: {
        flowType: 'pkce',
        persistSession: true,
        autoRefreshToken: false,
        detectSessionInUrl: false,
        storage: {
          getItem: (k: string) => store.get(k) ?? null,
          setItem: (k: string, v: string) => void store.set(k, v),
          removeItem: (k: string) => void store.delete(k),
        },
      },
    })
    const { data, error } = await sb.auth.signInWithOAuth({ provider: 'google', options: { redirectTo: CALLBACK, skipBrowserRedirect: true } })
    expect(error).toBeNull()
    const address = new URL(data.url!)
    expect(address.searchParams.get('code_challenge_method')).toBe('s256')
    const back = await consent(address.toString())
    const session = await sb.auth.exchangeCodeForSession(back.searchParams.get('code')!)
    expect(session.error).toBeNull()
    expect(session.data.user?.email).toBe(DEMO.email)
    expect((await sb.auth.getSession()).data.session?.access_token).toBe(session.data.session?.access_token)
  })
})
