import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { base64ToBytes } from "../bridge";
import { installNodeHtmlParser, removeNodeHtmlParser } from "../convert/node-dom";
import { readZip, zipText } from "../convert/__fixtures__/zip";
import { texts, xmlRoot } from "../convert/__fixtures__/xml";
import { AssembleWorkerHost, assembleOutput, convertAsPagesArrive, convertPage } from "./assemble";
import { createAssembleHandler } from "./assembleJobs";
import type { AssembleRequest } from "./assembleMessages";

beforeAll(installNodeHtmlParser);
afterAll(removeNodeHtmlParser);

const decode = (b64: string) => new TextDecoder().decode(base64ToBytes(b64));

describe("page assembly", () => {
  it.each([
    { format: "md" as const, expected: "# One\n\n\n\n**three**" },
    { format: "txt" as const, expected: "One\n\n\n\nthree" },
  ])("$format: pages added in any order are joined in page order by one empty line", async ({ format, expected }) => {
    const output = convertAsPagesArrive(format, 3);
    await output.add(2, "**three**");
    await output.add(0, "# One");
    await output.add(1, "");
    expect(decode(await output.finish())).toBe(expected);
  });

  it("docx: one document with every page's blocks in page order, and the same parts assemble twice", async () => {
    const parts = [await convertPage("docx", "Page [one](https://a.example)"), await convertPage("docx", "Page two")];
    const first = await assembleOutput("docx", parts);
    const second = await assembleOutput("docx", parts);
    for (const content of [first, second]) {
      const zip = readZip(base64ToBytes(content));
      expect(texts(xmlRoot(zipText(zip, "word/document.xml")))).toBe("Page onePage two");
      expect(zipText(zip, "word/_rels/document.xml.rels")).toContain("https://a.example");
    }
  });
});

// A stand-in for the browser's Worker: the real request handler behind
// structured cloning and asynchronous delivery, as across a thread.
class InProcessWorker {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  onmessageerror: (() => void) | null = null;
  terminated = false;
  private readonly handle = createAssembleHandler((answer) => {
    const copy = structuredClone(answer);
    setTimeout(() => {
      if (!this.terminated) this.onmessage?.({ data: copy } as MessageEvent);
    });
  });

  constructor(startsUp = true) {
    setTimeout(() => {
      if (startsUp) this.onmessage?.({ data: { ready: true } } as MessageEvent);
      else this.crash("Failed to load module script");
    });
  }

  readonly received: AssembleRequest[] = [];

  postMessage(message: AssembleRequest): void {
    if (this.terminated) return;
    this.received.push(message);
    const copy = structuredClone(message);
    setTimeout(() => this.handle(copy));
  }

  terminate(): void {
    this.terminated = true;
  }

  crash(message: string): void {
    this.onerror?.({ message, preventDefault: () => undefined } as ErrorEvent);
  }
}

function workerHost(idleMs = 60_000, startsUp: boolean | ((n: number) => boolean) = true, helpers = 0) {
  const workers: InProcessWorker[] = [];
  const host = new AssembleWorkerHost(
    () => {
      const worker = new InProcessWorker(typeof startsUp === "function" ? startsUp(workers.length) : startsUp);
      workers.push(worker);
      return worker as unknown as Worker;
    },
    idleMs,
    helpers,
  );
  return { host, workers };
}

const PAGES = ["# One\n\nSee [the site](https://a.example/x#part).", "", "| a | b |\n|---|---|\n| 1 | <b>2</b> |", "$x^2$ and <table><tr><td>cell</td></tr></table>"];

