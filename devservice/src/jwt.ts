import { createHmac, timingSafeEqual } from 'node:crypto'

export type JwtPayload = Record<string, unknown> & { exp?: number; iat?: number; sub?: string; role?: string }

export type JwtFailure = 'malformed' | 'bad_signature' | 'unsupported_alg' | 'expired'

export class JwtError extends Error {
  constructor(
    readonly reason: JwtFailure,
    message: string,
  ) {
    super(message)
  }
}

function b64url(data: Buffer | string): string {
  return Buffer.from(data).toString('base64url')
}

/** HS256 tokens, the format the hosted backend issues for its sessions. */
export class JwtSigner {
  private readonly key: Buffer

  constructor(secret: string) {
    if (secret.length < 32) throw new Error('JWT secret is too short')
    this.key = Buffer.from(secret, 'utf8')
  }

  sign(payload: JwtPayload): string {
    const header = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }))
    const body = b64url(JSON.stringify(payload))
    const sig = createHmac('sha256', this.key).update(`${header}.${body}`).digest('base64url')
    return `${header}.${body}.${sig}`
  }

  /** Verifies signature and expiry; throws JwtError with the reason. */
  verify(token: string, nowSeconds = Math.floor(Date.now() / 1000)): JwtPayload {
    const parts = token.split('.')
    if (parts.length !== 3 || parts.some((p) => !/^[A-Za-z0-9_-]*$/.test(p)) || parts[0] === '' || parts[1] === '') {
      throw new JwtError('malformed', 'token is malformed')
    }
    let header: unknown
    let payload: unknown
    try {
      header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'))
      payload = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'))
    } catch {
      throw new JwtError('malformed', 'token is malformed')
    }
    if (!header || typeof header !== 'object' || (header as { alg?: unknown }).alg !== 'HS256') {
      throw new JwtError('unsupported_alg', 'signing method is not HS256')
    }
    const expected = createHmac('sha256', this.key).update(`${parts[0]}.${parts[1]}`).digest()
    const given = Buffer.from(parts[2], 'base64url')
    if (given.length !== expected.length || !timingSafeEqual(given, expected)) {
      throw new JwtError('bad_signature', 'signature is invalid')
    }
    if (!payload || typeof payload !== 'object' || Array.isArray(payload)) {
      throw new JwtError('malformed', 'token payload is not an object')
    }
    const p = payload as JwtPayload
    if (typeof p.exp !== 'number') throw new JwtError('malformed', 'token has no expiry')
    if (p.exp <= nowSeconds) {
      throw new JwtError('expired', `token is expired by ${nowSeconds - p.exp}s`)
    }
    return p
  }
}
