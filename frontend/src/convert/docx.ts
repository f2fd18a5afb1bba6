// Recognised Markdown to a Word document.
import {
  AlignmentType,
  BorderStyle,
  ConcreteHyperlink,
  Document,
  HeadingLevel,
  HighlightColor,
  LevelFormat,
  Math as OfficeMath,
  Packer,
  PageOrientation,
  Paragraph,
  ShadingType,
  Tab,
  Table,
  TableCell,
  TableRow,
  TextRun,
  WidthType,
  XmlComponent,
  uniqueId,
  type IBorderOptions,
  type IContext,
  type IParagraphOptions,
  type IXmlableObject,
  type IRunOptions,
  type MathComponent,
  type ParagraphChild,
} from "docx";
import { childNodesOf, descendantsNamed, parseHtmlFragment, renderedText, tagName, TEXT_NODE } from "./html";
import { childrenOf, descendantValues, parseMarkdown, withHardBreaks, type MdNode } from "./markdown";
import { isRendererError, latexToMathml } from "./mathml";
import { mathmlToOmml } from "./omml";
import { BoundedMemo } from "./memo";

/** A body element of a Word document, not yet bound to one. */
export type DocxBlock = Paragraph | Table;

export const NUMBERING_REFERENCE = "default-numbering";

interface RunFormat {
  bold: boolean;
  italics: boolean;
  strike: boolean;
}

const PLAIN: RunFormat = { bold: false, italics: false, strike: false };

const HEADINGS = [
  HeadingLevel.HEADING_1,
  HeadingLevel.HEADING_2,
  HeadingLevel.HEADING_3,
  HeadingLevel.HEADING_4,
  HeadingLevel.HEADING_5,
];

const CODE_FONT = "Courier New";
const MATH_FONT = "Cambria Math";

const CELL_BORDER: IBorderOptions = { style: BorderStyle.SINGLE, size: 1, color: "000000" };
const CELL_BORDERS = { top: CELL_BORDER, bottom: CELL_BORDER, left: CELL_BORDER, right: CELL_BORDER };
const CODE_BORDER: IBorderOptions = { style: BorderStyle.SINGLE, size: 1, color: "EEEEEE" };
const QUOTE_BORDER: IBorderOptions = { style: BorderStyle.SINGLE, size: 6, color: "888888", space: 12 };
const RULE_BORDER: IBorderOptions = { style: BorderStyle.SINGLE, size: 6, color: "000000" };

/** Maps one Markdown text to Word body blocks, formulas included. */
export async function markdownToDocxBlocks(markdown: string): Promise<DocxBlock[]> {
  return blocksOf(childrenOf(parseMarkdown(markdown) as MdNode));
}

function blocksOf(nodes: readonly MdNode[]): DocxBlock[] {
  const out: DocxBlock[] = [];
  for (const node of nodes) out.push(...blockToDocx(node));
  return out;
}

function blockToDocx(node: MdNode): DocxBlock[] {
  switch (node.type) {
    case "heading": {
      const depth = node.depth ?? 1;
      const heading = depth >= 1 && depth <= 5 ? HEADINGS[depth - 1] : HeadingLevel.HEADING_6;
      return [
        paragraphWith(`heading ${heading}`, { heading, spacing: { before: 240, after: 120 } }, inlineRuns(childrenOf(node), PLAIN)),
      ];
    }
    case "paragraph":
      return [paragraphWith("body", { spacing: { before: 120, after: 120 } }, inlineRuns(childrenOf(node), PLAIN))];
    case "list":
      return listBlocks(node, 0);
    case "table":
      return [markdownTable(node)];
    case "blockquote":
      return childrenOf(node).flatMap((child) =>
        child.type === "paragraph"
          ? [
              paragraphWith(
                "quote",
                { indent: { left: 720 }, border: { left: QUOTE_BORDER }, spacing: { after: 120 } },
                inlineRuns(childrenOf(child), PLAIN),
              ),
            ]
          : blockToDocx(child),
      );
    case "code":
      return [codeParagraph(node.value ?? "")];
    case "math":
      return [displayFormula(node.value ?? "")];
    case "html":
      return htmlBlocks(node.value ?? "");
    case "thematicBreak":
      return [paragraphWith("rule", { border: { bottom: RULE_BORDER }, spacing: { before: 120, after: 120 } }, [])];
    case "definition":
    case "footnoteDefinition":
      return [];
    default:
      if (typeof node.value === "string") {
        return [new Paragraph({ children: [new TextRun(node.value)] })];
      }
      return [];
  }
}

