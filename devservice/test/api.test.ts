import { randomUUID } from 'node:crypto'
import { existsSync, readdirSync, rmSync } from 'node:fs'
import path from 'node:path'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { bmp, jpeg, png, webp } from './fixtures.js'
import { DEMO, type Harness, imageForm, pageForm, startHarness, waitFor } from './helpers.js'

let h: Harness
let token: string

beforeAll(async () => {
  h = await startHarness()
})
afterAll(async () => {
  await h.stop()
  rmSync(h.dataDir, { recursive: true, force: true })
})
beforeEach(async () => {
  await h.admin('POST', '/__admin/reset')
  token = (await h.signIn()).access_token
})

const balance = async (email = DEMO.email): Promise<number> => (await h.admin('GET', `/__admin/users/${email}`)).balance

async function newJob(pageCount: number, t = token): Promise<string> {
  const pdfId = randomUUID()
  const r = await h.call('POST', '/api/v1/desktop/pdf', { token: t, json: { pdfId, pageCount } })
  expect(r.status).toBe(200)
  return pdfId
}

describe('sign-up', () => {
  it('makes an account with a session; the first account of an installation gets the sign-up credits', async () => {
    const r = await h.call('POST', '/api/v1/auth/signup', { json: { email: 'New@Example.com', password: 'secret-1', browserFingerprint: 'install-1' } })
    expect(r.status).toBe(200)
    expect(r.body.data.user.email).toBe('new@example.com')
    const session = r.body.data.session
    expect(session.access_token.split('.')).toHaveLength(3)
    expect(session.refresh_token).toBeTruthy()
    expect(await balance('new@example.com')).toBe(20)
    // The session works at once on the cloud API.
    expect((await h.call('GET', '/api/v1/desktop?count=20', { token: session.access_token })).status).toBe(200)

    const second = await h.call('POST', '/api/v1/auth/signup', { json: { email: 'second@example.com', password: 'secret-1', browserFingerprint: 'install-1' } })
    expect(second.status).toBe(200)
    expect(await balance('second@example.com')).toBe(0)
  })

  it('answers "User already registered" for a known address in any case', async () => {
    const r = await h.call('POST', '/api/v1/auth/signup', { json: { email: 'DEMO@quillan.local', password: 'secret-1', browserFingerprint: 'x' } })
    expect(r.status).toBe(400)
    expect(r.body).toEqual({ error: 'User already registered' })
  })

  it.each([
    ['malformed JSON', '{"email":', 'Invalid JSON body'],
    ['an array', '[]', 'Invalid JSON body'],
    ['no e-mail', { password: 'secret-1', browserFingerprint: 'f' }, 'Email is required'],
    ['a bad e-mail', { email: 'not-an-address', password: 'secret-1', browserFingerprint: 'f' }, 'Unable to validate email address: invalid format'],
    ['a short password', { email: 'a@b.co', password: '123', browserFingerprint: 'f' }, 'Password should be at least 6 characters.'],
    ['no fingerprint', { email: 'a@b.co', password: 'secret-1' }, 'Missing browser fingerprint'],
    ['a blank fingerprint', { email: 'a@b.co', password: 'secret-1', browserFingerprint: '   ' }, 'Missing browser fingerprint'],
  ])('refuses %s with a 400 and stores nothing', async (_name, json, error) => {
    const r = await h.call('POST', '/api/v1/auth/signup', { json })
    expect(r.status).toBe(400)
    expect(r.body).toEqual({ error })
    const users = await h.call('GET', '/__admin/users/a@b.co')
    expect(users.status).toBe(404)
  })
})

