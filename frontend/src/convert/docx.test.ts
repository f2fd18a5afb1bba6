import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Math as OfficeMath, Paragraph, type MathComponent } from "docx";
import { buildDocx, markdownToDocxBlocks } from "./docx";
import { mathmlToOmml } from "./omml";
import { isElement } from "./mathml";
import { installNodeHtmlParser, removeNodeHtmlParser } from "./node-dom";
import { readZip, zipText } from "./__fixtures__/zip";
import { attr, childrenNamed, findAll, first, texts, xmlRoot, type XmlElement } from "./__fixtures__/xml";

beforeAll(installNodeHtmlParser);
afterAll(removeNodeHtmlParser);

async function documentOf(markdown: string) {
  const bytes = await buildDocx(await markdownToDocxBlocks(markdown));
  const zip = readZip(bytes);
  const body = first(xmlRoot(zipText(zip, "word/document.xml")), "w:body")!;
  const blocks = body.children.filter(isElement).filter((element) => element.name !== "w:sectPr");
  return { zip, body, blocks };
}

function prop(element: XmlElement | undefined, path: string): XmlElement | undefined {
  let current = element;
  for (const name of path.split("/")) current = current && childrenNamed(current, name)[0];
  return current;
}

function val(element: XmlElement | undefined, path: string): string | undefined {
  return attr(prop(element, path), "w:val");
}

function runs(paragraph: XmlElement): XmlElement[] {
  return findAll(paragraph, "w:r");
}

describe("markdownToDocxBlocks: blocks", () => {
  it.each([
    [1, "Heading1"],
    [2, "Heading2"],
    [3, "Heading3"],
    [4, "Heading4"],
    [5, "Heading5"],
    [6, "Heading6"],
  ])("heading of depth %i uses %s with 240/120 spacing", async (depth, style) => {
    const { blocks } = await documentOf(`${"#".repeat(depth)} Title`);
    expect(blocks).toHaveLength(1);
    expect(val(blocks[0], "w:pPr/w:pStyle")).toBe(style);
    expect(attr(prop(blocks[0], "w:pPr/w:spacing"), "w:before")).toBe("240");
    expect(attr(prop(blocks[0], "w:pPr/w:spacing"), "w:after")).toBe("120");
    expect(texts(blocks[0])).toBe("Title");
  });

  it("gives a paragraph 120/120 spacing and keeps soft line breaks inside the run", async () => {
    const { blocks } = await documentOf("one\ntwo");
    expect(blocks).toHaveLength(1);
    expect(attr(prop(blocks[0], "w:pPr/w:spacing"), "w:before")).toBe("120");
    expect(attr(prop(blocks[0], "w:pPr/w:spacing"), "w:after")).toBe("120");
    expect(texts(blocks[0])).toBe("one\ntwo");
  });

  it("writes a code block as one bordered, shaded paragraph of lines separated by breaks", async () => {
    const { blocks } = await documentOf("```js\na\nb\nc\n```");
    expect(blocks).toHaveLength(1);
    const paragraph = blocks[0];
    const items = runs(paragraph).flatMap((run) =>
      run.children.filter(isElement).filter((child) => child.name === "w:br" || child.name === "w:t"),
    );
    expect(items.map((item) => (item.name === "w:br" ? "|" : texts([item])))).toEqual(["a", "|", "b", "|", "c"]);
    for (const run of runs(paragraph)) {
      expect(attr(prop(run, "w:rPr/w:rFonts"), "w:ascii")).toBe("Courier New");
      expect(val(run, "w:rPr/w:sz")).toBe("20");
    }
    for (const side of ["w:top", "w:bottom", "w:left", "w:right"]) {
      const border = prop(paragraph, `w:pPr/w:pBdr/${side}`);
      expect([attr(border, "w:val"), attr(border, "w:sz"), attr(border, "w:color")]).toEqual(["single", "1", "EEEEEE"]);
    }
    expect(attr(prop(paragraph, "w:pPr/w:shd"), "w:fill")).toBe("F5F5F5");
    expect(attr(prop(paragraph, "w:pPr/w:spacing"), "w:before")).toBe("120");
  });

  it("indents and borders quoted paragraphs, but maps other quoted blocks plainly", async () => {
    const { blocks } = await documentOf("> first\n>\n> ```\n> code\n> ```");
    expect(blocks).toHaveLength(2);
    const [quote, code] = blocks;
    expect(attr(prop(quote, "w:pPr/w:ind"), "w:left")).toBe("720");
    const border = prop(quote, "w:pPr/w:pBdr/w:left");
    expect([attr(border, "w:val"), attr(border, "w:sz"), attr(border, "w:color"), attr(border, "w:space")]).toEqual([
      "single", "6", "888888", "12",
    ]);
    expect(attr(prop(quote, "w:pPr/w:spacing"), "w:after")).toBe("120");
    expect(attr(prop(quote, "w:pPr/w:spacing"), "w:before")).toBeUndefined();
    expect(prop(code, "w:pPr/w:ind")).toBeUndefined();
    expect(attr(prop(code, "w:pPr/w:pBdr/w:left"), "w:color")).toBe("EEEEEE");
  });

  it("writes a thematic break as an empty paragraph with a bottom rule", async () => {
    const { blocks } = await documentOf("---");
    expect(blocks).toHaveLength(1);
    expect(runs(blocks[0])).toHaveLength(0);
    const border = prop(blocks[0], "w:pPr/w:pBdr/w:bottom");
    expect([attr(border, "w:val"), attr(border, "w:sz"), attr(border, "w:color")]).toEqual(["single", "6", "000000"]);
  });

  it("drops definitions and footnote definitions", async () => {
    const { blocks } = await documentOf("[ref]: https://example.com\n\n[^1]: A note.");
    expect(blocks).toHaveLength(0);
  });
});

