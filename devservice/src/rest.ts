import { checkApiKey } from './auth.js'
import { jsonReply, type Reply, type RequestContext } from './http.js'
import { JwtError } from './jwt.js'
import type { Service } from './service.js'

/**
 * The database's REST front door: reads of the two client-visible tables and the one procedure,
 * each row visible only to its owner (the signed-in caller), in the wire format of the hosted
 * backend's REST layer.
 */

type ColumnType = 'uuid' | 'text' | 'int' | 'timestamptz'

interface TableDef {
  columns: Record<string, ColumnType>
  /** Column that holds the owner's user id. */
  owner: string
  /** Extra visibility condition with its parameters. */
  extra?: (now: number) => { sql: string; params: unknown[] }
}

const TABLES: Record<string, TableDef> = {
  users: {
    columns: {
      id: 'uuid',
      email: 'text',
      credits: 'int',
      subscription_credits: 'int',
      created_at: 'timestamptz',
      updated_at: 'timestamptz',
    },
    owner: 'id',
  },
  desktop_pdf_pages: {
    columns: {
      id: 'int',
      pdf_id: 'text',
      user_id: 'uuid',
      page_index: 'int',
      result: 'text',
      created_at: 'timestamptz',
      updated_at: 'timestamptz',
    },
    owner: 'user_id',
    // Rows of expired jobs are already gone for the client even before the sweeper removes them.
    extra: (now) => ({ sql: 'pdf_id IN (SELECT pdf_id FROM pdf_jobs WHERE expires_at > ?)', params: [now] }),
  },
}

const RESERVED = new Set(['select', 'order', 'limit', 'offset', 'apikey', 'columns', 'on_conflict'])

type Caller = { role: 'anon' } | { role: 'authenticated'; sub: string }

function pgError(status: number, code: string, message: string, details: string | null = null, hint: string | null = null): Reply {
  return jsonReply(status, { code, details, hint, message })
}

class RestError extends Error {
  constructor(readonly reply: Reply) {
    super('rest error')
  }
}

function restCaller(svc: Service, ctx: RequestContext): Caller {
  const auth = ctx.header('authorization')
  if (!auth) return { role: 'anon' }
  const token = ctx.bearer()
  if (!token) {
    throw new RestError(pgError(401, 'PGRST301', 'No suitable key or wrong key type'))
  }
  if (token === svc.config.anonKey) return { role: 'anon' }
  try {
    const claims = svc.jwt.verify(token)
    if (claims.role === 'authenticated' && typeof claims.sub === 'string') return { role: 'authenticated', sub: claims.sub }
    if (claims.role === 'anon') return { role: 'anon' }
    throw new RestError(pgError(401, 'PGRST301', `role "${String(claims.role)}" does not exist`))
  } catch (e) {
    if (e instanceof RestError) throw e
    const err = e as JwtError
    const wwwAuth = (desc: string) => ({ 'WWW-Authenticate': `Bearer error="invalid_token", error_description="${desc}"` })
    if (err.reason === 'expired') {
      throw new RestError(jsonReply(401, { code: 'PGRST303', details: null, hint: null, message: 'JWT expired' }, wwwAuth('JWT expired')))
    }
    const message = err.reason === 'bad_signature' ? 'JWSError JWSInvalidSignature' : 'JWSError (CompactDecodeError Invalid number of parts)'
    throw new RestError(jsonReply(401, { code: 'PGRST301', details: null, hint: null, message }, wwwAuth(message)))
  }
}

function castValue(table: string, column: string, type: ColumnType, raw: string): string | number {
  switch (type) {
    case 'int':
      if (!/^-?\d{1,15}$/.test(raw)) throw new RestError(pgError(400, '22P02', `invalid input syntax for type integer: "${raw}"`))
      return Number(raw)
    case 'uuid':
      if (!/^[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}$/i.test(raw)) {
        throw new RestError(pgError(400, '22P02', `invalid input syntax for type uuid: "${raw}"`))
      }
      return raw.toLowerCase()
    case 'timestamptz': {
      const t = Date.parse(raw)
      if (!Number.isFinite(t)) throw new RestError(pgError(400, '22007', `invalid input syntax for type timestamp with time zone: "${raw}"`))
      return new Date(t).toISOString()
    }
    default:
      void table
      void column
      return raw
  }
}

