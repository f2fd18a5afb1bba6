import { randomUUID } from 'node:crypto'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { ANON, DEMO, type Harness, startHarness } from './helpers.js'

let h: Harness
let session: any
let uid: string

beforeAll(async () => {
  h = await startHarness()
})
afterAll(async () => {
  await h.stop()
})
beforeEach(async () => {
  await h.admin('POST', '/__admin/reset')
  session = await h.signIn()
  uid = session.user.id
})

const rest = (query: string, headers: Record<string, string> = {}) =>
  h.call('GET', `/rest/v1/${query}`, { headers: { apikey: ANON, authorization: `Bearer ${session.access_token}`, ...headers } })

/** Puts `n` rows straight into a job of the demo user; every third result stays null. */
function seedRows(n: number): string {
  const pdfId = randomUUID()
  const svc = h.ds.service
  svc.store.createJob(pdfId, uid, n, Date.now() + 3600_000)
  const insert = svc.store.db.prepare(
    "INSERT INTO desktop_pdf_pages (pdf_id, user_id, page_index, result, created_at, updated_at) VALUES (?, ?, ?, ?, 'now', 'now')",
  )
  svc.store.transaction(() => {
    for (let i = 0; i < n; i++) insert.run(pdfId, uid, i, i % 3 === 2 ? null : `page ${i}`)
  })
  return pdfId
}

describe('the project key gateway', () => {
  it.each([
    ['/rest/v1/users?select=*', 'GET'],
    ['/auth/v1/user', 'GET'],
    ['/auth/v1/token?grant_type=password', 'POST'],
  ])('refuses %s without a key or with a wrong one', async (p, method) => {
    const none = await h.call(method, p, { token: session.access_token, json: method === 'POST' ? DEMO : undefined })
    expect(none).toMatchObject({ status: 401, body: { message: 'No API key found in request' } })
    const wrong = await h.call(method, p, { token: session.access_token, json: method === 'POST' ? DEMO : undefined, headers: { apikey: 'nope' } })
    expect(wrong).toMatchObject({ status: 401, body: { message: 'Invalid API key' } })
  })

  it('takes the key from the query too', async () => {
    const r = await h.call('GET', `/rest/v1/users?select=id&apikey=${ANON}`, { token: session.access_token })
    expect(r.body).toEqual([{ id: uid }])
  })
})