describe("markdownToDocxBlocks: inline content", () => {
  it("passes bold, italics and strike down through nesting", async () => {
    const { blocks } = await documentOf("**bold *both* ~~all~~**");
    const formats = runs(blocks[0]).map((run) => ({
      text: texts(run),
      b: prop(run, "w:rPr/w:b") !== undefined,
      i: prop(run, "w:rPr/w:i") !== undefined,
      s: prop(run, "w:rPr/w:strike") !== undefined,
    }));
    expect(formats).toEqual([
      { text: "bold ", b: true, i: false, s: false },
      { text: "both", b: true, i: true, s: false },
      { text: " ", b: true, i: false, s: false },
      { text: "all", b: true, i: false, s: true },
    ]);
  });

  it("writes inline code in Courier New with a light grey highlight and the current formatting", async () => {
    const { blocks } = await documentOf("*`x = 1`*");
    const [run] = runs(blocks[0]);
    expect(texts(run)).toBe("x = 1");
    expect(attr(prop(run, "w:rPr/w:rFonts"), "w:ascii")).toBe("Courier New");
    expect(val(run, "w:rPr/w:highlight")).toBe("lightGray");
    expect(prop(run, "w:rPr/w:i")).toBeDefined();
  });

  it("writes a link with bold text as one hyperlink run of plain text in the Hyperlink style", async () => {
    const { blocks, zip } = await documentOf("[**bold** link](https://example.com/a)");
    const links = findAll(blocks[0], "w:hyperlink");
    expect(links).toHaveLength(1);
    const linkRuns = runs(links[0]);
    expect(linkRuns).toHaveLength(1);
    expect(texts(linkRuns[0])).toBe("bold link");
    expect(val(linkRuns[0], "w:rPr/w:rStyle")).toBe("Hyperlink");
    expect(prop(linkRuns[0], "w:rPr/w:b")).toBeUndefined();
    const id = attr(links[0], "r:id");
    expect(zipText(zip, "word/_rels/document.xml.rels")).toMatch(
      new RegExp(`Id="${id}"[^>]*Target="https://example.com/a"[^>]*TargetMode="External"|Target="https://example.com/a"[^>]*TargetMode="External"[^>]*Id="${id}"`),
    );
  });

  it.each([
    ["![](a.png)", "[Image: image]"],
    ["![A chart](a.png)", "[Image: A chart]"],
    ["**![](a.png)**", "[Image: image]"],
  ])("writes the image %s as grey text without the current formatting", async (markdown, text) => {
    const { blocks } = await documentOf(markdown);
    const [run] = runs(blocks[0]);
    expect(texts(run)).toBe(text);
    expect(val(run, "w:rPr/w:color")).toBe("888888");
    expect(prop(run, "w:rPr/w:b")).toBeUndefined();
  });

  it.each([
    ["two trailing spaces", "foo  \nbar"],
    ["a backslash", "foo\\\nbar"],
    ["a br tag", "foo <br> bar"],
    ["a self-closing br tag", "foo<br/>bar"],
  ])("writes a hard line break (%s) as a line break between the words", async (_, markdown) => {
    const { blocks } = await documentOf(markdown);
    expect(blocks).toHaveLength(1);
    const parts = runs(blocks[0]).map((run) => (childrenNamed(run, "w:br").length > 0 ? "<br>" : texts(run)));
    expect(parts).toEqual(["foo", "<br>", "bar"]);
  });

  it("keeps the text of inline HTML tags with the surrounding formatting", async () => {
    const { blocks } = await documentOf("**H<sub>2</sub>O** <br> x");
    expect(texts(blocks[0])).toBe("H2Ox");
    expect(findAll(blocks[0], "w:br")).toHaveLength(1);
    const two = runs(blocks[0]).find((run) => texts(run) === "2")!;
    expect(prop(two, "w:rPr/w:b")).toBeDefined();
  });

  it("writes a reference-style link's text and drops footnote references", async () => {
    const { blocks } = await documentOf("See [the site][s] and a note[^n].\n\n[s]: https://example.com\n\n[^n]: Note.");
    expect(blocks).toHaveLength(1);
    expect(texts(blocks[0])).toBe("See the site and a note.");
  });
});

