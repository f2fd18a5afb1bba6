import { execFileSync } from 'node:child_process'
import { deflateSync } from 'node:zlib'

function crc32(buf: Buffer): number {
  let c = ~0
  for (const byte of buf) {
    c ^= byte
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1
  }
  return ~c >>> 0
}

function chunk(type: string, data: Buffer): Buffer {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const td = Buffer.concat([Buffer.from(type, 'latin1'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(td))
  return Buffer.concat([len, td, crc])
}

/** A real, decodable grey PNG; `seed` varies the pixels so digests differ. */
export function png(width: number, height: number, seed = 0): Buffer {
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr[8] = 8 // bit depth
  ihdr[9] = 0 // greyscale
  const raw = Buffer.alloc((width + 1) * height)
  for (let y = 0; y < height; y++) {
    raw[y * (width + 1)] = 0
    for (let x = 0; x < width; x++) raw[y * (width + 1) + 1 + x] = (x * 7 + y * 13 + seed) & 0xff
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

/** JPEG headers up to the frame header: enough for the service to accept and measure it. */
export function jpeg(width: number, height: number, seed = 0): Buffer {
  const app0 = Buffer.from([0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x48, 0x00, 0x48, 0x00, 0x00])
  const sof = Buffer.from([0xff, 0xc0, 0x00, 0x11, 0x08, height >> 8, height & 0xff, width >> 8, width & 0xff, 0x03, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1])
  const tail = Buffer.from([0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, seed & 0xff, 0xff, 0xd9])
  return Buffer.concat([Buffer.from([0xff, 0xd8]), app0, sof, tail])
}

/** A lossless WebP header (VP8L) of the given size. */
export function webp(width: number, height: number): Buffer {
  const bits = (width - 1) | ((height - 1) << 14)
  const body = Buffer.alloc(5)
  body[0] = 0x2f
  body.writeUInt32LE(bits >>> 0, 1)
  const vp8l = Buffer.concat([Buffer.from('VP8L', 'latin1'), Buffer.from([5, 0, 0, 0]), body, Buffer.alloc(1)])
  const riff = Buffer.alloc(8)
  riff.write('RIFF', 0, 'latin1')
  riff.writeUInt32LE(4 + vp8l.length, 4)
  return Buffer.concat([riff, Buffer.from('WEBP', 'latin1'), vp8l, Buffer.alloc(8)])
}

export function bmp(width: number, height: number): Buffer {
  const b = Buffer.alloc(54)
  b.write('BM', 0, 'latin1')
  b.writeUInt32LE(54, 2)
  b.writeUInt32LE(54, 10)
  b.writeUInt32LE(40, 14)
  b.writeInt32LE(width, 18)
  b.writeInt32LE(-height, 22)
  return b
}

/** Whether ImageMagick's convert can be run here (the Tesseract tests draw their images with it). */
export function imageMagickAvailable(): boolean {
  try {
    return /ImageMagick/.test(execFileSync('convert', ['-version'], { encoding: 'utf8' }))
  } catch {
    return false
  }
}

/** Text at a position and size, for `drawn`. */
export type Text = [x: number, y: number, size: number, text: string]

/**
 * A real image drawn by ImageMagick: black text (DejaVu Sans unless `font` says otherwise) and optional lines on `background`,
 * encoded as `format` (WebP with quality 90, as the client sends images, by default).
 */
export function drawn(
  width: number,
  height: number,
  texts: Text[],
  opts: { lines?: [number, number, number, number][]; format?: string; background?: string; font?: string } = {},
): Buffer {
  const args = ['-size', `${width}x${height}`, `xc:${opts.background ?? 'white'}`]
  if (opts.lines?.length) {
    args.push('-fill', 'none', '-stroke', 'black', '-strokewidth', '2')
    for (const [x1, y1, x2, y2] of opts.lines) args.push('-draw', `line ${x1},${y1} ${x2},${y2}`)
    args.push('-stroke', 'none')
  }
  args.push('-font', opts.font ?? 'DejaVu-Sans', '-fill', 'black')
  for (const [x, y, size, text] of texts) args.push('-pointsize', String(size), '-annotate', `+${x}+${y}`, text)
  args.push('-quality', '90', `${opts.format ?? 'webp'}:-`)
  return execFileSync('convert', args, { maxBuffer: 64 * 1024 * 1024 })
}

/** A ruled table: `cells` row by row, each cell `cellW` × `cellH`, its top left corner at (x, y). */
export function ruledTable(x: number, y: number, cellW: number, cellH: number, cells: string[][], size = 26): { texts: Text[]; lines: [number, number, number, number][] } {
  const cols = cells[0].length
  const lines: [number, number, number, number][] = []
  for (let r = 0; r <= cells.length; r++) lines.push([x, y + r * cellH, x + cols * cellW, y + r * cellH])
  for (let c = 0; c <= cols; c++) lines.push([x + c * cellW, y, x + c * cellW, y + cells.length * cellH])
  const texts: Text[] = cells.flatMap((row, r) => row.map((text, c): Text => [x + c * cellW + 15, y + r * cellH + Math.round(cellH / 2 + size / 3), size, text]))
  return { texts, lines }
}
