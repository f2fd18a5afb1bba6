// Pages written as they arrive make the same document as their blocks built at
// once: the same parts, the same XML in each, but for the links' random ids and
// the time of writing.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildDocx, markdownToDocxBlocks } from "./docx";
import { buildDocxFromPages, writeDocxPage } from "./docx-pages";
import { installNodeHtmlParser, removeNodeHtmlParser } from "./node-dom";
import { samples } from "./__fixtures__/output-digests";
import { benchmarkPages } from "./__fixtures__/bench-corpus";
import { readZip } from "./__fixtures__/zip";

beforeAll(installNodeHtmlParser);
afterAll(removeNodeHtmlParser);

/** Every part of the package, in order, with link ids numbered by first use and no times. */
function parts(bytes: Uint8Array): Array<[string, string]> {
  const decoder = new TextDecoder();
  const entries = [...readZip(bytes).values()];
  const ids = new Map<string, string>();
  const stable = (xml: string) =>
    xml.replace(/rId[A-Za-z0-9_-]{12,}/g, (id) => {
      if (!ids.has(id)) ids.set(id, `rIdLink${ids.size + 1}`);
      return ids.get(id)!;
    });
  const document = entries.find((entry) => entry.name === "word/document.xml");
  if (document) stable(decoder.decode(document.data));
  return entries.map((entry) => [
    `${entry.name} (method ${entry.method})`,
    stable(decoder.decode(entry.data)).replace(/(<dcterms:(created|modified)[^>]*>)[^<]*/g, "$1"),
  ]);
}

async function both(pages: readonly string[]): Promise<{ atOnce: Uint8Array; byPage: Uint8Array }> {
  const blocks = [];
  for (const page of pages) blocks.push(...(await markdownToDocxBlocks(page)));
  const written = [];
  for (const page of pages) written.push(writeDocxPage(await markdownToDocxBlocks(page)));
  return { atOnce: await buildDocx(blocks), byPage: await buildDocxFromPages(written) };
}

const LINKS_AND_LISTS = [
  "# Report\n\nSee [the site](https://example.com/a) and [**more**](https://example.com/b#part).",
  "1. first\n2. second\n\n| A | B |\n|---|---|\n| [x](https://example.com/c) | $x^2$ |",
  "- bullet with [link](mailto:someone@example.com)\n\n> quote [q](https://example.com/q)",
  "Text with a {default-numbering-0} brace, a \u0001 control character & <markup>.",
];

describe("a document from pages written as they arrive", () => {
  it.each([
    ...samples().map((sample) => ({ name: sample.name, pages: sample.pages })),
    { name: "benchmark pages 1-40", pages: benchmarkPages(40) },
    { name: "links, lists and odd text", pages: LINKS_AND_LISTS },
    { name: "pages without lists or links", pages: ["# Title", "Plain text.\n\n| a |\n|---|\n| b |"] },
    { name: "no pages", pages: [] },
    { name: "empty pages", pages: ["", ""] },
  ])("$name: the same parts as the blocks built at once", async ({ pages }) => {
    const { atOnce, byPage } = await both(pages);
    expect(parts(byPage)).toEqual(parts(atOnce));
  });

  it("the same pages go into a partial export and the full document, each complete", async () => {
    const written = await Promise.all(
      LINKS_AND_LISTS.map(async (page) => writeDocxPage(await markdownToDocxBlocks(page))),
    );
    const partial = await buildDocxFromPages([written[0], written[2]]);
    const full = await buildDocxFromPages(written);
    const again = await buildDocxFromPages(written);
    expect(parts(again)).toEqual(parts(full));
    for (const [bytes, expectedPages] of [
      [partial, [LINKS_AND_LISTS[0], LINKS_AND_LISTS[2]]],
      [full, LINKS_AND_LISTS],
    ] as const) {
      const atOnce = await buildDocx((await Promise.all(expectedPages.map((p) => markdownToDocxBlocks(p)))).flat());
      expect(parts(bytes)).toEqual(parts(atOnce));
    }
  });
});
