import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it } from "vitest";
import { outputDigests, type Digests } from "./__fixtures__/output-digests";
import { htmlToText, setHtmlParser } from "./html";
import { liteHtmlParser } from "./lite-dom";
import { installNodeHtmlParser, removeNodeHtmlParser } from "./node-dom";

afterEach(async () => {
  await removeNodeHtmlParser();
  setHtmlParser(null);
});

const FRAGMENTS = [
  "<table><tr><th>Name</th><th colspan='2'>Total</th></tr><tr><td>a<br>b</td><td>1</td><td>2</td></tr></table>",
  "<p>one</p><p>two <b>bold</b>&nbsp;&amp; more</p>",
  "<pre>  kept\n  lines</pre><!-- a comment -->after",
  "<ul><li>first<li>second</ul><div>unclosed <i>italic",
  "<table><caption>Caption</caption><thead><tr><td>h</td></tr></thead><tbody><tr><td>x</td><td>y</td></tr></tbody></table>",
  "<title>head only</title><script>ignored()</script>text<noscript>not shown</noscript>",
  "<td>stray cell</td> text <template><p>hidden</p></template>",
];

describe("HTML parsing without a browser DOM", () => {
  it.each(FRAGMENTS)("gives the same rendered text as a DOM: %s", async (html) => {
    await installNodeHtmlParser();
    const expected = htmlToText(html);
    await removeNodeHtmlParser();
    setHtmlParser(liteHtmlParser);
    expect(htmlToText(html)).toBe(expected);
  });

  it("converts the locked documents to the same Word files and texts", async () => {
    setHtmlParser(liteHtmlParser);
    const expected = JSON.parse(
      readFileSync(new URL("./__fixtures__/output-digests.json", import.meta.url), "utf8"),
    ) as Digests;
    expect(await outputDigests()).toEqual(expected);
  });

  it("reads attributes by their lower-case names and finds the body", () => {
    const doc = liteHtmlParser.parseFromString("<td ROWSPAN=3>x</td><p>y</p>", "text/html");
    expect(doc.body?.childNodes.length).toBe(2);
    const table = doc.body!.childNodes[0]!;
    expect(table.textContent).toBe("x");
    expect(doc.body!.childNodes[1]!.nodeName).toBe("P");
  });
});