describe("markdownToDocxBlocks: lists", () => {
  it("numbers separate lists on from one instance, and numbers every paragraph of an item", async () => {
    const { blocks, zip } = await documentOf("1. a\n2. b\n\nBetween.\n\n5. c\n\n   more of c\n6. d");
    const numbered = blocks.filter((block) => prop(block, "w:pPr/w:numPr"));
    expect(numbered.map((block) => texts(block))).toEqual(["a", "b", "c", "more of c", "d"]);
    const ids = new Set(numbered.map((block) => val(block, "w:pPr/w:numPr/w:numId")));
    expect(ids.size).toBe(1);
    for (const block of numbered) {
      expect(val(block, "w:pPr/w:pStyle")).toBe("ListParagraph");
      expect(val(block, "w:pPr/w:numPr/w:ilvl")).toBe("0");
    }
    // The one instance refers to the decimal definition and starts at 1.
    const numbering = xmlRoot(zipText(zip, "word/numbering.xml"));
    const numId = [...ids][0];
    const instance = findAll(numbering, "w:num").find((num) => attr(num, "w:numId") === numId)!;
    const abstractId = val(instance, "w:abstractNumId");
    const definition = findAll(numbering, "w:abstractNum").find((a) => attr(a, "w:abstractNumId") === abstractId)!;
    expect(val(definition, "w:lvl/w:numFmt")).toBe("decimal");
    const override = first(instance, "w:startOverride");
    if (override) expect(attr(override, "w:val")).toBe("1");
  });

  it("gives bullets numbering 1 at their level with overridden indents", async () => {
    const { blocks } = await documentOf("- a\n  - b\n    - c");
    expect(blocks.map((block) => texts(block))).toEqual(["a", "b", "c"]);
    blocks.forEach((block, level) => {
      expect(val(block, "w:pPr/w:pStyle")).toBe("ListParagraph");
      expect(val(block, "w:pPr/w:numPr/w:numId")).toBe("1");
      expect(val(block, "w:pPr/w:numPr/w:ilvl")).toBe(String(level));
      expect(attr(prop(block, "w:pPr/w:ind"), "w:left")).toBe(String(720 * (level + 1)));
      expect(attr(prop(block, "w:pPr/w:ind"), "w:hanging")).toBe("260");
    });
  });

  it("maps nested lists at the next level and other item blocks without list formatting", async () => {
    const { blocks } = await documentOf("1. a\n   - b\n\n   ```\n   code\n   ```\n2. c");
    expect(blocks.map((block) => [texts(block), val(block, "w:pPr/w:numPr/w:ilvl") ?? "-"])).toEqual([
      ["a", "0"],
      ["b", "1"],
      ["code", "-"],
      ["c", "0"],
    ]);
  });

  it("does not cap levels", async () => {
    const markdown = Array.from({ length: 8 }, (_, level) => `${"   ".repeat(level)}1. item ${level}`).join("\n");
    const { blocks } = await documentOf(markdown);
    expect(blocks.map((block) => val(block, "w:pPr/w:numPr/w:ilvl"))).toEqual(["0", "1", "2", "3", "4", "5", "6", "7"]);
  });
});

