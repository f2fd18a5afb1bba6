// What the conversion worker does with the page's requests (see
// assemble.worker.ts): each job holds its pages' converted parts until it is
// finished or released. Kept apart from the worker's wiring so it runs in tests.
import type { AssembleAnswer, AssembleRequest } from "./assembleMessages";
import { assembleOutput, convertPage, type PagePart } from "./pageParts";
import type { PdfOutputFormat } from "./types";

interface Job {
  format: PdfOutputFormat;
  parts: PagePart[];
}

/** Handles requests one at a time in the order given, answering through `post`. */
export function createAssembleHandler(post: (answer: AssembleAnswer) => void): (message: AssembleRequest) => void {
  const jobs = new Map<number, Job>();

  const jobOf = (id: number): Job => {
    const job = jobs.get(id);
    if (!job) throw new Error(`no output job ${id}`);
    return job;
  };

  const checkPage = (job: Job, pageIndex: number) => {
    if (!(pageIndex >= 0 && pageIndex < job.parts.length)) throw new Error(`page ${pageIndex + 1} is outside the document`);
  };

  const handle = async (message: AssembleRequest): Promise<string | { part: PagePart } | undefined> => {
    switch (message.kind) {
      case "open":
        jobs.set(message.job, { format: message.format, parts: new Array<PagePart>(message.pageCount).fill("") });
        return undefined;
      case "add": {
        const job = jobOf(message.job);
        checkPage(job, message.pageIndex);
        job.parts[message.pageIndex] = await convertPage(job.format, message.markdown);
        return undefined;
      }
      case "convert":
        return { part: await convertPage(message.format, message.markdown) };
      case "put": {
        const job = jobOf(message.job);
        checkPage(job, message.pageIndex);
        job.parts[message.pageIndex] = message.part;
        return undefined;
      }
      case "finish": {
        const job = jobOf(message.job);
        return assembleOutput(job.format, job.parts);
      }
      case "release":
        jobs.delete(message.job);
        return undefined;
    }
  };

  // In order: a finish sees every page added before it.
  let queue: Promise<void> = Promise.resolve();
  return (message) => {
    queue = queue.then(async () => {
      const request = "request" in message ? message.request : null;
      try {
        const result = await handle(message);
        if (request === null) return;
        if (typeof result === "object") post({ request, ok: true, part: result.part });
        else post({ request, ok: true, content: result });
      } catch (e) {
        if (request !== null) post({ request, ok: false, message: e instanceof Error ? e.message : String(e) });
      }
    });
  };
}
