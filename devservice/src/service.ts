import type { DevServiceConfig } from './config.js'
import type { JwtSigner } from './jwt.js'
import type { Recognizer } from './recognizer.js'
import type { Store } from './store.js'
import type { AdminState } from './admin.js'
import type { RecognitionQueue } from './queue.js'

/** Everything a route needs, shared by the whole process. */
export interface Service {
  config: DevServiceConfig
  store: Store
  jwt: JwtSigner
  recognizer: Recognizer
  queue: RecognitionQueue
  admin: AdminState
  /** Base address clients use, such as http://127.0.0.1:8787 (known once listening). */
  publicUrl: string
  /** Mutable settings the admin API may change at run time. */
  runtime: {
    recognitionDelayMs: number
    accessTokenTtl: number
    latestVersion: string
  }
  log(message: string): void
  /** Hashes a new password at the configured cost. */
  hashPassword(password: string): Promise<string>
}

export const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i

export function isEmail(value: unknown): value is string {
  return typeof value === 'string' && value.length <= 254 && /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(value)
}