describe("markdownToDocxBlocks: tables", () => {
  it("writes a Markdown table at full width with per-row percentage cells and black cell borders", async () => {
    const { blocks } = await documentOf("| A | B | C |\n|---|:-:|--:|\n| 1 | **2** |\n");
    expect(blocks).toHaveLength(1);
    const table = blocks[0];
    expect(table.name).toBe("w:tbl");
    expect([attr(prop(table, "w:tblPr/w:tblW"), "w:type"), attr(prop(table, "w:tblPr/w:tblW"), "w:w")]).toEqual(["pct", "5000"]);
    expect(findAll(table, "w:gridCol").map((col) => attr(col, "w:w"))).toEqual(["100", "100", "100"]);
    const rows = findAll(table, "w:tr");
    expect(rows.map((row) => findAll(row, "w:tc").map((cell) => texts(cell)))).toEqual([
      ["A", "B", "C"],
      ["1", "2"],
    ]);
    // Widths are shares of each row's own cell count (in fiftieths of a percent).
    const widths = rows.map((row) => findAll(row, "w:tc").map((cell) => attr(prop(cell, "w:tcPr/w:tcW"), "w:w")));
    expect(widths).toEqual([
      ["1667", "1667", "1667"],
      ["2500", "2500"],
    ]);
    for (const cell of findAll(table, "w:tc")) {
      const border = prop(cell, "w:tcPr/w:tcBorders/w:left");
      expect([attr(border, "w:val"), attr(border, "w:sz"), attr(border, "w:color")]).toEqual(["single", "1", "000000"]);
      const paragraph = first(cell, "w:p")!;
      expect(prop(paragraph, "w:pPr/w:spacing")).toBeUndefined();
    }
    expect(prop(findAll(table, "w:tc")[4], "w:p/w:r/w:rPr/w:b")).toBeDefined();
    const tableBorder = prop(table, "w:tblPr/w:tblBorders/w:insideH");
    expect([attr(tableBorder, "w:val"), attr(tableBorder, "w:sz")]).toEqual(["single", "4"]);
  });
});

