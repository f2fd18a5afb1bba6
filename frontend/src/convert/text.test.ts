import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { markdownToText } from "./text";
import { htmlToText } from "./html";
import { latexToAsciiMath } from "./asciimath";
import { installNodeHtmlParser, removeNodeHtmlParser } from "./node-dom";

beforeAll(installNodeHtmlParser);
afterAll(removeNodeHtmlParser);

const lines = (...parts: string[]) => parts.join("\n");

describe("markdownToText", () => {
  it.each([
    ["empty input", "", ""],
    ["heading and paragraph", "# Title\n\nSome **bold** text", lines("Title", "", "Some bold text")],
    ["marks are dropped", "*a* ~~b~~ `c` [d **e**](https://x.test)", "a b c d e"],
    ["soft line breaks stay", "one\ntwo", lines("one", "two")],
    ["hard line breaks give line feeds", "foo  \nbar\\\nbaz", lines("foo", "bar", "baz")],
    ["a br tag gives a line feed without the spaces around it", "one <br> two<br/>three<BR />four", lines("one", "two", "three", "four")],
    ["a break inside bold", "**a  \nb**", lines("a", "b")],
    ["a break in a table cell keeps the row on one line", "| A | B |\n|---|---|\n| 1<br>2 | 3 |", "A\tB\n1 2\t3"],
    ["a break in a list item stays under the item", "- a  \n  b", lines("- a", "b")],
    ["other inline tags still give their text only", "H<sub>2</sub>O <b>x</b>", "H2O x"],
    ["numbered list from its start", "3. a\n4. b\n   - c", lines("3. a", "4. b", "  - c")],
    ["any bullet marker becomes a dash", "* a\n+ b", lines("- a", "", "- b")],
    ["numbering counts from 1 without a start", "1) a\n1) b\n1) c", lines("1. a", "2. b", "3. c")],
    [
      "code after an item's paragraph continues under the text",
      "1. para\n\n   ```\n   code\n   ```",
      lines("1. para", "   code"),
    ],
    ["a second paragraph of an item is indented by the marker", "10. a\n\n    b", lines("10. a", "    b")],
    ["task check marks are dropped", "- [ ] open\n- [x] done", lines("- open", "- done")],
    ["an empty item uses up its number", "1. a\n2.\n3. c", lines("1. a", "3. c")],
    ["deep nesting indents two spaces a level", "- a\n  - b\n    - c", lines("- a", "  - b", "    - c")],
    ["quote paragraphs", "> first\n>\n> second", lines("> first", "", "> second")],
    ["quote with a list", "> - a\n> - b", lines("> - a", "> - b")],
    ["table rows with tabs", "| A | B |\n|---|---|\n| 1 | 2 |", "A\tB\n1\t2"],
    ["code unchanged, without fences", "Code:\n\n```python\n  x = 1\n\ny = 2\n```", "Code:\n\n  x = 1\n\ny = 2"],
    ["the whole text is trimmed", "```\n  indented\n```", "indented"],
    ["thematic break", "a\n\n***\n\nb", lines("a", "", "---", "", "b")],
    ["image", "![](x.png) ![Logo](y.png)", "[Image: image] [Image: Logo]"],
    ["definitions and footnotes vanish", "a[^1]\n\n[^1]: note\n\n[x]: https://x.test", "a"],
    ["HTML block", "<div>\n<p>one</p><p>two</p>\n</div>", lines("one", "", "two")],
    ["inline HTML", "H<sub>2</sub>O", "H2O"],
    ["display math", "$$\nx^2\n$$", "x^2"],
    ["inline math", "Area $\\pi r^2$.", "Area pi r^2."],
    ["broken inline math keeps its source", "Bad $\\frac{1$ here", "Bad \\frac{1 here"],
    ["unknown commands keep the source", "$$\n\\foo{x}\n$$", "\\foo{x}"],
    ["literal autolinks and strikethrough", "see www.example.com ~one~", "see www.example.com one"],
  ])("%s", (_, markdown, expected) => {
    expect(markdownToText(markdown)).toBe(expected);
  });
});

