// Recognition time with Tesseract on generated pages and images, printed as figures (no targets):
// one at a time, then the throughput of the configured number of workers.
// Run: npm run bench (builds first). Needs tesseract-ocr and imagemagick.
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import os from 'node:os'
import { probeImage } from '../dist/images.js'
import { probeTesseract, TesseractRecognizer } from '../dist/tesseract.js'

const RUNS = Number(process.env.RUNS ?? 5)
const WORKERS = Math.max(1, Math.min(8, os.availableParallelism()))

function draw(width, height, texts, format, lines = []) {
  const args = ['-size', `${width}x${height}`, 'xc:white']
  if (lines.length) {
    args.push('-fill', 'none', '-stroke', 'black', '-strokewidth', '2')
    for (const [x1, y1, x2, y2] of lines) args.push('-draw', `line ${x1},${y1} ${x2},${y2}`)
    args.push('-stroke', 'none')
  }
  args.push('-font', 'DejaVu-Serif', '-fill', 'black')
  for (const [x, y, size, text] of texts) args.push('-pointsize', String(size), '-annotate', `+${x}+${y}`, text)
  args.push('-quality', '85', `${format}:-`)
  return execFileSync('convert', args, { maxBuffer: 64 << 20 })
}

const SENTENCE = 'Recognition quality depends on the resolution of the scan and the contrast of the ink'
// An A4 page rendered at 144 DPI, as the client uploads PDF pages: a heading and 40 lines of text.
const textPage = draw(1190, 1684, [[100, 120, 40, 'Annual Report 2024'], ...Array.from({ length: 40 }, (_, i) => [100, 200 + i * 34, 20, `${SENTENCE} ${i + 1}.`])], 'jpeg')
const tableLines = []
for (let r = 0; r <= 12; r++) tableLines.push([100, 300 + r * 50, 1090, 300 + r * 50])
for (const x of [100, 430, 760, 1090]) tableLines.push([x, 300, x, 900])
const tableTexts = Array.from({ length: 12 }, (_, r) => [[115, 333 + r * 50, 22, r ? `Item ${r}` : 'Product'], [445, 333 + r * 50, 22, r ? String(r * 37) : 'Units'], [775, 333 + r * 50, 22, r ? (r * 0.35).toFixed(2) : 'Price']]).flat()
const tablePage = draw(1190, 1684, [[100, 200, 22, 'Stock at the end of the quarter'], ...tableTexts], 'jpeg', tableLines)
const receipt = draw(800, 600, [[60, 80, 28, 'Corner Shop'], [60, 160, 22, 'Invoice Number: A-1042'], [60, 200, 22, 'Date: 2024-03-01'], [60, 240, 22, 'Total: 12.50']], 'webp')

const setup = await probeTesseract()
if (!setup) {
  console.error('bench-recognition: tesseract is not installed (Debian tesseract-ocr)')
  process.exit(1)
}
const engine = new TesseractRecognizer(setup, { language: 'auto', concurrency: WORKERS, timeoutMs: 120_000 })
console.log(`${setup.version}; languages ${setup.languages.join(', ')}; ImageMagick ${setup.imagemagick ? 'yes' : 'no'}; load average ${os.loadavg()[0].toFixed(1)} on ${os.availableParallelism()} cores`)

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1]
// CPU time of finished child processes (Linux), in ms: a figure that other load on the machine does not inflate.
function childCpuMs() {
  try {
    const fields = readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ')
    return (Number(fields[13]) + Number(fields[14])) * 10
  } catch {
    return NaN
  }
}
async function time(label, image, fn) {
  const info = probeImage(image)
  const ms = []
  const cpu = []
  for (let i = 0; i < RUNS; i++) {
    const t = performance.now()
    const c = childCpuMs()
    await fn(image, info)
    ms.push(performance.now() - t)
    cpu.push(childCpuMs() - c)
  }
  console.log(
    `${label.padEnd(42)} wall median ${median(ms).toFixed(0).padStart(5)} ms, min ${Math.min(...ms).toFixed(0).padStart(5)} ms; CPU median ${median(cpu).toFixed(0).padStart(5)} ms   (${RUNS} runs, ${info.width} × ${info.height} ${info.format})`,
  )
}

await time('PDF page, 40 lines of text -> Markdown', textPage, (d, i) => engine.page(d, i, 0))
await time('PDF page with a ruled table -> Markdown', tablePage, (d, i) => engine.page(d, i, 0))
await time('ruled table page -> tables', tablePage, (d, i) => engine.tables(d, i))
await time('receipt (WebP) -> Markdown', receipt, (d, i) => engine.text(d, i))
await time('receipt (WebP) -> fields', receipt, (d, i) => engine.extract(d, i, ['Total', 'Date']))

const pages = WORKERS * 3
const t = performance.now()
const info = probeImage(textPage)
await Promise.all(Array.from({ length: pages }, () => engine.page(textPage, info, 0)))
const s = (performance.now() - t) / 1000
console.log(`throughput: ${pages} text pages with ${WORKERS} workers in ${s.toFixed(1)} s = ${(pages / s).toFixed(2)} pages/s (${((s * 1000) / pages).toFixed(0)} ms per page)`)
