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

  const handle = async (message: AssembleRequest): Promise<string | undefined> => {
    switch (message.kind) {
      case "open":
        jobs.set(message.job, { format: message.format, parts: new Array<PagePart>(message.pageCount).fill("") });
        return undefined;
      case "add": {
        const job = jobOf(message.job);
        if (!(message.pageIndex >= 0 && message.pageIndex < job.parts.length)) {
          throw new Error(`page ${message.pageIndex + 1} is outside the document`);
        }
        job.parts[message.pageIndex] = await convertPage(job.format, message.markdown);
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
        const content = await handle(message);
        if (request !== null) post({ request, ok: true, content });
      } catch (e) {
        if (request !== null) post({ request, ok: false, message: e instanceof Error ? e.message : String(e) });
      }
    });
  };
}
