// Querying the XML parts of produced packages (test helper).
import { isElement, parseXml, type MathElement, type MathNode } from "../mathml";

export type XmlElement = MathElement;

export function xmlRoot(xml: string): XmlElement[] {
  return parseXml(xml).filter(isElement);
}

/** Every element named `name` at or below `nodes`, in document order. */
export function findAll(nodes: readonly MathNode[] | XmlElement, name: string): XmlElement[] {
  const list = Array.isArray(nodes) ? nodes : [nodes as XmlElement];
  const found: XmlElement[] = [];
  const visit = (items: readonly MathNode[]) => {
    for (const item of items) {
      if (!isElement(item)) continue;
      if (item.name === name) found.push(item);
      visit(item.children);
    }
  };
  visit(list);
  return found;
}

export function first(nodes: readonly MathNode[] | XmlElement, name: string): XmlElement | undefined {
  return findAll(nodes, name)[0];
}

/** The child elements of `element` named `name`. */
export function childrenNamed(element: XmlElement, name: string): XmlElement[] {
  return element.children.filter((child): child is XmlElement => isElement(child) && child.name === name);
}

export function attr(element: XmlElement | undefined, name: string): string | undefined {
  return element?.attributes[name];
}

/** The concatenated text of every `textElement` (w:t, m:t) below `element`. */
export function texts(element: XmlElement | readonly MathNode[], textElement = "w:t"): string {
  return findAll(element as XmlElement, textElement)
    .map((t) => t.children.map((child) => (isElement(child) ? "" : child.text)).join(""))
    .join("");
}
