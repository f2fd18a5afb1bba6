// Converts 1,000 pages of mixed recognised Markdown (paragraphs, lists, tables,
// formulas) to one Word document and to plain text, and prints the times.
//   npx tsx scripts/bench-convert.ts [pages]
import { performance } from "node:perf_hooks";
import { buildDocx, markdownToDocxBlocks, markdownToText, type DocxBlock } from "../src/convert/index";

const FORMULAS = [
  "\\sum_{i=1}^{n} i^2 = \\frac{n(n+1)(2n+1)}{6}",
  "\\int_0^1 f(x)\\,dx",
  "E = mc^2",
  "\\sqrt{a^2 + b^2}",
  "\\alpha_k \\le \\beta^{k+1}",
  "\\frac{\\partial u}{\\partial t} = \\nabla^2 u",
];

function page(n: number): string {
  // Every page has formulas of its own, as real pages do.
  const f = (k: number) => `${FORMULAS[(n + k) % FORMULAS.length]} + ${n * 4 + k}`;
  const rows = Array.from(
    { length: 5 },
    (_, r) => `| ${n}.${r} | Item ${r} of page ${n} | ${(r * 12.5 + n).toFixed(2)} | ${r % 2 ? "yes" : "no"} |`,
  ).join("\n");
  return `# Page ${n}: Quarterly report

This is the opening paragraph of page ${n}. It has **bold text**, *emphasis*, ~~struck words~~, \`inline code\` and a formula $${f(0)}$ inside the sentence, followed by a [link to the source](https://example.com/page/${n}).

A second paragraph continues the discussion with more ordinary words so the page carries a realistic amount of running text, as recognised pages usually do. The value $x^2 + y^2 = r^2$ describes a circle.

## Findings

1. First finding with **emphasis**
2. Second finding, with a nested list:
   - detail one
   - detail two with $${f(1)}$
3. Third finding

- Bullet alpha
- Bullet beta
  1. sub-step one
  2. sub-step two

| Code | Description | Amount | Paid |
|------|-------------|-------:|------|
${rows}

$$
${f(2)}
$$

> A quoted remark on page ${n}, spanning a line
> and a second line.

\`\`\`
total = sum(values)
print(total)
\`\`\`

---

Closing paragraph of page ${n} with a final formula $${f(3)}$ and some more words to end the page.
`;
}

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
  const pages = Array.from({ length: count }, (_, i) => page(i + 1));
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