describe('version and quota', () => {
  it('tells the latest client version without a token', async () => {
    const r = await h.call('GET', '/api/v1/desktop/version')
    expect(r.status).toBe(200)
    expect(r.body.version).toBe('0.5.0')
    await h.admin('PATCH', '/__admin/config', { latestVersion: '0.6.1' })
    expect((await h.call('GET', '/api/v1/desktop/version')).body.version).toBe('0.6.1')
  })

  it.each([
    ['count=0', 200],
    ['count=500', 200],
    ['count=501', 403],
    ['count=-1', 400],
    ['count=1.5', 400],
    ['count=abc', 400],
    ['', 400],
  ])('answers the quota check %s with %i', async (query, status) => {
    const r = await h.call('GET', `/api/v1/desktop?${query}`, { token })
    expect(r.status).toBe(status)
    if (status === 403) expect(r.body).toEqual({ error: 'Insufficient credits' })
    if (status === 200) expect(r.body.credits).toBe(500)
  })

  it('counts subscription credits into the balance', async () => {
    await h.admin('PATCH', `/__admin/users/${DEMO.email}`, { credits: 2, subscription_credits: 3 })
    expect((await h.call('GET', '/api/v1/desktop?count=5', { token })).status).toBe(200)
    expect((await h.call('GET', '/api/v1/desktop?count=6', { token })).status).toBe(403)
  })

  it.each([
    ['no token', undefined],
    ['a garbage token', 'garbage'],
    ['a token signed with another key', 'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4IiwiZXhwIjo5OTk5OTk5OTk5LCJyb2xlIjoiYXV0aGVudGljYXRlZCJ9.c2lnbmF0dXJl'],
  ])('refuses %s with 401 "Unauthorized" on every signed-in endpoint', async (_name, t) => {
    const calls: [string, string][] = [
      ['GET', '/api/v1/desktop?count=1'],
      ['POST', '/api/v1/desktop/pdf'],
      ['POST', '/api/v1/desktop/pdf/pages'],
      ['DELETE', '/api/v1/desktop/pdf/cleanup'],
      ['POST', '/api/v1/desktop/ocr'],
      ['POST', '/api/v1/desktop/table'],
      ['POST', '/api/v1/desktop/extraction'],
    ]
    for (const [method, p] of calls) {
      const r = await h.call(method, p, { token: t, json: method === 'GET' ? undefined : {} })
      expect([p, r.status, r.body]).toEqual([p, 401, { error: 'Unauthorized' }])
    }
  })

  it('refuses an expired access token', async () => {
    const expired = await h.admin('POST', `/__admin/users/${DEMO.email}/sessions`, { accessTokenTtl: -1 })
    const r = await h.call('GET', '/api/v1/desktop?count=1', { token: expired.access_token })
    expect(r.status).toBe(401)
  })

  it('answers unknown paths with 404 and wrong methods with 405', async () => {
    expect((await h.call('GET', '/api/v1/nothing')).status).toBe(404)
    const r = await h.call('GET', '/api/v1/desktop/pdf', { token })
    expect(r.status).toBe(405)
    expect(r.headers.get('allow')).toBe('POST')
  })
})