function column(table: string, def: TableDef, name: string): ColumnType {
  const type = def.columns[name]
  if (!type) throw new RestError(pgError(400, '42703', `column ${table}.${name} does not exist`))
  return type
}

/** Splits an in-list "(a,b,"c,d")" into its items. */
function inList(raw: string): string[] | null {
  if (!raw.startsWith('(') || !raw.endsWith(')')) return null
  const body = raw.slice(1, -1)
  const items: string[] = []
  let cur = ''
  let quoted = false
  for (let i = 0; i < body.length; i++) {
    const c = body[i]
    if (quoted) {
      if (c === '\\' && i + 1 < body.length) cur += body[++i]
      else if (c === '"') quoted = false
      else cur += c
    } else if (c === '"') quoted = true
    else if (c === ',') {
      items.push(cur)
      cur = ''
    } else cur += c
  }
  if (body !== '' || cur !== '') items.push(cur)
  return items
}

const COMPARE: Record<string, string> = { eq: '=', neq: '<>', gt: '>', gte: '>=', lt: '<', lte: '<=' }

function filterSql(table: string, def: TableDef, name: string, expr: string): { sql: string; params: unknown[] } {
  const type = column(table, def, name)
  let negate = false
  let rest = expr
  if (rest.startsWith('not.')) {
    negate = true
    rest = rest.slice(4)
  }
  const dot = rest.indexOf('.')
  const op = dot < 0 ? rest : rest.slice(0, dot)
  const value = dot < 0 ? '' : rest.slice(dot + 1)
  const bad = () => new RestError(pgError(400, 'PGRST100', `"failed to parse filter (${expr})" (line 1, column ${name.length + 1})`, 'unexpected end of input'))
  if (dot < 0) throw bad()
  const col = `"${name}"`
  let sql: string
  let params: unknown[] = []
  if (op in COMPARE) {
    sql = `${col} ${COMPARE[op]} ?`
    params = [castValue(table, name, type, value)]
  } else if (op === 'is') {
    const v = value.toLowerCase()
    if (v === 'null') sql = `${col} IS NULL`
    else if (v === 'not_null') sql = `${col} IS NOT NULL`
    else if (v === 'true') sql = `${col} = 1`
    else if (v === 'false') sql = `${col} = 0`
    else throw bad()
  } else if (op === 'in') {
    const items = inList(value)
    if (!items) throw bad()
    if (items.length === 0) sql = '0'
    else {
      sql = `${col} IN (${items.map(() => '?').join(', ')})`
      params = items.map((i) => castValue(table, name, type, i))
    }
  } else if (op === 'like' || op === 'ilike') {
    const pattern = value.replace(/\*/g, '%')
    sql = op === 'like' ? `${col} GLOB ?` : `${col} LIKE ? ESCAPE '\\'`
    params = [op === 'like' ? pattern.replace(/%/g, '*').replace(/_/g, '?') : pattern]
  } else {
    throw bad()
  }
  return { sql: negate ? `NOT (${sql})` : sql, params }
}

function selectList(table: string, def: TableDef, raw: string | null): { sql: string; keys: string[] } {
  const text = raw === null || raw === '' ? '*' : raw
  if (/[()!]/.test(text)) {
    throw new RestError(
      pgError(400, 'PGRST200', `Could not find a relationship between '${table}' and the embedded resource in the schema cache`),
    )
  }
  const parts: string[] = []
  const keys: string[] = []
  for (const item of text.split(',')) {
    if (item === '*') {
      for (const c of Object.keys(def.columns)) {
        parts.push(`"${c}"`)
        keys.push(c)
      }
      continue
    }
    const m = /^(?:([A-Za-z_][A-Za-z0-9_]*):)?([A-Za-z_][A-Za-z0-9_]*)(?:::(text|int|integer|bigint))?$/.exec(item)
    if (!m) throw new RestError(pgError(400, 'PGRST100', `"failed to parse select parameter (${text})"`))
    column(table, def, m[2])
    const alias = m[1] ?? m[2]
    const cast = m[3] ? (m[3] === 'text' ? 'TEXT' : 'INTEGER') : null
    parts.push(cast ? `CAST("${m[2]}" AS ${cast}) AS "${alias}"` : `"${m[2]}" AS "${alias}"`)
    keys.push(alias)
  }
  return { sql: parts.join(', '), keys }
}

