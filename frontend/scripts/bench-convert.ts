// Converts 1,000 pages of mixed recognised Markdown (paragraphs, lists, tables,
// formulas) to one Word document and to plain text, and prints the times.
//   npx tsx scripts/bench-convert.ts [pages] [--runs N]
// With --runs, each run is a fresh process (nothing learnt in one run helps the
// next) and the medians are printed after the runs.
import { spawnSync } from "node:child_process";
import { cpus, loadavg } from "node:os";
import { performance } from "node:perf_hooks";
import { buildDocx, markdownToDocxBlocks, markdownToText, type DocxBlock } from "../src/convert/index";
import { benchmarkPages } from "../src/convert/__fixtures__/bench-corpus";

function seconds(ms: number): string {
  return `${(ms / 1000).toFixed(3)} s`;
}

/** Wall-clock and processor time of `work`: the machine may be busy with other jobs. */
async function timed<T>(work: () => Promise<T> | T): Promise<{ result: T; wall: number; cpu: number }> {
  const cpuStart = process.cpuUsage();
  const start = performance.now();
  const result = await work();
  const wall = performance.now() - start;
  const used = process.cpuUsage(cpuStart);
  return { result, wall, cpu: (used.user + used.system) / 1000 };
}

function figures(label: string, t: { wall: number; cpu: number }): string {
  return `${label} ${seconds(t.wall)} (processor ${seconds(t.cpu)})`;
}

interface Figures {
  pages: number;
  characters: number;
  docx: { wall: number; cpu: number };
  blocks: { wall: number; cpu: number };
  document: { wall: number; cpu: number };
  text: { wall: number; cpu: number };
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
    await markdownToDocxBlocks(text);
    markdownToText(text);
  }

  const blocks: DocxBlock[] = [];
  const mapped = await timed(async () => {
    for (const text of pages) blocks.push(...(await markdownToDocxBlocks(text)));
  });
  const built = await timed(() => buildDocx(blocks));
  // The Word blocks (some 100 MB for 1,000 pages) are let go first, so that
  // the text conversion isn't timed while the collector still walks them.
  blocks.length = 0;
  const texted = await timed(() => {
    let length = 0;
    for (const text of pages) length += markdownToText(text).length;
    return length;
  });
  return {
    pages: count,
    characters,
    docx: { wall: mapped.wall + built.wall, cpu: mapped.cpu + built.cpu },
    blocks: mapped,
    document: built,
    text: texted,
    bytes: built.result.length,
    textLength: texted.result,
    load: loadavg()[0],
  };
}

function report(f: Figures): void {
  console.log(
    `${figures("docx:", f.docx)}; ${figures("blocks", f.blocks)}, ${figures("document", f.document)}; ${f.bytes} bytes`,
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
  const pick = (get: (f: Figures) => { wall: number; cpu: number }) => ({
    wall: median(results.map((f) => get(f).wall)),
    cpu: median(results.map((f) => get(f).cpu)),
  });
  console.log(`pages: ${count} (${results[0].characters} characters of Markdown); medians of ${runs} runs:`);
  report({
    ...results[0],
    docx: pick((f) => f.docx),
    blocks: pick((f) => f.blocks),
    document: pick((f) => f.document),
    text: pick((f) => f.text),
    load: median(results.map((f) => f.load)),
  });
}

void main();
