import { createClient } from '@supabase/supabase-js'
import { randomUUID } from 'node:crypto'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { jpeg as jpegFixture } from './fixtures.js'
import { ANON, DEMO, REALTIME, type Harness, pageForm, startHarness, waitFor } from './helpers.js'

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

/** Makes a job of the demo user with `recognised` pages done, through the real upload path. */
async function jobWithPages(token: string, pageCount: number, recognised: number[]): Promise<string> {
  const pdfId = randomUUID()
  expect((await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount } })).status).toBe(200)
  for (const i of recognised) {
    const r = await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, i, jpegFixture(100 + i, 200, i)) })
    expect(r.status).toBe(200)
  }
  await h.admin('POST', '/__admin/idle')
  return pdfId
}

describe('supabase-js against the account service', () => {
  it('signs in with a password and keeps the session', async () => {
    const sb = h.supabase()
    const events: string[] = []
    sb.auth.onAuthStateChange((event) => events.push(event))
    const { data, error } = await sb.auth.signInWithPassword(DEMO)
    expect(error).toBeNull()
    expect(data.session?.access_token.split('.')).toHaveLength(3)
    expect(data.session?.refresh_token).toBeTruthy()
    expect(data.session?.expires_in).toBe(3600)
    expect(data.user?.email).toBe(DEMO.email)
    const { data: got } = await sb.auth.getSession()
    expect(got.session?.user.id).toBe(data.user?.id)
    expect(events).toContain('SIGNED_IN')
  })

  it.each([
    ['wrong password', DEMO.email, 'not-the-password'],
    ['unknown address', 'nobody@quillan.local', 'whatever1'],
  ])('refuses a %s with "Invalid login credentials"', async (_name, email, password) => {
    const sb = h.supabase()
    const { data, error } = await sb.auth.signInWithPassword({ email, password })
    expect(data.session).toBeNull()
    expect(error?.message).toBe('Invalid login credentials')
    expect(error?.status).toBe(400)
    expect((error as { code?: string }).code).toBe('invalid_credentials')
  })

  it('refreshes the session with a rotated refresh token and gets the user', async () => {
    const sb = h.supabase()
    const { data } = await sb.auth.signInWithPassword(DEMO)
    const first = data.session!
    await new Promise((r) => setTimeout(r, 1100)) // a new second gives a new token
    const { data: refreshed, error } = await sb.auth.refreshSession()
    expect(error).toBeNull()
    expect(refreshed.session!.access_token).not.toBe(first.access_token)
    expect(refreshed.session!.refresh_token).not.toBe(first.refresh_token)
    const { data: user, error: userError } = await sb.auth.getUser()
    expect(userError).toBeNull()
    expect(user.user?.id).toBe(first.user.id)
    expect(user.user?.app_metadata.provider).toBe('email')
  })

  it('reads the own profile row, and no other', async () => {
    const sb = h.supabase()
    const { data } = await sb.auth.signInWithPassword(DEMO)
    const uid = data.user!.id
    const { data: row, error } = await sb.from('users').select('*').eq('id', uid).single()
    expect(error).toBeNull()
    expect(row).toMatchObject({ id: uid, email: DEMO.email, credits: 500, subscription_credits: null })

    await h.admin('POST', '/__admin/users', { email: 'other@quillan.local', password: 'secret-2', credits: 9 })
    const other = await h.admin('GET', '/__admin/users/other@quillan.local')
    const { data: foreign, error: foreignError, status } = await sb.from('users').select('*').eq('id', other.id).single()
    expect(foreign).toBeNull()
    expect(status).toBe(406)
    expect(foreignError?.code).toBe('PGRST116')
  })

  it('reads one page result with maybeSingle: the text, null while pending, null when absent', async () => {
    const sb = h.supabase()
    const { data } = await sb.auth.signInWithPassword(DEMO)
    const token = data.session!.access_token
    const pdfId = await jobWithPages(token, 3, [0])
    await h.admin('POST', '/__admin/holds', { pdfId, pageIndex: 1 })
    await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 1, jpegFixture(50, 60)) })
    await h.admin('POST', '/__admin/idle')

    const read = (i: number) => sb.from('desktop_pdf_pages').select('result').eq('pdf_id', pdfId).eq('page_index', i).maybeSingle()
    const done = await read(0)
    expect(done.error).toBeNull()
    expect(done.data?.result).toMatch(/^# Page 1\n\nJPEG image, 100 × 200 pixels/)
    const pending = await read(1)
    expect(pending.error).toBeNull()
    expect(pending.data).toEqual({ result: null })
    const absent = await read(2)
    expect(absent.error).toBeNull()
    expect(absent.data).toBeNull()
  })

  it('reads completed results in chunks with gt, order and limit', async () => {
    const sb = h.supabase()
    const { data } = await sb.auth.signInWithPassword(DEMO)
    const token = data.session!.access_token
    const pdfId = await jobWithPages(token, 6, [4, 0, 2, 5])
    const chunk = (after: number, limit: number) =>
      sb.from('desktop_pdf_pages').select('page_index, result').eq('pdf_id', pdfId).gt('page_index', after).order('page_index', { ascending: true }).limit(limit)
    const first = await chunk(-1, 2)
    expect(first.error).toBeNull()
    expect(first.data!.map((r) => r.page_index)).toEqual([0, 2])
    expect(Object.keys(first.data![0]).sort()).toEqual(['page_index', 'result'])
    const second = await chunk(2, 2)
    expect(second.data!.map((r) => r.page_index)).toEqual([4, 5])
    const third = await chunk(5, 2)
    expect(third.data).toEqual([])
  })

  it('calls get_completed_pdf_pages: the completed indexes, or null for an unknown or foreign job', async () => {
    const sb = h.supabase()
    const { data } = await sb.auth.signInWithPassword(DEMO)
    const pdfId = await jobWithPages(data.session!.access_token, 4, [3, 1])
    const { data: done, error } = await sb.rpc('get_completed_pdf_pages', { p_pdf_id: pdfId })
    expect(error).toBeNull()
    expect(done).toMatchObject({ completed_pages: [1, 3] })

    const unknown = await sb.rpc('get_completed_pdf_pages', { p_pdf_id: randomUUID() })
    expect(unknown.error).toBeNull()
    expect(unknown.data).toBeNull()

    await h.admin('POST', '/__admin/users', { email: 'other@quillan.local', password: 'secret-2', credits: 9 })
    const other = h.supabase()
    await other.auth.signInWithPassword({ email: 'other@quillan.local', password: 'secret-2' })
    const foreign = await other.rpc('get_completed_pdf_pages', { p_pdf_id: pdfId })
    expect(foreign.data).toBeNull()
    const foreignRows = await other.from('desktop_pdf_pages').select('page_index').eq('pdf_id', pdfId)
    expect(foreignRows.data).toEqual([])
  })

  it('signs out: the watcher gets null and the session is over on the service', async () => {
    const sb = h.supabase()
    const seen: (string | null)[] = []
    sb.auth.onAuthStateChange((event, session) => seen.push(session ? event : null))
    const { data } = await sb.auth.signInWithPassword(DEMO)
    const token = data.session!.access_token
    const { error } = await sb.auth.signOut()
    expect(error).toBeNull()
    expect(seen.at(-1)).toBeNull()
    expect((await sb.auth.getSession()).data.session).toBeNull()
    const user = await h.call('GET', '/auth/v1/user', { token, headers: { apikey: ANON } })
    expect(user.status).toBe(403)
    expect(user.body.error_code).toBe('session_not_found')
    const api = await h.call('GET', '/api/v1/desktop?count=1', { token })
    expect(api.status).toBe(401)
    expect(api.body).toEqual({ error: 'Unauthorized' })
    const refresh = await sb.auth.refreshSession({ refresh_token: data.session!.refresh_token })
    expect(refresh.error?.message).toBe('Invalid Refresh Token: Refresh Token Not Found')
  })

  it('reports status 401 on a database read with an expired token', async () => {
    const expired = await h.admin('POST', `/__admin/users/${DEMO.email}/sessions`, { accessTokenTtl: -30 })
    const sb = createClient(h.url, ANON, {
      auth: { persistSession: false, autoRefreshToken: false },
      realtime: REALTIME,
      global: { headers: { Authorization: `Bearer ${expired.access_token}` } },
    })
    const { data, error, status } = await sb.from('desktop_pdf_pages').select('result').eq('pdf_id', randomUUID()).eq('page_index', 0).maybeSingle()
    expect(data).toBeNull()
    expect(status).toBe(401)
    expect(error?.message).toBe('JWT expired')
  })

  it('signs in through the browser consent page and sets the session from the fragment', async () => {
    const sb = h.supabase()
    const { data, error } = await sb.auth.signInWithOAuth({
      provider: 'google',
      options: { redirectTo: 'http://127.0.0.1:0/callback', skipBrowserRedirect: true },
    })
    expect(error).toBeNull()
    const authUrl = new URL(data.url!)
    expect(authUrl.pathname).toBe('/auth/v1/authorize')
    expect(authUrl.searchParams.get('provider')).toBe('google')
    expect(authUrl.searchParams.get('redirect_to')).toBe('http://127.0.0.1:0/callback')

    // The desktop's loopback server puts its own port in before opening the browser.
    authUrl.searchParams.set('redirect_to', 'http://127.0.0.1:45123/callback')
    const consent = await fetch(authUrl)
    expect(consent.status).toBe(200)
    const html = await consent.text()
    expect(html).toContain(`Continue as ${DEMO.email}`)
    const state = /name="state" value="([^"]+)"/.exec(html)![1]
    const back = await fetch(`${h.url}/auth/v1/callback`, {
      method: 'POST',
      redirect: 'manual',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ state, email: DEMO.email, action: 'allow' }),
    })
    expect(back.status).toBe(303)
    const location = new URL(back.headers.get('location')!)
    expect(`${location.origin}${location.pathname}`).toBe('http://127.0.0.1:45123/callback')
    const fragment = new URLSearchParams(location.hash.slice(1))
    for (const k of ['access_token', 'refresh_token', 'expires_in', 'expires_at', 'token_type']) expect(fragment.get(k)).toBeTruthy()
    expect(fragment.get('token_type')).toBe('bearer')

    const set = await sb.auth.setSession({ access_token: fragment.get('access_token')!, refresh_token: fragment.get('refresh_token')! })
    expect(set.error).toBeNull()
    expect(set.data.user?.email).toBe(DEMO.email)
    expect(set.data.user?.app_metadata.providers).toEqual(['email', 'google'])

    // The page of a consent is good for one sign-in only.
    const again = await fetch(`${h.url}/auth/v1/callback`, {
      method: 'POST',
      redirect: 'manual',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ state, email: DEMO.email, action: 'allow' }),
    })
    expect(again.status).toBe(400)
  })

  it('waits for a held page until the hold is lifted', async () => {
    const { access_token: token } = await h.signIn()
    const pdfId = randomUUID()
    await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 1 } })
    await h.admin('POST', '/__admin/holds', { pdfId })
    await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 0, jpegFixture(10, 10)) })
    await h.admin('POST', '/__admin/idle')
    expect((await h.admin('GET', `/__admin/jobs/${pdfId}`)).pages[0]).toMatchObject({ result: null, held: true })
    expect((await h.admin('DELETE', '/__admin/holds')).released).toBe(1)
    const job = await waitFor(async () => {
      const j = await h.admin('GET', `/__admin/jobs/${pdfId}`)
      return j.pages[0].result ? j : null
    })
    expect(job.pages[0].result).toContain('# Page 1')
  })
})
