// Recognition with the Tesseract program (Debian tesseract-ocr), run as child processes so the
// event loop never waits on it: a few at a time, each with a time limit. ImageMagick, when present,
// first erases table rulings and underlines, which otherwise make Tesseract skip a ruled table.

import { spawn } from 'node:child_process'
import type { ImageInfo } from './images.js'
import { findFields, layoutRows, meanConfidence, parseTsv, rowsToTables, type Word, wordsToMarkdown } from './layout.js'
import type { HtmlTable, KeyValuesColumn, Recognizer } from './recognizer.js'

const MAX_OUTPUT = 64 * 1024 * 1024

export class ProgramError extends Error {}

/**
 * Runs a program with `input` on its standard input and returns its standard output. The program
 * is killed when it outlives `timeoutMs` or writes more than the output limit.
 */
export function runProgram(
  cmd: string,
  args: string[],
  input: Buffer | null,
  opts: { timeoutMs: number; env?: NodeJS.ProcessEnv },
): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    let child
    try {
      child = spawn(cmd, args, { env: opts.env ?? process.env, stdio: ['pipe', 'pipe', 'pipe'] })
    } catch (e) {
      reject(new ProgramError(`${cmd} could not be started: ${(e as Error).message}`))
      return
    }
    const out: Buffer[] = []
    let outBytes = 0
    let err = ''
    let failure: string | null = null
    const timer = setTimeout(() => {
      failure = `${cmd} timed out after ${opts.timeoutMs / 1000} s`
      child.kill('SIGKILL')
    }, opts.timeoutMs)
    child.stdout.on('data', (d: Buffer) => {
      outBytes += d.length
      if (outBytes > MAX_OUTPUT) {
        failure ??= `${cmd} wrote more than ${MAX_OUTPUT} bytes`
        child.kill('SIGKILL')
        return
      }
      out.push(d)
    })
    child.stderr.on('data', (d: Buffer) => {
      if (err.length < 16 * 1024) err += d.toString('utf8')
    })
    // The program may exit before reading all of its input (an image it cannot read).
    child.stdin.on('error', () => undefined)
    child.on('error', (e) => {
      failure ??= `${cmd} could not be started: ${e.message}`
    })
    child.on('close', (code, signal) => {
      clearTimeout(timer)
      if (failure) reject(new ProgramError(failure))
      else if (code !== 0) {
        const why = err.trim().split('\n').filter((l) => l.trim() !== '').pop() ?? (signal ? `signal ${signal}` : `exit status ${code}`)
        reject(new ProgramError(`${cmd} failed: ${why}`))
      } else resolve(Buffer.concat(out))
    })
    child.stdin.end(input ?? undefined)
  })
}

/** Lets at most `size` tasks run at once; the others wait in arrival order. */
export class Limiter {
  private active = 0
  private readonly waiting: (() => void)[] = []

  constructor(readonly size: number) {}

  async run<T>(task: () => Promise<T>): Promise<T> {
    if (this.active >= this.size) await new Promise<void>((resolve) => this.waiting.push(resolve))
    else this.active++
    try {
      return await task()
    } finally {
      const next = this.waiting.shift()
      if (next) next()
      else this.active--
    }
  }
}

export interface TesseractSetup {
  version: string
  /** Installed language data, such as eng, deu, chi_sim (osd left out). */
  languages: string[]
  /** ImageMagick's convert is there to clean images first. */
  imagemagick: boolean
}

/** What of Tesseract (and ImageMagick) this machine has; null without Tesseract. */
export async function probeTesseract(): Promise<TesseractSetup | null> {
  try {
    const version = (await runProgram('tesseract', ['--version'], null, { timeoutMs: 10_000 })).toString('utf8').split('\n')[0].trim()
    const list = (await runProgram('tesseract', ['--list-langs'], null, { timeoutMs: 10_000 })).toString('utf8')
    const languages = list
      .split('\n')
      .slice(1)
      .map((l) => l.trim())
      .filter((l) => /^[A-Za-z_]+$/.test(l) && l !== 'osd')
    const imagemagick = await runProgram('convert', ['-version'], null, { timeoutMs: 10_000 }).then(
      (out) => /ImageMagick/.test(out.toString('utf8')),
      () => false,
    )
    return { version, languages, imagemagick }
  } catch {
    return null
  }
}

const LATIN = ['eng', 'deu', 'fra', 'spa']
// Tesseract's script names (from orientation and script detection) to language data.
const SCRIPT_LANGUAGES: Record<string, string> = {
  Han: 'chi_sim',
  Japanese: 'jpn',
  Hiragana: 'jpn',
  Katakana: 'jpn',
  Cyrillic: 'rus',
}
/** Below this mean confidence a result is probably the wrong script read as Latin letters. */
const CONFIDENT = 70

export interface TesseractOptions {
  /** "auto", or Tesseract's -l value such as "eng" or "deu+eng". */
  language: string
  /** Processes at once (cleaning and recognition). */
  concurrency: number
  /** Time limit of each process. */
  timeoutMs: number
}

