import { execFile } from 'node:child_process'
import { createHash, randomUUID } from 'node:crypto'
import { promises as fs } from 'node:fs'
import path from 'node:path'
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

function tableHtml(headers: string[], rows: string[][]): string {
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

function run(cmd: string, args: string[], timeoutMs: number): Promise<string> {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { timeout: timeoutMs, maxBuffer: 32 * 1024 * 1024, encoding: 'utf8' }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} failed: ${(stderr || err.message).trim()}`))
      else resolve(stdout)
    })
  })
}

export async function tesseractAvailable(): Promise<boolean> {
  try {
    await run('tesseract', ['--version'], 10_000)
    return true
  } catch {
    return false
  }
}

/** Blank-line separated blocks of Tesseract's text become Markdown paragraphs. */
export function textToMarkdown(text: string): string {
  const paragraphs = text
    .replace(/\f/g, '\n\n')
    .split(/\n\s*\n/)
    .map((block) =>
      block
        .split('\n')
        .map((l) => l.trim())
        .filter((l) => l !== '')
        .reduce((acc, line) => {
          if (acc === '') return line
          // A word broken at the line end is joined again.
          if (/[A-Za-z]-$/.test(acc) && /^[a-z]/.test(line)) return acc.slice(0, -1) + line
          return `${acc} ${line}`
        }, ''),
    )
    .filter((p) => p !== '')
  return paragraphs.length ? `${paragraphs.join('\n\n')}\n` : ''
}

export class TesseractRecognizer implements Recognizer {
  readonly name = 'tesseract'

  constructor(
    private readonly tmpDir: string,
    private readonly lang: string,
  ) {}

  private async recognise(data: Buffer, info: ImageInfo): Promise<string> {
    await fs.mkdir(this.tmpDir, { recursive: true })
    const file = path.join(this.tmpDir, `${randomUUID()}.${info.format === 'jpeg' ? 'jpg' : info.format}`)
    await fs.writeFile(file, data, { flag: 'wx', mode: 0o600 })
    try {
      return await run('tesseract', [file, 'stdout', '-l', this.lang], 120_000)
    } finally {
      await fs.rm(file, { force: true })
    }
  }

  async page(data: Buffer, info: ImageInfo): Promise<string> {
    return textToMarkdown(await this.recognise(data, info))
  }

  async text(data: Buffer, info: ImageInfo): Promise<string> {
    return textToMarkdown(await this.recognise(data, info))
  }

  async tables(data: Buffer, info: ImageInfo): Promise<HtmlTable[]> {
    const lines = (await this.recognise(data, info))
      .split('\n')
      .map((l) => l.trim())
      .filter((l) => l !== '')
    if (lines.length === 0) return []
    const rows = lines.map((l) => l.split(/\s{2,}|\t|\s\|\s/).map((c) => c.trim()))
    const width = Math.max(...rows.map((r) => r.length))
    const header = rows[0].concat(Array(width - rows[0].length).fill(''))
    const body = rows.slice(1).map((r) => r.concat(Array(width - r.length).fill('')))
    return [{ title: 'Table 1', html: tableHtml(header, body) }]
  }

  async extract(data: Buffer, info: ImageInfo, fields: string[]): Promise<KeyValuesColumn[]> {
    const lines = (await this.recognise(data, info)).split('\n').map((l) => l.trim())
    return fields.map((key) => {
      const wanted = key.trim().toLowerCase()
      const values: string[] = []
      for (const line of lines) {
        const m = /^(.+?)\s*[:=]\s*(.+)$/.exec(line)
        if (m && m[1].trim().toLowerCase() === wanted) values.push(m[2].trim())
      }
      return { key, values }
    })
  }
}
