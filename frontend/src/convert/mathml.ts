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

/**
 * Parses XML with the general parser: every construct it knows (declarations,
 * comments, CDATA, line-end normalisation, lenient closing tags).
 */
export function parseXmlGeneral(xml: string): MathNode[] {
  return toNodes(xmlParser.parse(decodeCharacterReferences(xml)));
}

/** Parses XML text into a tree of elements and text nodes, in document order. */
export function parseXml(xml: string): MathNode[] {
  const decoded = decodeCharacterReferences(xml);
  return parsePlainXml(decoded) ?? toNodes(xmlParser.parse(decoded));
}

// ---------------------------------------------------------------------------
// The renderer's MathML is plain XML: elements, quoted attributes, text and the
// five XML escapes. Reading that directly is several times faster than the
// general parser, whose results it matches exactly (tested); anything else
// (declarations, comments, CDATA, carriage returns, other references, text
// outside the root, unbalanced or odd tags) goes to the general parser.

const SLASH = 47;
const EQUALS = 61;

const NAMED_ESCAPES = new Map([
  ["amp", "&"],
  ["lt", "<"],
  ["gt", ">"],
  ["quot", '"'],
  ["apos", "'"],
]);
const NAME = /^[A-Za-z_][\w.:-]*$/;
// Names the general parser refuses, and ones that would reach an object's prototype.
const RESERVED_NAMES = new Set(["__proto__", "constructor", "prototype"]);

function isSpace(code: number): boolean {
  return code === 32 || code === 9 || code === 10;
}

/** `text` with its escapes decoded, or null when it holds any other `&`. */
function unescape(text: string): string | null {
  let ampersand = text.indexOf("&");
  if (ampersand === -1) return text;
  let out = "";
  let done = 0;
  while (ampersand !== -1) {
    const semicolon = text.indexOf(";", ampersand);
    if (semicolon === -1) return null;
    const value = NAMED_ESCAPES.get(text.slice(ampersand + 1, semicolon));
    if (value === undefined) return null;
    out += text.slice(done, ampersand) + value;
    done = semicolon + 1;
    ampersand = text.indexOf("&", done);
  }
  return out + text.slice(done);
}

function validName(name: string): boolean {
  return NAME.test(name) && !RESERVED_NAMES.has(name);
}

/** True when `xml` is read directly, without the general parser. */
export function readsAsPlainXml(xml: string): boolean {
  return parsePlainXml(decodeCharacterReferences(xml)) !== null;
}

/** The tree of plain XML (see above), or null for XML outside that subset. */
function parsePlainXml(xml: string): MathNode[] | null {
  if (xml.indexOf("\r") !== -1) return null;
  const roots: MathNode[] = [];
  const stack: MathElement[] = [];
  const length = xml.length;
  let position = 0;
  while (position < length) {
    const open = xml.indexOf("<", position);
    const textEnd = open === -1 ? length : open;
    if (textEnd > position) {
      const current = stack[stack.length - 1];
      if (!current) return null;
      const text = unescape(xml.slice(position, textEnd));
      if (text === null) return null;
      current.children.push({ text });
    }
    if (open === -1) break;
    const close = xml.indexOf(">", open);
    if (close === -1) return null;
    if (xml.charCodeAt(open + 1) === SLASH) {
      const name = xml.slice(open + 2, close).trimEnd();
      const element = stack.pop();
      if (!element || element.name !== name) return null;
      if (stack.length === 0) roots.push(element);
      position = close + 1;
      continue;
    }
    // A start tag: the name, then name="value" pairs. Values hold no "<" or
    // ">", as the renderer escapes both.
    let cursor = open + 1;
    while (cursor < close && !isSpace(xml.charCodeAt(cursor)) && xml.charCodeAt(cursor) !== SLASH) cursor++;
    const name = xml.slice(open + 1, cursor);
    if (!validName(name)) return null;
    const element: MathElement = { name, attributes: {}, children: [] };
    let selfClosing = false;
    for (;;) {
      while (cursor < close && isSpace(xml.charCodeAt(cursor))) cursor++;
      if (cursor === close) break;
      if (xml.charCodeAt(cursor) === SLASH) {
        if (cursor + 1 !== close) return null;
        selfClosing = true;
        break;
      }
      const nameStart = cursor;
      while (cursor < close && xml.charCodeAt(cursor) !== EQUALS && !isSpace(xml.charCodeAt(cursor))) cursor++;
      const attribute = xml.slice(nameStart, cursor);
      if (!validName(attribute) || xml.charCodeAt(cursor) !== EQUALS) return null;
      const quote = xml.charAt(cursor + 1);
      if (quote !== '"' && quote !== "'") return null;
      const valueEnd = xml.indexOf(quote, cursor + 2);
      if (valueEnd === -1 || valueEnd > close) return null;
      const raw = xml.slice(cursor + 2, valueEnd);
      if (raw.indexOf("<") !== -1) return null;
      const value = unescape(raw);
      if (value === null || Object.prototype.hasOwnProperty.call(element.attributes, attribute)) return null;
      element.attributes[attribute] = value;
      cursor = valueEnd + 1;
      const next = xml.charCodeAt(cursor);
      if (cursor < close && !isSpace(next) && next !== SLASH) return null;
    }
    const parent = stack[stack.length - 1];
    if (parent) parent.children.push(element);
    if (selfClosing) {
      if (!parent) roots.push(element);
    } else {
      stack.push(element);
    }
    position = close + 1;
  }
  if (stack.length > 0) return null;
  return roots;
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