describe('database REST reads', () => {
  it('reads in chunks of 200: 450 rows come as 200, 200, 50, and null results still advance', async () => {
    const pdfId = seedRows(450)
    const sizes: number[] = []
    const results = new Map<number, string>()
    let last = -1
    for (;;) {
      const r = await rest(`desktop_pdf_pages?select=page_index,result&pdf_id=eq.${pdfId}&page_index=gt.${last}&order=page_index.asc&limit=200`)
      expect(r.status).toBe(200)
      sizes.push(r.body.length)
      if (r.body.length === 0) break
      for (const row of r.body) if (row.result !== null) results.set(row.page_index, row.result)
      last = r.body.at(-1).page_index
      if (r.body.length < 200) break
    }
    expect(sizes).toEqual([200, 200, 50])
    expect(results.size).toBe(300)
    expect(results.get(448)).toBe('page 448')
    expect(results.has(449)).toBe(false)
  })

  it('reads exactly 200 rows as one full chunk and one empty chunk', async () => {
    const pdfId = seedRows(200)
    const first = await rest(`desktop_pdf_pages?select=page_index&pdf_id=eq.${pdfId}&page_index=gt.-1&order=page_index.asc&limit=200`)
    expect(first.body).toHaveLength(200)
    expect(first.headers.get('content-range')).toBe('0-199/*')
    const second = await rest(`desktop_pdf_pages?select=page_index&pdf_id=eq.${pdfId}&page_index=gt.199&order=page_index.asc&limit=200`)
    expect(second.body).toEqual([])
    expect(second.headers.get('content-range')).toBe('*/*')
  })

  it.each([
    ['descending order', 'order=page_index.desc&limit=3', [9, 8, 7]],
    ['an offset', 'order=page_index.asc&limit=2&offset=4', [4, 5]],
    ['in-lists', 'page_index=in.(1,3,5)&order=page_index', [1, 3, 5]],
    ['is.null', 'result=is.null&order=page_index', [2, 5, 8]],
    ['not.is.null with lte', 'result=not.is.null&page_index=lte.3&order=page_index', [0, 1, 3]],
    ['neq and lt', 'page_index=neq.0&page_index=lt.3&order=page_index', [1, 2]],
  ])('filters with %s', async (_name, query, expected) => {
    const pdfId = seedRows(10)
    const r = await rest(`desktop_pdf_pages?select=page_index&pdf_id=eq.${pdfId}&${query}`)
    expect(r.status).toBe(200)
    expect(r.body.map((x: { page_index: number }) => x.page_index)).toEqual(expected)
  })

  it('puts null results last when ordering ascending by them', async () => {
    const pdfId = seedRows(3)
    const r = await rest(`desktop_pdf_pages?select=result&pdf_id=eq.${pdfId}&order=result.asc`)
    expect(r.body.map((x: { result: string | null }) => x.result)).toEqual(['page 0', 'page 1', null])
  })

  it('answers a single-object read with the object or 406', async () => {
    const one = await rest(`users?select=credits,email&id=eq.${uid}`, { accept: 'application/vnd.pgrst.object+json' })
    expect(one.status).toBe(200)
    expect(one.headers.get('content-type')).toBe('application/vnd.pgrst.object+json; charset=utf-8')
    expect(one.body).toEqual({ credits: 500, email: DEMO.email })
    const none = await rest(`users?select=*&id=eq.${randomUUID()}`, { accept: 'application/vnd.pgrst.object+json' })
    expect(none).toMatchObject({ status: 406, body: { code: 'PGRST116', details: 'The result contains 0 rows' } })
  })

  it('counts rows when asked', async () => {
    const pdfId = seedRows(7)
    const r = await rest(`desktop_pdf_pages?select=page_index&pdf_id=eq.${pdfId}&limit=2`, { prefer: 'count=exact' })
    expect(r.headers.get('content-range')).toBe('0-1/7')
  })

  it('shows the anonymous key no rows at all', async () => {
    seedRows(3)
    const r = await h.call('GET', '/rest/v1/desktop_pdf_pages?select=*', { headers: { apikey: ANON, authorization: `Bearer ${ANON}` } })
    expect(r).toMatchObject({ status: 200, body: [] })
    const users = await h.call('GET', '/rest/v1/users?select=*', { headers: { apikey: ANON } })
    expect(users.body).toEqual([])
  })

  it.each([
    ['an unknown column', 'users?select=password_hash', 400, '42703', 'column users.password_hash does not exist'],
    ['an unknown filter column', 'users?select=id&secret=eq.1', 400, '42703', 'column users.secret does not exist'],
    ['a bad operator', 'users?select=id&credits=between.1', 400, 'PGRST100', undefined],
    ['a bad integer', 'desktop_pdf_pages?select=id&page_index=gt.one', 400, '22P02', 'invalid input syntax for type integer: "one"'],
    ['a bad uuid', 'users?select=id&id=eq.42', 400, '22P02', 'invalid input syntax for type uuid: "42"'],
    ['an embedded resource', 'users?select=id,sessions(id)', 400, 'PGRST200', undefined],
    ['an unknown table', 'auth_users?select=*', 404, 'PGRST205', "Could not find the table 'public.auth_users' in the schema cache"],
    ['a SQL fragment as column', 'users?select=id&order=id;DROP TABLE users', 400, '42703', undefined],
  ])('refuses %s with the database error shape', async (_name, query, status, code, message) => {
    const r = await rest(query)
    expect(r.status).toBe(status)
    expect(r.body.code).toBe(code)
    expect(Object.keys(r.body).sort()).toEqual(['code', 'details', 'hint', 'message'])
    if (message) expect(r.body.message).toBe(message)
    expect((await rest(`users?select=id&id=eq.${uid}`)).body).toEqual([{ id: uid }])
  })

  it('refuses writes', async () => {
    const r = await h.call('PATCH', `/rest/v1/users?id=eq.${uid}`, {
      json: { credits: 1_000_000 },
      headers: { apikey: ANON, authorization: `Bearer ${session.access_token}` },
    })
    expect(r).toMatchObject({ status: 403, body: { code: '42501' } })
    expect((await rest(`users?select=credits&id=eq.${uid}`)).body).toEqual([{ credits: 500 }])
  })

  it.each([
    ['a forged signature', (t: string) => t.slice(0, -4) + (t.endsWith('AAAA') ? 'BBBB' : 'AAAA'), 'PGRST301'],
    ['a token that is not a JWT', () => 'not-a-token', 'PGRST301'],
  ])('answers 401 for %s', async (_name, mangle, code) => {
    const r = await rest(`users?select=id`, { authorization: `Bearer ${mangle(session.access_token)}` })
    expect(r.status).toBe(401)
    expect(r.body.code).toBe(code)
  })

  it.each([
    ['no arguments', {}, 404, 'PGRST202'],
    ['a wrong argument name', { pdf_id: 'x' }, 404, 'PGRST202'],
    ['an unknown procedure', null, 404, 'PGRST202'],
  ])('refuses a procedure call with %s', async (_name, args, status, code) => {
    const fn = args === null ? 'drop_everything' : 'get_completed_pdf_pages'
    const r = await h.call('POST', `/rest/v1/rpc/${fn}`, {
      json: args ?? {},
      headers: { apikey: ANON, authorization: `Bearer ${session.access_token}` },
    })
    expect(r.status).toBe(status)
    expect(r.body.code).toBe(code)
  })
})

