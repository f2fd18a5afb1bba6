import { randomUUID } from 'node:crypto'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { probeImage } from '../src/images.js'
import { probeTesseract, TesseractRecognizer } from '../src/tesseract.js'
import { drawn, imageMagickAvailable, ruledTable } from './fixtures.js'
import { type Harness, imageForm, pageForm, startHarness, waitFor } from './helpers.js'

const setup = await probeTesseract()
const ready = setup !== null && imageMagickAvailable()

// Runs where Debian's tesseract-ocr and imagemagick are installed (`make test` installs both);
// the deterministic recogniser covers the rest.
describe.skipIf(!ready)('recognition with Tesseract', () => {
  let h: Harness
  let token: string

  // A letter on a transparent background, as the client's WebP keeps alpha.
  const letter = () =>
    drawn(
      1000,
      560,
      [
        [60, 90, 48, 'Annual Report'],
        [60, 170, 24, 'Sales grew in every region this year, led by strong'],
        [60, 205, 24, 'demand for recycled paper products and stationery.'],
        [60, 290, 24, 'Invoice Number: A-1042'],
        [60, 330, 24, 'Total: 12.50'],
        [60, 420, 24, 'Thank you for your order.'],
      ],
      { background: 'none' },
    )
  const table = ruledTable(50, 100, 260, 70, [
    ['Product', 'Units', 'Price'],
    ['Apples', '120', '0.50'],
    ['Pears', '75', '0.80'],
    ['Plums', '9', '1.25'],
  ])
  const grid = () => drawn(900, 420, [[50, 60, 28, 'Quarterly sales'], ...table.texts], { lines: table.lines })

  beforeAll(async () => {
    h = await startHarness({ recognizer: 'tesseract' })
    token = (await h.signIn()).access_token
  }, 60_000)
  afterAll(async () => {
    await h?.stop()
  })

  it('reads a WebP image with transparency into Markdown paragraphs with a heading', async () => {
    const r = await h.call('POST', '/api/v1/desktop/ocr', { token, form: imageForm(letter(), 'letter.png') })
    expect(r.status).toBe(200)
    const text: string = r.body.text
    expect(text).toMatch(/^#{1,2} Annual Report\n\n/)
    expect(text).toContain('Sales grew in every region this year, led by strong demand for recycled paper products and stationery.')
    expect(text).toMatch(/Invoice Number: A-1042\\\nTotal: 12\.50/)
    expect(text).toMatch(/\n\nThank you for your order\.\n$/)
    expect((await h.admin('GET', '/__admin/users/demo@quillan.local')).balance).toBe(499)
  }, 60_000)

  it('rebuilds a ruled table from the word boxes, with its caption as title', async () => {
    const r = await h.call('POST', '/api/v1/desktop/table', { token, form: imageForm(grid(), 'sales.jpg') })
    expect(r.status).toBe(200)
    const cells = (row: string[], tag: string) => row.map((c) => `<${tag}>${c}</${tag}>`).join('')
    expect(r.body.tables).toEqual([
      {
        title: 'Quarterly sales',
        html:
          `<table><thead><tr>${cells(['Product', 'Units', 'Price'], 'th')}</tr></thead><tbody>` +
          [['Apples', '120', '0.50'], ['Pears', '75', '0.80'], ['Plums', '9', '1.25']].map((row) => `<tr>${cells(row, 'td')}</tr>`).join('') +
          '</tbody></table>',
      },
    ])
  }, 60_000)

  it('finds the value of each named field by its label, or none', async () => {
    const fields = JSON.stringify(['Total', 'Invoice number', 'IBAN'])
    const r = await h.call('POST', '/api/v1/desktop/extraction', { token, form: imageForm(letter(), 'letter.png', { fields }) })
    expect(r.status).toBe(200)
    expect(r.body.data).toEqual([
      { key: 'Total', values: ['12.50'] },
      { key: 'Invoice number', values: ['A-1042'] },
      { key: 'IBAN', values: [] },
    ])
  }, 60_000)

  it('recognises an uploaded JPEG page into the results table', async () => {
    const pdfId = randomUUID()
    await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 1 } })
    const page = drawn(1190, 800, [[100, 150, 22, 'Chapter one begins on a quiet morning in the harbour.']], { format: 'jpeg' })
    expect((await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 0, page) })).status).toBe(200)
    const job = await waitFor(async () => {
      const j = await h.admin('GET', `/__admin/jobs/${pdfId}`)
      return j.pages[0]?.result ? j : null
    }, 30_000)
    expect(job.pages[0].result).toBe('Chapter one begins on a quiet morning in the harbour.\n')
  }, 60_000)

  it.skipIf(!setup?.languages.includes('chi_sim'))('reads Chinese when the Latin reading is weak', async () => {
    const image = drawn(900, 200, [[40, 110, 40, '光学字符识别']], { font: 'Noto-Sans-CJK-SC' })
    const r = await h.call('POST', '/api/v1/desktop/ocr', { token, form: imageForm(image, 'cjk.png') })
    expect(r.body.text).toBe('光学字符识别\n')
  }, 60_000)

  it('keeps answering other requests while images are recognised', async () => {
    let recognised = false
    const ocr = h.call('POST', '/api/v1/desktop/ocr', { token, form: imageForm(letter(), 'a.png') }).then((r) => {
      recognised = true
      return r
    })
    const version = await h.call('GET', '/api/v1/desktop/version')
    expect(version.status).toBe(200)
    expect(recognised).toBe(false)
    expect((await ocr).status).toBe(200)
  }, 60_000)

  it('answers "Recognition failed" without charging when a process runs out of time', async () => {
    const data = letter()
    const slow = new TesseractRecognizer(setup!, { language: 'eng', concurrency: 1, timeoutMs: 1 })
    await expect(slow.text(data, probeImage(data)!)).rejects.toThrow(/timed out after 0.001 s/)
    const hurried = await startHarness({ recognizer: 'tesseract', tesseractTimeoutMs: 1 })
    try {
      const t = (await hurried.signIn()).access_token
      const r = await hurried.call('POST', '/api/v1/desktop/ocr', { token: t, form: imageForm(data, 'a.png') })
      expect(r).toMatchObject({ status: 500, body: { error: 'Recognition failed' } })
      expect((await hurried.admin('GET', '/__admin/users/demo@quillan.local')).balance).toBe(500)
    } finally {
      await hurried.stop()
    }
  }, 60_000)

  it('switches to the deterministic recogniser and back through the admin API', async () => {
    await h.admin('PATCH', '/__admin/config', { instant: true })
    const image = letter()
    const fast = await h.call('POST', '/api/v1/desktop/ocr', { token, form: imageForm(image, 'a.png') })
    expect(fast.body.text).toMatch(/^# Image 1000 × 560\n/)
    await h.admin('PATCH', '/__admin/config', { recognizer: 'tesseract' })
    expect((await h.admin('GET', '/__admin')).recognizer).toBe('tesseract')
  }, 60_000)
})
