// LaTeX to ASCIIMath, by way of the MathML the LaTeX renderer produces.
// Anything without an ASCIIMath form throws; callers then keep the LaTeX source.
import {
  elementChildren,
  findFirst,
  isElement,
  latexToMathml,
  parseXml,
  textOf,
  type MathElement,
  type MathNode,
} from "./mathml";

const SYMBOLS: Record<string, string> = {
  // Greek
  "α": "alpha", "β": "beta", "γ": "gamma", "Γ": "Gamma", "δ": "delta", "Δ": "Delta",
  "ϵ": "epsilon", "ε": "varepsilon", "ζ": "zeta", "η": "eta", "θ": "theta", "Θ": "Theta",
  "ϑ": "vartheta", "ι": "iota", "κ": "kappa", "λ": "lambda", "Λ": "Lambda", "μ": "mu",
  "ν": "nu", "ξ": "xi", "Ξ": "Xi", "π": "pi", "Π": "Pi", "ρ": "rho", "σ": "sigma",
  "Σ": "Sigma", "τ": "tau", "υ": "upsilon", "ϕ": "phi", "φ": "varphi", "Φ": "Phi",
  "χ": "chi", "ψ": "psi", "Ψ": "Psi", "ω": "omega", "Ω": "Omega",
  // Operators
  "−": "-", "⋅": "*", "∗": "**", "⋆": "***", "×": "xx", "÷": "-:", "±": "+-", "∓": "-+",
  "∘": "@", "⊕": "o+", "⊗": "ox", "⊙": "o.", "∑": "sum", "∏": "prod", "∫": "int",
  "∬": "iint", "∭": "iiint", "∮": "oint", "∧": "^^", "∨": "vv", "⋀": "^^^", "⋁": "vvv",
  "∩": "nn", "∪": "uu", "⋂": "nnn", "⋃": "uuu", "∂": "del", "∇": "grad", "∞": "oo",
  "∅": "O/", "ℵ": "aleph", "∴": ":.", "∵": ":'", "∠": "/_", "△": "/_\\", "′": "'",
  "…": "...", "⋯": "cdots", "⋮": "vdots", "⋱": "ddots", "□": "square", "⋄": "diamond",
  "ℕ": "NN", "ℤ": "ZZ", "ℚ": "QQ", "ℝ": "RR", "ℂ": "CC",
  // Relations
  "≠": "!=", "≤": "<=", "≥": ">=", "≺": "-<", "≻": ">-", "⪯": "-<=", "⪰": ">-=",
  "∈": "in", "∉": "!in", "⊂": "sub", "⊃": "sup", "⊆": "sube", "⊇": "supe", "≡": "-=",
  "≅": "~=", "≈": "~~", "∼": "~", "∝": "prop", "¬": "not", "⇒": "=>", "⇔": "<=>",
  "∀": "AA", "∃": "EE", "⊥": "_|_", "⊤": "TT", "⊢": "|--", "⊨": "|==", "∣": "|", "∥": "||",
  // Arrows
  "↑": "uarr", "↓": "darr", "→": "->", "←": "larr", "↔": "harr", "⇐": "lArr", "↦": "|->",
  "↠": "->>", "↣": ">->", "⤖": ">->>",
  // Brackets
  "⟨": "(:", "⟩": ":)", "⌊": "|__", "⌋": "__|", "⌈": "|~", "⌉": "~|",
};

// Invisible operators (function application, invisible times...) print nothing.
const INVISIBLE = /[\u2061-\u2064]/g;

const FUNCTIONS = new Set([
  "sin", "cos", "tan", "sec", "csc", "cot", "arcsin", "arccos", "arctan", "sinh", "cosh",
  "tanh", "sech", "csch", "coth", "exp", "log", "ln", "det", "dim", "mod", "gcd", "lcm",
  "lub", "glb", "min", "max", "lim", "Lim", "sup", "inf", "f", "g",
]);

const LARGE_OPERATORS = new Set([
  "sum", "prod", "int", "iint", "iiint", "oint", "^^^", "vvv", "nnn", "uuu", "lim", "Lim",
  "min", "max", "sup", "inf", "∐", "⨁", "⨂",
]);

const VARIANTS: Record<string, string> = {
  bold: "bb",
  "bold-italic": "bb",
  "double-struck": "bbb",
  script: "cc",
  "bold-script": "cc",
  fraktur: "fr",
  "bold-fraktur": "fr",
  "sans-serif": "sf",
  monospace: "tt",
};

