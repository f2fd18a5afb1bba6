import { readdirSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { probeImage } from '../src/images.js'
import { JwtSigner } from '../src/jwt.js'
import { Limiter, runProgram } from '../src/tesseract.js'
import { hashPassword, verifyPassword } from '../src/passwords.js'
import { bmp, jpeg, png, webp } from './fixtures.js'

function vp8(width: number, height: number): Buffer {
  const b = Buffer.alloc(40)
  b.write('RIFF', 0, 'latin1')
  b.writeUInt32LE(32, 4)
  b.write('WEBP', 8, 'latin1')
  b.write('VP8 ', 12, 'latin1')
  b.writeUInt32LE(20, 16)
  b[23] = 0x9d
  b[24] = 0x01
  b[25] = 0x2a
  b.writeUInt16LE(width, 26)
  b.writeUInt16LE(height, 28)
  return b
}

function vp8x(width: number, height: number): Buffer {
  const b = Buffer.alloc(40)
  b.write('RIFF', 0, 'latin1')
  b.writeUInt32LE(32, 4)
  b.write('WEBP', 8, 'latin1')
  b.write('VP8X', 12, 'latin1')
  b.writeUIntLE(width - 1, 24, 3)
  b.writeUIntLE(height - 1, 27, 3)
  return b
}

describe('image probing', () => {
  it.each([
    ['PNG', png(3, 2), 'png', 3, 2],
    ['baseline JPEG', jpeg(1240, 1754), 'jpeg', 1240, 1754],
    ['lossless WebP', webp(16383, 1), 'webp', 16383, 1],
    ['lossy WebP', vp8(640, 480), 'webp', 640, 480],
    ['extended WebP', vp8x(5000, 7000), 'webp', 5000, 7000],
    ['top-down BMP', bmp(7, 9), 'bmp', 7, 9],
    ['GIF', Buffer.concat([Buffer.from('GIF89a', 'latin1'), Buffer.from([10, 0, 20, 0]), Buffer.alloc(8)]), 'gif', 10, 20],
  ])('reads the size of a %s', (_name, data, format, width, height) => {
    expect(probeImage(data)).toMatchObject({ format, width, height, bytes: data.length })
  })

  it('skips JPEG segments and fill bytes before the frame header', () => {
    const exif = Buffer.concat([Buffer.from([0xff, 0xe1, 0x00, 0x06]), Buffer.from('Exif', 'latin1')])
    const base = jpeg(30, 20)
    const withExif = Buffer.concat([base.subarray(0, 2), Buffer.from([0xff]), exif, base.subarray(2)])
    expect(probeImage(withExif)).toMatchObject({ width: 30, height: 20 })
  })

  it.each([
    ['text', Buffer.from('hello')],
    ['a PDF', Buffer.from('%PDF-1.7\n')],
    ['a truncated JPEG', jpeg(10, 10).subarray(0, 12)],
    ['a JPEG without a frame header', Buffer.from([0xff, 0xd8, 0xff, 0xd9])],
    ['a PNG of width 0', png(1, 1).fill(0, 16, 20)],
    ['a lossy WebP without its start code', vp8(10, 10).fill(0, 23, 26)],
    ['HEIC', Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from('ftypheic', 'latin1'), Buffer.alloc(16)])],
    ['nothing', Buffer.alloc(0)],
  ])('refuses %s', (_name, data) => {
    expect(probeImage(data)).toBeNull()
  })
})

describe('tokens and passwords', () => {
  const signer = new JwtSigner('x'.repeat(40))

  it('verifies its own tokens and refuses tampered, foreign, expired and unsigned ones', () => {
    const now = Math.floor(Date.now() / 1000)
    const good = signer.sign({ sub: 'u', exp: now + 60 })
    expect(signer.verify(good).sub).toBe('u')
    const [h, p, s] = good.split('.')
    const forgedPayload = Buffer.from(JSON.stringify({ sub: 'admin', exp: now + 60 })).toString('base64url')
    const cases: [string, string][] = [
      [`${h}.${forgedPayload}.${s}`, 'bad_signature'],
      [new JwtSigner('y'.repeat(40)).sign({ sub: 'u', exp: now + 60 }), 'bad_signature'],
      [signer.sign({ sub: 'u', exp: now - 1 }), 'expired'],
      [signer.sign({ sub: 'u' }), 'malformed'],
      [`${Buffer.from('{"alg":"none"}').toString('base64url')}.${p}.`, 'unsupported_alg'],
      ['a.b', 'malformed'],
    ]
    for (const [token, reason] of cases) {
      expect(() => signer.verify(token)).toThrow(expect.objectContaining({ reason }))
    }
  })

  it('stores salted scrypt hashes that verify only the right password', async () => {
    const a = await hashPassword('correct horse', 1024)
    const b = await hashPassword('correct horse', 1024)
    expect(a).not.toBe(b)
    expect(a).toMatch(/^scrypt\$1024\$8\$1\$/)
    expect(await verifyPassword('correct horse', a)).toBe(true)
    expect(await verifyPassword('correct horsf', a)).toBe(false)
    expect(await verifyPassword('x', null)).toBe(false)
    expect(await verifyPassword('x', 'plain-text')).toBe(false)
  })
})

