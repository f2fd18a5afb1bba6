import { createHash } from 'node:crypto'

export type ImageFormat = 'jpeg' | 'png' | 'webp' | 'bmp' | 'gif'

export interface ImageInfo {
  format: ImageFormat
  width: number
  height: number
  bytes: number
  /** Lower-case hex SHA-256 of the whole file. */
  sha256: string
}

const MAX_SIDE = 65535

function dims(format: ImageFormat, width: number, height: number): { format: ImageFormat; width: number; height: number } | null {
  if (!Number.isInteger(width) || !Number.isInteger(height)) return null
  if (width <= 0 || height <= 0 || width > MAX_SIDE || height > MAX_SIDE) return null
  return { format, width, height }
}

function probeJpeg(b: Buffer) {
  let i = 2
  while (i + 4 <= b.length) {
    if (b[i] !== 0xff) return null
    let marker = b[i + 1]
    // Fill bytes may precede a marker.
    while (marker === 0xff && i + 2 < b.length) {
      i++
      marker = b[i + 1]
    }
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      i += 2
      continue
    }
    if (marker === 0xd9 || marker === 0xda) return null // end of image or scan data before any frame header
    if (i + 4 > b.length) return null
    const len = b.readUInt16BE(i + 2)
    if (len < 2) return null
    const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc
    if (isFrame) {
      if (i + 9 > b.length) return null
      return dims('jpeg', b.readUInt16BE(i + 7), b.readUInt16BE(i + 5))
    }
    i += 2 + len
  }
  return null
}

function probePng(b: Buffer) {
  if (b.length < 24 || b.toString('latin1', 12, 16) !== 'IHDR') return null
  return dims('png', b.readUInt32BE(16), b.readUInt32BE(20))
}

function probeWebp(b: Buffer) {
  if (b.length < 30) return null
  const chunk = b.toString('latin1', 12, 16)
  if (chunk === 'VP8 ') {
    if (b[23] !== 0x9d || b[24] !== 0x01 || b[25] !== 0x2a) return null
    return dims('webp', b.readUInt16LE(26) & 0x3fff, b.readUInt16LE(28) & 0x3fff)
  }
  if (chunk === 'VP8L') {
    if (b[20] !== 0x2f) return null
    const b0 = b[21]
    const b1 = b[22]
    const b2 = b[23]
    const b3 = b[24]
    const width = 1 + (((b1 & 0x3f) << 8) | b0)
    const height = 1 + (((b3 & 0x0f) << 10) | (b2 << 2) | ((b1 & 0xc0) >> 6))
    return dims('webp', width, height)
  }
  if (chunk === 'VP8X') {
    const width = 1 + b.readUIntLE(24, 3)
    const height = 1 + b.readUIntLE(27, 3)
    return dims('webp', width, height)
  }
  return null
}

function probeBmp(b: Buffer) {
  if (b.length < 26) return null
  const headerSize = b.readUInt32LE(14)
  if (headerSize === 12) return dims('bmp', b.readUInt16LE(18), b.readUInt16LE(20))
  if (headerSize < 40 || b.length < 30) return null
  return dims('bmp', Math.abs(b.readInt32LE(18)), Math.abs(b.readInt32LE(22)))
}

function probeGif(b: Buffer) {
  if (b.length < 10) return null
  return dims('gif', b.readUInt16LE(6), b.readUInt16LE(8))
}

/** Recognises the formats the service accepts by their signature and reads the pixel size. */
export function probeImage(data: Buffer): ImageInfo | null {
  let found: { format: ImageFormat; width: number; height: number } | null = null
  if (data.length >= 3 && data[0] === 0xff && data[1] === 0xd8 && data[2] === 0xff) found = probeJpeg(data)
  else if (data.length >= 8 && data.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])))
    found = probePng(data)
  else if (data.length >= 12 && data.toString('latin1', 0, 4) === 'RIFF' && data.toString('latin1', 8, 12) === 'WEBP')
    found = probeWebp(data)
  else if (data.length >= 2 && data[0] === 0x42 && data[1] === 0x4d) found = probeBmp(data)
  else if (data.length >= 6 && /^GIF8[79]a$/.test(data.toString('latin1', 0, 6))) found = probeGif(data)
  if (!found) return null
  return { ...found, bytes: data.length, sha256: createHash('sha256').update(data).digest('hex') }
}
