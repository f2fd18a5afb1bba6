import { escapeHtml, htmlReply, parseForm, type Reply, type RequestContext } from './http.js'
import { verifyPassword } from './passwords.js'
import type { Service } from './service.js'

/** The few website pages the desktop client opens in the system browser. */

const PACKS = [
  { id: 'starter', credits: 100, price: '$5' },
  { id: 'standard', credits: 500, price: '$20' },
  { id: 'pro', credits: 2000, price: '$60' },
]

function layout(title: string, body: string): string {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)} · Quillan (local)</title>
<style>
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:0;background:#f7f7f9;color:#1f2328}
header{background:#111827;color:#fff;padding:14px 24px;display:flex;gap:18px;align-items:center}
header a{color:#d1d5db;text-decoration:none}header strong{margin-right:12px}
main{max-width:760px;margin:32px auto;padding:0 20px}
.card{background:#fff;border-radius:10px;box-shadow:0 1px 6px rgba(0,0,0,.07);padding:20px;margin-bottom:16px}
.packs{display:flex;gap:12px;flex-wrap:wrap}.packs .card{flex:1;min-width:180px}
input,select{padding:8px;border:1px solid #d0d7de;border-radius:6px;font-size:14px}
button{padding:8px 14px;border-radius:6px;border:1px solid #2563eb;background:#2563eb;color:#fff;cursor:pointer}
.note{color:#57606a;font-size:14px}
</style></head><body>
<header><strong>Quillan</strong><a href="/app">Web app</a><a href="/pricing">Pricing</a><a href="/desktop">Desktop</a><a href="/app/profile">Profile</a></header>
<main>${body}</main></body></html>`
}

function pricing(): Reply {
  const cards = PACKS.map(
    (p) => `<div class="card"><h3>${p.credits} credits</h3><p>${p.price}</p><p class="note">One credit recognises one PDF page or one image.</p></div>`,
  ).join('')
  const options = PACKS.map((p) => `<option value="${p.id}">${p.credits} credits (${p.price})</option>`).join('')
  return htmlReply(
    200,
    layout(
      'Pricing',
      `<h1>Pricing</h1><div class="packs">${cards}</div>
<div class="card"><h2>Add credits</h2>
<p class="note">This is the local development service: no payment is taken. Sign in with your account to add a pack, then press “Recharge completed” in Quillan Desktop.</p>
<form method="post" action="/pricing/checkout">
<p><input name="email" type="email" required placeholder="E-mail"> <input name="password" type="password" required placeholder="Password"></p>
<p><select name="pack">${options}</select> <button type="submit">Add credits</button></p>
</form></div>`,
    ),
  )
}

async function checkout(svc: Service, ctx: RequestContext): Promise<Reply> {
  const form = parseForm(ctx.body)
  const email = (form.get('email') ?? '').trim().toLowerCase()
  const pack = PACKS.find((p) => p.id === form.get('pack'))
  const user = email ? svc.store.userByEmail(email) : undefined
  const ok = await verifyPassword(form.get('password') ?? '', user?.password_hash ?? null)
  if (!pack) return htmlReply(400, layout('Pricing', '<div class="card"><h1>Unknown pack</h1><p><a href="/pricing">Back to pricing</a></p></div>'))
  if (!user || !ok) {
    return htmlReply(401, layout('Pricing', '<div class="card"><h1>Invalid login credentials</h1><p><a href="/pricing">Try again</a></p></div>'))
  }
  svc.store.addCredits(user.id, pack.credits, `purchase ${pack.id}`)
  const balance = svc.store.balance(user.id)
  svc.log(`[site] ${user.email} added ${pack.credits} credits`)
  return htmlReply(
    200,
    layout(
      'Payment complete',
      `<div class="card"><h1>Payment complete</h1><p>${pack.credits} credits were added to ${escapeHtml(user.email)}. Balance: ${balance} credits.</p>
<p class="note">Return to Quillan Desktop and press “Recharge completed”.</p></div>`,
    ),
  )
}

function app(): Reply {
  return htmlReply(
    200,
    layout(
      'Web app',
      `<h1>Quillan web app</h1>
<div class="card" id="state"><p>This local service stands in for the Quillan website. Use the desktop application to recognise documents.</p>
<p class="note">To reset a forgotten password of the local service, restart it with DEVSERVICE_DEMO_PASSWORD or sign up again with another address.</p></div>
<script>
// A browser sign-in without a desktop callback lands here with the session in the fragment.
if (location.hash.indexOf('access_token=') >= 0) {
  document.getElementById('state').innerHTML = '<p>You are signed in. You can close this window.</p>';
  history.replaceState(null, '', location.pathname);
}
</script>`,
    ),
  )
}

function profile(): Reply {
  return htmlReply(
    200,
    layout(
      'Profile',
      `<h1>Profile</h1><div class="card"><p>Your account, credits and sign-in methods are managed here on the real website.</p>
<p class="note">In the local service the balance is shown in Quillan Desktop's sidebar; credits are added on the <a href="/pricing">pricing page</a>.</p></div>`,
    ),
  )
}

function desktop(svc: Service): Reply {
  return htmlReply(
    200,
    layout(
      'Desktop',
      `<h1>Quillan Desktop</h1><div class="card"><p>Latest version: <strong>${escapeHtml(svc.runtime.latestVersion)}</strong></p>
<p class="note">Builds of the desktop application are made from the source tree (make run); this page stands in for the download page.</p></div>`,
    ),
  )
}

function home(): Reply {
  return htmlReply(
    200,
    layout(
      'Local service',
      `<h1>Quillan local service</h1><div class="card"><ul>
<li>Cloud API: <code>/api/v1</code></li><li>Account service: <code>/auth/v1</code></li><li>Database REST: <code>/rest/v1</code></li>
<li>Pages: <a href="/pricing">/pricing</a>, <a href="/app">/app</a>, <a href="/app/profile">/app/profile</a>, <a href="/desktop">/desktop</a></li></ul></div>`,
    ),
  )
}

export async function handleSite(svc: Service, ctx: RequestContext): Promise<Reply | null> {
  const p = ctx.path.length > 1 && ctx.path.endsWith('/') ? ctx.path.slice(0, -1) : ctx.path
  const get = ctx.method === 'GET' || ctx.method === 'HEAD'
  if (get && p === '/') return home()
  if (get && p === '/pricing') return pricing()
  if (ctx.method === 'POST' && p === '/pricing/checkout') return checkout(svc, ctx)
  if (get && p === '/app') return app()
  if (get && p === '/app/profile') return profile()
  if (get && p === '/desktop') return desktop(svc)
  if (get && p === '/favicon.ico') return { status: 204, body: '' }
  return null
}
