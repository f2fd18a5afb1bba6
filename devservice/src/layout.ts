// Turns the word boxes an OCR engine reports into what the service answers: Markdown text,
// HTML tables rebuilt from the geometry, and field values found next to their labels. Pure
// functions over numbers and texts, so every rule can be tested without an engine.

import { type HtmlTable, type KeyValuesColumn, tableHtml } from './recognizer.js'

/** One recognised word with its box in image pixels and the engine's reading-order keys. */
export interface Word {
  text: string
  left: number
  top: number
  width: number
  height: number
  /** Confidence 0–100. */
  conf: number
  block: number
  par: number
  line: number
}

/** Words on one visual line, split into cells where the gap between words is wide. */
export interface Row {
  top: number
  bottom: number
  /** Median word height: the row's type size. */
  height: number
  cells: Cell[]
}

export interface Cell {
  text: string
  left: number
  right: number
}

/** Reads Tesseract's TSV output: the word rows (level 5) that hold text. */
export function parseTsv(tsv: string): Word[] {
  const words: Word[] = []
  for (const line of tsv.split('\n')) {
    const f = line.split('\t')
    if (f.length < 12 || f[0] !== '5') continue
    const text = f.slice(11).join(' ').trim()
    if (text === '') continue
    const n = f.slice(0, 11).map(Number)
    if (n.some((x) => !Number.isFinite(x))) continue
    words.push({ text, block: n[2], par: n[3], line: n[4], left: n[6], top: n[7], width: n[8], height: n[9], conf: n[10] })
  }
  return words
}

export function meanConfidence(words: Word[]): number {
  if (words.length === 0) return 0
  return words.reduce((s, w) => s + w.conf, 0) / words.length
}

function median(values: number[]): number {
  if (values.length === 0) return 0
  const s = [...values].sort((a, b) => a - b)
  const mid = s.length >> 1
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2
}

// Scripts written without spaces between words.
const UNSPACED = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\u3000-\u303f\uff00-\uffef]/u

/** Joins two pieces of running text: no space between CJK characters, one space elsewhere. */
function joinText(left: string, right: string): string {
  if (left === '') return right
  if (right === '') return left
  if (UNSPACED.test(left.slice(-1)) && UNSPACED.test(right[0])) return left + right
  return `${left} ${right}`
}

/** Joins a line to the paragraph before it, mending words hyphenated at the line end. */
function joinLine(acc: string, line: string): string {
  if (acc === '') return line
  if (/\p{L}-$/u.test(acc)) {
    if (/^\p{Ll}/u.test(line)) return acc.slice(0, -1) + line
    if (/^\p{Lu}/u.test(line)) return acc + line
  }
  return joinText(acc, line)
}

// A ruling the engine read as characters: a cell boundary, not text.
const RULING = /^[|¦│┃]+$/
// Marks that begin a list item.
const BULLET = /^(?:[•●▪◦·■□➢►‣⁃*–-])$/
const BULLET_GLUED = /^[•●▪◦■□➢►‣⁃](?=\S)/
const NUMBERED = /^\d{1,3}[.)]$/

