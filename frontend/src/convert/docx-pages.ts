// A long Word document written page by page. Each page's blocks are written
// to XML as soon as the page is converted, and only that text is kept; making
// the document then joins the pages' XML into the body of an empty document
// and zips it. Writing a thousand pages at the end took most of a save's time,
// and holding their component trees until then most of its memory.
//
// The XML is what docx itself writes for the same blocks in one document: the
// blocks are prepared by docx, in a document of the same settings, and written
// out as docx writes prepared components. What docx fills in for the whole
// document (list numbers and the links' relationships) is kept with the page
// and filled in for each document it goes into.
import { Packer, type Document, type IContext, type IXmlableObject } from "docx";
import { NUMBERING_REFERENCE, newDocument, type DocxBlock } from "./docx";

/** One page's blocks as Word body XML, and the relationships it refers to. */
export interface DocxPage {
  /** The body XML; numbered paragraphs hold the placeholder of their list, numbered by the document. */
  readonly xml: string;
  /** The relationships (hyperlinks) the XML refers to, in order: id, type, target, target mode. */
  readonly relationships: ReadonlyArray<readonly [string, string, string, string | undefined]>;
  /** Whether the page has paragraphs of the document's numbered list. */
  readonly numbered: boolean;
}

// The placeholder docx writes as a numbered paragraph's list number, which the
// document replaces with its list's id.
const NUMBERED_LIST = `${NUMBERING_REFERENCE}-0`;
const NUMBERED_MARK = `w:val="{${NUMBERED_LIST}}"`;
const PLACEHOLDER = /\{([^{}]+)\}/g;

/**
 * The document pages are written in. It is never made into a file: blocks are
 * prepared against its settings (its page, for table widths; its styles and
 * lists), as they would be in the document they end up in.
 */
let writer: Document | null = null;

function pageWriter(): Document {
  writer ??= newDocument([]);
  return writer;
}

/** Writes one page's blocks; the blocks are not needed afterwards. */
export function writeDocxPage(blocks: readonly DocxBlock[]): DocxPage {
  const file = pageWriter();
  const relationships: Array<[string, string, string, string | undefined]> = [];
  const context: IContext = {
    file,
    viewWrapper: {
      View: file.Document.View,
      // Links add their relationship here instead of to a document's.
      Relationships: {
        addRelationship: (id: string | number, type: string, target: string, mode?: string) => {
          relationships.push([String(id), type, target, mode]);
        },
      },
    } as unknown as IContext["viewWrapper"],
    // Blocks are prepared as children of the body, which gives a table its
    // section (the document's only one) and so its width.
    stack: [file.Document.View.Body as unknown as IXmlableObject],
  };
  const out: string[] = [];
  for (const block of blocks) {
    const parts = block.writtenAs ?? [block];
    for (const part of parts) {
      const prepared = part.prepForXml(context);
      if (prepared !== undefined) writeXml(prepared, out);
    }
  }
  const xml = out.join("");
  return { xml, relationships, numbered: xml.includes(NUMBERED_MARK) };
}

const BODY_START = "<w:body>";
let skeleton: { before: string; after: string } | null = null;

/** document.xml of a document without blocks, split where the blocks go. */
function emptyDocumentXml(): { before: string; after: string } {
  if (!skeleton) {
    const file = newDocument([]);
    const out = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'];
    const prepared = file.Document.View.prepForXml({ file, viewWrapper: file.Document, stack: [] });
    if (!prepared) throw new Error("the empty Word document could not be written");
    writeXml(prepared, out);
    const xml = out.join("");
    const at = xml.indexOf(BODY_START);
    if (at < 0) throw new Error("the empty Word document has no body");
    skeleton = { before: xml.slice(0, at + BODY_START.length), after: xml.slice(at + BODY_START.length) };
  }
  return skeleton;
}

/** Builds one Word document holding the written pages in order and returns the DOCX bytes. */
export async function buildDocxFromPages(pages: readonly DocxPage[]): Promise<Uint8Array> {
  const document = newDocument([]);
  // Each document gets its own copy of the pages' relationships, so the same
  // pages can go into a partial export and then into the full document.
  const relationships = document.Document.Relationships;
  type Relationship = Parameters<typeof relationships.addRelationship>;
  for (const page of pages) {
    for (const [id, type, target, mode] of page.relationships) {
      relationships.addRelationship(id, type as Relationship[1], target, mode as Relationship[3]);
    }
  }
  if (pages.some((page) => page.numbered)) document.Numbering.createConcreteNumberingInstance(NUMBERING_REFERENCE, 0);
  const numbers = new Map(
    document.Numbering.ConcreteNumbering.map(({ reference, instance, restartedListId, numId }) => [
      restartedListId === undefined ? `${reference}-${instance}` : `${reference}-restart ${restartedListId}`,
      String(numId),
    ]),
  );
  const { before, after } = emptyDocumentXml();
  const body = pages.map((page) => page.xml.replace(PLACEHOLDER, (whole, key: string) => numbers.get(key) ?? whole));
  const xml = before + body.join("") + after;
  return Packer.pack(document, "uint8array", undefined, [{ path: "word/document.xml", data: xml }]);
}

// ---------------------------------------------------------------------------
// Writing prepared components, on one line, exactly as docx writes a part.

const ESCAPES: Record<string, string> = { "&": "&amp;", '"': "&quot;", "'": "&apos;", "<": "&lt;", ">": "&gt;" };
// Control characters XML cannot hold are left out.
const TO_ESCAPE = /[&"'<>\x00-\x08\x0B\x0C\x0E-\x1F]/g;

function escapeValue(value: unknown): string {
  return typeof value === "string" ? value.replace(TO_ESCAPE, (c) => ESCAPES[c] ?? "") : String(value);
}

function writeXml(data: IXmlableObject, out: string[]): void {
  const name = Object.keys(data)[0] as string | undefined;
  const values = name === undefined ? undefined : (data as Record<string, unknown>)[name];
  const start = out.length;
  out.push("");
  let attributes = "";
  let length = 0;
  const addAttributes = (attr: Record<string, unknown>) => {
    for (const key of Object.keys(attr)) attributes += ` ${key}="${escapeValue(attr[key])}"`;
  };
  if (typeof values === "object") {
    if (values !== null) {
      const { _attr: attr, _cdata: cdata } = values as { _attr?: Record<string, unknown>; _cdata?: string };
      if (attr) addAttributes(attr);
      if (cdata) {
        out.push(`<![CDATA[${cdata.replace(/\]\]>/g, "]]]]><![CDATA[>")}]]>`);
        length++;
      }
      if (Array.isArray(values)) {
        let isStringContent = false;
        let lastStart = out.length;
        length++;
        for (const value of values as unknown[]) {
          if (typeof value === "object" && value !== null) {
            if (Object.keys(value)[0] === "_attr") addAttributes((value as { _attr: Record<string, unknown> })._attr);
            else {
              lastStart = out.length;
              length++;
              writeXml(value as IXmlableObject, out);
            }
          } else {
            // Text replaces what the element held before it, as docx does.
            out.length = lastStart;
            isStringContent = true;
            out.push(value === undefined ? "" : escapeValue(value));
          }
        }
        if (!isStringContent) length++;
      }
    }
  } else {
    out.push(values === undefined ? "" : escapeValue(values));
    length++;
  }
  out[start] = (name ? `<${name}` : "") + attributes + (length > 0 ? (name ? ">" : "") : "/>");
  if (length === 0) return;
  out.push(name ? `</${name}>` : "");
}
