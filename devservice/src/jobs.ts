import { promises as fs } from 'node:fs'
import path from 'node:path'
import type { Service } from './service.js'

/** Where the uploaded images of a job wait for recognition. */
export function pagesDir(dataDir: string, pdfId: string): string {
  return path.join(dataDir, 'pages', pdfId)
}

/**
 * Forgets a job: its rows, its stored page images, and the credits of pages that were paid for
 * but never recognised.
 */
export async function dropJob(svc: Service, pdfId: string, why: string): Promise<boolean> {
  const existed = svc.store.transaction(() => {
    const job = svc.store.anyJob(pdfId)
    if (!job) return false
    for (const p of svc.store.pages(pdfId)) {
      if (p.result === null && p.charged) svc.store.refund(p.user_id, 1, 'page refund', `${pdfId}#${p.page_index}`)
    }
    svc.store.deleteJob(pdfId)
    return true
  })
  await fs.rm(pagesDir(svc.config.dataDir, pdfId), { recursive: true, force: true })
  if (existed) svc.log(`[jobs] ${pdfId} dropped (${why})`)
  return existed
}

export async function sweepExpiredJobs(svc: Service): Promise<number> {
  const expired = svc.store.expiredJobs()
  for (const job of expired) await dropJob(svc, job.pdf_id, 'expired')
  return expired.length
}
