// Several PDFs at once, in the real window against the local service: files go up side by
// side behind one pacer, so the service sees upload starts at least 200 ms apart whatever
// file they belong to; each output holds its own pages in order; short files are saved
// while a long one is still on its way.
import fs from "node:fs";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import type { App } from "../harness/app";
import { admin } from "../harness/devservice";
import { buildPdf, textPage } from "./fixtures";
import {
  chooseFormat,
  CLEANUP_PATH,
  freshServiceEachTest,
  lastRequestId,
  launchSignedIn,
  letterPages,
  openPdfScreen,
  recognised,
  recordUploadCalls,
  selectFiles,
  start,
  tempDir,
  uploadCallTimes,
  uploads,
  waitForSettled,
  waitForSummary,
} from "./steps";

let app: App | undefined;
const made: string[] = [];

freshServiceEachTest();

afterEach(async () => {
  await app?.stop();
  app = undefined;
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

interface Recorded {
  id: number;
  time: string;
  json?: { pdfId?: string };
}

describe("several PDFs at once", () => {
  it("go up behind one pacer, each saved whole and in order, short ones before a long one", async () => {
    const dir = tempDir("pdf-many");
    made.push(dir);
    const sources: Array<[string, number]> = [["long.pdf", 8], ["b.pdf", 1], ["c.pdf", 2], ["d.pdf", 1], ["e.pdf", 1], ["f.pdf", 2], ["g.pdf", 1]];
    // Every page names its file, so that each output can be told by its pages alone.
    const files = sources.map(([name, pages]) => {
      const file = path.join(dir, name);
      fs.writeFileSync(file, buildPdf(Array.from({ length: pages }, (_, i) => textPage([name, `Page ${i + 1} of ${pages}`]))));
      return file;
    });
    // Recognition takes the service a while, as the real one does: files overlap in waiting for it.
    await admin("/config", { method: "PATCH", body: { recognitionDelayMs: 1500 } });

    app = await launchSignedIn();
    await openPdfScreen(app.page);
    await selectFiles(app, files);
    await chooseFormat(app.page, "Markdown");
    const mark = await lastRequestId();
    await recordUploadCalls(app.page);
    await start(app.page);
    // More than one row is under way at once.
    await app.page.waitForFunction(() => document.querySelectorAll("[data-testid=batch-row][data-status=processing]").length >= 2, undefined, {
      timeout: 30_000,
    });
    await waitForSummary(app.page, `Completed · ${sources.length} succeeded`, 120_000);
    await waitForSettled(app.page);

    // The page handed the uploads to the host at least 200 ms apart, whatever file they were of.
    const calls = await uploadCallTimes(app.page);
    expect(calls).toHaveLength(16);
    const callGaps = calls.slice(1).map((t, i) => Math.round(t - calls[i]!));
    expect(Math.min(...callGaps), `gaps ${callGaps.join(", ")}`).toBeGreaterThanOrEqual(199);
    // The service saw them at that pace. Its clock reads a request once its body is in, on one
    // busy thread, so single arrivals there wander by up to about 100 ms; over the run the pace
    // holds within one such wander.
    const sent = await uploads(undefined, mark);
    expect(sent).toHaveLength(16);
    expect(sent.every((u) => u.status === 200)).toBe(true);
    const recorded = (await admin(`/requests?method=POST&path=/api/v1/desktop/pdf/pages&since=${mark}`)) as Recorded[];
    const times = recorded.map((r) => Date.parse(r.time)).sort((a, b) => a - b);
    const gaps = times.slice(1).map((t, i) => t - times[i]!);
    expect(times.at(-1)! - times[0]!, `service gaps ${gaps.join(", ")}`).toBeGreaterThanOrEqual(200 * gaps.length - 100);

    // Each output holds the pages of one job of its own, in page order.
    const jobs = [...new Set(sent.map((u) => u.pdfId))];
    expect(jobs).toHaveLength(sources.length);
    const texts = new Map<string, string>();
    for (const job of jobs) {
      const pages = sent.filter((u) => u.pdfId === job).map((u) => u.pageIndex);
      expect(pages).toEqual(Array.from({ length: pages.length }, (_, p) => p));
      texts.set(job, (await recognised(job, letterPages(pages.length))).join("\n\n"));
    }
    const jobOfFile = new Map<string, string>();
    for (const [name] of sources) {
      const output = fs.readFileSync(path.join(dir, name.replace(/\.pdf$/, ".md")), "utf8");
      const job = jobs.find((j) => texts.get(j) === output);
      expect(job, `the output of ${name} is one job's pages in order`).toBeDefined();
      jobOfFile.set(name, job!);
    }
    expect(new Set(jobOfFile.values()).size).toBe(sources.length);

    // Jobs are cleaned up as their files are saved: files listed after the long one (and so
    // started after it) were saved before it.
    const cleanups = (await admin(`/requests?method=DELETE&path=${CLEANUP_PATH}&since=${mark}`)) as Recorded[];
    const savedOrder = cleanups.map((r) => r.json?.pdfId?.toLowerCase());
    expect(savedOrder).toHaveLength(sources.length);
    expect(savedOrder.indexOf(jobOfFile.get("long.pdf"))).toBeGreaterThan(0);
  });
});
