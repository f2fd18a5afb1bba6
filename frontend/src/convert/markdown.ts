// Reading recognised Markdown: CommonMark with the GFM extensions and $ math.
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import type { Root } from "mdast";
import type { Processor } from "unified";

/** A tree transform run after parsing (the shape the Markdown reader's extensions use). */
type Transform = (tree: Root) => Root | undefined | void;

interface FromMarkdownExtension {
  enter?: Record<string, unknown>;
  transforms?: Transform[];
  [key: string]: unknown;
}

// Text that GFM's literal autolinks (URLs, www. addresses, e-mail, mailto: and
// xmpp: addresses) can start in: each of their patterns needs one of these.
const AUTOLINK_LITERAL_HINT = /@|https?:\/\/|www\./i;

function mayHoldAutolinkLiteral(node: MdNode): boolean {
  if (node.type === "text" && typeof node.value === "string") return AUTOLINK_LITERAL_HINT.test(node.value);
  const children = node.children;
  if (!Array.isArray(children)) return false;
  for (const child of children) if (mayHoldAutolinkLiteral(child)) return true;
  return false;
}

function guardAutolinkTransforms(extension: unknown): unknown {
  if (Array.isArray(extension)) return extension.map(guardAutolinkTransforms);
  const candidate = extension as FromMarkdownExtension | null;
  if (!candidate || typeof candidate !== "object" || !candidate.enter || !("literalAutolink" in candidate.enter)) {
    return extension;
  }
  const transforms = candidate.transforms ?? [];
  return {
    ...candidate,
    transforms: transforms.map(
      (transform): Transform =>
        (tree) => (mayHoldAutolinkLiteral(tree as MdNode) ? transform(tree) : undefined),
    ),
  };
}

/**
 * Runs GFM's search for literal autolinks only on trees with text it could
 * match. The search walks the whole tree once per pattern (four times) for
 * every page, which cost about an eighth of reading a page, yet the tokenizer has
 * already linked every address it could: the search only finds those it left
 * split (by a character reference or an escape). Where no text holds even the
 * start of an address it changes nothing, so the tree is the same either way.
 */
function autolinkLiteralsOnlyWhereTheyMayBe(this: Processor): void {
  const data = this.data();
  if (data.fromMarkdownExtensions) {
    data.fromMarkdownExtensions = guardAutolinkTransforms(data.fromMarkdownExtensions) as typeof data.fromMarkdownExtensions;
  }
}

interface NamedConstruct {
  name?: string;
}

type SyntaxExtension = Record<string, Record<string, unknown> | undefined>;

function withoutEmailAutolinks(extension: unknown): unknown {
  if (Array.isArray(extension)) return extension.map(withoutEmailAutolinks);
  const candidate = extension as SyntaxExtension | null;
  const text = candidate && typeof candidate === "object" ? candidate.text : undefined;
  if (!text) return extension;
  const kept: Record<string, unknown> = {};
  for (const [code, value] of Object.entries(text)) {
    const list = (Array.isArray(value) ? value : value ? [value] : []) as NamedConstruct[];
    const rest = list.filter((construct) => construct.name !== "emailAutolink");
    if (rest.length > 0) kept[code] = rest;
  }
  return { ...candidate, text: kept };
}

/**
 * Leaves out GFM's literal e-mail address construct. It is tried at the start
 * of every word and reads the word to its end before it fails, which cost
 * about a tenth of reading a page; it can only succeed on an "@", so for a
 * text without one the tree is the same without it (a failed try leaves
 * nothing behind, and the text the words were split into is joined again).
 */
function noEmailAutolinks(this: Processor): void {
  const data = this.data();
  if (data.micromarkExtensions) {
    data.micromarkExtensions = withoutEmailAutolinks(data.micromarkExtensions) as typeof data.micromarkExtensions;
  }
}

const base = unified()
  .use(remarkParse)
  .use(remarkGfm, { singleTilde: true })
  .use(remarkMath, { singleDollarTextMath: true })
  .use(autolinkLiteralsOnlyWhereTheyMayBe);
const processor = base().freeze();
const processorWithoutEmails = base().use(noEmailAutolinks).freeze();

/** The syntax tree of `text`; Markdown never fails to parse. */
export function parseMarkdown(text: string): Root {
  return (text.includes("@") ? processor : processorWithoutEmails).parse(text);
}

/** The fields of the tree's nodes that the conversions read. */
export interface MdNode {
  type: string;
  children?: MdNode[];
  value?: string;
  depth?: number;
  ordered?: boolean | null;
  start?: number | null;
  url?: string;
  alt?: string | null;
}

export function childrenOf(node: MdNode): MdNode[] {
  return Array.isArray(node.children) ? node.children : [];
}

/** The concatenated values of every node below `node` (a link's plain text). */
export function descendantValues(node: MdNode): string {
  let text = "";
  for (const child of childrenOf(node)) {
    if (typeof child.value === "string") text += child.value;
    text += descendantValues(child);
  }
  return text;
}

const BR_TAG = /^<br(?:\s[^>]*)?\/?>$/i;
const BREAK: MdNode = { type: "break" };

/** A hard line break: two trailing spaces or a backslash at a line's end, or an inline `<br>` tag. */
export function isHardBreak(node: MdNode): boolean {
  return node.type === "break" || (node.type === "html" && typeof node.value === "string" && BR_TAG.test(node.value.trim()));
}

/**
 * Inline nodes with every hard line break as a "break" node, and without the
 * spaces around it that a reader never sees (at the end of the line before it
 * and the start of the line after it).
 */
export function withHardBreaks(nodes: readonly MdNode[]): readonly MdNode[] {
  if (!nodes.some(isHardBreak)) return nodes;
  const out = nodes.map((node) => (isHardBreak(node) ? BREAK : node));
  for (let i = 0; i < out.length; i++) {
    if (out[i] !== BREAK) continue;
    const before = out[i - 1];
    if (before?.type === "text" && typeof before.value === "string") out[i - 1] = { ...before, value: before.value.replace(/[ \t]+$/, "") };
    const after = out[i + 1];
    if (after?.type === "text" && typeof after.value === "string") out[i + 1] = { ...after, value: after.value.replace(/^[ \t]+/, "") };
  }
  return out;
}
