// Recognised Markdown to plain text.
import { latexToAsciiMath } from "./asciimath";
import { htmlToText } from "./html";
import { BoundedMemo } from "./memo";
import { childrenOf, descendantValues, parseMarkdown, withHardBreaks, type MdNode } from "./markdown";

/** Plain text of `markdown`: lines separated by line feeds, blocks by an empty line. */
export function markdownToText(markdown: string): string {
  if (!markdown) return "";
  const texts = blockListTexts(childrenOf(parseMarkdown(markdown) as MdNode));
  return texts.join("\n\n").trim();
}

function blockListTexts(nodes: readonly MdNode[]): string[] {
  const texts: string[] = [];
  for (const node of nodes) {
    for (const text of blockTexts(node)) if (text) texts.push(text);
  }
  return texts;
}

// Formulas as text, by LaTeX (the source itself where it has no ASCIIMath form).
const formulaTexts = new BoundedMemo<string>(2000);

function formulaText(latex: string): string {
  return formulaTexts.get(latex, () => {
    try {
      return latexToAsciiMath(latex);
    } catch {
      return latex;
    }
  });
}

function blockTexts(node: MdNode): string[] {
  switch (node.type) {
    case "heading":
    case "paragraph":
      return [inlineText(childrenOf(node))];
    case "list":
      return [listLines(node, 0).join("\n")];
    case "table":
      return [
        childrenOf(node)
          .map((row) =>
            childrenOf(row)
              // A row is one line: a line break inside a cell reads as a space.
              .map((cell) => inlineText(childrenOf(cell), " "))
              .join("\t"),
          )
          .join("\n"),
      ];
    case "blockquote": {
      const texts: string[] = [];
      for (const child of childrenOf(node)) {
        const childTexts = child.type === "paragraph" ? [inlineText(childrenOf(child))] : blockTexts(child);
        for (const text of childTexts) if (text) texts.push(text);
      }
      return [
        texts
          .map((text) =>
            text
              .split("\n")
              .map((line) => `> ${line}`)
              .join("\n"),
          )
          .join("\n\n"),
      ];
    }
    case "code":
      return [node.value ?? ""];
    case "math":
      return [formulaText(node.value ?? "")];
    case "html":
      return [htmlToText(node.value ?? "")];
    case "thematicBreak":
      return ["---"];
    case "definition":
    case "footnoteDefinition":
      return [];
    default:
      return typeof node.value === "string" ? [node.value] : [];
  }
}

function listLines(list: MdNode, level: number): string[] {
  const lines: string[] = [];
  const ordered = list.ordered === true;
  let counter = typeof list.start === "number" ? list.start : 1;
  const indent = "  ".repeat(level);
  for (const item of childrenOf(list)) {
    const marker = ordered ? `${counter++}. ` : "- ";
    const continuation = " ".repeat(marker.length);
    let first = true;
    const add = (text: string) => {
      lines.push(indent + (first ? marker : continuation) + text);
      first = false;
    };
    for (const child of childrenOf(item)) {
      if (child.type === "list") {
        lines.push(...listLines(child, level + 1));
      } else if (child.type === "paragraph") {
        add(inlineText(childrenOf(child)));
      } else {
        for (const text of blockTexts(child)) if (text) add(text);
      }
    }
  }
  return lines;
}

/** Inline text; a hard line break gives `lineBreak`. */
function inlineText(nodes: readonly MdNode[], lineBreak = "\n"): string {
  let text = "";
  for (const node of withHardBreaks(nodes)) text += inlineNodeText(node, lineBreak);
  return text;
}

function inlineNodeText(node: MdNode, lineBreak: string): string {
  switch (node.type) {
    case "text":
    case "inlineCode":
      return node.value ?? "";
    case "strong":
    case "emphasis":
    case "delete":
      return inlineText(childrenOf(node), lineBreak);
    case "inlineMath":
      return formulaText(node.value ?? "");
    case "link":
      return descendantValues(node);
    case "html":
      return htmlToText(node.value ?? "");
    case "image":
      return `[Image: ${node.alt || "image"}]`;
    case "break":
      return lineBreak;
    case "footnoteReference":
    case "imageReference":
      return "";
    default:
      if (typeof node.value === "string" && node.value !== "") return node.value;
      return inlineText(childrenOf(node), lineBreak);
  }
}