function orderSql(table: string, def: TableDef, raw: string | null): string {
  if (raw === null || raw === '') return ''
  const terms = raw.split(',').map((term) => {
    const bits = term.split('.')
    const name = bits[0]
    column(table, def, name)
    let dir = 'ASC'
    let nulls: string | null = null
    for (const b of bits.slice(1)) {
      if (b === 'asc') dir = 'ASC'
      else if (b === 'desc') dir = 'DESC'
      else if (b === 'nullsfirst') nulls = 'NULLS FIRST'
      else if (b === 'nullslast') nulls = 'NULLS LAST'
      else throw new RestError(pgError(400, 'PGRST100', `"failed to parse order (${raw})"`))
    }
    // The database behind the hosted service puts nulls last when ascending, first when descending.
    nulls ??= dir === 'ASC' ? 'NULLS LAST' : 'NULLS FIRST'
    return `"${name}" ${dir} ${nulls}`
  })
  return ` ORDER BY ${terms.join(', ')}`
}

function nonNeg(raw: string | null, what: string): number | null {
  if (raw === null || raw === '') return null
  if (!/^\d{1,9}$/.test(raw)) throw new RestError(pgError(400, 'PGRST100', `"failed to parse ${what} (${raw})"`))
  return Number(raw)
}

function wantsObject(ctx: RequestContext): boolean {
  const accept = ctx.header('accept') ?? ''
  return accept.split(',').some((a) => a.trim().startsWith('application/vnd.pgrst.object+json'))
}

function countRequested(ctx: RequestContext): boolean {
  const prefer = ctx.header('prefer') ?? ''
  return /count=(exact|planned|estimated)/.test(prefer)
}

function selectRows(svc: Service, ctx: RequestContext, table: string, caller: Caller): Reply {
  const def = TABLES[table]
  const params = ctx.url.searchParams
  const { sql: cols, keys } = selectList(table, def, params.get('select'))
  const where: string[] = []
  const args: unknown[] = []
  if (caller.role === 'authenticated') {
    where.push(`"${def.owner}" = ?`)
    args.push(caller.sub)
  } else {
    where.push('0') // the anonymous role owns no rows
  }
  if (def.extra) {
    const e = def.extra(Date.now())
    where.push(e.sql)
    args.push(...e.params)
  }
  for (const [k, v] of params) {
    if (RESERVED.has(k)) continue
    const f = filterSql(table, def, k, v)
    where.push(f.sql)
    args.push(...f.params)
  }
  const limit = nonNeg(params.get('limit'), 'limit')
  const offset = nonNeg(params.get('offset'), 'offset') ?? 0
  const whereSql = ` WHERE ${where.join(' AND ')}`
  let sql = `SELECT ${cols} FROM "${table}"${whereSql}${orderSql(table, def, params.get('order'))}`
  const pageArgs: unknown[] = []
  if (limit !== null) {
    sql += ' LIMIT ? OFFSET ?'
    pageArgs.push(limit, offset)
  } else if (offset > 0) {
    sql += ' LIMIT -1 OFFSET ?'
    pageArgs.push(offset)
  }
  const rows = svc.store.db.prepare(sql).all(...args, ...pageArgs) as Record<string, unknown>[]
  const shaped = rows.map((r) => {
    const o: Record<string, unknown> = {}
    for (const k of keys) o[k] = r[k] ?? null
    return o
  })
  let total = '*'
  if (countRequested(ctx)) {
    const n = svc.store.db.prepare(`SELECT COUNT(*) AS n FROM "${table}"${whereSql}`).get(...args) as { n: number }
    total = String(n.n)
  }
  const range = shaped.length > 0 ? `${offset}-${offset + shaped.length - 1}/${total}` : `*/${total}`
  if (wantsObject(ctx)) {
    if (shaped.length !== 1) {
      return pgError(406, 'PGRST116', 'Cannot coerce the result to a single JSON object', `The result contains ${shaped.length} rows`)
    }
    return {
      status: 200,
      headers: { 'Content-Type': 'application/vnd.pgrst.object+json; charset=utf-8', 'Content-Range': range },
      body: ctx.method === 'HEAD' ? '' : JSON.stringify(shaped[0]),
    }
  }
  return {
    status: 200,
    headers: { 'Content-Type': 'application/json; charset=utf-8', 'Content-Range': range },
    body: ctx.method === 'HEAD' ? '' : JSON.stringify(shaped),
  }
}

