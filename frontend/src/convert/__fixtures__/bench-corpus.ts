// The benchmark's corpus: pages of mixed recognised Markdown (paragraphs,
// lists, tables, formulas), shared by the benchmark and the tests that check
// the conversions keep their output.

const FORMULAS = [
  "\\sum_{i=1}^{n} i^2 = \\frac{n(n+1)(2n+1)}{6}",
  "\\int_0^1 f(x)\\,dx",
  "E = mc^2",
  "\\sqrt{a^2 + b^2}",
  "\\alpha_k \\le \\beta^{k+1}",
  "\\frac{\\partial u}{\\partial t} = \\nabla^2 u",
];

export function page(n: number): string {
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

/** Pages 1 to `count`. */
export function benchmarkPages(count: number): string[] {
  return Array.from({ length: count }, (_, i) => page(i + 1));
}
