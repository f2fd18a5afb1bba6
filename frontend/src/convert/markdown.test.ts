// The Markdown reader is set up for speed; what it reads must stay exactly what
// remark with the GFM and math extensions reads, positions included.
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { parseMarkdown } from "./markdown";
import { benchmarkPages } from "./__fixtures__/bench-corpus";

const reference = unified()
  .use(remarkParse)
  .use(remarkGfm, { singleTilde: true })
  .use(remarkMath, { singleDollarTextMath: true })
  .freeze();

const fixture = (name: string) => readFileSync(new URL(`./__fixtures__/${name}`, import.meta.url), "utf8");

describe("parseMarkdown", () => {
  it("reads the benchmark pages and the fixtures as remark does", () => {
    const texts = [...benchmarkPages(100), fixture("representative.md"), fixture("variety.md")];
    for (const text of texts) expect(parseMarkdown(text)).toStrictEqual(reference.parse(text));
  });

  it.each([
    ["a bare URL", "see https://example.com/a?b=c, then"],
    ["a www address", "at www.example.org/path."],
    ["an upper-case scheme", "HTTP://EXAMPLE.NET and WWW.EXAMPLE.NET"],
    ["an e-mail address", "write to someone@example.com."],
    ["mailto and xmpp", "mailto:a@example.co.uk xmpp:b@example.com/room"],
    // Addresses the tokenizer leaves split (a character reference or escape
    // inside them) are found only by the search over the finished tree.
    ["an address from a character reference", "user&#64;example.com and https&#58;//x.example"],
    ["an address with an escape", "x\\_y@example.com and mailto:a&#64;b.example"],
    ["an address inside emphasis and a table", "*www.example.com*\n\n| a |\n|---|\n| x@example.com |"],
    ["an address inside a link's text", "[https://inside.example](https://x.test)"],
    ["things that only look like addresses", "@ alone, user@localhost, www without a dot, http:/x"],
    ["no address at all", "# Title\n\nPlain *text* with $x^2$ and `code`."],
  ])("finds literal autolinks as remark does: %s", (_, text) => {
    expect(parseMarkdown(text)).toStrictEqual(reference.parse(text));
  });

  // Texts without an "@" are read without the e-mail construct: mixtures of
  // what could interact with it (words and dots around links, labels, emphasis,
  // code, math, other literal addresses and character references), drawn by a
  // fixed seed.
  it("reads texts without an @ as remark does", () => {
    const pieces = [
      "word", "a.b", "x_y", "a-b", "+1", "2.5", " ", "  ", "\n", "\n\n", "\n- ", "\n1. ", "\n> ", "\n# ", "\n| a | b |\n|---|---|\n| ",
      "[", "]", "](", ")", "(", "*", "**", "_", "~", "~~", "`", "$", "$$", "|", "<", ">", "<b>", "</b>", "<x.y>",
      "www.", "www.example.com", "http://", "https://a.example/p_q", "HTTP://X.Y", "mailto:", "xmpp:", "example.com", ".", ",", ":", "/",
      "&#64;", "&amp;", "\\", "\\_", "é", "中文", "\t", "!", "?", "'", '"', "-", "#",
    ];
    let seed = 20_251_217;
    const next = () => (seed = (Math.imul(seed, 1_103_515_245) + 12_345) >>> 0) / 2 ** 32;
    for (let n = 0; n < 1500; n++) {
      let text = "";
      const length = 1 + Math.floor(next() * 40);
      for (let i = 0; i < length; i++) text += pieces[Math.floor(next() * pieces.length)];
      expect(text).not.toContain("@");
      expect(parseMarkdown(text), JSON.stringify(text)).toStrictEqual(reference.parse(text));
    }
  });
});
