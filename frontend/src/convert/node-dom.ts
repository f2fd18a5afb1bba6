// HTML parsing for the conversions when they run under Node (tests and the
// command-line tools). The page never imports this file: it has DOMParser.
import type { Window } from "happy-dom";
import { setHtmlParser, type HtmlParser } from "./html";

let window: Window | null = null;

/** Installs a Node DOM's parser; the DOM library is loaded here, as it is slow to load. */
export async function installNodeHtmlParser(): Promise<void> {
  if (window) return;
  const { Window } = await import("happy-dom");
  if (window) return;
  window = new Window();
  setHtmlParser(new window.DOMParser() as unknown as HtmlParser);
}

export async function removeNodeHtmlParser(): Promise<void> {
  const current = window;
  window = null;
  setHtmlParser(null);
  if (current) await current.happyDOM.close();
}