describe('configuration from the environment', () => {
  it('has the documented defaults', async () => {
    const { configFromEnv } = await import('../src/config.js')
    const c = configFromEnv({})
    expect(c).toMatchObject({
      host: '127.0.0.1',
      port: 8787,
      anonKey: 'quillan-local-anon-key',
      admin: false,
      demoEmail: 'demo@quillan.local',
      demoPassword: 'quillan-demo',
      demoCredits: 500,
      recognizer: 'auto',
      tesseractLang: 'auto',
      jwtSecret: undefined,
    })
    expect(c.dataDir.endsWith('/build/devservice-data')).toBe(true)
  })

  it.each([
    [{ DEVSERVICE_PORT: 'eighty' }, 'DEVSERVICE_PORT must be an integer'],
    [{ DEVSERVICE_PORT: '70000' }, 'DEVSERVICE_PORT must be between 0 and 65535'],
    [{ DEVSERVICE_RECOGNIZER: 'magic' }, 'DEVSERVICE_RECOGNIZER must be'],
    [{ DEVSERVICE_TESSERACT_LANG: 'eng;rm -rf' }, 'DEVSERVICE_TESSERACT_LANG must be'],
    [{ DEVSERVICE_RECOGNITION_WORKERS: '0' }, 'DEVSERVICE_RECOGNITION_WORKERS must be between 1 and 64'],
    [{ DEVSERVICE_JWT_SECRET: 'short' }, 'at least 32 characters'],
    [{ DEVSERVICE_DEMO_EMAIL: 'demo' }, 'not an e-mail address'],
    [{ DEVSERVICE_DEMO_PASSWORD: '123' }, 'at least 6 characters'],
  ])('refuses %j', async (env, message) => {
    const { configFromEnv } = await import('../src/config.js')
    expect(() => configFromEnv(env)).toThrow(message)
  })

  it('reads the switches and settings', async () => {
    const { configFromEnv } = await import('../src/config.js')
    const c = configFromEnv({
      DEVSERVICE_PORT: '0',
      DEVSERVICE_ADMIN: '1',
      DEVSERVICE_DATA: 'rel/data',
      DEVSERVICE_ANON_KEY: 'k',
      DEVSERVICE_DEMO_EMAIL: 'Me@Example.com',
      DEVSERVICE_TOKEN_TTL: '60',
    })
    expect(c).toMatchObject({ port: 0, admin: true, anonKey: 'k', demoEmail: 'me@example.com', accessTokenTtl: 60 })
    expect(c.dataDir).toBe(`${process.cwd()}/rel/data`)
  })
})

describe('module layout', () => {
  it('has no import cycle among the sources, type imports included', () => {
    const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src')
    const deps = new Map<string, string[]>()
    for (const file of readdirSync(dir).filter((f) => f.endsWith('.ts'))) {
      const text = readFileSync(path.join(dir, file), 'utf8')
      const targets = [...text.matchAll(/from '\.\/([\w-]+)\.js'/g)].map((m) => `${m[1]}.ts`)
      deps.set(file, targets)
    }
    const cycles: string[] = []
    const state = new Map<string, 'open' | 'done'>()
    const visit = (file: string, trail: string[]) => {
      if (state.get(file) === 'done') return
      if (state.get(file) === 'open') {
        cycles.push([...trail.slice(trail.indexOf(file)), file].join(' → '))
        return
      }
      state.set(file, 'open')
      for (const next of deps.get(file) ?? []) visit(next, [...trail, file])
      state.set(file, 'done')
    }
    for (const file of deps.keys()) visit(file, [])
    expect(cycles).toEqual([])
  })
})

describe('child processes for recognition', () => {
  it.each([
    ['hands back the standard output', 'sh', ['-c', 'cat; printf done'], 'in ', { ok: 'in done' }],
    ['fails with the last line the program wrote to its error stream', 'sh', ['-c', 'echo first >&2; echo "cannot read image" >&2; exit 3'], null, { error: 'sh failed: cannot read image' }],
    ['fails with the exit status when the program says nothing', 'sh', ['-c', 'exit 4'], null, { error: 'sh failed: exit status 4' }],
    ['kills a program that runs too long', 'sleep', ['5'], null, { error: 'sleep timed out after 0.2 s' }],
    ['names a program that is not there', 'no-such-program-here', [], null, { error: 'no-such-program-here could not be started: spawn no-such-program-here ENOENT' }],
    ['ignores input the program never reads', 'true', [], 'x'.repeat(1 << 20), { ok: '' }],
  ])('%s', async (_name, cmd, args, input, expected) => {
    const run = runProgram(cmd, args as string[], input === null ? null : Buffer.from(input), { timeoutMs: 200 })
    if ('ok' in expected) expect((await run).toString('utf8')).toBe(expected.ok)
    else await expect(run).rejects.toThrow(expected.error)
  })

  it('runs at most the limit at once, the others in arrival order', async () => {
    const limiter = new Limiter(2)
    let active = 0
    let peak = 0
    const started: number[] = []
    const task = (n: number) =>
      limiter.run(async () => {
        started.push(n)
        active++
        peak = Math.max(peak, active)
        await new Promise((r) => setTimeout(r, 10))
        active--
        if (n === 2) throw new Error('task 2 failed')
        return n
      })
    const results = await Promise.allSettled([1, 2, 3, 4, 5].map(task))
    expect(peak).toBe(2)
    expect(started).toEqual([1, 2, 3, 4, 5])
    expect(results.map((r) => (r.status === 'fulfilled' ? r.value : r.reason.message))).toEqual([1, 'task 2 failed', 3, 4, 5])
  })
})