// ---- procedures ---------------------------------------------------------------------------

function rpcArgs(ctx: RequestContext): Record<string, unknown> {
  if (ctx.method === 'GET' || ctx.method === 'HEAD') {
    const o: Record<string, unknown> = {}
    for (const [k, v] of ctx.url.searchParams) if (!RESERVED.has(k)) o[k] = v
    return o
  }
  const text = ctx.body.toString('utf8').trim()
  if (text === '') return {}
  let v: unknown
  try {
    v = JSON.parse(text)
  } catch {
    throw new RestError(pgError(400, 'PGRST102', 'Empty or invalid json'))
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new RestError(pgError(400, 'PGRST102', 'Empty or invalid json'))
  return v as Record<string, unknown>
}

function noSuchFunction(fn: string, args: Record<string, unknown>): Reply {
  const names = Object.keys(args).sort()
  const sig = names.length ? names.join(', ') : ''
  return pgError(
    404,
    'PGRST202',
    `Could not find the function public.${fn}${sig ? `(${sig})` : ' without parameters'} in the schema cache`,
    `Searched for the function public.${fn}${sig ? ` with parameter${names.length > 1 ? 's' : ''} ${sig}` : ' without parameters'} or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache.`,
    fn === 'get_completed_pdf_pages' ? 'Perhaps you meant to call the function public.get_completed_pdf_pages(p_pdf_id)' : null,
  )
}

function completedPages(svc: Service, caller: Caller, pdfId: string): unknown {
  if (caller.role !== 'authenticated') return null
  const job = svc.store.liveJob(pdfId)
  if (!job || job.user_id !== caller.sub) return null
  const done = svc.store.db
    .prepare('SELECT page_index FROM desktop_pdf_pages WHERE pdf_id = ? AND result IS NOT NULL ORDER BY page_index')
    .all(pdfId) as { page_index: number }[]
  return { pdf_id: job.pdf_id, page_count: job.page_count, completed_pages: done.map((r) => r.page_index) }
}

function callProcedure(svc: Service, ctx: RequestContext, fn: string, caller: Caller): Reply {
  if (!['GET', 'HEAD', 'POST'].includes(ctx.method)) {
    return pgError(405, 'PGRST101', 'Cannot use the ' + ctx.method + ' method on RPC')
  }
  const args = rpcArgs(ctx)
  const keys = Object.keys(args)
  if (fn !== 'get_completed_pdf_pages' || keys.length !== 1 || keys[0] !== 'p_pdf_id') return noSuchFunction(fn, args)
  const raw = args.p_pdf_id
  if (raw === null) return jsonReply(200, null)
  if (typeof raw !== 'string') return pgError(400, '22P02', `invalid input syntax for type text: "${JSON.stringify(raw)}"`)
  const result = completedPages(svc, caller, raw.toLowerCase())
  return { status: 200, headers: { 'Content-Type': 'application/json; charset=utf-8' }, body: ctx.method === 'HEAD' ? '' : JSON.stringify(result) }
}

/** Routes under /rest/v1. */
export function handleRest(svc: Service, ctx: RequestContext): Reply {
  const keyProblem = checkApiKey(svc, ctx)
  if (keyProblem) return keyProblem
  try {
    const caller = restCaller(svc, ctx)
    const sub = ctx.path.slice('/rest/v1'.length).replace(/\/+$/, '')
    const rpc = /^\/rpc\/([A-Za-z_][A-Za-z0-9_]*)$/.exec(sub)
    if (rpc) return callProcedure(svc, ctx, rpc[1], caller)
    const m = /^\/([A-Za-z_][A-Za-z0-9_]*)$/.exec(sub)
    if (!m || !(m[1] in TABLES)) {
      const name = m ? m[1] : sub.replace(/^\//, '')
      return pgError(404, 'PGRST205', `Could not find the table 'public.${name}' in the schema cache`)
    }
    if (ctx.method !== 'GET' && ctx.method !== 'HEAD') {
      // Clients may only read; writes belong to the service.
      return pgError(403, '42501', `permission denied for table ${m[1]}`)
    }
    return selectRows(svc, ctx, m[1], caller)
  } catch (e) {
    if (e instanceof RestError) return e.reply
    throw e
  }
}