describe('account service details', () => {
  it('answers in the versioned error shape when the client names the API version', async () => {
    const res = await fetch(`${h.url}/auth/v1/token?grant_type=password`, {
      method: 'POST',
      headers: { apikey: ANON, 'content-type': 'application/json', 'x-supabase-api-version': '2024-01-01' },
      body: JSON.stringify({ email: DEMO.email, password: 'wrong-one' }),
    })
    expect(res.status).toBe(400)
    expect(res.headers.get('x-supabase-api-version')).toBe('2024-01-01')
    expect(await res.json()).toEqual({ code: 'invalid_credentials', message: 'Invalid login credentials' })
  })

  it('rotates refresh tokens, tolerates a quick repeat, and ends the session on a late replay', async () => {
    const refresh = (rt: string) => h.call('POST', '/auth/v1/token?grant_type=refresh_token', { json: { refresh_token: rt }, headers: { apikey: ANON } })
    const first = await refresh(session.refresh_token)
    expect(first.status).toBe(200)
    expect(first.body.refresh_token).not.toBe(session.refresh_token)
    // Two tabs refreshing with the same token at once both succeed.
    const repeat = await refresh(session.refresh_token)
    expect(repeat.status).toBe(200)
    // Long after, the old token counts as stolen.
    h.ds.service.store.db.prepare('UPDATE refresh_tokens SET revoked_at = revoked_at - 60000 WHERE revoked_at IS NOT NULL').run()
    const replay = await refresh(session.refresh_token)
    expect(replay).toMatchObject({ status: 400, body: { error_code: 'refresh_token_already_used' } })
    expect((await refresh(first.body.refresh_token)).status).toBe(400)
  })

  it('keeps refresh tokens only as digests', async () => {
    const rows = h.ds.service.store.db.prepare('SELECT token_hash FROM refresh_tokens').all() as { token_hash: string }[]
    expect(rows.length).toBeGreaterThan(0)
    expect(rows.some((r) => r.token_hash === session.refresh_token)).toBe(false)
    const users = h.ds.service.store.db.prepare('SELECT password_hash FROM auth_users').all() as { password_hash: string }[]
    expect(users.every((u) => u.password_hash.startsWith('scrypt$'))).toBe(true)
  })

  it.each([
    ['a redirect to another host', 'https://evil.example/callback'],
    ['a redirect with another scheme', 'file:///etc/passwd'],
    ['no redirect at all', null],
  ])('sends the tokens of %s to the local site instead', async (_name, redirect) => {
    const q = new URLSearchParams({ provider: 'google' })
    if (redirect) q.set('redirect_to', redirect)
    const html = await (await fetch(`${h.url}/auth/v1/authorize?${q}`)).text()
    const state = /name="state" value="([^"]+)"/.exec(html)![1]
    const back = await fetch(`${h.url}/auth/v1/callback`, {
      method: 'POST',
      redirect: 'manual',
      body: new URLSearchParams({ state, email: DEMO.email, action: 'allow' }),
    })
    const location = new URL(back.headers.get('location')!)
    expect(`${location.origin}${location.pathname}`).toBe(`${h.url}/app`)
  })

  it('makes an account for a new address, and answers a cancel with access_denied', async () => {
    const open = async () => {
      const html = await (await fetch(`${h.url}/auth/v1/authorize?provider=google&redirect_to=http://localhost:5000/callback`)).text()
      return /name="state" value="([^"]+)"/.exec(html)![1]
    }
    const post = async (fields: Record<string, string>) =>
      fetch(`${h.url}/auth/v1/callback`, { method: 'POST', redirect: 'manual', body: new URLSearchParams(fields) })
    const made = await post({ state: await open(), email: 'fresh@example.com', action: 'allow' })
    expect(made.status).toBe(303)
    expect(await h.admin('GET', '/__admin/users/fresh@example.com')).toMatchObject({ providers: ['google'], balance: 20 })
    const denied = new URL((await post({ state: await open(), action: 'deny' })).headers.get('location')!)
    expect(new URLSearchParams(denied.hash.slice(1)).get('error')).toBe('access_denied')
    expect(denied.hash).not.toContain('access_token')
    const forged = await post({ state: 'forged', email: DEMO.email, action: 'allow' })
    expect(forged.status).toBe(400)
  })

  it('refuses providers other than Google', async () => {
    const r = await h.call('GET', '/auth/v1/authorize?provider=github&redirect_to=http://127.0.0.1:1/callback')
    expect(r).toMatchObject({ status: 400, body: { error_code: 'validation_failed' } })
  })
})

