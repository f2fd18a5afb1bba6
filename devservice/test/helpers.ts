import { mkdtempSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { createClient, type SupabaseClient, type SupabaseClientOptions } from '@supabase/supabase-js'
import WebSocket from 'ws'
import { type DevServiceConfig, testConfig } from '../src/config.js'
import { type DevService, startDevService } from '../src/server.js'

export const ANON = 'quillan-local-anon-key'
/** Node 20 has no WebSocket of its own; the realtime part of the client wants one even when unused. */
export const REALTIME = { transport: WebSocket } as unknown as SupabaseClientOptions<'public'>['realtime']

export const DEMO = { email: 'demo@quillan.local', password: 'quillan-demo' }

export interface Harness {
  ds: DevService
  url: string
  dataDir: string
  /** Calls the admin API and parses its JSON answer. */
  admin<T = any>(method: string, path: string, body?: unknown): Promise<T>
  /** A plain request to the service. */
  call(method: string, path: string, init?: { token?: string; json?: unknown; form?: FormData; headers?: Record<string, string> }): Promise<{ status: number; body: any; text: string; headers: Headers }>
  /** Signs in over the account service and returns the session JSON. */
  signIn(email?: string, password?: string): Promise<any>
  supabase(): SupabaseClient
  stop(): Promise<void>
}

export async function startHarness(overrides: Partial<DevServiceConfig> = {}, dataDir?: string): Promise<Harness> {
  const dir = dataDir ?? mkdtempSync(path.join(os.tmpdir(), 'devservice-test-'))
  const ds = await startDevService(testConfig({ dataDir: dir, ...overrides }))
  const url = ds.url
  const h: Harness = {
    ds,
    url,
    dataDir: dir,
    async admin(method, p, body) {
      const res = await fetch(url + p, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      })
      const text = await res.text()
      if (res.status >= 300) throw new Error(`admin ${method} ${p}: ${res.status} ${text}`)
      return text ? JSON.parse(text) : undefined
    },
    async call(method, p, init = {}) {
      const headers: Record<string, string> = { ...(init.headers ?? {}) }
      if (init.token) headers.authorization = `Bearer ${init.token}`
      let body: BodyInit | undefined
      if (init.json !== undefined) {
        headers['content-type'] = 'application/json'
        body = typeof init.json === 'string' ? init.json : JSON.stringify(init.json)
      } else if (init.form) body = init.form
      const res = await fetch(url + p, { method, headers, body })
      const text = await res.text()
      let parsed: unknown
      try {
        parsed = text ? JSON.parse(text) : undefined
      } catch {
        parsed = undefined
      }
      return { status: res.status, body: parsed, text, headers: res.headers }
    },
    async signIn(email = DEMO.email, password = DEMO.password) {
      const res = await fetch(`${url}/auth/v1/token?grant_type=password`, {
        method: 'POST',
        headers: { apikey: ANON, 'content-type': 'application/json' },
        body: JSON.stringify({ email, password }),
      })
      if (res.status !== 200) throw new Error(`sign-in failed: ${res.status} ${await res.text()}`)
      return res.json()
    },
    supabase() {
      const store = new Map<string, string>()
      return createClient(url, ANON, {
        realtime: REALTIME,
        auth: {
          persistSession: true,
          autoRefreshToken: false,
          detectSessionInUrl: false,
          storage: {
            getItem: (k: string) => store.get(k) ?? null,
            setItem: (k: string, v: string) => void store.set(k, v),
            removeItem: (k: string) => void store.delete(k),
          },
        },
      })
    },
    async stop() {
      await ds.close()
      if (!dataDir) rmSync(dir, { recursive: true, force: true })
    },
  }
  return h
}

export function pageForm(pdfId: string, pageIndex: number, image: Buffer, fileName = `page-${pageIndex}.jpeg`): FormData {
  const f = new FormData()
  f.set('pdfId', pdfId)
  f.set('pageIndex', String(pageIndex))
  f.set('image', new Blob([new Uint8Array(image)], { type: 'application/octet-stream' }), fileName)
  return f
}

export function imageForm(image: Buffer, fileName: string, fields: Record<string, string> = {}): FormData {
  const f = new FormData()
  for (const [k, v] of Object.entries(fields)) f.set(k, v)
  f.set('image', new Blob([new Uint8Array(image)], { type: 'application/octet-stream' }), fileName)
  return f
}

export async function waitFor<T>(fn: () => Promise<T | undefined | null | false>, timeoutMs = 5000): Promise<T> {
  const until = Date.now() + timeoutMs
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > until) throw new Error('timed out waiting')
    await new Promise((r) => setTimeout(r, 20))
  }
}
