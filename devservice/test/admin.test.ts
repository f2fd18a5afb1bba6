import { randomUUID } from 'node:crypto'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { jpeg, png } from './fixtures.js'
import { DEMO, type Harness, imageForm, pageForm, startHarness, waitFor } from './helpers.js'

let h: Harness
let token: string

beforeAll(async () => {
  h = await startHarness()
})
afterAll(async () => {
  await h.stop()
})
beforeEach(async () => {
  await h.admin('POST', '/__admin/reset')
  token = (await h.signIn()).access_token
})

describe('scripted faults', () => {
  it.each([
    ['a status with a JSON body', { status: 429, body: { error: 'Slow down' } }, 429, '{"error":"Slow down"}', 'application/json; charset=utf-8'],
    ['a status without a body', { status: 403 }, 403, '', null],
    ['a status with a text body', { status: 502, body: '<html>bad gateway</html>' }, 502, '<html>bad gateway</html>', 'text/plain; charset=utf-8'],
  ])('answers %s instead of the real handler, once', async (_name, fault, status, text, contentType) => {
    await h.admin('POST', '/__admin/faults', { method: 'GET', path: '/api/v1/desktop', ...fault })
    const r = await h.call('GET', '/api/v1/desktop?count=1', { token })
    expect(r.status).toBe(status)
    expect(r.text).toBe(text)
    expect(r.headers.get('content-type')).toBe(contentType)
    expect((await h.call('GET', '/api/v1/desktop?count=1', { token })).status).toBe(200)
  })

  it('applies `times` and `skip`, then disappears', async () => {
    await h.admin('POST', '/__admin/faults', { path: '/api/v1/desktop/version', status: 500, times: 2, skip: 1 })
    const statuses = []
    for (let i = 0; i < 4; i++) statuses.push((await h.call('GET', '/api/v1/desktop/version')).status)
    expect(statuses).toEqual([200, 500, 500, 200])
    expect(await h.admin('GET', '/__admin/faults')).toEqual([])
  })

  it('applies `times: 0` to every request until removed', async () => {
    const f = await h.admin('POST', '/__admin/faults', { path: '/api/v1/desktop/version', status: 503, times: 0 })
    for (let i = 0; i < 3; i++) expect((await h.call('GET', '/api/v1/desktop/version')).status).toBe(503)
    await h.admin('DELETE', `/__admin/faults/${f.id}`)
    expect((await h.call('GET', '/api/v1/desktop/version')).status).toBe(200)
  })

  it('delays a request and then answers it for real', async () => {
    await h.admin('POST', '/__admin/faults', { path: '/api/v1/desktop/version', delayMs: 300 })
    const t0 = Date.now()
    const r = await h.call('GET', '/api/v1/desktop/version')
    expect(Date.now() - t0).toBeGreaterThanOrEqual(290)
    expect(r.body.version).toBe('0.5.0')
  })

  it('drops the connection without an answer, recording the request', async () => {
    await h.admin('POST', '/__admin/faults', { path: '/api/v1/desktop/pdf', drop: true })
    const pdfId = randomUUID()
    await expect(h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 1 } })).rejects.toThrow()
    const [rec] = await h.admin('GET', '/__admin/requests?path=/api/v1/desktop/pdf')
    expect(rec).toMatchObject({ dropped: true, json: { pdfId, pageCount: 1 } })
    // Nothing was done: a retry creates the job.
    expect((await h.call('GET', `/__admin/jobs/${pdfId}`)).status).toBe(404)
    expect((await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 1 } })).status).toBe(200)
  })

  it('with `after`, does the work and then loses the answer', async () => {
    await h.admin('POST', '/__admin/faults', { path: '/api/v1/desktop/pdf', drop: true, after: true })
    const pdfId = randomUUID()
    await expect(h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 1 } })).rejects.toThrow()
    expect((await h.admin('GET', `/__admin/jobs/${pdfId}`)).live).toBe(true)
    expect((await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 1 } })).status).toBe(200)
  })

  it('matches on multipart fields, such as one page of one job', async () => {
    const pdfId = randomUUID()
    await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 3 } })
    await h.admin('POST', '/__admin/faults', { path: '/api/v1/desktop/pdf/pages', match: { pdfId, pageIndex: 1 }, status: 404, body: { error: 'PDF job not found' } })
    const up = async (i: number) => (await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, i, jpeg(8, 8)) })).status
    expect([await up(0), await up(2), await up(1), await up(1)]).toEqual([200, 200, 404, 200])
  })

  it('matches on query parameters and JSON members', async () => {
    await h.admin('POST', '/__admin/faults', [
      { path: '/api/v1/desktop', match: { count: 7 }, status: 403 },
      { path: '/api/v1/desktop/pdf/cleanup', match: { pdfId: 'x' }, status: 500 },
    ])
    expect((await h.call('GET', '/api/v1/desktop?count=6', { token })).status).toBe(200)
    expect((await h.call('GET', '/api/v1/desktop?count=7', { token })).status).toBe(403)
    expect((await h.call('DELETE', '/api/v1/desktop/pdf/cleanup', { token, json: { pdfId: 'x' } })).status).toBe(500)
  })

  it('reaches the account service and the database too', async () => {
    await h.admin('POST', '/__admin/faults', [
      { path: '/rest/v1/*', status: 401, body: { code: 'PGRST303', message: 'JWT expired' } },
      { path: '/auth/v1/token', status: 500 },
    ])
    const rest = await h.call('GET', '/rest/v1/users?select=*', { token, headers: { apikey: 'quillan-local-anon-key' } })
    expect(rest.status).toBe(401)
    const auth = await h.call('POST', '/auth/v1/token?grant_type=password', { json: DEMO, headers: { apikey: 'quillan-local-anon-key' } })
    expect(auth.status).toBe(500)
  })

  it.each([
    [{ status: 500 }, 'path must be a text starting with "/"'],
    [{ path: '/x' }, 'a fault needs at least one of status, drop or delayMs'],
    [{ path: '/x', status: 99 }, 'status must be an integer from 200 to 599'],
    [{ path: '/x', status: 500, drop: true }, 'status and drop exclude each other'],
    [{ path: '/x', body: 'b', delayMs: 5 }, 'body needs a status'],
    [{ path: '/x', status: 500, color: 'red' }, 'unknown fault field "color"'],
  ])('refuses a malformed fault %j', async (fault, error) => {
    const r = await h.call('POST', '/__admin/faults', { json: fault })
    expect(r).toMatchObject({ status: 400, body: { error } })
  })
})

