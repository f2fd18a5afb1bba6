// MathML (from the LaTeX renderer) to Office math.
import {
  BuilderElement,
  MathFraction,
  MathIntegral,
  MathRadical,
  MathRun,
  MathSubScript,
  MathSubSuperScript,
  MathSum,
  MathSuperScript,
  XmlComponent,
  createMathBase,
  type MathComponent,
} from "docx";
import {
  elementChildren,
  findFirst,
  isElement,
  parseXml,
  textOf,
  type MathElement,
  type MathNode,
} from "./mathml";

const ANNOTATIONS = new Set(["annotation", "annotation-xml"]);

/** Converts MathML text into Office math elements; MathML without `math` gives none. */
export function mathmlToOmml(mathml: string): MathComponent[] {
  const math = findFirst(parseXml(mathml), "math");
  if (!math) return [];
  return sequence(contentRoot(math).children);
}

function contentRoot(math: MathElement): MathElement {
  const semantics = findFirst(math.children, "semantics");
  const scope = semantics ?? math;
  // An mrow inside a table cell or inside the LaTeX annotation is not the root of
  // the formula: a formula that is one matrix or aligned block has no outer mrow.
  const mrow = findFirst(scope.children, "mrow", (element) =>
    element.name === "mtable" || ANNOTATIONS.has(element.name),
  );
  return mrow ?? scope;
}

type NaryKind = "sum" | "integral";

interface NaryParts {
  kind: NaryKind;
  lower?: MathElement;
  upper?: MathElement;
}

function naryKindOf(text: string): NaryKind | null {
  if (text.includes("∑")) return "sum";
  if (text.includes("∫")) return "integral";
  return null;
}

function naryParts(element: MathElement): NaryParts | null {
  const children = elementChildren(element);
  switch (element.name) {
    case "munderover":
    case "munder":
    case "mover": {
      const operator = findFirst(element.children, "mo");
      const kind = operator ? naryKindOf(textOf(operator)) : null;
      if (!kind) return null;
      return {
        kind,
        lower: element.name === "mover" ? undefined : children[1],
        upper: element.name === "munderover" ? children[2] : undefined,
      };
    }
    case "msubsup": {
      const first = children[0];
      if (!first || first.name !== "mo") return null;
      const kind = naryKindOf(textOf(first));
      if (!kind) return null;
      return { kind, lower: children[1], upper: children[2] };
    }
    default:
      return null;
  }
}

function makeNary(parts: NaryParts, operand: MathComponent[]): MathComponent {
  // A missing limit keeps its (empty) part, marked hidden so no placeholder shows.
  const options = {
    children: operand,
    subScript: parts.lower ? convert(parts.lower) : undefined,
    superScript: parts.upper ? convert(parts.upper) : undefined,
  };
  return parts.kind === "sum" ? new MathSum(options) : new MathIntegral(options);
}

function sequence(nodes: readonly MathNode[]): MathComponent[] {
  const out: MathComponent[] = [];
  for (let i = 0; i < nodes.length; i++) {
    const node = nodes[i];
    if (isElement(node)) {
      const parts = naryParts(node);
      if (parts) {
        // The operator applies to everything after it in this sequence.
        out.push(makeNary(parts, sequence(nodes.slice(i + 1))));
        break;
      }
    }
    out.push(...convert(node));
  }
  return out;
}

function run(text: string): MathComponent[] {
  return text ? [new MathRun(text)] : [];
}

function convert(node: MathNode): MathComponent[] {
  if (!isElement(node)) return run(node.text);
  const children = elementChildren(node);
  const arg = (index: number): MathComponent[] =>
    children[index] ? convert(children[index]) : [];
  switch (node.name) {
    case "mrow":
      return sequence(node.children);
    case "mi":
    case "mn":
    case "mo":
      return run(textOf(node));
    case "msup":
      return [new MathSuperScript({ children: arg(0), superScript: arg(1) })];
    case "msub":
      return [new MathSubScript({ children: arg(0), subScript: arg(1) })];
    case "msubsup":
      return [new MathSubSuperScript({ children: arg(0), subScript: arg(1), superScript: arg(2) })];
    case "mfrac":
      return [new MathFraction({ numerator: arg(0), denominator: arg(1) })];
    case "msqrt":
      return [new MathRadical({ children: arg(0) })];
    case "mroot":
      return [new MathRadical({ children: arg(0), degree: arg(1) })];
    case "mtable":
      return matrix(node);
    case "munderover":
    case "munder":
    case "mover":
      // Written flat: the base, then the scripts below and above it. (Taking the
      // first operator instead of the base would lose accented bases like \hat{x}.)
      return children.flatMap((child) => convert(child));
    case "annotation":
    case "annotation-xml":
      // The LaTeX source the renderer keeps beside the formula, not part of it.
      return [];
    default:
      return sequence(node.children);
  }
}

function matrix(table: MathElement): MathComponent[] {
  const rows = elementChildren(table)
    .filter((row) => row.name === "mtr")
    .map((row) =>
      elementChildren(row)
        .filter((cell) => cell.name === "mtd")
        .map((cell) => sequence(cell.children)),
    );
  if (rows.length === 0) return [];
  return [new MathMatrix(rows) as unknown as MathComponent];
}

/** `m:m`: a matrix whose rows hold one `m:e` per cell (short rows padded to the widest). */
class MathMatrix extends XmlComponent {
  constructor(rows: MathComponent[][][]) {
    super("m:m");
    const columns = Math.max(1, ...rows.map((row) => row.length));
    this.root.push(
      new BuilderElement({
        name: "m:mPr",
        children: [
          new BuilderElement({
            name: "m:mcs",
            children: [
              new BuilderElement({
                name: "m:mc",
                children: [
                  new BuilderElement({
                    name: "m:mcPr",
                    children: [
                      valueElement("m:count", String(columns)),
                      valueElement("m:mcJc", "center"),
                    ],
                  }),
                ],
              }),
            ],
          }),
        ],
      }),
    );
    for (const row of rows) {
      const cells = row.slice();
      while (cells.length < columns) cells.push([]);
      this.root.push(
        new BuilderElement({
          name: "m:mr",
          children: cells.map((cell) => createMathBase({ children: cell })),
        }),
      );
    }
  }
}

function valueElement(name: string, value: string): XmlComponent {
  return new BuilderElement<{ value: string }>({
    name,
    attributes: { value: { key: "m:val", value } },
  });
}
