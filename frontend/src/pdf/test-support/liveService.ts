// The service's side of the PDF protocol behind the fake bridge, for batch
// tests that run the real protocol on a fake clock: quota checks, jobs, page
// uploads recognised into the results table after a time of the test's
// choosing, and clean-up. Every request is written down with its time.
import { MethodId } from "../../bridge";
import type { FakeBridge } from "../../net/test-support/fakeBridge";
import { FakeResults } from "./fakeResults";

export interface LiveUpload {
  pdfId: string;
  page: number;
  /** Fake time the request reached the service. */
  at: number;
  handle: string | undefined;
  status: number;
}

export class LiveService {
  readonly results = new FakeResults();
  uploads: LiveUpload[] = [];
  quotaAsked: number[] = [];
  created: Array<[string, number]> = [];
  cleanedUp: string[] = [];
  /** When a page is recognised, in ms after its upload; null: never. */
  recogniseAfter: (pdfId: string, page: number) => number | null = () => 1000;
  /** The status a page upload is answered with. */
  uploadStatus: (pdfId: string, page: number) => number = () => 200;
  /** The status a quota check is answered with (its body names credits for 403). */
  quotaStatus: (pages: number) => number = () => 200;
  /** How long the service takes to answer an upload, ms. */
  uploadMs = 0;
  private readonly t0 = Date.now();

  /** Answers the relay's calls on `bridge` as the service would. */
  install(bridge: FakeBridge): this {
    bridge.on(MethodId.APIService_DoJSON, (args) => {
      const [method, url, , body] = args as [string, string, Record<string, string>, string];
      const path = new URL(url).pathname;
      if (method === "GET" && path.endsWith("/desktop")) {
        const pages = Number(new URL(url).searchParams.get("count"));
        this.quotaAsked.push(pages);
        const status = this.quotaStatus(pages);
        return { status, body: status === 403 ? JSON.stringify({ error: "Insufficient credits" }) : "" };
      }
      const { pdfId, pageCount } = JSON.parse(body) as { pdfId: string; pageCount?: number };
      if (method === "POST" && path.endsWith("/desktop/pdf")) {
        this.created.push([pdfId, pageCount ?? 0]);
        this.results.jobs.add(pdfId);
        return { status: 200, body: "" };
      }
      if (method === "DELETE" && path.endsWith("/desktop/pdf/cleanup")) {
        this.cleanedUp.push(pdfId);
        this.results.jobs.delete(pdfId);
        this.results.rows = this.results.rows.filter((r) => r.pdf_id !== pdfId);
        return { status: 200, body: "" };
      }
      throw new Error(`unexpected request ${method} ${url}`);
    });
    bridge.on(MethodId.APIService_DoMultipart, async (args) => {
      const fields = args[2] as Record<string, string>;
      const files = args[3] as Array<{ handle?: string }>;
      const page = Number(fields.pageIndex);
      const pdfId = fields.pdfId;
      const status = this.results.jobs.has(pdfId) ? this.uploadStatus(pdfId, page) : 404;
      this.uploads.push({ pdfId, page, at: Date.now() - this.t0, handle: files[0]?.handle, status });
      if (this.uploadMs > 0) await new Promise((r) => setTimeout(r, this.uploadMs));
      if (status === 200) {
        const after = this.recogniseAfter(pdfId, page);
        if (after !== null) setTimeout(() => this.results.setResult(pdfId, page, `page ${page + 1} of ${pdfId}`), after);
      }
      return { status, body: status === 404 ? JSON.stringify({ error: "PDF job not found" }) : "" };
    });
    return this;
  }

  /** The output a job's pages make in Markdown, pages 1 to `pages`. */
  markdownOf(pdfId: string, pages: number): string {
    return Array.from({ length: pages }, (_, i) => `page ${i + 1} of ${pdfId}`).join("\n\n");
  }
}
