// The renderer's MathML is read by a direct reader for plain XML, with the
// general XML parser behind it: both must give the same tree for any text.
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { latexToMathml, parseXml, parseXmlGeneral, readsAsPlainXml } from "./mathml";
import { parseMarkdown, type MdNode } from "./markdown";
import { benchmarkPages } from "./__fixtures__/bench-corpus";

function formulasOf(markdown: string): string[] {
  const found: string[] = [];
  const visit = (node: MdNode) => {
    if ((node.type === "math" || node.type === "inlineMath") && node.value !== undefined) found.push(node.value);
    for (const child of node.children ?? []) visit(child);
  };
  visit(parseMarkdown(markdown) as MdNode);
  return found;
}

const LATEX = [
  "x",
  "\\sum_{i=1}^{n} i^2 = \\frac{n(n+1)(2n+1)}{6}",
  "\\text{a<b & \"c\" 'd' > e}",
  "\\mathrm{if}\\ x \\lt y \\gt z",
  "\\left\\langle a, b \\right\\rangle \\{ x \\} \\| v \\|",
  "\\begin{pmatrix}1&2\\\\3&4\\end{pmatrix}",
  "\\begin{cases} x & x > 0 \\\\ -x & \\text{otherwise} \\end{cases}",
  "\\begin{aligned} a &= b \\\\ &= c \\end{aligned}",
  "\\operatorname{argmax}_x f(x) \\quad \\qquad \\, \\; \\!",
  "\\hat{x} \\tilde{y} \\bar{z} \\vec{v} \\dot{a} \\ddot{b} \\overline{AB} \\underline{u}",
  "\\overbrace{a+b}^{n} \\underbrace{c+d}_{m} \\overset{!}{=} \\stackrel{def}{=}",
  "\\xrightarrow{f} \\not= \\neq \\colon \\dots \\cdots \\ldots",
  "\\# \\$ \\% \\& \\_ \\{ \\} \\backslash",
  "f'(x) + g''(y) = \\prime",
  "\\mathbb{R} \\mathcal{L} \\mathfrak{g} \\mathsf{T} \\mathtt{code} \\boldsymbol{\\alpha}",
  "\\color{red}{x} \\boxed{y} \\cancel{z}",
  "\\sqrt[3]{x} \\sqrt{\\frac{a}{b}}",
  "\\int\\limits_0^\\infty e^{-x^2} dx = \\frac{\\sqrt{\\pi}}{2}",
  "\\binom{n}{k} \\tbinom{a}{b} \\dfrac{1}{2}",
  "\\text{naïve café — “quotes” ’}",
  "\\char\"41 \\unicode",
  "\\href{https://x.test?a=1&b=2}{link}",
  "\\frac{1",
  "\\unknowncommand{x}",
  "a \\\\ b",
  "\\text{ spaces   inside }",
  "\\mathrm{x}\\!\\!\\!y",
  "<>&\"'",
];

