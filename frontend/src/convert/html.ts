// HTML fragments inside recognised Markdown: parsing and rendered text.
//
// The page uses the browser's DOMParser. Node (tests, command-line tools) has
// none, so a parser can be installed with `setHtmlParser` (see node-dom.ts).
// Only node types and tag names are used here, never global constructors such
// as `Node` or `Element`, so any standards-following DOM implementation works.

export interface HtmlParser {
  parseFromString(source: string, type: "text/html"): Document;
}

let installedParser: HtmlParser | null = null;
let browserParser: HtmlParser | null = null;

/** Installs the HTML parser used outside the browser; `null` returns to the global DOMParser. */
export function setHtmlParser(parser: HtmlParser | null): void {
  installedParser = parser;
}

function currentParser(): HtmlParser {
  if (installedParser) return installedParser;
  if (!browserParser) {
    if (typeof DOMParser === "undefined") {
      throw new Error("no HTML parser is available (install one with setHtmlParser)");
    }
    browserParser = new DOMParser();
  }
  return browserParser;
}

/** Parses `html` as a fragment and returns the element holding its nodes. */
export function parseHtmlFragment(html: string): Element {
  const doc = currentParser().parseFromString(html, "text/html");
  return doc.body ?? doc.documentElement;
}

export const TEXT_NODE = 3;
export const ELEMENT_NODE = 1;

export function tagName(node: Node): string {
  return node.nodeType === ELEMENT_NODE ? node.nodeName.toLowerCase() : "";
}

export function childNodesOf(node: Node): Node[] {
  return Array.from(node.childNodes);
}

/** Every descendant element of `root` with one of `names`, in document order. */
export function descendantsNamed(root: Node, names: readonly string[]): Element[] {
  const found: Element[] = [];
  const visit = (node: Node) => {
    for (const child of childNodesOf(node)) {
      if (child.nodeType !== ELEMENT_NODE) continue;
      if (names.includes(tagName(child))) found.push(child as Element);
      visit(child);
    }
  };
  visit(root);
  return found;
}

// ---------------------------------------------------------------------------
// Rendered text by the innerText rules, computed from tag names alone: a page
// parsed by DOMParser is never laid out, and the browsers then give plain
// textContent, while Node DOMs don't implement the rules faithfully either.

const SKIPPED = new Set([
  "script", "style", "template", "noscript", "head", "title", "meta", "link", "base",
  "iframe", "object", "embed", "noembed", "noframes", "datalist", "param", "source",
  "track", "area", "canvas",
]);

// Elements laid out as blocks by the default style sheet.
const BLOCKS = new Set([
  "address", "article", "aside", "blockquote", "body", "center", "dd", "details", "dialog",
  "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form",
  "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "html", "legend", "li",
  "listing", "main", "menu", "nav", "ol", "plaintext", "pre", "search", "section", "summary",
  "ul", "xmp", "caption", "table", "thead", "tbody", "tfoot",
]);

const PRESERVING = new Set(["pre", "listing", "plaintext", "xmp", "textarea"]);

type Item =
  | { kind: "text"; text: string; preserve: boolean }
  | { kind: "br" }
  | { kind: "tab" }
  | { kind: "gap"; count: number };

/**
 * Which cells and rows are last in their row or table, each found once: asked
 * anew for every cell and row, a long table cost time growing with the square
 * of its length (half a minute for 2,000 rows).
 */
class TableLayout {
  private readonly lastCells = new Map<Node, Node | null>();
  private readonly lastRows = new Map<Node, Node | null>();

  /** True when a `td` or `th` follows `cell` among its siblings. */
  hasLaterCell(cell: Node): boolean {
    return this.lastNamedChild(this.lastCells, cell, ["td", "th"]) !== cell;
  }

  /** True when `row` is followed by another row of its table. */
  hasLaterRow(row: Node): boolean {
    // Rows of one table may sit in different sections (thead, tbody...).
    const table = owningTable(row);
    if (!table) return this.lastNamedChild(this.lastRows, row, ["tr"]) !== row;
    let last = this.lastRows.get(table);
    if (last === undefined) {
      const rows = descendantsNamed(table, ["tr"]).filter((tr) => owningTable(tr) === table);
      last = rows[rows.length - 1] ?? null;
      this.lastRows.set(table, last);
    }
    return last !== row;
  }