/** Keeps text from turning into Markdown structure or math that the page never showed. */
function escapeMarkdown(text: string, atBlockStart: boolean): string {
  let t = text.replace(/\\/g, '\\\\').replace(/\$/g, '\\$').replace(/</g, '&lt;')
  if (atBlockStart) t = t.replace(/^(#{1,6}|>|[-+*]|\d{1,9}[.)])(?=\s|$)/, (m) => m.replace(/([#>+*.)-])/, '\\$1'))
  return t
}

interface TextLine {
  words: Word[]
  para: string
  height: number
}

function readingLines(words: Word[]): TextLine[] {
  const lines: TextLine[] = []
  let current: TextLine | undefined
  let key = ''
  for (const w of words) {
    if (RULING.test(w.text)) continue
    const k = `${w.block}.${w.par}.${w.line}`
    if (!current || k !== key) {
      current = { words: [], para: `${w.block}.${w.par}`, height: 0 }
      lines.push(current)
      key = k
    }
    current.words.push(w)
  }
  for (const l of lines) l.height = Math.max(...l.words.map((w) => w.top + w.height)) - Math.min(...l.words.map((w) => w.top))
  return lines
}

function isListStart(words: Word[]): boolean {
  const first = words[0].text
  return ((BULLET.test(first) || NUMBERED.test(first)) && words.length > 1) || BULLET_GLUED.test(first)
}

/**
 * Lines that are not running text keep their breaks: "label: value" lines of a form or receipt,
 * and blocks such as addresses whose lines end well short of the longest one. In running text
 * only the last line is short.
 */
function lineStructured(para: TextLine[]): boolean {
  if (para.length < 2) return false
  const texts = para.map((l) => l.words.map((w) => w.text).join(' '))
  if (texts.every((t) => /^[^:]{1,40}:\s*\S/.test(t))) return true
  const left = Math.min(...para.flatMap((l) => l.words.map((w) => w.left)))
  const widths = para.map((l) => Math.max(...l.words.map((w) => w.left + w.width)) - left)
  const widest = Math.max(...widths)
  return widths.slice(0, -1).some((w) => w < 0.7 * widest)
}

/**
 * Markdown of a recognised page: the engine's paragraphs in its reading order, lines of running
 * text joined, other lines kept apart, lists kept as lists, and a short paragraph in clearly
 * larger type made a heading.
 */
export function wordsToMarkdown(words: Word[]): string {
  const lines = readingLines(words)
  if (lines.length === 0) return ''
  const body = median(lines.map((l) => l.height))
  const paragraphs: TextLine[][] = []
  for (const l of lines) {
    const last = paragraphs[paragraphs.length - 1]
    if (last && last[0].para === l.para) last.push(l)
    else paragraphs.push([l])
  }
  const blocks: string[] = []
  for (const para of paragraphs) {
    const wordCount = para.reduce((n, l) => n + l.words.length, 0)
    const text = para.map((l) => l.words.reduce((s, w) => joinText(s, w.text), '')).reduce(joinLine, '')
    const size = median(para.map((l) => l.height))
    if (para.length <= 2 && wordCount <= 12 && /\p{L}/u.test(text) && body > 0 && size >= 1.45 * body) {
      blocks.push(`${size >= 2 * body ? '#' : '##'} ${escapeMarkdown(text, false)}`)
      continue
    }
    const lineTexts = para.map((l) => l.words.reduce((s, w) => joinText(s, w.text), ''))
    if (lineStructured(para) && !para.some((l) => isListStart(l.words))) {
      // Every line can start a block after a hard break: each is escaped as a block start.
      blocks.push(lineTexts.map((t) => escapeMarkdown(t, true)).join('\\\n'))
      continue
    }
    // Lists: a line that starts with a bullet or a number opens an item; other lines continue it.
    const items: string[] = []
    let lead = ''
    for (const l of para) {
      const first = l.words[0].text
      let marker: string | null = null
      let rest = l.words
      if (BULLET.test(first) && l.words.length > 1) {
        marker = '-'
        rest = l.words.slice(1)
      } else if (BULLET_GLUED.test(first)) {
        marker = '-'
        rest = [{ ...l.words[0], text: first.slice(1) }, ...l.words.slice(1)]
      } else if (NUMBERED.test(first) && l.words.length > 1) {
        marker = `${first.slice(0, -1)}.`
        rest = l.words.slice(1)
      }
      const lineText = rest.reduce((s, w) => joinText(s, w.text), '')
      if (marker) items.push(`${marker} ${escapeMarkdown(lineText, true)}`)
      else if (items.length > 0) items[items.length - 1] = joinLine(items[items.length - 1], escapeMarkdown(lineText, false))
      else lead = joinLine(lead, lineText)
    }
    if (lead !== '') blocks.push(escapeMarkdown(lead, true))
    if (items.length > 0) blocks.push(items.join('\n'))
  }
  return blocks.length ? `${blocks.join('\n\n')}\n` : ''
}

/**
 * Groups words into visual rows by their vertical centres, whatever blocks the engine made, and
 * splits each row into cells at gaps much wider than a space.
 */
export function layoutRows(words: Word[]): Row[] {
  const sorted = words.filter((w) => w.text.trim() !== '').sort((a, b) => a.top + a.height / 2 - (b.top + b.height / 2))
  const groups: { words: Word[]; cy: number; h: number }[] = []
  for (const w of sorted) {
    const cy = w.top + w.height / 2
    const last = groups[groups.length - 1]
    if (last && Math.abs(cy - last.cy) <= 0.5 * Math.max(last.h, w.height)) {
      last.words.push(w)
      last.cy = last.words.reduce((s, x) => s + x.top + x.height / 2, 0) / last.words.length
      last.h = median(last.words.map((x) => x.height))
    } else {
      groups.push({ words: [w], cy, h: w.height })
    }
  }
  // A space is what most short gaps on the page measure; a cell boundary is far wider.
  const gaps: number[] = []
  for (const g of groups) {
    g.words.sort((a, b) => a.left - b.left)
    for (let i = 1; i < g.words.length; i++) {
      const gap = g.words[i].left - (g.words[i - 1].left + g.words[i - 1].width)
      if (gap >= 0 && gap <= g.h) gaps.push(gap)
    }
  }
  const space = gaps.length > 0 ? median(gaps) : 0
  return groups.map((g) => {
    const threshold = Math.max(2.5 * space, 0.8 * g.h)
    const cells: Cell[] = []
    let open: { words: Word[]; left: number; right: number } | null = null
    const close = () => {
      if (open) cells.push({ text: open.words.reduce((s, w) => joinText(s, w.text), ''), left: open.left, right: open.right })
      open = null
    }
    for (const w of g.words) {
      if (RULING.test(w.text)) {
        close()
        continue
      }
      const text = w.text.replace(/^[|¦│┃]+|[|¦│┃]+$/g, '')
      if (text === '') continue
      const word = { ...w, text }
      if (open && word.left - open.right <= threshold) {
        open.words.push(word)
        open.right = Math.max(open.right, word.left + word.width)
      } else {
        close()
        open = { words: [word], left: word.left, right: word.left + word.width }
      }
    }
    close()
    return {
      top: Math.min(...g.words.map((w) => w.top)),
      bottom: Math.max(...g.words.map((w) => w.top + w.height)),
      height: g.h,
      cells,
    }
  }).filter((r) => r.cells.length > 0)
}

function overlap(a: { left: number; right: number }, b: { left: number; right: number }): number {
  return Math.min(a.right, b.right) - Math.max(a.left, b.left)
}

/** Rebuilds the tables of a page: runs of rows with two or more aligned cells. */
export function rowsToTables(rows: Row[]): HtmlTable[] {
  const tables: HtmlTable[] = []
  const lineHeight = median(rows.map((r) => r.height)) || 1
  let i = 0
  while (i < rows.length) {
    if (rows[i].cells.length < 2) {
      i++
      continue
    }
    // Extend the run: multi-cell rows, and single cells between them (a row with empty cells).
    let end = i + 1
    while (end < rows.length && rows[end].top - rows[end - 1].bottom <= 4 * lineHeight) {
      if (rows[end].cells.length >= 2) end++
      else if (end + 1 < rows.length && rows[end + 1].cells.length >= 2 && rows[end + 1].top - rows[end].bottom <= 4 * lineHeight) end += 2
      else break
    }
    const run = rows.slice(i, end)
    const multi = run.filter((r) => r.cells.length >= 2)
    if (multi.length < 2) {
      i = end
      continue
    }
    // Columns come from the rows with the most common cell count, cell by cell.
    const counts = new Map<number, number>()
    for (const r of multi) counts.set(r.cells.length, (counts.get(r.cells.length) ?? 0) + 1)
    const width = [...counts.entries()].sort((a, b) => b[1] - a[1] || b[0] - a[0])[0][0]
    const bands = Array.from({ length: width }, (_, c) => {
      const cs = multi.filter((r) => r.cells.length === width).map((r) => r.cells[c])
      return { left: Math.min(...cs.map((x) => x.left)), right: Math.max(...cs.map((x) => x.right)) }
    })
    const grid = run.map((r) => {
      const out: string[] = Array(width).fill('')
      for (const cell of r.cells) {
        let best = 0
        let score = -Infinity
        bands.forEach((b, c) => {
          const o = overlap(cell, b)
          const s = o > 0 ? o : -Math.abs((cell.left + cell.right) / 2 - (b.left + b.right) / 2)
          if (s > score) {
            score = s
            best = c
          }
        })
        out[best] = joinText(out[best], cell.text)
      }
      return out
    })
    // A short single line right above the table is its caption.
    const above = rows[i - 1]
    const captioned =
      above && above.cells.length === 1 && run[0].top - above.bottom <= 3 * lineHeight && above.cells[0].text.split(/\s+/).length <= 12
    const title = captioned ? above.cells[0].text : `Table ${tables.length + 1}`
    tables.push({ title, html: tableHtml(grid[0], grid.slice(1)) })
    i = end
  }
  return tables
}

function labelPattern(field: string): { start: RegExp; inside: RegExp } | null {
  const tokens = field.split(/[^\p{L}\p{N}]+/u).filter(Boolean)
  if (tokens.length === 0) return null
  const body = tokens.map((t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('[^\\p{L}\\p{N}]*')
  return {
    start: new RegExp(`^[^\\p{L}\\p{N}]*${body}(?![\\p{L}\\p{N}])`, 'iu'),
    inside: new RegExp(`(?<![\\p{L}\\p{N}])${body}\\s*[:=]`, 'iu'),
  }
}

/** The value that follows a label in the same cell: after a colon, equals sign or dash, or after a space. */
function valueAfter(rest: string): string | null {
  const sep = /^\s*(?:[:=#]|[.\-–—](?=\s))\s*/.exec(rest)
  if (sep) return rest.slice(sep[0].length).trim()
  const text = rest.trim()
  if (text === '') return ''
  // "Total amount due: 30" is another label that starts with the same word.
  return text.includes(':') ? null : text
}

/**
 * A simple label search, as forms and receipts are laid out: "Total: 12.50", "Total 12.50",
 * the label in one cell and the value in the next, or the value on the line under the label.
 */
export function findFields(rows: Row[], fields: string[]): KeyValuesColumn[] {
  return fields.map((key) => {
    const pattern = labelPattern(key)
    const values: string[] = []
    if (pattern) {
      rows.forEach((row, ri) => {
        row.cells.forEach((cell, ci) => {
          let rest: string | undefined
          const m = pattern.start.exec(cell.text)
          if (m) rest = cell.text.slice(m[0].length)
          else {
            const inside = pattern.inside.exec(cell.text)
            if (inside) rest = ':' + cell.text.slice(inside.index + inside[0].length)
          }
          if (rest === undefined) return
          let value = valueAfter(rest)
          if (value === '') {
            value = row.cells[ci + 1]?.text ?? ''
            const below = rows[ri + 1]
            if (value === '' && below && below.top - row.bottom <= 1.5 * row.height) {
              const under = below.cells.filter((c) => overlap(c, cell) > 0)
              value = under[0]?.text ?? ''
            }
          }
          if (value && !values.includes(value)) values.push(value)
        })
      })
    }
    return { key, values }
  })
}
