import type { DevServiceConfig } from './config.js'
import type { AdminState } from './faults.js'
import type { JwtSigner } from './jwt.js'
import type { RecognitionQueue } from './queue.js'
import type { Recognizer } from './recognizer.js'
import type { Store } from './store.js'
import type { TesseractRecognizer } from './tesseract.js'

/** Everything a route needs, shared by the whole process. */
export interface Service {
  config: DevServiceConfig
  store: Store
  jwt: JwtSigner
  /** The recogniser in use now. */
  readonly recognizer: Recognizer
  /** Those this process has: Tesseract only where it is installed. */
  recognizers: { deterministic: Recognizer; tesseract: TesseractRecognizer | null }
  queue: RecognitionQueue
  admin: AdminState
  /** Base address clients use, such as http://127.0.0.1:8787 (known once listening). */
  publicUrl: string
  /** Mutable settings the admin API may change at run time. */
  runtime: {
    recognizer: 'deterministic' | 'tesseract'
    recognitionDelayMs: number
    /** Least time an image answer takes (the recognition runs meanwhile). */
    imageAnswerDelayMs: number
    accessTokenTtl: number
    latestVersion: string
  }
  log(message: string): void
  /** Hashes a new password at the configured cost. */
  hashPassword(password: string): Promise<string>
}