  private lastNamedChild(cache: Map<Node, Node | null>, node: Node, names: readonly string[]): Node | null {
    const parent = node.parentNode;
    // Without a parent, nothing follows.
    if (!parent) return node;
    let last = cache.get(parent);
    if (last === undefined) {
      last = null;
      for (const child of childNodesOf(parent)) if (names.includes(tagName(child))) last = child;
      cache.set(parent, last);
    }
    return last;
  }
}

function owningTable(node: Node): Node | null {
  let table: Node | null = node.parentNode;
  while (table && tagName(table) !== "table") table = table.parentNode;
  return table;
}

function collectItems(node: Node, items: Item[], preserve: boolean, isRoot: boolean, layout: TableLayout): void {
  if (node.nodeType === TEXT_NODE) {
    const text = node.nodeValue ?? "";
    if (text) items.push({ kind: "text", text, preserve });
    return;
  }
  if (node.nodeType !== ELEMENT_NODE) return;
  const name = tagName(node);
  if (!isRoot && SKIPPED.has(name)) return;
  if (name === "br") {
    items.push({ kind: "br" });
    return;
  }
  const inner = preserve || PRESERVING.has(name);
  let before = 0;
  let after = 0;
  if (!isRoot) {
    if (name === "p") {
      before = after = 2;
    } else if (BLOCKS.has(name)) {
      before = after = 1;
    }
  }
  if (before) items.push({ kind: "gap", count: before });
  for (const child of childNodesOf(node)) collectItems(child, items, inner, false, layout);
  if (!isRoot) {
    if ((name === "td" || name === "th") && layout.hasLaterCell(node)) {
      items.push({ kind: "tab" });
    } else if (name === "tr" && layout.hasLaterRow(node)) {
      items.push({ kind: "gap", count: 1 });
    }
  }
  if (after) items.push({ kind: "gap", count: after });
}

const COLLAPSIBLE = /[ \t\n\r\f]+/g;

/**
 * The text `root` shows when rendered: white space collapsed, `br` as a line
 * feed, blocks set off by one line feed and `p` by two, table cells separated by
 * tabs and rows by line feeds, invisible elements skipped, and no line breaks at
 * the very start or end.
 */
export function renderedText(root: Node): string {
  const items: Item[] = [];
  collectItems(root, items, false, true, new TableLayout());

  // Within a line, collapsible white space behaves as in CSS: runs collapse to
  // one space, and spaces next to a line start or end vanish.
  const out: Array<string | number> = [];
  let line = "";
  let lineEndsInSpace = true;
  const flushLine = () => {
    if (lineEndsInSpace && line.endsWith(" ")) line = line.slice(0, -1);
    if (line) out.push(line);
    line = "";
    lineEndsInSpace = true;
  };
  for (const item of items) {
    switch (item.kind) {
      case "text": {
        if (item.preserve) {
          const parts = item.text.replace(/\r\n?/g, "\n").split("\n");
          parts.forEach((part, index) => {
            if (index > 0) {
              flushLine();
              out.push("\n");
            }
            line += part;
            lineEndsInSpace = false;
          });
          break;
        }
        let text = item.text.replace(COLLAPSIBLE, " ");
        if (lineEndsInSpace) text = text.replace(/^ /, "");
        if (text) {
          line += text;
          lineEndsInSpace = text.endsWith(" ");
        }
        break;
      }
      case "br":
        flushLine();
        out.push("\n");
        break;
      case "tab":
        flushLine();
        out.push("\t");
        break;
      case "gap":
        flushLine();
        out.push(item.count);
        break;
    }
  }
  flushLine();

  // Required line breaks: dropped at both ends, a run of them becomes as many
  // line feeds as its largest member asks for.
  let start = 0;
  while (start < out.length && typeof out[start] === "number") start++;
  let end = out.length;
  while (end > start && typeof out[end - 1] === "number") end--;
  let result = "";
  let pending = 0;
  for (let i = start; i < end; i++) {
    const item = out[i];
    if (typeof item === "number") {
      pending = Math.max(pending, item);
    } else {
      if (pending) result += "\n".repeat(pending);
      pending = 0;
      result += item;
    }
  }
  // Line breaks from `br` at the very ends go as well.
  return result.replace(/^\n+|\n+$/g, "");
}

/** The rendered text of an HTML fragment. */
export function htmlToText(html: string): string {
  if (!html) return "";
  return renderedText(parseHtmlFragment(html));
}
