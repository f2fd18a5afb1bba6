import { randomUUID } from 'node:crypto'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { tesseractAvailable } from '../src/recognizer.js'
import { textPng } from './fixtures.js'
import { type Harness, imageForm, pageForm, startHarness, waitFor } from './helpers.js'

const available = await tesseractAvailable()

// Runs where the Debian package tesseract-ocr is installed; the deterministic recogniser covers the rest.
describe.skipIf(!available)('recognition with Tesseract', () => {
  let h: Harness
  let token: string
  const image = textPng(['HELLO WORLD', '', 'TOTAL: 42'])

  beforeAll(async () => {
    h = await startHarness({ recognizer: 'tesseract' })
    token = (await h.signIn()).access_token
  })
  afterAll(async () => {
    await h?.stop()
  })

  it('turns the text of an image into Markdown', async () => {
    const r = await h.call('POST', '/api/v1/desktop/ocr', { token, form: imageForm(image, 'words.png') })
    expect(r.status).toBe(200)
    expect(r.body.text).toMatch(/HELLO/)
    expect(r.body.text).toMatch(/TOTAL: 42/)
  })

  it('finds the value of a named field', async () => {
    const r = await h.call('POST', '/api/v1/desktop/extraction', { token, form: imageForm(image, 'words.png', { fields: '["Total","Missing"]' }) })
    expect(r.status).toBe(200)
    expect(r.body.data).toEqual([
      { key: 'Total', values: ['42'] },
      { key: 'Missing', values: [] },
    ])
  })

  it('recognises an uploaded PDF page into the results table', async () => {
    const pdfId = randomUUID()
    await h.call('POST', '/api/v1/desktop/pdf', { token, json: { pdfId, pageCount: 1 } })
    expect((await h.call('POST', '/api/v1/desktop/pdf/pages', { token, form: pageForm(pdfId, 0, image, 'page-0.jpeg') })).status).toBe(200)
    const job = await waitFor(async () => {
      const j = await h.admin('GET', `/__admin/jobs/${pdfId}`)
      return j.pages[0]?.result !== null && j.pages[0]?.result !== undefined ? j : null
    }, 30_000)
    expect(job.pages[0].result).toMatch(/TOTAL: 42/)
  })
})