describe('PDF jobs', () => {
  it('runs a job from creation to clean-up, charging one credit per recognised page', async () => {
    const pdfId = await newJob(3)
    expect(await balance()).toBe(500)
    for (let i = 0; i < 3; i++) {
      const r = await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, i, jpeg(1240, 1754, i)) })
      expect(r.status).toBe(200)
    }
    await h.admin('POST', '/__admin/idle')
    const job = await h.admin('GET', `/__admin/jobs/${pdfId}`)
    expect(job.pages.map((p: { pageIndex: number }) => p.pageIndex)).toEqual([0, 1, 2])
    expect(job.pages[2].result).toMatch(/^# Page 3\n\nJPEG image, 1240 × 1754 pixels, \d+ bytes, SHA-256 [0-9a-f]{16}\.\n$/)
    expect(await balance()).toBe(497)
    // Page images wait on disk only until they are recognised.
    expect(readdirSync(path.join(h.dataDir, 'pages', pdfId))).toEqual([])

    const clean = await h.call('DELETE', '/api/v1/desktop/pdf/cleanup', { token, json: { pdfId } })
    expect(clean.status).toBe(200)
    expect((await h.call('GET', `/__admin/jobs/${pdfId}`)).status).toBe(404)
    expect(existsSync(path.join(h.dataDir, 'pages', pdfId))).toBe(false)
    const again = await h.call('DELETE', '/api/v1/desktop/pdf/cleanup', { token, json: { pdfId } })
    expect(again).toMatchObject({ status: 404, body: { error: 'PDF job not found' } })
  })

  it('accepts a page body in the desktop relay\'s own multipart form', async () => {
    const pdfId = await newJob(1)
    const boundary = 'a'.repeat(60)
    const image = jpeg(640, 480)
    const body = Buffer.concat([
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="pageIndex"\r\n\r\n0\r\n`),
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="pdfId"\r\n\r\n${pdfId}\r\n`),
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="image"; filename="page-0.jpeg"\r\nContent-Type: application/octet-stream\r\n\r\n`),
      image,
      Buffer.from(`\r\n--${boundary}--\r\n`),
    ])
    const res = await fetch(`${h.url}/api/v1/desktop/pdf/pages`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': `multipart/form-data; boundary=${boundary}`, 'User-Agent': 'QuillanDesktop/0.5.0' },
      body,
    })
    expect(res.status).toBe(200)
    const [rec] = await h.admin('GET', '/__admin/requests?method=POST&path=/api/v1/desktop/pdf/pages')
    expect(rec.form.fields).toEqual({ pageIndex: '0', pdfId })
    expect(rec.form.files).toEqual([
      expect.objectContaining({ fieldName: 'image', fileName: 'page-0.jpeg', contentType: 'application/octet-stream', size: image.length }),
    ])
    expect(rec.headers.authorization).toBe(`Bearer ${token}`)
  })

  it('treats a repeated create and a repeated upload as the same work', async () => {
    const pdfId = await newJob(2)
    const same = await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 2 } })
    expect(same.status).toBe(200)
    const other = await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 5 } })
    expect(other.status).toBe(409)
    for (let k = 0; k < 3; k++) {
      expect((await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 0, jpeg(10, 10)) })).status).toBe(200)
    }
    await h.admin('POST', '/__admin/idle')
    expect((await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 0, jpeg(10, 10)) })).status).toBe(200)
    await h.admin('POST', '/__admin/idle')
    expect(await balance()).toBe(499)
  })

  it('refuses a job or page beyond the balance with "Insufficient credits"', async () => {
    await h.admin('PATCH', `/__admin/users/${DEMO.email}`, { credits: 2 })
    const big = await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId: randomUUID(), pageCount: 3 } })
    expect(big).toMatchObject({ status: 403, body: { error: 'Insufficient credits' } })
    const pdfId = await newJob(2)
    await h.admin('PATCH', `/__admin/users/${DEMO.email}`, { credits: 1 })
    expect((await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 0, jpeg(10, 10)) })).status).toBe(200)
    const short = await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 1, jpeg(10, 10)) })
    expect(short).toMatchObject({ status: 403, body: { error: 'Insufficient credits' } })
    await h.admin('POST', '/__admin/idle')
    const job = await h.admin('GET', `/__admin/jobs/${pdfId}`)
    expect(job.pages.map((p: { pageIndex: number }) => p.pageIndex)).toEqual([0])
    expect(await balance()).toBe(0)
  })

  it('answers "PDF job not found" for an unknown, foreign, expired or cleaned-up job', async () => {
    await h.admin('POST', '/__admin/users', { email: 'other@quillan.local', password: 'secret-2', credits: 10 })
    const otherToken = (await h.signIn('other@quillan.local', 'secret-2')).access_token
    const foreign = await newJob(1, otherToken)
    const expiring = await newJob(1)
    await h.admin('POST', `/__admin/jobs/${expiring}/expire`)
    for (const pdfId of [randomUUID(), foreign, expiring]) {
      const up = await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 0, jpeg(10, 10)) })
      expect(up).toMatchObject({ status: 404, body: { error: 'PDF job not found' } })
      const clean = await h.call('DELETE', '/api/v1/desktop/pdf/cleanup', { token, json: { pdfId } })
      expect(clean).toMatchObject({ status: 404, body: { error: 'PDF job not found' } })
    }
    // The foreign owner's job is untouched, and no one was charged.
    expect((await h.admin('GET', `/__admin/jobs/${foreign}`)).live).toBe(true)
    expect(await balance()).toBe(500)
    // Someone else's pdfId cannot be taken over either.
    const take = await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId: foreign, pageCount: 1 } })
    expect(take.status).toBe(409)
  })

  it('gives back the credits of pages that were never recognised when the job goes away', async () => {
    const pdfId = await newJob(2)
    await h.admin('POST', '/__admin/holds', { pdfId, pageIndex: 1 })
    await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 0, jpeg(10, 10)) })
    await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 1, jpeg(10, 10)) })
    await h.admin('POST', '/__admin/idle')
    expect(await balance()).toBe(498)
    await h.call('DELETE', '/api/v1/desktop/pdf/cleanup', { token, json: { pdfId } })
    expect(await balance()).toBe(499)
  })

  const form = (fields: Record<string, string>, image?: Buffer) => {
    const f = new FormData()
    for (const [k, v] of Object.entries(fields)) f.set(k, v)
    if (image) f.set('image', new Blob([new Uint8Array(image)]), 'page.jpeg')
    return f
  }

  it.each([
    ['no pdfId', () => form({ pageIndex: '0' }, jpeg(5, 5)), 400, 'Missing pdfId'],
    ['a pdfId that is no UUID', () => form({ pdfId: '../../etc', pageIndex: '0' }, jpeg(5, 5)), 400, 'pdfId must be a UUID'],
    ['no pageIndex', (id: string) => form({ pdfId: id }, jpeg(5, 5)), 400, 'Missing pageIndex'],
    ['a negative pageIndex', (id: string) => form({ pdfId: id, pageIndex: '-1' }, jpeg(5, 5)), 400, 'pageIndex must be a non-negative integer'],
    ['a pageIndex past the end', (id: string) => form({ pdfId: id, pageIndex: '2' }, jpeg(5, 5)), 400, "pageIndex must be below the job's page count (2)"],
    ['no image part', (id: string) => form({ pdfId: id, pageIndex: '0' }), 400, 'Missing image'],
    ['a text file as image', (id: string) => form({ pdfId: id, pageIndex: '0' }, Buffer.from('%PDF-1.7 not an image')), 400, 'Unsupported image format'],
    ['an empty image', (id: string) => form({ pdfId: id, pageIndex: '0' }, Buffer.alloc(0)), 400, 'Image is empty'],
  ])('refuses an upload with %s, storing and charging nothing', async (_name, make, status, error) => {
    const pdfId = await newJob(2)
    const r = await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: make(pdfId) })
    expect(r).toMatchObject({ status, body: { error } })
    expect((await h.admin('GET', `/__admin/jobs/${pdfId}`)).pages).toEqual([])
    expect(await balance()).toBe(500)
  })

  it.each([
    ['malformed JSON', '{"pdfId": ', 'Invalid JSON body'],
    ['no pdfId', { pageCount: 2 }, 'Missing pdfId'],
    ['a bad pdfId', { pdfId: 'abc', pageCount: 2 }, 'pdfId must be a UUID'],
    ['no pageCount', { pdfId: randomUUID() }, 'pageCount must be an integer from 1 to 10000'],
    ['a zero pageCount', { pdfId: randomUUID(), pageCount: 0 }, 'pageCount must be an integer from 1 to 10000'],
    ['a text pageCount', { pdfId: randomUUID(), pageCount: '3' }, 'pageCount must be an integer from 1 to 10000'],
  ])('refuses a job with %s', async (_name, json, error) => {
    const r = await h.call('POST', '/api/v1/desktop/pdf', { token, json })
    expect(r).toMatchObject({ status: 400, body: { error } })
  })

  it('refuses an upload that is not multipart', async () => {
    const r = await h.call('POST', '/api/v1/desktop/pdf/pages', { token, json: { pdfId: randomUUID(), pageIndex: 0 } })
    expect(r).toMatchObject({ status: 400, body: { error: 'Expected multipart/form-data' } })
  })

  it('survives a broken multipart body and keeps serving', async () => {
    const res = await fetch(`${h.url}/api/v1/desktop/ocr`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'multipart/form-data; boundary=xyz' },
      body: '--xyz\r\nContent-Disposition: form-data; name="image"; filename="a.png"\r\n\r\nunterminated',
    })
    expect(res.status).toBe(400)
    expect(await res.json()).toEqual({ error: 'Malformed multipart body' })
    expect((await h.call('GET', '/api/v1/desktop/version')).status).toBe(200)
  })

  it('finishes pages that were waiting when the service stopped', async () => {
    const pdfId = await newJob(1)
    await h.admin('PATCH', '/__admin/config', { recognitionDelayMs: 60_000 })
    await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 0, jpeg(30, 40)) })
    const dir = h.dataDir
    await h.ds.close()
    const again = await startHarness({}, dir)
    try {
      const job = await waitFor(async () => {
        const j = await again.admin('GET', `/__admin/jobs/${pdfId}`)
        return j.pages[0]?.result ? j : null
      })
      expect(job.pages[0].result).toContain('30 × 40')
      // The signing secret was kept: the old token still works.
      expect((await again.call('GET', '/api/v1/desktop?count=1', { token })).status).toBe(200)
    } finally {
      await again.ds.close()
      h = await startHarness({}, dir)
    }
  })
})

describe('a long recognition line', () => {
  it('holds upload answers while four pages per worker wait, so paced uploads follow recognition', async () => {
    const slow = await startHarness({ recognitionWorkers: 1, recognitionDelayMs: 0 })
    const gates: (() => void)[] = []
    try {
      const t = (await slow.signIn()).access_token
      // The recogniser waits for the test's word, as a busy engine would.
      const engine = slow.ds.service.recognizers.deterministic
      const page = engine.page.bind(engine)
      engine.page = async (...args) => {
        await new Promise<void>((go) => gates.push(go))
        return page(...args)
      }
      const pdfId = randomUUID()
      await slow.call('POST', '/api/v1/desktop/pdf', { token: t, json: { pdfId, pageCount: 6 } })
      const upload = (i: number) => slow.call('POST', '/api/v1/desktop/pdf/pages', { token: t, form: pageForm(pdfId, i, jpeg(8, 8, i)) })
      // Page 1 is being recognised; pages 2 to 4 wait: each answered at once.
      for (const i of [0, 1, 2, 3]) {
        expect((await upload(i)).status).toBe(200)
        await waitFor(async () => gates.length === 1)
      }
      // Page 5 makes four waiting: its answer waits until the line moves.
      let answered = false
      const fifth = upload(4).then((r) => {
        answered = true
        return r
      })
      await waitFor(async () => (await slow.admin('GET', `/__admin/jobs/${pdfId}`)).pages.length === 5)
      await new Promise((r) => setTimeout(r, 100))
      expect(answered).toBe(false)
      gates.shift()!()
      expect((await fifth).status).toBe(200)
      while ((await slow.admin('GET', `/__admin/jobs/${pdfId}`)).completedPages.length < 5) {
        gates.shift()?.()
        await new Promise((r) => setTimeout(r, 5))
      }
    } finally {
      for (const go of gates) go()
      await slow.stop()
    }
  })
})

describe('image requests', () => {
  it.each([
    ['a PNG', png(37, 21), 'PNG', 37, 21],
    ['a JPEG', jpeg(800, 600), 'JPEG', 800, 600],
    ['a WebP', webp(1024, 768), 'WEBP', 1024, 768],
    ['a BMP', bmp(64, 32), 'BMP', 64, 32],
  ])('recognises %s into Markdown text and charges one credit', async (_name, image, format, w, hgt) => {
    const r = await h.call('POST', '/api/v1/desktop/ocr', { token, form: imageForm(image, 'scan.png') })
    expect(r.status).toBe(200)
    expect(r.body.text).toMatch(new RegExp(`^# Image ${w} × ${hgt}\\n\\n${format} image, ${w} × ${hgt} pixels, ${image.length} bytes, SHA-256 [0-9a-f]{16}\\.\\n$`))
    expect(await balance()).toBe(499)
    // The same image gives the same text.
    const again = await h.call('POST', '/api/v1/desktop/ocr', { token, form: imageForm(image, 'other.png') })
    expect(again.body.text).toBe(r.body.text)
  })

  it('finds tables as HTML with titles', async () => {
    const r = await h.call('POST', '/api/v1/desktop/table', { token, form: imageForm(png(10, 20), 'sheet.jpg') })
    expect(r.status).toBe(200)
    expect(r.body.tables).toHaveLength(1)
    expect(r.body.tables[0].title).toBe('Image 10 × 20')
    expect(r.body.tables[0].html).toMatch(/^<table><thead><tr><th>Property<\/th><th>Value<\/th><\/tr><\/thead><tbody>.*<\/tbody><\/table>$/)
    expect(r.body.tables[0].html).toContain('<tr><td>Width</td><td>10</td></tr>')
  })

  it('extracts the asked fields into data columns, in order', async () => {
    const fields = ['Invoice number', 'Total', 'Täx <id>']
    const r = await h.call('POST', '/api/v1/desktop/extraction', { token, form: imageForm(png(10, 10), 'invoice.png', { fields: JSON.stringify(fields) }) })
    expect(r.status).toBe(200)
    expect(r.body.data.map((c: { key: string }) => c.key)).toEqual(fields)
    for (const c of r.body.data) expect(c.values).toEqual([expect.stringMatching(new RegExp(`^${c.key.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} [0-9a-f]{8}$`))])
  })

  it.each([
    ['no fields', {}, 'Missing fields'],
    ['fields that are not JSON', { fields: 'Total' }, 'fields must be a JSON array of field names'],
    ['fields that are not texts', { fields: '[1,2]' }, 'fields must be a JSON array of field names'],
    ['an empty field list', { fields: '[]' }, 'fields must name at least one field, none of them empty'],
  ])('refuses an extraction with %s and charges nothing', async (_name, fields, error) => {
    const r = await h.call('POST', '/api/v1/desktop/extraction', { token, form: imageForm(png(10, 10), 'a.png', fields) })
    expect(r).toMatchObject({ status: 400, body: { error } })
    expect(await balance()).toBe(500)
  })

  it('refuses a non-image and a missing image part', async () => {
    const bad = await h.call('POST', '/api/v1/desktop/ocr', { token, form: imageForm(Buffer.from('hello world, no image'), 'notes.txt') })
    expect(bad).toMatchObject({ status: 400, body: { error: 'Unsupported image format' } })
    const f = new FormData()
    f.set('photo', new Blob([new Uint8Array(png(5, 5))]), 'a.png')
    const missing = await h.call('POST', '/api/v1/desktop/ocr', { token, form: f })
    expect(missing).toMatchObject({ status: 400, body: { error: 'Missing image' } })
    expect(await balance()).toBe(500)
  })

  it('answers "Insufficient credits" at a zero balance', async () => {
    await h.admin('PATCH', `/__admin/users/${DEMO.email}`, { credits: 0, subscription_credits: null })
    for (const mode of ['ocr', 'table', 'extraction']) {
      const r = await h.call('POST', `/api/v1/desktop/${mode}`, { token, form: imageForm(png(5, 5), 'a.png', { fields: '["A"]' }) })
      expect(r).toMatchObject({ status: 403, body: { error: 'Insufficient credits' } })
    }
  })

  it('never spends more than the balance under parallel requests', async () => {
    await h.admin('PATCH', `/__admin/users/${DEMO.email}`, { credits: 3 })
    const answers = await Promise.all(
      Array.from({ length: 10 }, (_, i) => h.call('POST', '/api/v1/desktop/ocr', { token, form: imageForm(png(5, 5, i), `${i}.png`) })),
    )
    expect(answers.filter((a) => a.status === 200)).toHaveLength(3)
    expect(answers.filter((a) => a.status === 403)).toHaveLength(7)
    expect(await balance()).toBe(0)
  })
})