describe('the scripts the end-to-end tests use', () => {
  const rpc = (pdfId: string) =>
    h.call('POST', '/rest/v1/rpc/get_completed_pdf_pages', { token, json: { p_pdf_id: pdfId }, headers: { apikey: 'quillan-local-anon-key' } })

  it('six 500s on page 2 of any job, then the page goes through; the upload log shows every attempt', async () => {
    const pdfId = randomUUID()
    await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 3 } })
    await h.admin('POST', '/__admin/faults', { path: '/api/v1/desktop/pdf/pages', match: { pageIndex: 1 }, status: 500, body: { error: 'boom' }, times: 6 })
    const statuses: number[] = []
    for (const i of [0, 1, 1, 1, 1, 1, 1, 1, 2]) statuses.push((await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, i, jpeg(8, 8, i)) })).status)
    expect(statuses).toEqual([200, 500, 500, 500, 500, 500, 500, 200, 200])
    const uploads = await h.admin('GET', `/__admin/uploads?pdfId=${pdfId}`)
    expect(uploads.map((u: { pageIndex: number; status: number }) => `${u.pageIndex + 1}:${u.status}`)).toEqual(['1:200', ...Array(6).fill('2:500'), '2:200', '3:200'])
    expect(uploads[1]).toMatchObject({ pdfId, fileName: 'page-1.jpeg', faultId: expect.any(Number), dropped: false })
    const since = await h.admin('GET', `/__admin/uploads?since=${uploads[7].id}`)
    expect(since.map((u: { pageIndex: number }) => u.pageIndex)).toEqual([2])
  })

  it.each([
    ['a scripted 403 on the second of three quota checks', { method: 'GET', path: '/api/v1/desktop', status: 403, body: { error: 'Insufficient credits' }, skip: 1 }, [200, 403, 200]],
    ['a 403 without a body on the second of three', { method: 'GET', path: '/api/v1/desktop', status: 403, skip: 1 }, [200, 403, 200]],
  ])('%s', async (_name, fault, expected) => {
    await h.admin('POST', '/__admin/faults', fault)
    const statuses = []
    for (let i = 0; i < 3; i++) statuses.push((await h.call('GET', '/api/v1/desktop?count=1', { token })).status)
    expect(statuses).toEqual(expected)
  })

  it('runs a real credit shortage: the first file fits, the second does not', async () => {
    await h.admin('PATCH', `/__admin/users/${DEMO.email}`, { credits: 3, subscription_credits: null })
    expect((await h.call('GET', '/api/v1/desktop?count=3', { token })).status).toBe(200)
    const pdfId = randomUUID()
    await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 3 } })
    for (const i of [0, 1, 2]) await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, i, jpeg(8, 8, i)) })
    expect(await h.call('GET', '/api/v1/desktop?count=2', { token })).toMatchObject({ status: 403, body: { error: 'Insufficient credits' } })
  })

  it('answers garbage: a success whose body is not JSON, and an error page', async () => {
    const pdfId = randomUUID()
    await h.admin('POST', '/__admin/faults', [
      { path: '/rest/v1/rpc/get_completed_pdf_pages', status: 200, body: '<html>oops</html>' },
      { path: '/api/v1/desktop/pdf', status: 502, body: 'Bad Gateway' },
    ])
    expect(await rpc(pdfId)).toMatchObject({ status: 200, text: '<html>oops</html>' })
    expect(await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 1 } })).toMatchObject({ status: 502, text: 'Bad Gateway' })
  })

  it('lists the jobs (one user\'s too) and expires them all without knowing their ids', async () => {
    const a = randomUUID()
    const b = randomUUID()
    await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId: a, pageCount: 2 } })
    await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId: b, pageCount: 1 } })
    await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(a, 1, jpeg(8, 8)) })
    await h.admin('POST', '/__admin/idle')
    const jobs = await h.admin('GET', `/__admin/jobs?owner=${DEMO.email}`)
    expect(jobs).toEqual([
      expect.objectContaining({ pdfId: a, owner: DEMO.email, pageCount: 2, live: true, completedPages: [1] }),
      expect.objectContaining({ pdfId: b, pageCount: 1, completedPages: [] }),
    ])
    expect(await h.admin('GET', '/__admin/jobs')).toHaveLength(2)
    expect((await h.call('GET', '/__admin/jobs?owner=nobody@example.com')).status).toBe(404)

    expect(await h.admin('POST', '/__admin/jobs/expire', { owner: DEMO.email })).toEqual({ expired: [a, b] })
    expect(await rpc(a)).toMatchObject({ status: 200, text: 'null' })
    const up = await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(b, 0, jpeg(8, 8)) })
    expect(up).toMatchObject({ status: 404, body: { error: 'PDF job not found' } })
    expect(await h.admin('GET', '/__admin/jobs')).toEqual([])
  })

  it('switches to instant recognition and back on reset', async () => {
    expect(await h.admin('PATCH', '/__admin/config', { recognitionDelayMs: 5000 })).toMatchObject({ recognitionDelayMs: 5000 })
    expect(await h.admin('PATCH', '/__admin/config', { instant: true })).toMatchObject({ recognizer: 'deterministic', recognitionDelayMs: 0 })
    const pdfId = randomUUID()
    await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 1 } })
    await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 0, jpeg(8, 8)) })
    await waitFor(async () => (await rpc(pdfId)).body?.completed_pages?.length === 1, 2000)
    await h.admin('POST', '/__admin/reset', { data: false })
    expect((await h.admin('GET', '/__admin')).runtime.recognitionDelayMs).toBe(20)
  })

  it('makes image answers take the configured time, for every image endpoint, until reset', async () => {
    const timed = async (path: string, extra: Record<string, string> = {}) => {
      const t0 = Date.now()
      const r = await h.call('POST', path, { token, form: imageForm(png(4, 4), 'scan.png', extra) })
      return { status: r.status, ms: Date.now() - t0 }
    }
    expect(await h.admin('PATCH', '/__admin/config', { imageAnswerDelayMs: 1000 })).toMatchObject({ imageAnswerDelayMs: 1000 })
    const answers = await Promise.all([
      timed('/api/v1/desktop/ocr'),
      timed('/api/v1/desktop/table'),
      timed('/api/v1/desktop/extraction', { fields: '["Total"]' }),
    ])
    for (const a of answers) {
      expect(a.status).toBe(200)
      expect(a.ms).toBeGreaterThanOrEqual(990)
    }
    // The requests waited side by side (one after another would take 3 s), as the real service
    // answers several clients at once.
    expect(Math.max(...answers.map((a) => a.ms))).toBeLessThan(2500)
    await h.admin('POST', '/__admin/reset', { data: false })
    expect((await h.admin('GET', '/__admin')).runtime.imageAnswerDelayMs).toBe(0)
    expect((await h.admin('PATCH', '/__admin/config', { imageAnswerDelayMs: 50 })).imageAnswerDelayMs).toBe(50)
    expect(await h.admin('PATCH', '/__admin/config', { instant: true })).toMatchObject({ recognitionDelayMs: 0, imageAnswerDelayMs: 0 })
  })

  it.each([
    [{ imageAnswerDelayMs: -1 }, 400, 'imageAnswerDelayMs must be a non-negative integer'],
    [{ imageAnswerDelayMs: 600_001 }, 400, 'imageAnswerDelayMs must be at most 600000'],
    [{ instant: true, imageAnswerDelayMs: 1500 }, 400, 'instant means the deterministic recogniser without delay'],
    [{ recognizer: 'magic' }, 400, 'recognizer must be "deterministic" or "tesseract"'],
    [{ recognizer: 'tesseract' }, 409, 'Tesseract is not installed here'],
    [{ instant: false }, 400, 'instant must be true'],
    [{ instant: true, recognitionDelayMs: 10 }, 400, 'instant means the deterministic recogniser without delay'],
  ])('refuses the setting %j', async (settings, status, error) => {
    expect(await h.call('PATCH', '/__admin/config', { json: settings })).toMatchObject({ status, body: { error } })
  })
})

