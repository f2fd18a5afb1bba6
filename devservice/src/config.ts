import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { isEmail } from './checks.js'
import { DEFAULT_SCRYPT_N } from './passwords.js'

/** "auto" takes Tesseract when the program is installed and the deterministic recogniser otherwise. */
export type RecognizerChoice = 'auto' | 'deterministic' | 'tesseract'

export interface DevServiceConfig {
  /** Loopback address the server binds to. */
  host: string
  /** Listening port; 0 picks a free one (tests). */
  port: number
  /** Folder for the database, the signing secret and pending page images. */
  dataDir: string
  /** The hosted backend's anonymous key that clients send as `apikey`. */
  anonKey: string
  /** JWT signing secret; when absent one is generated once and kept in the data folder. */
  jwtSecret?: string
  /** Enables the test-only admin API under /__admin. */
  admin: boolean
  demoEmail: string
  demoPassword: string
  demoCredits: number
  /** Credits a new account gets when it is the first one made on its installation. */
  signupCredits: number
  /** Lifetime of access tokens, seconds. */
  accessTokenTtl: number
  /** Delay before a queued page is recognised, milliseconds. */
  recognitionDelayMs: number
  /** Least time an image OCR, table or extraction request takes to answer, milliseconds. */
  imageAnswerDelayMs: number
  recognizer: RecognizerChoice
  /** Tesseract's -l value, or "auto" (Latin languages first, other installed scripts when those read poorly). */
  tesseractLang: string
  /** Recognitions at once: PDF pages in the queue, Tesseract processes overall. */
  recognitionWorkers: number
  /** Time limit of one Tesseract or ImageMagick process, milliseconds. */
  tesseractTimeoutMs: number
  /** Answer of GET /api/v1/desktop/version. */
  latestVersion: string
  /** How long an unfinished or finished PDF job is kept, hours. */
  jobTtlHours: number
  /** scrypt cost of newly stored passwords (a power of two); stored hashes carry their own. */
  scryptN: number
  /** Print one line per request to stdout. */
  logRequests: boolean
}

export const DEFAULTS = {
  port: 8787,
  anonKey: 'quillan-local-anon-key',
  demoEmail: 'demo@quillan.local',
  demoPassword: 'quillan-demo',
  demoCredits: 500,
  signupCredits: 20,
  accessTokenTtl: 3600,
  recognitionDelayMs: 1000,
  imageAnswerDelayMs: 0,
  latestVersion: '0.5.0',
  jobTtlHours: 72,
  tesseractLang: 'auto',
  tesseractTimeoutMs: 120_000,
} as const

export function defaultDataDir(): string {
  // dist/config.js and src/config.ts both sit one level below the package folder.
  const here = path.dirname(fileURLToPath(import.meta.url))
  return path.resolve(here, '..', '..', 'build', 'devservice-data')
}

/** Recognitions at once by default: one per core, as each runs single-threaded. */
export function defaultConcurrency(): number {
  return Math.max(1, Math.min(8, os.availableParallelism()))
}

export class ConfigError extends Error {}

function intFrom(env: NodeJS.ProcessEnv, name: string, fallback: number, min: number, max: number): number {
  const raw = env[name]
  if (raw === undefined || raw.trim() === '') return fallback
  if (!/^-?\d+$/.test(raw.trim())) throw new ConfigError(`${name} must be an integer, got "${raw}"`)
  const n = Number(raw.trim())
  if (n < min || n > max) throw new ConfigError(`${name} must be between ${min} and ${max}, got ${n}`)
  return n
}

function flag(env: NodeJS.ProcessEnv, name: string): boolean {
  const raw = (env[name] ?? '').trim().toLowerCase()
  return raw === '1' || raw === 'true' || raw === 'yes' || raw === 'on'
}

function text(env: NodeJS.ProcessEnv, name: string, fallback: string): string {
  const raw = env[name]
  if (raw === undefined || raw.trim() === '') return fallback
  return raw.trim()
}

