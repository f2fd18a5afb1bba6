// A hosted-backend stand-in for the PDF protocol tests: a signed-in session,
// the results table desktop_pdf_pages in memory, and the completed-pages
// procedure, with a hook that can fail or hold any read.
import type { BackendClient } from "../../account/backend";

export interface ReadRecord {
  kind: "page" | "chunk" | "completed";
  pdfId: string;
  /** Page index of a single-page read; the exclusive lower bound of a chunk. */
  index?: number;
  limit?: number;
}

export type ReadAnswer = { error: { message: string }; status?: number } | undefined;

interface Row {
  pdf_id: string;
  page_index: number;
  result: string | null;
}

export class FakeResults {
  signedIn = true;
  rows: Row[] = [];
  /** pdfIds the procedure knows; others answer null. */
  jobs = new Set<string>();
  reads: ReadRecord[] = [];
  /** Called before every read; an answer with an error fails it, a promise holds it. */
  onRead: (read: ReadRecord) => ReadAnswer | Promise<ReadAnswer> = () => undefined;

  setResult(pdfId: string, pageIndex: number, result: string | null): void {
    this.jobs.add(pdfId);
    const row = this.rows.find((r) => r.pdf_id === pdfId && r.page_index === pageIndex);
    if (row) row.result = result;
    else this.rows.push({ pdf_id: pdfId, page_index: pageIndex, result });
  }

  private async answer(read: ReadRecord, rows: () => unknown, signal: AbortSignal | undefined) {
    this.reads.push(read);
    const fault = await this.onRead(read);
    if (signal?.aborted) return { data: null, error: { message: "AbortError: The operation was aborted." }, status: 0 };
    if (fault) return { data: null, error: fault.error, status: fault.status ?? 400 };
    return { data: rows(), error: null, status: 200 };
  }

  readonly client = {
    auth: {
      getSession: async () => ({
        data: { session: this.signedIn ? { access_token: "token-1", user: { id: "user-1" } } : null },
        error: null,
      }),
    },
    from: (table: string) => {
      if (table !== "desktop_pdf_pages") throw new Error(`unexpected table ${table}`);
      return {
        select: (columns: string) => {
          const eq: Record<string, unknown> = {};
          let gt = -Infinity;
          let limit = Infinity;
          let ascending = false;
          let signal: AbortSignal | undefined;
          const query = {
            eq: (c: string, v: unknown) => ((eq[c] = v), query),
            gt: (_c: string, v: number) => ((gt = v), query),
            order: (_c: string, o: { ascending: boolean }) => ((ascending = o.ascending), query),
            limit: (n: number) => ((limit = n), query),
            abortSignal: (s: AbortSignal) => ((signal = s), query),
            then: (resolve: (v: unknown) => void, reject: (e: unknown) => void) => {
              const single = "page_index" in eq;
              const read: ReadRecord = single
                ? { kind: "page", pdfId: String(eq.pdf_id), index: Number(eq.page_index) }
                : { kind: "chunk", pdfId: String(eq.pdf_id), index: gt, limit };
              const rows = () => {
                let out = this.rows.filter(
                  (r) => r.pdf_id === eq.pdf_id && (!single || r.page_index === eq.page_index) && r.page_index > gt,
                );
                if (ascending) out = [...out].sort((a, b) => a.page_index - b.page_index);
                return out.slice(0, limit).map((r) =>
                  columns === "result" ? { result: r.result } : { page_index: r.page_index, result: r.result },
                );
              };
              this.answer(read, rows, signal).then(resolve, reject);
            },
          };
          return query;
        },
      };
    },
    rpc: (name: string, args: { p_pdf_id: string }) => {
      if (name !== "get_completed_pdf_pages") throw new Error(`unexpected procedure ${name}`);
      let signal: AbortSignal | undefined;
      const call = {
        abortSignal: (s: AbortSignal) => ((signal = s), call),
        then: (resolve: (v: unknown) => void, reject: (e: unknown) => void) => {
          const id = args.p_pdf_id;
          const data = () =>
            this.jobs.has(id)
              ? {
                  completed_pages: this.rows
                    .filter((r) => r.pdf_id === id && r.result !== null)
                    .map((r) => r.page_index)
                    .sort((a, b) => a - b),
                }
              : null;
          this.answer({ kind: "completed", pdfId: id }, data, signal).then(resolve, reject);
        },
      };
      return call;
    },
  } as unknown as BackendClient;
}