describe('cross-origin calls from the desktop page', () => {
  it.each([
    ['quillan://app', true],
    ['http://127.0.0.1:5173', true],
    ['http://localhost:3000', true],
    ['https://evil.example', false],
    ['null', false],
  ])('answers a preflight from %s (allowed: %s)', async (origin, allowed) => {
    const res = await fetch(`${h.url}/rest/v1/desktop_pdf_pages?select=result`, {
      method: 'OPTIONS',
      headers: { origin, 'access-control-request-method': 'GET', 'access-control-request-headers': 'apikey, authorization, x-client-info' },
    })
    if (allowed) {
      expect(res.status).toBe(204)
      expect(res.headers.get('access-control-allow-origin')).toBe(origin)
      expect(res.headers.get('access-control-allow-headers')).toBe('apikey, authorization, x-client-info')
      expect(res.headers.get('access-control-allow-methods')).toContain('DELETE')
    } else {
      expect(res.status).toBe(403)
      expect(res.headers.get('access-control-allow-origin')).toBeNull()
    }
  })

  it('marks real answers for the page origin and exposes the range header', async () => {
    const r = await rest(`users?select=id`, { origin: 'quillan://app' })
    expect(r.headers.get('access-control-allow-origin')).toBe('quillan://app')
    expect(r.headers.get('access-control-expose-headers')).toContain('Content-Range')
    const other = await rest(`users?select=id`, { origin: 'https://evil.example' })
    expect(other.headers.get('access-control-allow-origin')).toBeNull()
  })
})

describe('website pages', () => {
  it.each(['/pricing', '/app', '/app/profile', '/desktop'])('serves %s as HTML', async (p) => {
    const res = await fetch(h.url + p)
    expect(res.status).toBe(200)
    expect(res.headers.get('content-type')).toBe('text/html; charset=utf-8')
    expect(await res.text()).toMatch(/^<!doctype html>/)
  })

  it('adds a credit pack for the right password only', async () => {
    const buy = (password: string) =>
      fetch(`${h.url}/pricing/checkout`, { method: 'POST', body: new URLSearchParams({ email: DEMO.email, password, pack: 'starter' }) })
    expect((await buy('wrong-password')).status).toBe(401)
    expect((await buy(DEMO.password)).status).toBe(200)
    expect((await h.admin('GET', `/__admin/users/${DEMO.email}`)).balance).toBe(600)
  })
})