describe('what the client sent', () => {
  it('records method, path, query, headers, JSON bodies and multipart parts', async () => {
    const pdfId = randomUUID()
    await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 2 } })
    const image = jpeg(20, 30)
    await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 1, image) })
    await h.call('POST', '/api/v1/desktop/extraction', { token, form: imageForm(png(4, 4), 'scan.png', { fields: '["Total"]' }) })
    const all = await h.admin('GET', '/__admin/requests?path=/api/v1/*')
    expect(all.map((r: { method: string; path: string }) => `${r.method} ${r.path}`)).toEqual([
      'POST /api/v1/desktop/pdf',
      'POST /api/v1/desktop/pdf/pages',
      'POST /api/v1/desktop/extraction',
    ])
    const [create, page, extraction] = all
    expect(create).toMatchObject({ json: { pdfId, pageCount: 2 }, status: 200 })
    expect(create.headers.authorization).toBe(`Bearer ${token}`)
    expect(create.headers['content-type']).toBe('application/json')
    expect(page.form.fields).toEqual({ pdfId, pageIndex: '1' })
    expect(page.form.files).toEqual([expect.objectContaining({ fieldName: 'image', fileName: 'page-1.jpeg', size: image.length })])
    expect(extraction.form.fields).toEqual({ fields: '["Total"]' })
    const since = await h.admin('GET', `/__admin/requests?since=${page.id}`)
    expect(since.map((r: { id: number }) => r.id)).toEqual([extraction.id])
    await h.admin('DELETE', '/__admin/requests')
    expect(await h.admin('GET', '/__admin/requests')).toEqual([])
  })
})