describe("markdownToDocxBlocks: raw HTML", () => {
  it("writes a table whose first cell spans two columns", async () => {
    const { blocks } = await documentOf('<table><tr><td colspan="2">A</td></tr><tr><td>B</td><td>C</td></tr></table>');
    expect(blocks).toHaveLength(1);
    const [row1, row2] = findAll(blocks[0], "w:tr");
    expect(findAll(row1, "w:tc")).toHaveLength(1);
    expect(val(first(row1, "w:tc"), "w:tcPr/w:gridSpan")).toBe("2");
    expect(findAll(row2, "w:tc").map((cell) => texts(cell))).toEqual(["B", "C"]);
    for (const cell of findAll(blocks[0], "w:tc")) {
      expect(attr(prop(cell, "w:tcPr/w:tcBorders/w:top"), "w:sz")).toBe("1");
    }
    expect(attr(prop(blocks[0], "w:tblPr/w:tblW"), "w:type")).toBe("pct");
  });

  it("merges row spans vertically with continuation cells at the right column", async () => {
    const html =
      "<table><tr><td>1</td><td rowspan=\"3\">tall</td><td>3</td></tr><tr><td>4</td><td>6</td></tr>" +
      "<tr><td>7</td><td>9</td></tr><tr><td rowspan='x'>a</td><td colspan='two'>b</td><td>c</td></tr></table>";
    const { blocks } = await documentOf(html);
    const rows = findAll(blocks[0], "w:tr").map((row) =>
      findAll(row, "w:tc").map((cell) => `${texts(cell)}${val(cell, "w:tcPr/w:vMerge") ? `:${val(cell, "w:tcPr/w:vMerge")}` : ""}`),
    );
    expect(rows).toEqual([
      ["1", "tall:restart", "3"],
      ["4", ":continue", "6"],
      ["7", ":continue", "9"],
      ["a", "b", "c"],
    ]);
    expect(findAll(blocks[0], "w:gridSpan")).toHaveLength(0);
  });

  it("collects rows and cells anywhere inside the table, drops empty rows and keeps rendered cell text", async () => {
    const html =
      "<table><thead><tr><th>Head <b>bold</b></th></tr></thead><tbody><tr></tr>" +
      "<tr><td><p>line one</p>line<br>two</td></tr></tbody></table>";
    const { blocks } = await documentOf(html);
    const cells = findAll(blocks[0], "w:tc");
    expect(cells.map((cell) => texts(cell))).toEqual(["Head bold", "line onelinetwo"]);
    // "line one", an empty line (the paragraph's), "line", "two".
    expect(findAll(cells[1], "w:br")).toHaveLength(3);
  });

  it("closes paragraphs at p, div and tables, and turns br into a line break", async () => {
    const { blocks } = await documentOf(
      "<div>\n  before <span>in\n   line</span><p>para</p>after<br>break\n<table><tr><td>x</td></tr></table>tail\n</div>",
    );
    expect(blocks.map((block) => `${block.name}:${texts(block)}`)).toEqual([
      "w:p:before in line",
      "w:p:para",
      "w:p:afterbreak",
      "w:tbl:x",
      "w:p:tail",
    ]);
    expect(findAll(blocks[2], "w:br")).toHaveLength(1);
    expect(prop(blocks[0], "w:pPr/w:spacing")).toBeUndefined();
  });

  it("writes nothing for HTML without text, and no table for a table without cells", async () => {
    const { blocks } = await documentOf("<div>\n<!-- note -->\n<table><tr></tr></table>\n</div>");
    expect(blocks).toHaveLength(0);
  });
});

describe("formulas", () => {
  it("writes an inline sum as an n-ary object over the rest of the formula", async () => {
    const { blocks } = await documentOf("Sum $\\sum_{i=1}^{n} i^2$ here");
    const math = first(blocks[0], "m:oMath")!;
    const nary = first(math, "m:nary")!;
    expect(attr(first(nary, "m:chr"), "m:val")).toBe("∑");
    expect(attr(first(nary, "m:limLoc"), "m:val")).toBe("undOvr");
    expect(texts(childrenNamed(nary, "m:sub")[0], "m:t")).toBe("i=1");
    expect(texts(childrenNamed(nary, "m:sup")[0], "m:t")).toBe("n");
    const operand = childrenNamed(nary, "m:e")[0];
    const power = first(operand, "m:sSup")!;
    expect(texts(childrenNamed(power, "m:e")[0], "m:t")).toBe("i");
    expect(texts(childrenNamed(power, "m:sup")[0], "m:t")).toBe("2");
    expect(texts(blocks[0])).toBe("Sum  here");
  });

  it("writes a display integral as a paragraph whose integral holds everything after its sign", async () => {
    const { blocks } = await documentOf("$$\n\\int_0^1 f(x)\\,dx\n$$");
    expect(blocks).toHaveLength(1);
    expect(attr(prop(blocks[0], "w:pPr/w:spacing"), "w:before")).toBe("120");
    const nary = first(blocks[0], "m:nary")!;
    expect(first(nary, "m:chr")).toBeUndefined();
    expect(attr(first(nary, "m:limLoc"), "m:val")).toBe("subSup");
    expect(texts(childrenNamed(nary, "m:sub")[0], "m:t")).toBe("0");
    expect(texts(childrenNamed(nary, "m:sup")[0], "m:t")).toBe("1");
    expect(texts(childrenNamed(nary, "m:e")[0], "m:t").replace(/\s/g, "")).toBe("f(x)dx");
  });

  it.each([
    ["inline", "x $\\frac{1$ y", "x \\frac{1 y"],
    ["inline, with formatting around", "**$\\frac{1$**", "\\frac{1"],
    ["display", "$$\n\\left( x\n$$", "\\left( x"],
  ])("falls back to the LaTeX source in Cambria Math for a broken %s formula", async (kind, markdown, text) => {
    const { blocks } = await documentOf(markdown);
    expect(findAll(blocks[0], "m:oMath")).toHaveLength(0);
    expect(texts(blocks[0])).toBe(text);
    const source = runs(blocks[0]).find((run) => texts(run).includes("\\"))!;
    expect(attr(prop(source, "w:rPr/w:rFonts"), "w:ascii")).toBe("Cambria Math");
    expect(prop(source, "w:rPr/w:b")).toBeUndefined();
    if (kind === "display") expect(prop(blocks[0], "w:pPr/w:spacing")).toBeUndefined();
  });
});

