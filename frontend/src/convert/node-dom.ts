// HTML parsing for the conversions when they run under Node (tests and the
// command-line tools). The page never imports this file: it has DOMParser.
import { Window } from "happy-dom";
import { setHtmlParser, type HtmlParser } from "./html";

let window: Window | null = null;

export function installNodeHtmlParser(): void {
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