const OVER_ACCENTS: Record<string, string> = {
  "^": "hat", "ˆ": "hat", "ˉ": "bar", "‾": "bar", "¯": "bar", "⃗": "vec", "→": "vec",
  "~": "tilde", "˜": "tilde", "˙": "dot", "¨": "ddot", "⏞": "obrace", "⌢": "overarc",
};
const UNDER_ACCENTS: Record<string, string> = { "‾": "ul", "_": "ul", "⏟": "ubrace" };

/** Converts a LaTeX formula (math mode) to ASCIIMath; throws when it cannot. */
export function latexToAsciiMath(latex: string): string {
  const math = findFirst(parseXml(latexToMathml(latex, false, true)), "math");
  if (!math) throw new Error("the formula could not be rendered");
  const semantics = findFirst(math.children, "semantics");
  const body = semantics
    ? semantics.children.filter((node) => !isElement(node) || !node.name.startsWith("annotation"))
    : math.children;
  return sequence(body).replace(/ {2,}/g, " ").trim();
}

function symbol(text: string): string {
  const clean = text.replace(INVISIBLE, "");
  if (clean.length <= 2 && SYMBOLS[clean] !== undefined) return SYMBOLS[clean];
  let out = "";
  for (const char of clean) out += SYMBOLS[char] ?? char;
  return out;
}

const WORD_END = /[A-Za-z]$/;
const WORD_START = /^[A-Za-z]/;
const OPERATOR_END = /[<>=!\-~:|+*/.^_@]$/;
const OPERATOR_START = /^[<>=!\-~:|+*/.^_@]/;

/** Joins pieces so that neighbours don't run together into another symbol. */
function join(parts: readonly string[]): string {
  let out = "";
  for (const part of parts) {
    if (!part) continue;
    const needsSpace =
      (WORD_END.test(out) && WORD_START.test(part)) ||
      (/\d$/.test(out) && /^\d/.test(part)) ||
      (OPERATOR_END.test(out) && OPERATOR_START.test(part));
    out += needsSpace ? ` ${part}` : part;
  }
  return out;
}

/** An argument of a script or fraction: bracketed unless it is a single token. */
function group(text: string): string {
  const trimmed = text.trim();
  if (/^([A-Za-z]+|\d+(\.\d+)?|[^\sA-Za-z0-9])$/u.test(trimmed) && trimmed !== "") return trimmed;
  return `(${trimmed})`;
}

const OPENING = new Set(["(", "[", "{", "|", "∣", "‖", "∥", "⟨", "⌊", "⌈"]);
const CLOSING = new Set([")", "]", "}", "|", "∣", "‖", "∥", "⟩", "⌋", "⌉"]);

function isFence(node: MathNode | undefined, brackets: ReadonlySet<string>): node is MathElement {
  return isElement(node) && node.name === "mo" && brackets.has(textOf(node).trim());
}

function isStack(node: MathNode | undefined): node is MathElement {
  if (!isElement(node)) return false;
  if (node.name === "mtable") return true;
  return node.name === "mfrac" && /^0(\.0*)?([a-z]+)?$/.test(node.attributes.linethickness ?? "");
}

const SCRIPTED = new Set(["msub", "msup", "msubsup", "munder", "mover", "munderover"]);

function sequence(nodes: readonly MathNode[]): string {
  const parts: string[] = [];
  let lastKind = "";
  for (let i = 0; i < nodes.length; i++) {
    const node = nodes[i];
    // A matrix or binomial between fences takes the fences as its brackets.
    if (isFence(node, OPENING) && isStack(nodes[i + 1])) {
      const open = symbol(textOf(node).trim());
      const next = nodes[i + 2];
      const closed = isFence(next, CLOSING);
      const close = closed ? symbol(textOf(next).trim()) : ":}";
      parts.push(`${open}${stackRows(nodes[i + 1] as MathElement)}${close}`);
      i += closed ? 2 : 1;
      lastKind = "";
      continue;
    }
    const text = convert(node);
    // "int_0^1 f(x)", not "int_0^1f(x)": a script ends where the next term starts.
    if (SCRIPTED.has(parts.length ? lastKind : "") && /^[A-Za-z0-9]/.test(text)) parts.push(" ");
    parts.push(text);
    lastKind = isElement(node) ? node.name : "";
  }
  return join(parts);
}