describe("htmlToText", () => {
  it.each([
    ["white space collapses", "<span>a \n\t b</span>  <b> c </b>", "a b c"],
    ["br gives a line feed", "a<br>b<br/>c", lines("a", "b", "c")],
    ["blocks are set off by one line feed", "<div>a</div><div>b</div>x<h1>h</h1>", lines("a", "b", "x", "h")],
    ["paragraphs by an empty line", "<p>a</p><p>b</p>", lines("a", "", "b")],
    ["list items", "<ul><li>one</li><li>two</li></ul>", lines("one", "two")],
    [
      "table rows and cells",
      "<table><thead><tr><th>A</th><th> B </th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>",
      "A\tB\n1\t2",
    ],
    [
      "rows of head, body and foot run on as one table",
      "<table><thead><tr><th>H</th><th>I</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody><tfoot><tr><td>F</td></tr></tfoot></table>",
      "H\tI\n1\t2\nF",
    ],
    [
      "a nested table's rows end within its cell",
      "<table><tr><td>a<table><tr><td>x</td></tr><tr><td>y</td></tr></table></td><td>b</td></tr><tr><td>c</td></tr></table>",
      "a\nx\ny\n\tb\nc",
    ],
    [
      "a long table, row by row",
      `<table>${Array.from({ length: 3000 }, (_, i) => `<tr><td>${i}</td><td>x</td></tr>`).join("")}</table>`,
      Array.from({ length: 3000 }, (_, i) => `${i}\tx`).join("\n"),
    ],
    ["invisible elements are skipped", "a<script>x()</script><style>p{}</style><template>t</template><noscript>n</noscript>b", "ab"],
    ["line breaks at the ends are dropped", "<br><p>a</p><br>", "a"],
    ["an inline tag alone has no text", "<br>", ""],
    ["entities are decoded", "&lt;a&gt; &amp; &nbsp;b", "<a> & \u00a0b"],
    ["preformatted text keeps its spaces", "<pre>a  b\n c</pre>", "a  b\n c"],
    ["empty input", "", ""],
  ])("%s", (_, html, expected) => {
    expect(htmlToText(html)).toBe(expected);
  });
});

describe("latexToAsciiMath", () => {
  it.each([
    ["x^2", "x^2"],
    ["x_{i}^{2}", "x_i^2"],
    ["e^{-x^2}", "e^(-x^2)"],
    ["\\frac{a+b}{2}", "(a+b)/2"],
    ["\\sqrt{x+1}", "sqrt(x+1)"],
    ["\\sqrt[3]{x}", "root(3)(x)"],
    ["\\sum_{i=1}^{n} i^2", "sum_(i=1)^n i^2"],
    ["\\int_0^1 f(x)\\,dx", "int_0^1 f(x) d x"],
    ["\\alpha \\in A", "alpha in A"],
    ["a \\le b \\neq c", "a<=b!=c"],
    ["\\lim_{x\\to 0} f", "lim_(x->0) f"],
    ["10 \\times 3 \\cdot 2", "10xx3*2"],
    ["\\hat{x} + \\vec{v}", "hat(x)+vec(v)"],
    ["\\mathbb{R}^n", "bbb(R)^n"],
    ["f'(x)", "f'(x)"],
    ["\\begin{pmatrix}a&b\\\\c&d\\end{pmatrix}", "((a,b),(c,d))"],
    ["\\begin{bmatrix}1&2\\end{bmatrix}", "[(1,2)]"],
    ["\\binom{n}{k}", "((n),(k))"],
    ["\\text{if } x > 0", '"if\u00a0"x>0'],
  ])("%s gives %s", (latex, expected) => {
    expect(latexToAsciiMath(latex)).toBe(expected);
  });

  it.each(["\\frac{1", "\\foo", "\\left( x", "\\text{say \"(a)\"}"])("throws for %s", (latex) => {
    expect(() => latexToAsciiMath(latex)).toThrow();
  });
});
