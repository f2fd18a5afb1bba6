// Digests of what the conversions write for a fixed set of documents, so that
// work on their speed can show it changed nothing a reader would see.
//   npx tsx src/convert/__fixtures__/output-digests.ts [DIR]
// prints the current digests, and with DIR also writes the hashed texts there
// (to compare two versions with diff).
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { buildDocx, markdownToDocxBlocks, markdownToText, type DocxBlock } from "../index";
import { installNodeHtmlParser, removeNodeHtmlParser } from "../node-dom";
import { benchmarkPages } from "./bench-corpus";
import { readZip } from "./zip";

export interface Sample {
  name: string;
  pages: string[];
}

export function samples(): Sample[] {
  const fixture = (name: string) => readFileSync(new URL(name, import.meta.url), "utf8");
  return [
    // Six pages cover every formula of the corpus in every position.
    { name: "benchmark pages 1-12", pages: benchmarkPages(12) },
    { name: "representative", pages: [fixture("representative.md")] },
    { name: "variety", pages: [fixture("variety.md")] },
  ];
}

function sha256(data: string | Uint8Array): string {
  return createHash("sha256").update(data).digest("hex");
}

// Hyperlink relationships get random ids and the core properties the time of
// writing; both are replaced by stable stand-ins before hashing.
function normalisedParts(bytes: Uint8Array): Array<[string, string]> {
  const decoder = new TextDecoder();
  const entries = [...readZip(bytes).values()];
  const ids = new Map<string, string>();
  const stableIds = (xml: string) =>
    xml.replace(/rId[A-Za-z0-9_-]{12,}/g, (id) => {
      if (!ids.has(id)) ids.set(id, `rIdLink${ids.size + 1}`);
      return ids.get(id)!;
    });
  const document = entries.find((entry) => entry.name === "word/document.xml");
  if (document) stableIds(decoder.decode(document.data));
  return entries.map((entry) => {
    let text = stableIds(decoder.decode(entry.data));
    if (entry.name === "docProps/core.xml") {
      text = text.replace(/(<dcterms:(created|modified)[^>]*>)[^<]*/g, "$1");
    }
    return [`${entry.name} (method ${entry.method})`, text];
  });
}

export interface Digests {
  [sample: string]: { docx: Record<string, string>; text: string };
}

export async function outputDigests(dumpTo?: string): Promise<Digests> {
  const dump = (sample: string, part: string, text: string) => {
    if (!dumpTo) return;
    mkdirSync(dumpTo, { recursive: true });
    writeFileSync(join(dumpTo, `${sample} ${part}`.replace(/[^A-Za-z0-9.-]+/g, "_")), text);
  };
  const result: Digests = {};
  for (const sample of samples()) {
    const blocks: DocxBlock[] = [];
    for (const page of sample.pages) blocks.push(...(await markdownToDocxBlocks(page)));
    const docx: Record<string, string> = {};
    for (const [name, text] of normalisedParts(await buildDocx(blocks))) {
      docx[name] = sha256(text);
      dump(sample.name, name, text);
    }
    const text = sample.pages.map((page) => markdownToText(page)).join("\n\f\n");
    dump(sample.name, "text", text);
    result[sample.name] = { docx, text: sha256(text) };
  }
  return result;
}

if (process.argv[1] && import.meta.url.endsWith(process.argv[1].replace(/^.*[\\/]/, ""))) {
  await installNodeHtmlParser();
  console.log(JSON.stringify(await outputDigests(process.argv[2]), null, 2));
  await removeNodeHtmlParser();
}
