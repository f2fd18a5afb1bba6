import { ConfigError, configFromEnv, DEFAULTS } from './config.js'
import { startDevService } from './server.js'
import type { Service } from './service.js'

function recogniserLine(svc: Service): string {
  const t = svc.recognizers.tesseract
  if (t) return `Tesseract ${t.setup.version.replace(/^tesseract\s*/i, '')} (languages ${t.setup.languages.join(', ')}; ${svc.config.recognitionWorkers} at once)`
  if (svc.config.recognizer === 'deterministic') return 'deterministic (DEVSERVICE_RECOGNIZER=deterministic)'
  return 'deterministic: Tesseract is not installed (Debian package tesseract-ocr; `make run` installs it)'
}

async function main(): Promise<void> {
  let config
  try {
    config = configFromEnv()
  } catch (e) {
    if (e instanceof ConfigError) {
      console.error(`devservice: ${e.message}`)
      process.exit(2)
    }
    throw e
  }
  const service = await startDevService(config)
  const url = service.url
  const lines = [
    `Quillan local service listening on ${url}`,
    `  cloud API         ${url}/api/v1`,
    `  account service   ${url}/auth/v1   (anon key: DEVSERVICE_ANON_KEY, default "${DEFAULTS.anonKey}")`,
    `  database REST     ${url}/rest/v1`,
    `  website           ${url}/pricing  ${url}/app  ${url}/app/profile  ${url}/desktop`,
    `  data folder       ${config.dataDir}`,
    `  recogniser        ${recogniserLine(service.service)}`,
    `  admin API         ${config.admin ? `${url}/__admin (enabled)` : 'disabled (set DEVSERVICE_ADMIN=1)'}`,
    '',
    'Sign in to Quillan Desktop with the demo account:',
    `  e-mail    ${config.demoEmail}    (DEVSERVICE_DEMO_EMAIL, default ${DEFAULTS.demoEmail})`,
    `  password  ${config.demoPassword === DEFAULTS.demoPassword ? DEFAULTS.demoPassword : '(from DEVSERVICE_DEMO_PASSWORD)'}    (DEVSERVICE_DEMO_PASSWORD, default ${DEFAULTS.demoPassword})`,
    `  balance   ${service.service.store.balance(service.service.store.userByEmail(config.demoEmail)!.id)} credits`,
    'or use "Continue with Google": a local consent page signs you in as the demo user.',
    'Press Ctrl+C to stop.',
  ]
  console.log(lines.join('\n'))

  let stopping = false
  const stop = (signal: string) => {
    if (stopping) return
    stopping = true
    console.log(`\n${signal}: stopping`)
    service
      .close()
      .then(() => process.exit(0))
      .catch((e: unknown) => {
        console.error('devservice: error while stopping:', e)
        process.exit(1)
      })
  }
  process.on('SIGINT', () => stop('SIGINT'))
  process.on('SIGTERM', () => stop('SIGTERM'))
}

main().catch((e: unknown) => {
  console.error(`devservice: ${e instanceof Error ? e.message : String(e)}`)
  process.exit(1)
})