function stackRows(element: MathElement): string {
  if (element.name === "mfrac") {
    const [top, bottom] = elementChildren(element);
    return `(${top ? convert(top) : ""}),(${bottom ? convert(bottom) : ""})`;
  }
  return elementChildren(element)
    .filter((row) => row.name === "mtr" || row.name === "mlabeledtr")
    .map(
      (row) =>
        `(${elementChildren(row)
          .filter((cell) => cell.name === "mtd")
          .map((cell) => sequence(cell.children).trim())
          .join(",")})`,
    )
    .join(",");
}

function textToken(text: string): string {
  if (!text.trim()) return " ";
  if (!text.includes('"')) return `"${text}"`;
  if (!text.includes(")")) return `text(${text})`;
  throw new Error("text that ASCIIMath cannot quote");
}

function identifier(element: MathElement): string {
  const text = textOf(element).replace(INVISIBLE, "");
  const variant = VARIANTS[element.attributes.mathvariant ?? ""];
  let token: string;
  if ([...text].length <= 1) token = symbol(text);
  else if (FUNCTIONS.has(text)) token = text;
  else if ([...text].every((char) => SYMBOLS[char] !== undefined)) token = join([...text].map(symbol));
  else token = textToken(text);
  return variant ? `${variant}(${token})` : token;
}

function isLargeOperator(node: MathElement | undefined): boolean {
  if (!node) return false;
  const text = textOf(node).replace(INVISIBLE, "").trim();
  return LARGE_OPERATORS.has(text) || LARGE_OPERATORS.has(symbol(text));
}

function convert(node: MathNode): string {
  if (!isElement(node)) return node.text.trim() ? symbol(node.text.trim()) : "";
  const children = elementChildren(node);
  const arg = (index: number): string => (children[index] ? convert(children[index]) : "");
  switch (node.name) {
    case "math":
    case "semantics":
    case "mrow":
    case "mstyle":
    case "mpadded":
    case "menclose":
    case "merror":
    case "mtd":
      return sequence(node.children);
    case "annotation":
    case "annotation-xml":
    case "mphantom":
      return "";
    case "mi":
      return identifier(node);
    case "mn":
      return textOf(node).trim();
    case "mo":
      return symbol(textOf(node).trim());
    case "mtext":
      return textToken(textOf(node));
    case "mspace":
      return " ";
    case "msup":
      // Primes are written as ASCIIMath writes them: f'(x).
      if (children[1] && /^′+$/.test(textOf(children[1]).trim())) {
        return arg(0) + "'".repeat(textOf(children[1]).trim().length);
      }
      return `${arg(0)}^${group(arg(1))}`;
    case "msub":
      return `${arg(0)}_${group(arg(1))}`;
    case "msubsup":
      return `${arg(0)}_${group(arg(1))}^${group(arg(2))}`;
    case "mfrac":
      if (isStack(node)) return `(${stackRows(node)})`;
      return `${group(arg(0))}/${group(arg(1))}`;
    case "msqrt":
      return `sqrt(${sequence(node.children).trim()})`;
    case "mroot":
      return `root(${arg(1).trim()})(${arg(0).trim()})`;
    case "mover": {
      const accent = OVER_ACCENTS[textOf(children[1] ?? node).trim()];
      if (children[1]?.name === "mo" && accent) return `${accent}(${arg(0).trim()})`;
      if (isLargeOperator(children[0])) return `${arg(0)}^${group(arg(1))}`;
      return `overset(${arg(1).trim()})(${arg(0).trim()})`;
    }
    case "munder": {
      const accent = UNDER_ACCENTS[textOf(children[1] ?? node).trim()];
      if (children[1]?.name === "mo" && accent) return `${accent}(${arg(0).trim()})`;
      if (isLargeOperator(children[0])) return `${arg(0)}_${group(arg(1))}`;
      return `underset(${arg(1).trim()})(${arg(0).trim()})`;
    }
    case "munderover":
      if (isLargeOperator(children[0])) return `${arg(0)}_${group(arg(1))}^${group(arg(2))}`;
      return `underset(${arg(1).trim()})(overset(${arg(2).trim()})(${arg(0).trim()}))`;
    case "mtable":
      return `{:${stackRows(node)}:}`;
    default:
      throw new Error(`<${node.name}> has no ASCIIMath form`);
  }
}
