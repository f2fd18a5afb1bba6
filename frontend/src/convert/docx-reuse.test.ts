// Word blocks are kept per page and may be built into more than one document:
// a partial export and later the full one, or a save that is tried again.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildDocx, markdownToDocxBlocks, type DocxBlock } from "./docx";
import { installNodeHtmlParser, removeNodeHtmlParser } from "./node-dom";
import { readZip, zipText } from "./__fixtures__/zip";
import { attr, findAll, texts, xmlRoot } from "./__fixtures__/xml";

beforeAll(installNodeHtmlParser);
afterAll(removeNodeHtmlParser);

const PAGES = [
  "# Report\n\nSee [the site](https://example.com/a) and [**more**](https://example.com/b#part).",
  "1. first\n2. second\n\n| A | B |\n|---|---|\n| [x](https://example.com/c) | $x^2$ |",
  "- bullet with [link](mailto:someone@example.com)\n\n> quote [q](https://example.com/q)",
];

/** Every relationship id the body refers to, and whether the package defines it. */
function danglingLinks(bytes: Uint8Array): { referenced: string[]; missing: string[]; targets: string[] } {
  const zip = readZip(bytes);
  const documentXml = zipText(zip, "word/document.xml");
  const rels = xmlRoot(zipText(zip, "word/_rels/document.xml.rels"));
  const defined = new Map(findAll(rels, "Relationship").map((r) => [attr(r, "Id"), attr(r, "Target") ?? ""]));
  const referenced = [...documentXml.matchAll(/\br:(?:id|embed|link)="([^"]+)"/g)].map((m) => m[1]);
  return {
    referenced,
    missing: referenced.filter((id) => !defined.has(id)),
    targets: referenced.map((id) => defined.get(id) ?? ""),
  };
}

function numberingIds(bytes: Uint8Array): { used: string[]; missing: string[] } {
  const zip = readZip(bytes);
  const used = [...zipText(zip, "word/document.xml").matchAll(/<w:numId w:val="(\d+)"/g)].map((m) => m[1]);
  const defined = new Set([...zipText(zip, "word/numbering.xml").matchAll(/<w:num w:numId="(\d+)"/g)].map((m) => m[1]));
  return { used, missing: used.filter((id) => !defined.has(id)) };
}

async function pageBlocks(): Promise<DocxBlock[][]> {
  return Promise.all(PAGES.map((p) => markdownToDocxBlocks(p)));
}

describe("Word blocks built into several documents", () => {
  it.each([
    { name: "a partial export, then the full document", first: [0, 2], second: [0, 1, 2] },
    { name: "the same document built twice (a retried save)", first: [0, 1, 2], second: [0, 1, 2] },
  ])("$name: every link of both documents resolves", async ({ first, second }) => {
    const pages = await pageBlocks();
    const a = await buildDocx(first.flatMap((i) => pages[i]));
    const b = await buildDocx(second.flatMap((i) => pages[i]));
    for (const bytes of [a, b]) {
      const links = danglingLinks(bytes);
      expect(links.referenced.length).toBeGreaterThan(0);
      expect(links.missing).toEqual([]);
      expect(numberingIds(bytes).missing).toEqual([]);
    }
    expect(danglingLinks(b).targets).toEqual([
      "https://example.com/a",
      "https://example.com/b", // its fragment is the link's anchor
      "https://example.com/c",
      "mailto:someone@example.com",
      "https://example.com/q",
    ]);
  });

  it("the second document has the same text as one built from fresh blocks", async () => {
    const reused = await pageBlocks();
    await buildDocx(reused.flat());
    const again = await buildDocx(reused.flat());
    const fresh = await buildDocx((await pageBlocks()).flat());
    const body = (bytes: Uint8Array) => texts(xmlRoot(zipText(readZip(bytes), "word/document.xml")));
    expect(body(again)).toBe(body(fresh));
  });
});