/** The Office math XML of converted MathML, as it lands in a document. */
async function ommlOf(mathml: string): Promise<XmlElement> {
  const components: MathComponent[] = mathmlToOmml(mathml);
  const bytes = await buildDocx([new Paragraph({ children: [new OfficeMath({ children: components })] })]);
  return first(xmlRoot(zipText(readZip(bytes), "word/document.xml")), "m:oMath")!;
}

function shape(element: XmlElement): string {
  // A compact picture of the math tree: element names with their runs' text.
  const parts: string[] = [];
  for (const child of element.children) {
    if (!isElement(child)) continue;
    if (child.name === "m:r") parts.push(JSON.stringify(texts(child, "m:t")));
    else if (/^m:(naryPr|sSupPr|sSubPr|sSubSupPr|fPr|radPr|mPr|ctrlPr)$/.test(child.name)) continue;
    else parts.push(`${child.name.slice(2)}(${shape(child)})`);
  }
  return parts.join(" ");
}

describe("mathmlToOmml", () => {
  it.each([
    ["no math element gives nothing", '<span class="katex-error">\\frac{1</span>', ""],
    ["number texts stay as written", "<math><mn>1.50</mn><mo>+</mo><mn>007</mn></math>", '"1.50" "+" "007"'],
    ["white space inside tokens stays", "<math><mtext> a  b </mtext></math>", '" a  b "'],
    [
      "the first mrow below semantics is the content root",
      "<math><semantics><mstyle><mrow><mi>x</mi></mrow><mi>y</mi></mstyle><annotation>x</annotation></semantics></math>",
      '"x"',
    ],
    ["without semantics the first mrow below math", "<math><mi>a</mi><mrow><mi>b</mi></mrow></math>", '"b"'],
    ["without any mrow math itself", "<math><mi>a</mi><mi>b</mi></math>", '"a" "b"'],
    [
      "scripts, fractions and radicals",
      "<math><mrow><msup><mi>x</mi><mn>2</mn></msup><msub><mi>a</mi><mi>i</mi></msub><msubsup><mi>b</mi><mn>0</mn><mn>1</mn></msubsup>" +
        "<mfrac><mn>1</mn><mn>2</mn></mfrac><msqrt><mi>y</mi></msqrt><mroot><mi>z</mi><mn>3</mn></mroot></mrow></math>",
      'sSup(e("x") sup("2")) sSub(e("a") sub("i")) sSubSup(e("b") sub("0") sup("1")) f(num("1") den("2")) rad(deg() e("y")) rad(deg("3") e("z"))',
    ],
    [
      "a matrix with one element per cell",
      "<math><mtable><mtr><mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr><mtr><mtd><mi>c</mi></mtd><mtd><mi>d</mi></mtd></mtr></mtable></math>",
      'm(mr(e("a") e("b")) mr(e("c") e("d")))',
    ],
    [
      "an n-ary munderover takes its limits and every following sibling",
      "<math><mrow><mi>s</mi><munderover><mo>∑</mo><mi>i</mi><mi>n</mi></munderover><mi>a</mi><mo>+</mo><mi>b</mi></mrow></math>",
      '"s" nary(sub("i") sup("n") e("a" "+" "b"))',
    ],
    [
      "an n-ary mover has an empty lower limit",
      "<math><mrow><mover><mo>∑</mo><mi>n</mi></mover><mi>a</mi></mrow></math>",
      'nary(sub() sup() e("a"))',
    ],
    [
      "an msubsup is n-ary only when its first child is the operator",
      "<math><mrow><msubsup><mi>∫</mi><mn>0</mn><mn>1</mn></msubsup><mi>x</mi></mrow></math>",
      'sSubSup(e("∫") sub("0") sup("1")) "x"',
    ],
    [
      "the sum is tested before the integral",
      "<math><mrow><munder><mrow><mo>∫</mo><mo>∑</mo></mrow><mi>k</mi></munder><mi>x</mi></mrow></math>",
      'nary(sub("k") sup() e("x"))',
    ],
    [
      "other under and over scripts are written flat, base first",
      "<math><mrow><munder><mo>lim</mo><mi>x</mi></munder><mover accent='true'><mi>v</mi><mo>→</mo></mover></mrow></math>",
      '"lim" "x" "v" "→"',
    ],
  ])("%s", async (_, mathml, expected) => {
    const math = await ommlOf(mathml);
    expect(shape(math)).toBe(expected);
  });

  it("marks the summation's character and limits, and leaves the integral's to the default", async () => {
    const sum = await ommlOf("<math><mrow><munderover><mo>∑</mo><mi>i</mi><mi>n</mi></munderover><mi>a</mi></mrow></math>");
    expect(attr(first(sum, "m:chr"), "m:val")).toBe("∑");
    expect(attr(first(sum, "m:limLoc"), "m:val")).toBe("undOvr");
    const integral = await ommlOf("<math><mrow><msubsup><mo>∫</mo><mn>0</mn><mn>1</mn></msubsup><mi>x</mi></mrow></math>");
    expect(first(integral, "m:chr")).toBeUndefined();
    expect(attr(first(integral, "m:limLoc"), "m:val")).toBe("subSup");
  });

  it("converts a formula that is one aligned block as a whole, without its LaTeX source", async () => {
    const { blocks } = await documentOf("$$\n\\begin{aligned}a&=b\\\\c&=d\\end{aligned}\n$$");
    const math = first(blocks[0], "m:oMath")!;
    expect(findAll(math, "m:mr")).toHaveLength(2);
    expect(texts(math, "m:t")).toBe("a=bc=d");
  });
});

