// Reading recognised Markdown: CommonMark with the GFM extensions and $ math.
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import type { Root } from "mdast";

const processor = unified()
  .use(remarkParse)
  .use(remarkGfm, { singleTilde: true })
  .use(remarkMath, { singleDollarTextMath: true })
  .freeze();

/** The syntax tree of `text`; Markdown never fails to parse. */
export function parseMarkdown(text: string): Root {
  return processor.parse(text);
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
