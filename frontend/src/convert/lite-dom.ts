// HTML parsing where the browser offers no DOMParser: inside a worker, which
// is where long documents are converted. parse5 follows the same HTML parsing
// rules as the browser, and the tree it builds is turned into the few node
// properties the conversions read (see html.ts), so a fragment converts to the
// same output on either side.
import { defaultTreeAdapter, parse, type DefaultTreeAdapterMap } from "parse5";
import type { HtmlParser } from "./html";

type Parse5Node = DefaultTreeAdapterMap["node"];

const ELEMENT = 1;
const TEXT = 3;
const COMMENT = 8;
const DOCUMENT = 9;
const DOCUMENT_TYPE = 10;
const HTML_NAMESPACE = "http://www.w3.org/1999/xhtml";

class LiteNode {
  readonly childNodes: LiteNode[] = [];
  parentNode: LiteNode | null = null;

  constructor(
    readonly nodeType: number,
    readonly nodeName: string,
    readonly nodeValue: string | null = null,
    private readonly attributes: ReadonlyMap<string, string> | null = null,
  ) {}

  getAttribute(name: string): string | null {
    return this.attributes?.get(name.toLowerCase()) ?? null;
  }

  /** The first child element named `name` (lower case), as `document.body` finds it. */
  childElement(name: string): LiteNode | null {
    return this.childNodes.find((child) => child.nodeType === ELEMENT && child.nodeName.toLowerCase() === name) ?? null;
  }

  get textContent(): string | null {
    if (this.nodeType === TEXT || this.nodeType === COMMENT) return this.nodeValue;
    if (this.nodeType === DOCUMENT || this.nodeType === DOCUMENT_TYPE) return null;
    return this.childNodes.map((child) => (child.nodeType === COMMENT ? "" : child.textContent ?? "")).join("");
  }
}

class LiteDocument extends LiteNode {
  constructor() {
    super(DOCUMENT, "#document");
  }

  get documentElement(): LiteNode | null {
    return this.childElement("html");
  }

  get body(): LiteNode | null {
    return this.documentElement?.childElement("body") ?? null;
  }
}

function convert(source: Parse5Node, parent: LiteNode): void {
  let node: LiteNode;
  if (defaultTreeAdapter.isTextNode(source)) {
    node = new LiteNode(TEXT, "#text", source.value);
  } else if (defaultTreeAdapter.isCommentNode(source)) {
    node = new LiteNode(COMMENT, "#comment", source.data);
  } else if (defaultTreeAdapter.isDocumentTypeNode(source)) {
    node = new LiteNode(DOCUMENT_TYPE, source.name);
  } else if (defaultTreeAdapter.isElementNode(source)) {
    // The browser's HTML elements answer their names in upper case; foreign ones (SVG, MathML) as written.
    const name = source.namespaceURI === HTML_NAMESPACE ? source.tagName.toUpperCase() : source.tagName;
    const attributes = new Map<string, string>();
    for (const attribute of source.attrs) {
      const qualified = attribute.prefix ? `${attribute.prefix}:${attribute.name}` : attribute.name;
      if (!attributes.has(qualified)) attributes.set(qualified, attribute.value);
    }
    node = new LiteNode(ELEMENT, name, null, attributes);
    // A template's content is a fragment of its own, not children (as in the browser).
  } else {
    return;
  }
  node.parentNode = parent;
  parent.childNodes.push(node);
  if (defaultTreeAdapter.isElementNode(source)) for (const child of source.childNodes) convert(child, node);
}

/** Parses a whole document, with scripting off as DOMParser does, into the nodes above. */
function parseDocument(html: string): LiteDocument {
  const parsed = parse(html, { scriptingEnabled: false });
  const document = new LiteDocument();
  for (const child of parsed.childNodes) convert(child, document);
  return document;
}

/** An HTML parser for the conversions that needs no browser DOM. */
export const liteHtmlParser: HtmlParser = {
  parseFromString: (source) => parseDocument(source) as unknown as Document,
};
