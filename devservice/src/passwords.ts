import { randomBytes, scrypt, timingSafeEqual } from 'node:crypto'

/** Default cost: 2^14 iterations of the memory-hard mix, as recommended for interactive logins. */
export const DEFAULT_SCRYPT_N = 16384
const R = 8
const P = 1
const KEYLEN = 32

function scryptAsync(password: string, salt: Buffer, n: number, r: number, p: number, keylen: number): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    scrypt(password, salt, keylen, { N: n, r, p, maxmem: 64 * 1024 * 1024 }, (err, key) => (err ? reject(err) : resolve(key)))
  })
}

/** Stored form: scrypt$N$r$p$salt$hash (base64). */
export async function hashPassword(password: string, n = DEFAULT_SCRYPT_N): Promise<string> {
  if (!Number.isInteger(Math.log2(n)) || n < 2) throw new Error('scrypt cost must be a power of two')
  const salt = randomBytes(16)
  const key = await scryptAsync(password, salt, n, R, P, KEYLEN)
  return `scrypt$${n}$${R}$${P}$${salt.toString('base64')}$${key.toString('base64')}`
}

export async function verifyPassword(password: string, stored: string | null | undefined): Promise<boolean> {
  if (!stored) return false
  const parts = stored.split('$')
  if (parts.length !== 6 || parts[0] !== 'scrypt') return false
  const [n, r, p] = parts.slice(1, 4).map(Number)
  const salt = Buffer.from(parts[4], 'base64')
  const expected = Buffer.from(parts[5], 'base64')
  if (![n, r, p].every((v) => Number.isInteger(v) && v > 0) || expected.length === 0) return false
  const key = await scryptAsync(password, salt, n, r, p, expected.length)
  return timingSafeEqual(key, expected)
}