export function configFromEnv(env: NodeJS.ProcessEnv = process.env): DevServiceConfig {
  const recognizer = text(env, 'DEVSERVICE_RECOGNIZER', 'auto')
  if (recognizer !== 'auto' && recognizer !== 'deterministic' && recognizer !== 'tesseract') {
    throw new ConfigError(`DEVSERVICE_RECOGNIZER must be "auto", "deterministic" or "tesseract", got "${recognizer}"`)
  }
  const tesseractLang = text(env, 'DEVSERVICE_TESSERACT_LANG', DEFAULTS.tesseractLang)
  if (!/^(auto|[A-Za-z_]+(\+[A-Za-z_]+)*)$/.test(tesseractLang)) {
    throw new ConfigError(`DEVSERVICE_TESSERACT_LANG must be "auto" or Tesseract languages such as "eng" or "deu+eng", got "${tesseractLang}"`)
  }
  const secret = env.DEVSERVICE_JWT_SECRET
  if (secret !== undefined && secret !== '' && secret.length < 32) {
    throw new ConfigError('DEVSERVICE_JWT_SECRET must be at least 32 characters long')
  }
  const demoEmail = text(env, 'DEVSERVICE_DEMO_EMAIL', DEFAULTS.demoEmail).toLowerCase()
  if (!isEmail(demoEmail)) throw new ConfigError(`DEVSERVICE_DEMO_EMAIL is not an e-mail address: "${demoEmail}"`)
  const demoPassword = text(env, 'DEVSERVICE_DEMO_PASSWORD', DEFAULTS.demoPassword)
  if (demoPassword.length < 6) throw new ConfigError('DEVSERVICE_DEMO_PASSWORD must have at least 6 characters')
  const dataDir = env.DEVSERVICE_DATA && env.DEVSERVICE_DATA.trim() !== '' ? path.resolve(env.DEVSERVICE_DATA) : defaultDataDir()
  return {
    host: '127.0.0.1',
    port: intFrom(env, 'DEVSERVICE_PORT', DEFAULTS.port, 0, 65535),
    dataDir,
    anonKey: text(env, 'DEVSERVICE_ANON_KEY', DEFAULTS.anonKey),
    jwtSecret: secret && secret !== '' ? secret : undefined,
    admin: flag(env, 'DEVSERVICE_ADMIN'),
    demoEmail,
    demoPassword,
    demoCredits: intFrom(env, 'DEVSERVICE_DEMO_CREDITS', DEFAULTS.demoCredits, 0, 1_000_000_000),
    signupCredits: intFrom(env, 'DEVSERVICE_SIGNUP_CREDITS', DEFAULTS.signupCredits, 0, 1_000_000_000),
    accessTokenTtl: intFrom(env, 'DEVSERVICE_TOKEN_TTL', DEFAULTS.accessTokenTtl, 5, 30 * 24 * 3600),
    recognitionDelayMs: intFrom(env, 'DEVSERVICE_RECOGNITION_DELAY_MS', DEFAULTS.recognitionDelayMs, 0, 600_000),
    imageAnswerDelayMs: intFrom(env, 'DEVSERVICE_IMAGE_ANSWER_DELAY_MS', DEFAULTS.imageAnswerDelayMs, 0, 600_000),
    recognizer,
    tesseractLang,
    recognitionWorkers: intFrom(env, 'DEVSERVICE_RECOGNITION_WORKERS', defaultConcurrency(), 1, 64),
    tesseractTimeoutMs: intFrom(env, 'DEVSERVICE_TESSERACT_TIMEOUT_MS', DEFAULTS.tesseractTimeoutMs, 1_000, 3_600_000),
    latestVersion: text(env, 'DEVSERVICE_LATEST_VERSION', DEFAULTS.latestVersion),
    jobTtlHours: intFrom(env, 'DEVSERVICE_JOB_TTL_HOURS', DEFAULTS.jobTtlHours, 1, 24 * 365),
    scryptN: DEFAULT_SCRYPT_N,
    logRequests: !flag(env, 'DEVSERVICE_QUIET'),
  }
}

/** Configuration for in-process use (tests): defaults plus overrides, never read from the environment. */
export function testConfig(overrides: Partial<DevServiceConfig> & { dataDir: string }): DevServiceConfig {
  return {
    host: '127.0.0.1',
    port: 0,
    anonKey: DEFAULTS.anonKey,
    admin: true,
    demoEmail: DEFAULTS.demoEmail,
    demoPassword: DEFAULTS.demoPassword,
    demoCredits: DEFAULTS.demoCredits,
    signupCredits: DEFAULTS.signupCredits,
    accessTokenTtl: DEFAULTS.accessTokenTtl,
    recognitionDelayMs: 20,
    imageAnswerDelayMs: 0,
    recognizer: 'deterministic',
    tesseractLang: DEFAULTS.tesseractLang,
    recognitionWorkers: 2,
    tesseractTimeoutMs: DEFAULTS.tesseractTimeoutMs,
    latestVersion: DEFAULTS.latestVersion,
    jobTtlHours: DEFAULTS.jobTtlHours,
    // Cheap hashes keep the many sign-ins of a test run fast; the format is the same.
    scryptN: 1024,
    logRequests: false,
    ...overrides,
  }
}