function codeParagraph(code: string): Paragraph {
  const lines = code.split("\n");
  return paragraphWith(
    "code",
    {
      border: { top: CODE_BORDER, bottom: CODE_BORDER, left: CODE_BORDER, right: CODE_BORDER },
      shading: { type: ShadingType.CLEAR, color: "auto", fill: "F5F5F5" },
      spacing: { before: 120, after: 120 },
    },
    lines.map(
      (line, index) => new TextRun({ text: line, font: CODE_FONT, size: 20, break: index > 0 ? 1 : undefined }),
    ),
  );
}

// ---------------------------------------------------------------------------
// Lists

function listBlocks(list: MdNode, level: number): DocxBlock[] {
  const out: DocxBlock[] = [];
  const ordered = list.ordered === true;
  for (const item of childrenOf(list)) {
    for (const child of childrenOf(item)) {
      if (child.type === "list") {
        out.push(...listBlocks(child, level + 1));
      } else if (child.type === "paragraph") {
        const children = inlineRuns(childrenOf(child), PLAIN);
        // Every numbered paragraph refers to the document's single instance, so
        // the count runs on across lists and pages.
        out.push(
          ordered
            ? paragraphWith(
                `numbered ${level}`,
                { style: "ListParagraph", numbering: { reference: NUMBERING_REFERENCE, level } },
                children,
              )
            : paragraphWith(
                `bullet ${level}`,
                { style: "ListParagraph", bullet: { level }, indent: { left: 720 * (level + 1), hanging: 260 } },
                children,
              ),
        );
      } else {
        out.push(...blockToDocx(child));
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Tables

function markdownTable(table: MdNode): Table {
  const rows = childrenOf(table);
  const widest = Math.max(1, ...rows.map((row) => childrenOf(row).length));
  return new Table({
    width: { size: 100, type: WidthType.PERCENTAGE },
    columnWidths: new Array<number>(widest).fill(100),
    rows: rows.map((row) => {
      const cells = childrenOf(row);
      const properties = sharedCellProperties(cells.length);
      return new TableRow({
        children: cells.map(
          (cell) => new MarkdownTableCell(properties, new Paragraph({ children: inlineRuns(childrenOf(cell), PLAIN) })),
        ),
      });
    }),
  });
}

/**
 * Properties shared by many blocks of a document: those of every paragraph of
 * a kind (body text, a heading level, a list level...) and those of the cells
 * of Markdown table rows with as many cells. docx would build, prepare and
 * write a dozen components for each block's properties; for a document of many
 * tables and lists that is a third of its time. Here they are built as docx
 * builds them, for a template block, prepared once per document (colours are
 * written against the document's theme, and a list's numbering is registered
 * with the document), and every block writes that result, which the writer
 * only reads.
 */
class SharedProperties extends XmlComponent {
  private readonly prepared = new WeakMap<object, IXmlableObject | undefined>();

  constructor(
    private readonly element: string,
    private readonly template: XmlComponent,
  ) {
    super(element);
  }

  override prepForXml(context: IContext): IXmlableObject | undefined {
    const document: object = context.file ?? this;
    if (!this.prepared.has(document)) {
      const block = this.template.prepForXml(context);
      const parts = block ? (Object.values(block)[0] as unknown) : undefined;
      const properties = Array.isArray(parts)
        ? (parts as IXmlableObject[]).find((part) => this.element in part)
        : undefined;
      this.prepared.set(document, properties);
    }
    return this.prepared.get(document);
  }
}

const sharedProperties = new BoundedMemo<SharedProperties>(512);

/**
 * A paragraph of the kind `kind`, which always has the properties `options`.
 * Its own properties stay empty, so docx leaves them out and writes the shared
 * ones in their place. (The document has a single section, so no paragraph is
 * given the section's properties, which would go into its own.)
 */
function paragraphWith(kind: string, options: Omit<IParagraphOptions, "children">, children: ParagraphChild[]): Paragraph {
  const properties = sharedProperties.get(
    `paragraph ${kind}`,
    () => new SharedProperties("w:pPr", new Paragraph({ ...options, children: [] })),
  );
  return new Paragraph({ children: [properties as unknown as ParagraphChild, ...children] });
}

function sharedCellProperties(cells: number): SharedProperties {
  return sharedProperties.get(
    `cell of ${cells}`,
    () =>
      new SharedProperties(
        "w:tcPr",
        new TableCell({
          children: [new Paragraph({})],
          width: { size: 100 / cells, type: WidthType.PERCENTAGE },
          borders: CELL_BORDERS,
        }),
      ),
  );
}

/** A Markdown table cell: one paragraph after the shared properties of its row's cells. */
class MarkdownTableCell extends TableCell {
  constructor(properties: SharedProperties, paragraph: Paragraph) {
    // The cell's own properties stay empty, so docx leaves them out.
    super({ children: [properties as unknown as Paragraph, paragraph] });
  }

  // The cell has a width of its own (in its properties), which the table's
  // column widths don't replace, just as docx leaves a cell's own width.
  override setColumnWidth(): void {}
}

// ---------------------------------------------------------------------------
// Inline content

function runOptions(format: RunFormat): Pick<IRunOptions, "bold" | "italics" | "strike"> {
  return {
    bold: format.bold || undefined,
    italics: format.italics || undefined,
    strike: format.strike || undefined,
  };
}

function inlineRuns(nodes: readonly MdNode[], format: RunFormat): ParagraphChild[] {
  const out: ParagraphChild[] = [];
  for (const node of withHardBreaks(nodes)) out.push(...inlineToDocx(node, format));
  return out;
}

function inlineToDocx(node: MdNode, format: RunFormat): ParagraphChild[] {
  switch (node.type) {
    case "text":
      return [new TextRun({ text: node.value ?? "", ...runOptions(format) })];
    case "strong":
      return inlineRuns(childrenOf(node), { ...format, bold: true });
    case "emphasis":
      return inlineRuns(childrenOf(node), { ...format, italics: true });
    case "delete":
      return inlineRuns(childrenOf(node), { ...format, strike: true });
    case "inlineCode":
      return [
        new TextRun({
          text: node.value ?? "",
          font: CODE_FONT,
          highlight: HighlightColor.LIGHT_GRAY,
          ...runOptions(format),
        }),
      ];
    case "inlineMath":
      return [inlineFormula(node.value ?? "")];
    case "link":
      return [
        new ReusableHyperlink(node.url ?? "", [
          new TextRun({ text: descendantValues(node), style: "Hyperlink", ...runOptions(format) }),
        ]) as unknown as ParagraphChild,
      ];
    case "html":
      return inlineHtml(node.value ?? "", format);
    case "image":
      return [new TextRun({ text: `[Image: ${node.alt || "image"}]`, color: "888888" })];
    case "break":
      return [new TextRun({ break: 1 })];
    case "footnoteReference":
    case "imageReference":
      return [];
    default:
      if (typeof node.value === "string" && node.value !== "") {
        return [new TextRun({ text: node.value, ...runOptions(format) })];
      }
      return inlineRuns(childrenOf(node), format);
  }
}

const HYPERLINK_RELATIONSHIP = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink";
// Word's limit for a hyperlink's anchor; longer fragments stay in the target.
const MAX_ANCHOR_LENGTH = 255;

/**
 * An external hyperlink that can be written into any number of documents.
 * docx's own one is replaced, inside its paragraph, by a link to a
 * relationship of the first document it is written to; a later document then
 * holds a link to a relationship it lacks, which Word reports as unreadable
 * content. This one adds its relationship to each document it is written to.
 */
class ReusableHyperlink extends XmlComponent {
  constructor(
    private readonly link: string,
    private readonly children: ParagraphChild[],
  ) {
    super("w:hyperlink");
  }

  override prepForXml(context: IContext): IXmlableObject | undefined {
    // The fragment goes into the anchor, as docx writes external links.
    const hash = this.link.indexOf("#");
    const fragment = hash > 0 ? this.link.length - hash - 1 : 0;
    const split = fragment > 0 && fragment <= MAX_ANCHOR_LENGTH;
    const target = split ? this.link.slice(0, hash) : this.link;
    const anchor = split ? this.link.slice(hash + 1) : undefined;
    const concrete = new ConcreteHyperlink(this.children, uniqueId(), anchor, this.link);
    context.viewWrapper.Relationships.addRelationship(concrete.linkId, HYPERLINK_RELATIONSHIP, target, "External");
    return concrete.prepForXml(context);
  }
}

function inlineHtml(html: string, format: RunFormat): ParagraphChild[] {
  const out: ParagraphChild[] = [];
  const visit = (node: Node) => {
    for (const child of childNodesOf(node)) {
      if (child.nodeType === TEXT_NODE) {
        const text = child.nodeValue ?? "";
        if (text) out.push(new TextRun({ text, ...runOptions(format) }));
      } else {
        visit(child);
      }
    }
  };
  visit(parseHtmlFragment(html));
  return out;
}

// ---------------------------------------------------------------------------
// Formulas

// Office math of each formula, by display mode and LaTeX. The components are
// shared between the places a formula appears: docx copies them into each
// formula and never changes them while writing.
const formulaComponents = new BoundedMemo<MathComponent[]>(2000);

function formulaMath(latex: string, displayMode: boolean): OfficeMath {
  const children = formulaComponents.get(`${displayMode ? "display" : "inline"}:${latex}`, () => {
    const mathml = latexToMathml(latex, displayMode);
    // The renderer reports LaTeX it cannot read in place of the formula; taking
    // that as a failure keeps the source in the document instead of an empty formula.
    if (isRendererError(mathml)) throw new Error("the formula could not be rendered");
    return mathmlToOmml(mathml);
  });
  return new OfficeMath({ children });
}

function displayFormula(latex: string): Paragraph {
  try {
    return paragraphWith("display formula", { spacing: { before: 120, after: 120 } }, [formulaMath(latex, true)]);
  } catch {
    return new Paragraph({ children: [new TextRun({ text: latex, font: MATH_FONT })] });
  }
}

function inlineFormula(latex: string): ParagraphChild {
  try {
    return formulaMath(latex, false);
  } catch {
    return new TextRun({ text: latex, font: MATH_FONT });
  }
}

// ---------------------------------------------------------------------------
// Raw HTML blocks

function htmlBlocks(html: string): DocxBlock[] {
  const out: DocxBlock[] = [];
  // Text is laid out as a browser would: source line breaks and runs of white
  // space are one space, and none is kept at a paragraph's start or end.
  let pending: Array<string | null> = [];
  const close = () => {
    const items = pending;
    pending = [];
    const last = items.length - 1;
    const runs: ParagraphChild[] = [];
    items.forEach((item, index) => {
      if (item === null) {
        runs.push(new TextRun({ break: 1 }));
        return;
      }
      let text = item;
      if (index === 0 || items[index - 1] === null) text = text.replace(/^ /, "");
      if (index === last || items[index + 1] === null) text = text.replace(/ $/, "");
      if (text) runs.push(new TextRun(text));
    });
    if (runs.length > 0) out.push(new Paragraph({ children: runs }));
  };
  const walk = (node: Node, preserve: boolean) => {
    for (const child of childNodesOf(node)) {
      if (child.nodeType === TEXT_NODE) {
        const raw = child.nodeValue ?? "";
        if (preserve) {
          raw.split("\n").forEach((line, index) => {
            if (index > 0) pending.push(null);
            if (line) pending.push(line);
          });
          continue;
        }
        let text = raw.replace(/[ \t\n\r\f]+/g, " ");
        const previous = pending[pending.length - 1];
        if ((previous === undefined || previous === null || previous.endsWith(" ")) && text.startsWith(" ")) {
          text = text.slice(1);
        }
        if (text) pending.push(text);
        continue;
      }
      const name = tagName(child);
      switch (name) {
        case "":
          break;
        case "table": {
          close();
          const table = htmlTable(child as Element);
          if (table) out.push(table);
          break;
        }
        case "br":
          pending.push(null);
          break;
        case "p":
        case "div":
          close();
          walk(child, preserve);
          close();
          break;
        default:
          walk(child, preserve || name === "pre");
      }
    }
  };
  walk(parseHtmlFragment(html), false);
  close();
  return out;
}

// HTML's own limits for spans.
const MAX_COLSPAN = 1000;
const MAX_ROWSPAN = 65534;

function spanOf(cell: Element, name: string, max: number): number {
  const value = Number.parseInt((cell.getAttribute(name) ?? "").trim(), 10);
  if (!Number.isFinite(value) || value <= 1) return 1;
  return Math.min(value, max);
}

function htmlTable(table: Element): Table | null {
  const rows: TableRow[] = [];
  for (const tr of descendantsNamed(table, ["tr"])) {
    const cells = descendantsNamed(tr, ["td", "th"]);
    if (cells.length === 0) continue;
    rows.push(
      new TableRow({
        children: cells.map((cell) => {
          const columnSpan = spanOf(cell, "colspan", MAX_COLSPAN);
          const rowSpan = spanOf(cell, "rowspan", MAX_ROWSPAN);
          return new TableCell({
            children: [new Paragraph({ children: textWithBreaks(renderedText(cell)) })],
            columnSpan: columnSpan > 1 ? columnSpan : undefined,
            rowSpan: rowSpan > 1 ? rowSpan : undefined,
            borders: CELL_BORDERS,
          });
        }),
      }),
    );
  }
  if (rows.length === 0) return null;
  return new Table({ width: { size: 100, type: WidthType.PERCENTAGE }, rows });
}

/** Runs showing `text`: a run per line, each after the first opening with a break, tabs as tabs. */
function textWithBreaks(text: string): ParagraphChild[] {
  if (!text) return [];
  return text.split("\n").map((line, index) => {
    const children: Array<string | Tab> = [];
    line.split("\t").forEach((part, partIndex) => {
      if (partIndex > 0) children.push(new Tab());
      if (part) children.push(part);
    });
    return new TextRun({ children, break: index > 0 ? 1 : undefined });
  });
}

// ---------------------------------------------------------------------------
// The document

const NUMBERING_LEVELS = [0, 1, 2, 3, 4, 5].map((level) => ({
  level,
  format: LevelFormat.DECIMAL,
  text: `%${level + 1}.`,
  alignment: AlignmentType.START,
  style: { paragraph: { indent: { left: 720 * (level + 1), hanging: 260 } } },
}));

/** Builds one Word document holding `blocks` in order and returns the DOCX bytes. */
export async function buildDocx(blocks: readonly DocxBlock[]): Promise<Uint8Array> {
  const document = newDocument(blocks);
  findTheOnlySectionOnce(document);
  return Packer.pack(document, "uint8array");
}

/** A Word document as this application writes them, holding `blocks` in order. */
export function newDocument(blocks: readonly DocxBlock[]): Document {
  return new Document({
    creator: "Un-named",
    lastModifiedBy: "Un-named",
    revision: 1,
    numbering: { config: [{ reference: NUMBERING_REFERENCE, levels: NUMBERING_LEVELS }] },
    sections: [
      {
        properties: {
          page: {
            size: { width: 11906, height: 16838, orientation: PageOrientation.PORTRAIT },
            margin: { top: 1440, right: 1440, bottom: 1440, left: 1440, header: 708, footer: 708, gutter: 0 },
          },
          grid: { linePitch: 360 },
        },
        children: [...blocks],
      },
    ],
  });
}

/**
 * Every table is sized against the section it belongs to, which docx finds by
 * scanning the body from the table to the body's end, so a long document's
 * tables cost time growing with the square of its length (a third of a second
 * for 1,000 pages). The document has one section, which governs every block:
 * the answer is the same for every table and is looked up once.
 */
function findTheOnlySectionOnce(document: Document): void {
  const body = document.Document.View.Body;
  const lookUp = body.getSectionPropertiesFor.bind(body);
  let found = false;
  let section: ReturnType<typeof lookUp>;
  body.getSectionPropertiesFor = (child) => {
    if (!found) {
      section = lookUp(child);
      found = true;
    }
    return section;
  };
}
