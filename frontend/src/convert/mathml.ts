// Reading the MathML that the LaTeX renderer produces.
import katex from "katex";
import { XMLParser } from "fast-xml-parser";

export interface MathElement {
  name: string;
  attributes: Record<string, string>;
  children: MathNode[];
}
export interface MathText {
  text: string;
}
export type MathNode = MathElement | MathText;

export function isElement(node: MathNode | undefined): node is MathElement {
  return node !== undefined && (node as MathElement).name !== undefined;
}

// Element order and text are kept exactly: numbers such as "1.50" or "007" must
// stay as written, and white space is significant inside tokens.
const xmlParser = new XMLParser({
  preserveOrder: true,
  ignoreAttributes: false,
  attributeNamePrefix: "",
  parseTagValue: false,
  parseAttributeValue: false,
  trimValues: false,
  processEntities: true,
  // The renderer escapes only the XML characters (some as numeric references,
  // decoded below); the parser's HTML entity table costs two thirds of its time.
  htmlEntities: false,
});

const XML_ESCAPES: Record<number, string> = { 34: "&quot;", 38: "&amp;", 39: "&apos;", 60: "&lt;", 62: "&gt;" };

function decodeCharacterReferences(xml: string): string {
  if (!xml.includes("&#")) return xml;
  return xml.replace(/&#(x[0-9a-fA-F]+|[0-9]+);/g, (reference, digits: string) => {
    const code = digits[0] === "x" ? Number.parseInt(digits.slice(1), 16) : Number.parseInt(digits, 10);
    if (!Number.isFinite(code) || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || code === 0) return reference;
    return XML_ESCAPES[code] ?? String.fromCodePoint(code);
  });
}

type OrderedEntry = Record<string, unknown>;

function toNodes(entries: unknown): MathNode[] {
  if (!Array.isArray(entries)) return [];
  const nodes: MathNode[] = [];
  for (const entry of entries as OrderedEntry[]) {
    if (entry === null || typeof entry !== "object") continue;
    let element: MathElement | null = null;
    for (const key of Object.keys(entry)) {
      if (key === ":@") continue;
      if (key === "#text") {
        const value = entry[key];
        nodes.push({ text: value === undefined || value === null ? "" : String(value) });
      } else if (!key.startsWith("?") && !key.startsWith("!")) {
        element = { name: key, attributes: {}, children: toNodes(entry[key]) };
      }
    }
    if (element) {
      const attributes = entry[":@"];
      if (attributes && typeof attributes === "object") {
        for (const [name, value] of Object.entries(attributes as Record<string, unknown>)) {
          element.attributes[name] = String(value);
        }
      }
      nodes.push(element);
    }
  }
  return nodes;
}

/** Parses XML text into a tree of elements and text nodes, in document order. */
export function parseXml(xml: string): MathNode[] {
  return toNodes(xmlParser.parse(decodeCharacterReferences(xml)));
}

/** The first element named `name` at or below `nodes`, depth first in document order. */
export function findFirst(
  nodes: readonly MathNode[],
  name: string,
  skip?: (element: MathElement) => boolean,
): MathElement | null {
  for (const node of nodes) {
    if (!isElement(node)) continue;
    if (node.name === name) return node;
    if (skip?.(node)) continue;
    const found = findFirst(node.children, name, skip);
    if (found) return found;
  }
  return null;
}

export function elementChildren(element: MathElement): MathElement[] {
  return element.children.filter(isElement);
}

/** All text below `node`, concatenated. */
export function textOf(node: MathNode): string {
  if (!isElement(node)) return node.text;
  let text = "";
  for (const child of node.children) text += textOf(child);
  return text;
}

/**
 * Renders LaTeX to MathML. With `strict`, bad LaTeX throws; otherwise the renderer
 * reports it in its output, which then holds no `math` element.
 */
export function latexToMathml(latex: string, displayMode: boolean, strict = false): string {
  return katex.renderToString(latex, {
    output: "mathml",
    displayMode,
    throwOnError: strict,
  });
}

/** True when the renderer's output is its report of LaTeX it could not read. */
export function isRendererError(mathml: string): boolean {
  return mathml.startsWith('<span class="katex-error"');
}
