import { createHash } from 'node:crypto'
import { escapeHtml } from './http.js'
import type { ImageInfo } from './images.js'

export interface HtmlTable {
  title: string
  html: string
}

export interface KeyValuesColumn {
  key: string
  values: string[]
}

export interface Recognizer {
  readonly name: string
  /** Markdown of one PDF page (0-based index). */
  page(data: Buffer, info: ImageInfo, pageIndex: number): Promise<string>
  /** Markdown of one image. */
  text(data: Buffer, info: ImageInfo): Promise<string>
  tables(data: Buffer, info: ImageInfo): Promise<HtmlTable[]>
  extract(data: Buffer, info: ImageInfo, fields: string[]): Promise<KeyValuesColumn[]>
}

function describe(info: ImageInfo): string {
  return `${info.format.toUpperCase()} image, ${info.width} × ${info.height} pixels, ${info.bytes} bytes, SHA-256 ${info.sha256.slice(0, 16)}.`
}

/** One HTML table with a header row. */
export function tableHtml(headers: string[], rows: string[][]): string {
  const head = `<thead><tr>${headers.map((h) => `<th>${escapeHtml(h)}</th>`).join('')}</tr></thead>`
  const body = `<tbody>${rows.map((r) => `<tr>${r.map((c) => `<td>${escapeHtml(c)}</td>`).join('')}</tr>`).join('')}</tbody>`
  return `<table>${head}${body}</table>`
}

/**
 * Repeatable answers computed from the image itself (size and digest), so that end-to-end runs can
 * predict every result exactly.
 */
export class DeterministicRecognizer implements Recognizer {
  readonly name = 'deterministic'

  async page(_data: Buffer, info: ImageInfo, pageIndex: number): Promise<string> {
    return `# Page ${pageIndex + 1}\n\n${describe(info)}\n`
  }

  async text(_data: Buffer, info: ImageInfo): Promise<string> {
    return `# Image ${info.width} × ${info.height}\n\n${describe(info)}\n`
  }

  async tables(_data: Buffer, info: ImageInfo): Promise<HtmlTable[]> {
    return [
      {
        title: `Image ${info.width} × ${info.height}`,
        html: tableHtml(
          ['Property', 'Value'],
          [
            ['Format', info.format.toUpperCase()],
            ['Width', String(info.width)],
            ['Height', String(info.height)],
            ['Bytes', String(info.bytes)],
            ['SHA-256', info.sha256.slice(0, 16)],
          ],
        ),
      },
    ]
  }

  async extract(_data: Buffer, info: ImageInfo, fields: string[]): Promise<KeyValuesColumn[]> {
    return fields.map((key) => {
      const tag = createHash('sha256').update(`${info.sha256}\n${key}`).digest('hex').slice(0, 8)
      return { key, values: [`${key} ${tag}`] }
    })
  }
}