describe("buildDocx", () => {
  it("writes a valid package with DEFLATE entries for an empty block list", async () => {
    const zip = readZip(await buildDocx([]));
    for (const name of ["[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/styles.xml", "word/numbering.xml", "docProps/core.xml"]) {
      expect(zip.has(name)).toBe(true);
      expect(zip.get(name)!.method).toBe(8);
    }
    const body = first(xmlRoot(zipText(zip, "word/document.xml")), "w:body")!;
    expect(body.children.filter(isElement).map((element) => element.name)).toEqual(["w:sectPr"]);
    expect(zipText(zip, "word/document.xml")).not.toMatch(/>\n\s+</);
    expect(zipText(zip, "[Content_Types].xml")).toContain(
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
    );
  });

  it("sets up one A4 portrait section with 1440 margins", async () => {
    const zip = readZip(await buildDocx(await markdownToDocxBlocks("text")));
    const section = first(xmlRoot(zipText(zip, "word/document.xml")), "w:sectPr")!;
    const size = first(section, "w:pgSz")!;
    expect([attr(size, "w:w"), attr(size, "w:h")]).toEqual(["11906", "16838"]);
    expect(attr(size, "w:orient") ?? "portrait").toBe("portrait");
    const margin = first(section, "w:pgMar")!;
    expect(["w:top", "w:right", "w:bottom", "w:left", "w:header", "w:footer", "w:gutter"].map((name) => attr(margin, name))).toEqual([
      "1440", "1440", "1440", "1440", "708", "708", "0",
    ]);
    expect(attr(first(section, "w:docGrid"), "w:linePitch")).toBe("360");
  });

  it("names Un-named as author and last editor, revision 1, and no title", async () => {
    const core = zipText(readZip(await buildDocx([])), "docProps/core.xml");
    expect(core).toContain("<dc:creator>Un-named</dc:creator>");
    expect(core).toContain("<cp:lastModifiedBy>Un-named</cp:lastModifiedBy>");
    expect(core).toContain("<cp:revision>1</cp:revision>");
    expect(core).not.toContain("<dc:title>");
  });

  it("writes the style table", async () => {
    const styles = findAll(xmlRoot(zipText(readZip(await buildDocx([])), "word/styles.xml")), "w:style");
    const style = (id: string) => styles.find((s) => attr(s, "w:styleId") === id)!;
    const cases: Array<[string, string, string, Record<string, string | true>]> = [
      ["Title", "paragraph", "Title", { sz: "56" }],
      ["Heading1", "paragraph", "Heading 1", { color: "2E74B5", sz: "32" }],
      ["Heading2", "paragraph", "Heading 2", { color: "2E74B5", sz: "26" }],
      ["Heading3", "paragraph", "Heading 3", { color: "1F4D78", sz: "24" }],
      ["Heading4", "paragraph", "Heading 4", { color: "2E74B5", i: true }],
      ["Heading5", "paragraph", "Heading 5", { color: "2E74B5" }],
      ["Heading6", "paragraph", "Heading 6", { color: "1F4D78" }],
      ["Strong", "paragraph", "Strong", { b: true }],
      ["ListParagraph", "paragraph", "List Paragraph", {}],
      ["Hyperlink", "character", "Hyperlink", { color: "0563C1", u: "single" }],
    ];
    for (const [id, type, name, run] of cases) {
      const s = style(id);
      expect(s, id).toBeDefined();
      expect(attr(s, "w:type")).toBe(type);
      expect(val(s, "w:name")).toBe(name);
      for (const [property, value] of Object.entries(run)) {
        const element = prop(s, `w:rPr/w:${property}`);
        expect(element, `${id} ${property}`).toBeDefined();
        if (value !== true) expect(attr(element, "w:val"), `${id} ${property}`).toBe(value);
      }
      if (type === "paragraph") {
        expect(val(s, "w:basedOn")).toBe("Normal");
        expect(prop(s, "w:qFormat")).toBeDefined();
      }
    }
    for (const id of ["FootnoteText", "FootnoteReference", "EndnoteText", "EndnoteReference"]) {
      expect(style(id), id).toBeDefined();
    }
  });

  it("writes the six decimal levels and the nine bullet levels", async () => {
    const numbering = xmlRoot(zipText(readZip(await buildDocx([])), "word/numbering.xml"));
    const definitions = findAll(numbering, "w:abstractNum");
    const levelsOf = (definition: XmlElement) =>
      childrenNamed(definition, "w:lvl").map((level) => [
        val(level, "w:numFmt"),
        val(level, "w:lvlText"),
        val(level, "w:lvlJc"),
        attr(prop(level, "w:pPr/w:ind"), "w:left"),
        attr(prop(level, "w:pPr/w:ind"), "w:hanging"),
      ]);
    const decimal = definitions.map(levelsOf).find((levels) => levels[0][0] === "decimal")!;
    expect(decimal).toEqual(
      // "left" is how the transitional format writes start alignment.
      [0, 1, 2, 3, 4, 5].map((level) => ["decimal", `%${level + 1}.`, "left", String(720 * (level + 1)), "260"]),
    );
    const bullets = definitions.map(levelsOf).find((levels) => levels[0][0] === "bullet")!;
    expect(bullets.map((level) => level[1])).toEqual(["●", "○", "■", "●", "○", "■", "●", "●", "●"]);
    expect(bullets.every((level) => level[2] === "left")).toBe(true);
    const instances = findAll(numbering, "w:num");
    expect(instances.map((num) => attr(num, "w:numId"))).toContain("1");
  });
});