describe("parseXml", () => {
  it("reads the renderer's MathML as the general parser does, without it", () => {
    const formulas = [
      ...benchmarkPages(30).flatMap(formulasOf),
      ...formulasOf(readFileSync(new URL("./__fixtures__/variety.md", import.meta.url), "utf8")),
      ...LATEX,
    ];
    for (const latex of formulas) {
      for (const display of [false, true]) {
        const mathml = latexToMathml(latex, display);
        expect(parseXml(mathml), mathml).toStrictEqual(parseXmlGeneral(mathml));
        if (!mathml.startsWith('<span class="katex-error"')) expect(readsAsPlainXml(mathml), mathml).toBe(true);
      }
    }
  });

  it.each([
    ["white space between elements", "<a>\n  <b/>\n</a>"],
    ["white space only", "<a> </a>"],
    ["escapes in text", "<a>&amp;lt; &lt;&gt; a&apos;b&quot; &amp;amp;</a>"],
    ["escapes in attributes", '<a x="&amp;&lt;" y=\'&quot;\'/>'],
    ["character references", "<a t=\"&#x27;&#60;\">&#x27;&#38;lt;&#x1D44E;&#0;&#xD800;&#1114112;</a>"],
    ["unknown and bare ampersands", "<a>&foo; & x &</a>"],
    ["a carriage return", "<a>x\r\ny</a>"],
    ["text around the root", "  t<a/>u  "],
    ["several roots", "<a/><b>x</b>"],
    ["spaces in tags", '<a\n x="1"\t y = "2" ></a >'],
    ["a value holding >", '<a x="a>b"/>'],
    ["a repeated attribute", '<a x="1" x="2"/>'],
    ["an attribute without a value", "<a b/>"],
    ["prefixed names", '<m:oMath xmlns:m="u"><m:r m:val="1">f</m:r></m:oMath>'],
    ["a declaration, a comment and CDATA", '<?xml version="1.0"?><a><!-- c --><b/>x<![CDATA[y<]]>z</a>'],
    ["a mismatched closing tag", "<a>1</b>"],
    ["an unclosed element", "<a><b>"],
    ["a stray closing tag", "</a>"],
    ["an empty text", ""],
    ["numbers kept as written", "<mn>007</mn><mn>1.50</mn>"],
    ["a reserved name", "<__proto__/>"],
    ["a reserved attribute", '<a constructor="x"/>'],
    ["an escape-like attribute", '<a x="&constructor;"/>'],
  ])("matches the general parser: %s", (_, xml) => {
    let general: unknown;
    try {
      general = parseXmlGeneral(xml);
    } catch (error) {
      expect(() => parseXml(xml)).toThrow((error as Error).message);
      return;
    }
    expect(parseXml(xml)).toStrictEqual(general);
  });

  it("matches the general parser on random XML, well formed and damaged", () => {
    let seed = 12345;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return Math.floor((seed / 2147483648) * n);
    };
    const pick = <T,>(items: readonly T[]): T => items[random(items.length)];
    const names = ["a", "mi", "m:r", "x.y", "_z"];
    const texts = ["x", " ", "\n  ", "\t", "1.50", "007", "&amp;", "&lt;b&gt;", "&quot;&apos;", "&#x27;", "&#38;lt;",
      ">", "a&b", "&foo;", "\r\n", "′", "𝑎", "<!-- c -->", "<![CDATA[q<]]>"];
    const values = ["1", "", "a b", "&amp;", "&lt;", "&#60;", "x>y", "'", "\n", "&bar;"];
    const space = () => pick([" ", " ", "  ", "\n", "\t"]);
    const element = (depth: number): string => {
      const name = pick(names);
      let attributes = "";
      for (let i = random(3); i > 0; i--) {
        const value = pick(values);
        const quote = value.includes("'") ? '"' : pick(['"', "'"]);
        attributes += `${space()}${pick(["k", "m:val", "xmlns", "k"])}${pick(["=", "=", " = "])}${quote}${value}${quote}`;
      }
      if (depth > 3 || random(4) === 0) return `<${name}${attributes}${pick(["", " ", "\n"])}/>`;
      let content = "";
      for (let i = random(4); i > 0; i--) content += random(2) ? pick(texts) : element(depth + 1);
      return `<${name}${attributes}>${content}</${name}${pick(["", "", " "])}>`;
    };
    let plain = 0;
    for (let i = 0; i < 3000; i++) {
      let xml = element(0);
      if (random(3) === 0) {
        const at = random(xml.length);
        xml = random(2) ? xml.slice(0, at) + xml.slice(at + 1) : xml.slice(0, at) + pick(["<", ">", "/", "&", '"', "a"]) + xml.slice(at);
      }
      if (readsAsPlainXml(xml)) plain++;
      let general: unknown;
      try {
        general = parseXmlGeneral(xml);
      } catch {
        expect(() => parseXml(xml), xml).toThrow();
        continue;
      }
      expect(parseXml(xml), JSON.stringify(xml)).toStrictEqual(general);
    }
    // Both readers must have been exercised.
    expect(plain).toBeGreaterThan(500);
    expect(plain).toBeLessThan(2500);
  });
});
