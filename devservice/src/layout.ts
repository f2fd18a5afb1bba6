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
  // The median word height measures the type size; a line's extent is thrown by one odd box.
  for (const l of lines) l.height = median(l.words.map((w) => w.height))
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
 * text joined (also across a paragraph break the engine made mid-sentence), other lines kept
 * apart, lists kept as lists, rows of aligned cells made a table, and a short paragraph in
 * clearly larger type made a heading.
 */
export function wordsToMarkdown(words: Word[]): string {
  const lines = readingLines(words)
  if (lines.length === 0) return ''
  const body = median(lines.map((l) => l.height))
  const space = typicalSpace(lines.map((l) => l.words))
  const lineRows: Row[] = lines.map((l) => ({
    top: Math.min(...l.words.map((w) => w.top)),
    bottom: Math.max(...l.words.map((w) => w.top + w.height)),
    height: l.height,
    cells: splitCells([...l.words].sort((x, y) => x.left - y.left), l.height, space),
  }))
  const tables = new Map(findTables(lineRows).map((t) => [t.start, t]))

  // Prose keeps its raw text until the end so that a paragraph cut mid-sentence can be rejoined.
  const blocks: ({ prose: string } | { markdown: string })[] = []
  const addProse = (text: string) => {
    const last = blocks[blocks.length - 1]
    if (last && 'prose' in last && !/[.!?:;。！？…"'”’)\]]$/u.test(last.prose) && /^\p{Ll}/u.test(text)) last.prose = joinLine(last.prose, text)
    else blocks.push({ prose: text })
  }
  let i = 0
  while (i < lines.length) {
    const table = tables.get(i)
    if (table) {
      blocks.push({ markdown: markdownTable(table.grid) })
      i = table.end
      continue
    }
    const para = [lines[i++]]
    while (i < lines.length && !tables.has(i) && lines[i].para === para[0].para) para.push(lines[i++])

    const lineTexts = para.map((l) => l.words.reduce((s, w) => joinText(s, w.text), ''))
    const text = lineTexts.reduce(joinLine, '')
    const wordCount = para.reduce((n, l) => n + l.words.length, 0)
    const size = median(para.map((l) => l.height))
    if (para.length <= 2 && wordCount <= 12 && /\p{L}/u.test(text) && body > 0 && size >= 1.45 * body) {
      blocks.push({ markdown: `${size >= 2 * body ? '#' : '##'} ${escapeMarkdown(text, false)}` })
      continue
    }
    if (lineStructured(para) && !para.some((l) => isListStart(l.words))) {
      // Every line can start a block after a hard break: each is escaped as a block start.
      blocks.push({ markdown: lineTexts.map((t) => escapeMarkdown(t, true)).join('\\\n') })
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
    if (lead !== '') addProse(lead)
    if (items.length > 0) blocks.push({ markdown: items.join('\n') })
  }
  const out = blocks.map((b) => ('prose' in b ? escapeMarkdown(b.prose, true) : b.markdown))
  return out.length ? `${out.join('\n\n')}\n` : ''
}

function markdownTable(grid: string[][]): string {
  const row = (cells: string[]) => `| ${cells.map((c) => escapeMarkdown(c, false).replace(/\|/g, '\\|')).join(' | ')} |`
  return [row(grid[0]), `|${grid[0].map(() => ' --- |').join('')}`, ...grid.slice(1).map(row)].join('\n')
}

/** What most short gaps between neighbouring words measure: one space of the page's type. */
function typicalSpace(groups: Word[][]): number {
  const gaps: number[] = []
  for (const g of groups) {
    const ws = [...g].sort((a, b) => a.left - b.left)
    const h = median(ws.map((w) => w.height))
    for (let i = 1; i < ws.length; i++) {
      const gap = ws[i].left - (ws[i - 1].left + ws[i - 1].width)
      if (gap >= 0 && gap <= h) gaps.push(gap)
    }
  }
  return gaps.length > 0 ? median(gaps) : 0
}

/** Splits a row of words (left to right) into cells at gaps far wider than a space, and at rulings. */
function splitCells(words: Word[], height: number, space: number): Cell[] {
  const threshold = Math.max(2.5 * space, 0.8 * height)
  const cells: Cell[] = []
  let open: { text: string; left: number; right: number } | null = null
  for (const w of words) {
    if (RULING.test(w.text)) {
      if (open) cells.push(open)
      open = null
      continue
    }
    const text = w.text.replace(/^[|¦│┃]+|[|¦│┃]+$/g, '')
    if (text === '') continue
    if (open && w.left - open.right <= threshold) {
      open.text = joinText(open.text, text)
      open.right = Math.max(open.right, w.left + w.width)
    } else {
      if (open) cells.push(open)
      open = { text, left: w.left, right: w.left + w.width }
    }
  }
  if (open) cells.push(open)
  return cells
}

/** Groups words into visual rows by their vertical centres, whatever blocks the engine made, and splits each into cells. */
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
  const space = typicalSpace(groups.map((g) => g.words))
  return groups
    .map((g) => ({
      top: Math.min(...g.words.map((w) => w.top)),
      bottom: Math.max(...g.words.map((w) => w.top + w.height)),
      height: g.h,
      cells: splitCells(g.words.sort((a, b) => a.left - b.left), g.h, space),
    }))
    .filter((r) => r.cells.length > 0)
}

function overlap(a: { left: number; right: number }, b: { left: number; right: number }): number {
  return Math.min(a.right, b.right) - Math.max(a.left, b.left)
}

/** A table found among rows: rows `start` up to (not including) `end`, as a grid of cell texts. */
interface FoundTable {
  start: number
  end: number
  grid: string[][]
}

/** Runs of at least two rows with two or more cells, single-cell rows allowed between them. */
function findTables(rows: Row[]): FoundTable[] {
  const found: FoundTable[] = []
  const lineHeight = median(rows.map((r) => r.height)) || 1
  const near = (a: Row, b: Row) => b.top - a.bottom <= 4 * lineHeight
  let i = 0
  while (i < rows.length) {
    if (rows[i].cells.length < 2) {
      i++
      continue
    }
    let end = i + 1
    while (end < rows.length && near(rows[end - 1], rows[end])) {
      if (rows[end].cells.length >= 2) end++
      else if (end + 1 < rows.length && rows[end + 1].cells.length >= 2 && near(rows[end], rows[end + 1])) end += 2
      else break
    }
    const run = rows.slice(i, end)
    const multi = run.filter((r) => r.cells.length >= 2)
    if (multi.length >= 2) found.push({ start: i, end, grid: tableGrid(run, multi) })
    i = end
  }
  return found
}

/** Columns come from the rows of the most common cell count, cell by cell; every cell goes to the column it overlaps most. */
function tableGrid(run: Row[], multi: Row[]): string[][] {
  const counts = new Map<number, number>()
  for (const r of multi) counts.set(r.cells.length, (counts.get(r.cells.length) ?? 0) + 1)
  const width = [...counts.entries()].sort((a, b) => b[1] - a[1] || b[0] - a[0])[0][0]
  const bands = Array.from({ length: width }, (_, c) => {
    const cs = multi.filter((r) => r.cells.length === width).map((r) => r.cells[c])
    return { left: Math.min(...cs.map((x) => x.left)), right: Math.max(...cs.map((x) => x.right)) }
  })
  return run.map((r) => {
    const out: string[] = Array(width).fill('')
    for (const cell of r.cells) {
      let best = 0
      let score = -Infinity
      bands.forEach((b, c) => {
        const o = overlap(cell, b)
        const sc = o > 0 ? o : -Math.abs((cell.left + cell.right) / 2 - (b.left + b.right) / 2)
        if (sc > score) {
          score = sc
          best = c
        }
      })
      out[best] = joinText(out[best], cell.text)
    }
    return out
  })
}

/** The tables of a page as HTML, the first row as header; a short single line right above one is its title. */
export function rowsToTables(rows: Row[]): HtmlTable[] {
  const lineHeight = median(rows.map((r) => r.height)) || 1
  return findTables(rows).map((t, n) => {
    const above = rows[t.start - 1]
    const captioned =
      above && above.cells.length === 1 && rows[t.start].top - above.bottom <= 3 * lineHeight && above.cells[0].text.split(/\s+/).length <= 12
    return { title: captioned ? above.cells[0].text : `Table ${n + 1}`, html: tableHtml(t.grid[0], t.grid.slice(1)) }
  })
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