describe("page assembly in a worker", () => {
  it.each(["md", "txt", "docx"] as const)("%s: the same output as on the page's own thread", async (format) => {
    const { host } = workerHost();
    const inWorker = host.factory(format, PAGES.length);
    const here = convertAsPagesArrive(format, PAGES.length);
    for (const index of [2, 0, 3, 1]) {
      await inWorker.add(index, PAGES[index]!);
      await here.add(index, PAGES[index]!);
    }
    const [a, b] = [await inWorker.finish(), await here.finish()];
    if (format !== "docx") {
      expect(decode(a)).toBe(decode(b));
      return;
    }
    // Link relationship ids are random; everything else is the same.
    const stable = (b64: string, name: string) => zipText(readZip(base64ToBytes(b64)), name).replace(/rId[A-Za-z0-9_-]{12,}/g, "rId");
    for (const name of ["word/document.xml", "word/_rels/document.xml.rels", "word/numbering.xml", "word/styles.xml"]) {
      expect(stable(a, name)).toBe(stable(b, name));
    }
  });

  it("reports a page it cannot take, and the job goes on", async () => {
    const { host } = workerHost();
    const output = host.factory("txt", 1);
    await expect(output.add(5, "x")).rejects.toThrow("page 6 is outside the document");
    await output.add(0, "kept");
    expect(decode(await output.finish())).toBe("kept");
  });

  it("fails the jobs of a worker that stopped; the next job gets a new worker", async () => {
    const { host, workers } = workerHost();
    const lost = host.factory("md", 2);
    await lost.add(0, "one");
    const waiting = lost.add(1, "two");
    workers[0]!.crash("out of memory");
    await expect(waiting).rejects.toThrow("the conversion worker stopped: out of memory");
    await expect(lost.finish()).rejects.toThrow("out of memory");
    expect(workers[0]!.terminated).toBe(true);

    const next = host.factory("md", 1);
    await next.add(0, "fresh");
    expect(decode(await next.finish())).toBe("fresh");
    expect(workers).toHaveLength(2);
  });

  it("makes the output on the page's own thread when the worker cannot start, and does not try it again", async () => {
    const { host, workers } = workerHost(60_000, false);
    for (const text of ["first", "second"]) {
      const output = host.factory("md", 2);
      await output.add(1, text);
      await output.add(0, "# Page");
      expect(decode(await output.finish())).toBe(`# Page\n\n${text}`);
    }
    expect(workers).toHaveLength(1);
    expect(workers[0]!.terminated).toBe(true);
  });

  it("lets go of a released job, and stops the worker once it has been idle", async () => {
    const { host, workers } = workerHost(50);
    const output = host.factory("md", 1);
    await output.add(0, "one");
    output.release?.();
    await expect(output.finish()).rejects.toThrow("the output job has ended");
    // A job opened while the worker waits keeps it.
    const second = host.factory("md", 1);
    await new Promise((r) => setTimeout(r, 80));
    expect(workers[0]!.terminated).toBe(false);
    await second.add(0, "two");
    expect(decode(await second.finish())).toBe("two");
    await new Promise((r) => setTimeout(r, 80));
    expect(workers[0]!.terminated).toBe(true);
    expect(workers).toHaveLength(1);
  });
});

describe("pages converted by helper workers", () => {
  const many = Array.from({ length: 40 }, (_, i) => `## Page ${i + 1}\n\n$x_${i}$ and [link](https://a.example/${i})`);
  const kinds = (worker: InProcessWorker, kind: AssembleRequest["kind"]) => worker.received.filter((m) => m.kind === kind).length;
  const addAll = (output: { add(i: number, m: string): Promise<void> }) => Promise.all(many.map((text, i) => output.add(i, text)));

  it.each(["txt", "docx"] as const)("%s: a backlog is shared with a helper, and the output is the one made on the page's thread", async (format) => {
    const { host, workers } = workerHost(60_000, true, 1);
    const shared = host.factory(format, many.length);
    await addAll(shared);
    const content = await shared.finish();
    const here = convertAsPagesArrive(format, many.length);
    await addAll(here);
    const expected = await here.finish();

    expect(workers).toHaveLength(2);
    const [home, helper] = workers as [InProcessWorker, InProcessWorker];
    // Every page is converted once: by the job's worker, or by the helper and then put into the job.
    expect(kinds(helper, "convert")).toBeGreaterThan(0);
    expect(kinds(home, "put")).toBe(kinds(helper, "convert"));
    expect(kinds(home, "add") + kinds(helper, "convert")).toBe(many.length);
    expect(kinds(helper, "open") + kinds(helper, "add")).toBe(0);
    if (format === "txt") {
      expect(decode(content)).toBe(decode(expected));
      return;
    }
    const stable = (b64: string, name: string) => zipText(readZip(base64ToBytes(b64)), name).replace(/rId[A-Za-z0-9_-]{12,}/g, "rId");
    for (const name of ["word/document.xml", "word/_rels/document.xml.rels"]) expect(stable(content, name)).toBe(stable(expected, name));
  });

  it("gives the pages of a helper that stopped to the job's worker, and starts that helper no more", async () => {
    const { host, workers } = workerHost(60_000, true, 1);
    const first = host.factory("txt", many.length);
    const adding = addAll(first);
    // Crash the helper as soon as it holds pages.
    await vi.waitFor(() => expect(workers[1]?.received.length ?? 0).toBeGreaterThan(0));
    workers[1]!.crash("out of memory");
    await adding;
    expect(decode(await first.finish()).split("\n\n")).toHaveLength(many.length * 2);
    expect(workers[1]!.terminated).toBe(true);

    const second = host.factory("txt", many.length);
    await addAll(second);
    await second.finish();
    expect(workers).toHaveLength(2);
  });

  it("converts everything in the job's worker when no helper can start", async () => {
    const { host, workers } = workerHost(60_000, (n) => n === 0, 1);
    const output = host.factory("txt", many.length);
    await addAll(output);
    expect(decode(await output.finish())).toContain("Page 40");
    expect(kinds(workers[0]!, "add")).toBe(many.length);
  });

  it("drops a released job's waiting pages, and stops the helpers with the idle worker", async () => {
    const { host, workers } = workerHost(50, true, 1);
    const output = host.factory("txt", many.length);
    const adding = many.map((text, i) => output.add(i, text));
    await new Promise((r) => setTimeout(r, 0));
    output.release?.();
    const outcomes = await Promise.allSettled(adding);
    expect(outcomes.some((o) => o.status === "rejected" && String(o.reason).includes("the output job has ended"))).toBe(true);
    await new Promise((r) => setTimeout(r, 120));
    expect(workers.every((w) => w.terminated)).toBe(true);
  });
});