describe('accounts and jobs from the admin API', () => {
  it('sets credits, subscription credits included, as the client then reads them', async () => {
    const u = await h.admin('PATCH', `/__admin/users/${DEMO.email}`, { credits: 5, subscription_credits: null })
    expect(u).toMatchObject({ credits: 5, subscription_credits: null, balance: 5 })
    const row = await h.call('GET', `/rest/v1/users?select=*&id=eq.${u.id}`, { token, headers: { apikey: 'quillan-local-anon-key' } })
    expect(row.body[0]).toMatchObject({ credits: 5, subscription_credits: null })
  })

  it('expires a job: uploads get 404, the procedure null, the rows are gone', async () => {
    const pdfId = randomUUID()
    await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 2 } })
    await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 0, jpeg(8, 8)) })
    await h.admin('POST', '/__admin/idle')
    await h.admin('POST', `/__admin/jobs/${pdfId}/expire`)
    const rpc = await h.call('POST', '/rest/v1/rpc/get_completed_pdf_pages', { token, json: { p_pdf_id: pdfId }, headers: { apikey: 'quillan-local-anon-key' } })
    expect(rpc).toMatchObject({ status: 200, text: 'null' })
    const rows = await h.call('GET', `/rest/v1/desktop_pdf_pages?select=page_index&pdf_id=eq.${pdfId}`, { token, headers: { apikey: 'quillan-local-anon-key' } })
    expect(rows.body).toEqual([])
    const up = await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 1, jpeg(8, 8)) })
    expect(up).toMatchObject({ status: 404, body: { error: 'PDF job not found' } })
  })

  it('scripts the Markdown of the next matching page', async () => {
    const pdfId = randomUUID()
    await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 2 } })
    await h.admin('POST', '/__admin/results', { pdfId, pageIndex: 1, markdown: '| a | b |\n|---|---|\n| 1 | 2 |\n\n$x^2$' })
    for (const i of [0, 1]) await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, i, jpeg(8, 8)) })
    await h.admin('POST', '/__admin/idle')
    const job = await h.admin('GET', `/__admin/jobs/${pdfId}`)
    expect(job.pages[0].result).toContain('# Page 1')
    expect(job.pages[1].result).toBe('| a | b |\n|---|---|\n| 1 | 2 |\n\n$x^2$')
  })
})

describe('admin API switch', () => {
  it('is absent unless enabled, and nothing is recorded then', async () => {
    const off = await startHarness({ admin: false })
    try {
      expect((await off.call('GET', '/__admin')).status).toBe(404)
      expect((await off.call('POST', '/__admin/faults', { json: { path: '/x', status: 500 } })).status).toBe(404)
      expect(off.ds.service.admin.recorder.lastId).toBe(0)
      expect((await off.call('GET', '/api/v1/desktop/version')).status).toBe(200)
      expect(off.ds.service.admin.recorder.lastId).toBe(0)
    } finally {
      await off.stop()
    }
  })
})

