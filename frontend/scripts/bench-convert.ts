// Converts 1,000 pages of mixed recognised Markdown (paragraphs, lists, tables,
// formulas) to one Word document and to plain text, and prints the times.
// The Word document is made as a save makes it: each page is written when it
// arrives, and once the last has, the pages are joined into the document
// ("end"). For comparison it is also built the other way, from every page's
// blocks held until the end. The memory figures are what the pages held until
// the end take (heap after a full collection).
//   npx tsx scripts/bench-convert.ts [pages] [--runs N]
// With --runs, each run is a fresh process (nothing learnt in one run helps the
// next) and the medians are printed after the runs.
import { spawnSync } from "node:child_process";
import { cpus, loadavg } from "node:os";
import { performance } from "node:perf_hooks";
import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { buildDocx, markdownToDocxBlocks, markdownToText, type DocxBlock } from "../src/convert/index";
import { buildDocxFromPages, writeDocxPage, type DocxPage } from "../src/convert/docx-pages";
import { benchmarkPages } from "../src/convert/__fixtures__/bench-corpus";

setFlagsFromString("--expose-gc");
const collect = runInNewContext("gc") as () => void;

/** Bytes of heap in use once everything unreachable has been collected. */
function heapInUse(): number {
  collect();
  collect();
  return process.memoryUsage().heapUsed;
}

function megabytes(bytes: number): string {
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

function seconds(ms: number): string {
  return `${(ms / 1000).toFixed(3)} s`;
}

type Timing = { wall: number; cpu: number };

/** Wall-clock and processor time of `work`: the machine may be busy with other jobs. */
async function timed<T>(work: () => Promise<T> | T): Promise<Timing & { result: T }> {
  const cpuStart = process.cpuUsage();
  const start = performance.now();
  const result = await work();
  const wall = performance.now() - start;
  const used = process.cpuUsage(cpuStart);
  return { result, wall, cpu: (used.user + used.system) / 1000 };
}

function figures(label: string, t: Timing): string {
  return `${label} ${seconds(t.wall)} (processor ${seconds(t.cpu)})`;
}

interface Figures {
  pages: number;
  characters: number;
  /** Each page written as it arrives. */
  arrival: Timing;
  /** From the last page's arrival to the document's bytes. */
  end: Timing;
  /** What the written pages take until the end. */
  heldPages: number;
  /** The other way: every page's blocks, then the document built from them at the end. */
  blocks: Timing;
  atOnce: Timing;
  heldBlocks: number;
  text: Timing;
  bytes: number;
  textLength: number;
  load: number;
}

async function measure(count: number): Promise<Figures> {
  const pages = benchmarkPages(count);
  const characters = pages.reduce((sum, text) => sum + text.length, 0);

  // Warm up the parser and the renderers so the figures show steady work, on
  // pages outside the measured ones so that no formula is known in advance.
  for (const text of benchmarkPages(count + 20).slice(count)) {
    writeDocxPage(await markdownToDocxBlocks(text));
    await buildDocx(await markdownToDocxBlocks(text));
    markdownToText(text);
  }

  const before = heapInUse();
  const written: DocxPage[] = [];
  const arrival = await timed(async () => {
    for (const text of pages) written.push(writeDocxPage(await markdownToDocxBlocks(text)));
  });
  const heldPages = heapInUse() - before;
  const end = await timed(() => buildDocxFromPages(written));
  written.length = 0;

  // Second, so its blocks are made with every formula already known: only
  // its end is to be compared.
  const blocks: DocxBlock[] = [];
  const mapped = await timed(async () => {
    for (const text of pages) blocks.push(...(await markdownToDocxBlocks(text)));
  });
  const heldBlocks = heapInUse() - before;
  const atOnce = await timed(() => buildDocx(blocks));
  // The Word blocks are let go first, so that the text conversion isn't
  // timed while the collector still walks them.
  blocks.length = 0;
  heapInUse();
  const texted = await timed(() => {
    let length = 0;
    for (const text of pages) length += markdownToText(text).length;
    return length;
  });
  const timing = (t: Timing): Timing => ({ wall: t.wall, cpu: t.cpu });
  return {
    pages: count,
    characters,
    arrival: timing(arrival),
    end: timing(end),
    heldPages,
    blocks: timing(mapped),
    atOnce: timing(atOnce),
    heldBlocks,
    text: timing(texted),
    bytes: end.result.length,
    textLength: texted.result,
    load: loadavg()[0],
  };
}

function report(f: Figures): void {
  console.log(
    `docx as pages arrive: ${figures("pages", f.arrival)}, ${figures("end", f.end)}; ` +
      `pages held ${megabytes(f.heldPages)}; ${f.bytes} bytes`,
  );
  console.log(
    `docx from held blocks: ${figures("blocks", f.blocks)}, ${figures("end", f.atOnce)}; ` +
      `blocks held ${megabytes(f.heldBlocks)}`,
  );
  console.log(`${figures("text:", f.text)}; ${f.textLength} characters`);
  console.log(`load average while measuring: ${f.load.toFixed(2)} on ${cpus().length} processors`);
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

async function main(): Promise<void> {
  const args = process.argv.slice(2);
  const runsAt = args.indexOf("--runs");
  const runs = runsAt >= 0 ? Number(args[runsAt + 1]) : 1;
  if (runsAt >= 0) args.splice(runsAt, 2);
  const json = args[0] === "--json";
  if (json) args.shift();
  const count = Number(args[0] ?? "1000");
  if (!Number.isInteger(count) || count < 1 || !Number.isInteger(runs) || runs < 1) {
    throw new Error("usage: bench-convert.ts [pages] [--runs N]");
  }

  if (json) {
    console.log(JSON.stringify(await measure(count)));
    return;
  }
  if (runs === 1) {
    const f = await measure(count);
    console.log(`pages: ${count} (${f.characters} characters of Markdown)`);
    report(f);
    return;
  }

  const results: Figures[] = [];
  for (let run = 1; run <= runs; run++) {
    const child = spawnSync(process.execPath, [...process.execArgv, process.argv[1], "--json", String(count)], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "inherit"],
    });
    if (child.status !== 0) throw new Error(`run ${run} failed`);
    const f = JSON.parse(child.stdout.trim().split("\n").pop()!) as Figures;
    results.push(f);
    console.log(`run ${run}:`);
    report(f);
  }
  const pick = (get: (f: Figures) => Timing) => ({
    wall: median(results.map((f) => get(f).wall)),
    cpu: median(results.map((f) => get(f).cpu)),
  });
  console.log(`pages: ${count} (${results[0].characters} characters of Markdown); medians of ${runs} runs:`);
  report({
    ...results[0],
    arrival: pick((f) => f.arrival),
    end: pick((f) => f.end),
    heldPages: median(results.map((f) => f.heldPages)),
    blocks: pick((f) => f.blocks),
    atOnce: pick((f) => f.atOnce),
    heldBlocks: median(results.map((f) => f.heldBlocks)),
    text: pick((f) => f.text),
    load: median(results.map((f) => f.load)),
  });
}

void main();
