// Converts 1,000 pages of mixed recognised Markdown (paragraphs, lists, tables,
// formulas) to one Word document and to plain text, and prints the times.
//   npx tsx scripts/bench-convert.ts [pages]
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

async function main(): Promise<void> {
  const count = Number(process.argv[2] ?? "1000");
  const pages = benchmarkPages(count);
  const characters = pages.reduce((sum, text) => sum + text.length, 0);

  // Warm up the parser and the renderers so the figures show steady work.
  for (let i = 0; i < 20; i++) {
    await markdownToDocxBlocks(pages[i % pages.length]);
    markdownToText(pages[i % pages.length]);
  }

  const blocks: DocxBlock[] = [];
  const mapped = await timed(async () => {
    for (const text of pages) blocks.push(...(await markdownToDocxBlocks(text)));
  });
  const built = await timed(() => buildDocx(blocks));
  const texted = await timed(() => {
    let length = 0;
    for (const text of pages) length += markdownToText(text).length;
    return length;
  });

  console.log(`pages: ${count} (${characters} characters of Markdown)`);
  console.log(
    `${figures("docx:", { wall: mapped.wall + built.wall, cpu: mapped.cpu + built.cpu })}; ` +
      `${figures("blocks", mapped)}, ${figures("document", built)}; ${built.result.length} bytes`,
  );
  console.log(`${figures("text:", texted)}; ${texted.result} characters`);
  const load = await import("node:os").then((os) => os.loadavg()[0].toFixed(2));
  console.log(`load average while measuring: ${load} on ${(await import("node:os")).cpus().length} processors`);
}

void main();