/**
 * How Tesseract cuts the image up: a document page may have several columns; a photo or a scan
 * of a single sheet, a table or a form reads best as one column of lines of any size, where
 * automatic segmentation tends to drop short cells such as numbers.
 */
type Layout = 'page' | 'column'

export class TesseractRecognizer implements Recognizer {
  readonly name = 'tesseract'
  private readonly limiter: Limiter
  private readonly env: NodeJS.ProcessEnv

  constructor(
    readonly setup: TesseractSetup,
    private readonly options: TesseractOptions,
  ) {
    this.limiter = new Limiter(Math.max(1, options.concurrency))
    // Each process gets one thread: several single-threaded processes use the cores far better
    // than OpenMP threads of processes competing for them.
    this.env = { ...process.env, OMP_THREAD_LIMIT: '1', MAGICK_THREAD_LIMIT: '1' }
  }

  /** The -l value for running text when the script is not known yet. */
  private firstLanguage(): string {
    if (this.options.language !== 'auto') return this.options.language
    const latin = LATIN.filter((l) => this.setup.languages.includes(l))
    return latin.length > 0 ? latin.join('+') : (this.setup.languages[0] ?? 'eng')
  }

  /** Grey image with long horizontal and vertical rulings painted white (PGM), or the input as is. */
  private async clean(data: Buffer, info: ImageInfo): Promise<Buffer> {
    if (!this.setup.imagemagick) return data
    // Rulings are found at half size, where the morphology is cheap, in a mask scaled back up.
    const rule = Math.max(30, Math.round(Math.max(info.width, info.height) / 40))
    const args = [
      '-[0]',
      '-auto-orient',
      '-background', 'white', '-alpha', 'remove', '-alpha', 'off',
      '-colorspace', 'Gray',
      '(', '+clone', '-sample', '50%', '-threshold', '55%', '-negate',
      '(', '+clone', '-morphology', 'Open', `rectangle:${rule}x1`, ')',
      '(', '-clone', '0', '-morphology', 'Open', `rectangle:1x${rule}`, ')',
      '-delete', '0', '-compose', 'Lighten', '-composite',
      '-morphology', 'Dilate', 'square:1',
      '-sample', `${info.width}x${info.height}!`, ')',
      '-compose', 'Lighten', '-composite',
      'pgm:-',
    ]
    return runProgram('convert', args, data, { timeoutMs: this.options.timeoutMs, env: this.env })
  }

  private async tesseract(image: Buffer, language: string, layout: Layout): Promise<Word[]> {
    const psm = layout === 'page' ? '3' : '4'
    const tsv = await runProgram('tesseract', ['stdin', 'stdout', '--psm', psm, '-l', language, 'tsv'], image, {
      timeoutMs: this.options.timeoutMs,
      env: this.env,
    })
    return parseTsv(tsv.toString('utf8'))
  }

  /** Script of the image by Tesseract's own detection; null when it sees too little text. */
  private async script(image: Buffer): Promise<string | null> {
    try {
      const out = await runProgram('tesseract', ['stdin', 'stdout', '--psm', '0', '-l', 'osd'], image, {
        timeoutMs: this.options.timeoutMs,
        env: this.env,
      })
      return /^Script:\s*(\S+)/m.exec(out.toString('utf8'))?.[1] ?? null
    } catch {
      return null
    }
  }

  /**
   * The words of an image. With the automatic language, a weak first reading is tried again in
   * the script Tesseract detects, or, when it sees too little text to tell, in the other installed
   * scripts; the more confident reading wins.
   */
  async words(data: Buffer, info: ImageInfo, layout: Layout): Promise<Word[]> {
    return this.limiter.run(async () => {
      const image = await this.clean(data, info)
      const first = this.firstLanguage()
      let best = await this.tesseract(image, first, layout)
      if (this.options.language !== 'auto' || (best.length > 0 && meanConfidence(best) >= CONFIDENT)) return best
      const used = new Set(first.split('+'))
      const script = await this.script(image)
      let retry: string[]
      if (script && SCRIPT_LANGUAGES[script]) retry = [SCRIPT_LANGUAGES[script]]
      else if (script) retry = []
      else retry = [...new Set(Object.values(SCRIPT_LANGUAGES))]
      retry = retry.filter((l) => this.setup.languages.includes(l) && !used.has(l))
      if (retry.length === 0) return best
      const second = await this.tesseract(image, retry.join('+'), layout)
      if (meanConfidence(second) > meanConfidence(best)) best = second
      return best
    })
  }

  async page(data: Buffer, info: ImageInfo): Promise<string> {
    return wordsToMarkdown(await this.words(data, info, 'page'))
  }

  async text(data: Buffer, info: ImageInfo): Promise<string> {
    return wordsToMarkdown(await this.words(data, info, 'column'))
  }

  async tables(data: Buffer, info: ImageInfo): Promise<HtmlTable[]> {
    return rowsToTables(layoutRows(await this.words(data, info, 'column')))
  }

  async extract(data: Buffer, info: ImageInfo, fields: string[]): Promise<KeyValuesColumn[]> {
    return findFields(layoutRows(await this.words(data, info, 'column')), fields)
  }
}
