// @vitest-environment jsdom
// The real analytics client, started as the page starts it, with its requests
// caught on their way out: an automatic click event carries no text or
// attribute of what the user sees, and a click in a private region sends nothing.
import { gunzipSync } from "node:zlib";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";

const sent = vi.hoisted(() => {
  const bodies: string[] = [];
  // The client keeps the fetch it finds when it loads, so the stand-in goes in first.
  globalThis.fetch = (async (_url: unknown, init?: { body?: unknown }) => {
    const body = init?.body;
    if (typeof body === "string") bodies.push(body);
    else if (body instanceof Uint8Array) bodies.push(Buffer.from(body).toString("latin1"));
    else if (body && typeof (body as Blob).arrayBuffer === "function") {
      bodies.push(Buffer.from(await (body as Blob).arrayBuffer()).toString("latin1"));
    }
    // The project's remote settings, as the analytics service answers them: automatic capture on.
    return new Response(JSON.stringify({ autocapture_opt_out: false }), { status: 200, headers: { "content-type": "application/json" } });
  }) as typeof fetch;
  return bodies;
});

import posthog from "posthog-js";
import { PRIVATE_CONTENT } from "../ui/privacy";
import { startAnalytics } from "./analytics";

/** The events of every request so far, whatever encoding the client chose. */
function events(): Array<{ event: string; properties: Record<string, unknown> }> {
  const out: Array<{ event: string; properties: Record<string, unknown> }> = [];
  for (const raw of sent) {
    let text = raw;
    const bytes = Buffer.from(raw, "latin1");
    if (bytes[0] === 0x1f && bytes[1] === 0x8b) text = gunzipSync(bytes).toString("utf8");
    else if (text.startsWith("data=")) text = Buffer.from(decodeURIComponent(text.slice(5)), "base64").toString("utf8");
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      continue;
    }
    const list = Array.isArray(parsed) ? parsed : (parsed as { batch?: unknown[] }).batch ?? [parsed];
    for (const e of list as Array<{ event?: string; properties?: Record<string, unknown> }>) {
      if (e && typeof e.event === "string") out.push({ event: e.event, properties: e.properties ?? {} });
    }
  }
  return out;
}

const EMAIL = "jane.doe@example.org";
const PATH = "/home/jane/Contracts/Secret merger.pdf";
const RECOGNISED = "Net revenue rose to 4.2 million";

function click(el: Element) {
  el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
}

async function settle(predicate: () => boolean) {
  for (let i = 0; i < 100 && !predicate(); i++) await new Promise((r) => setTimeout(r, 20));
}

beforeAll(() => {
  document.body.innerHTML = `
    <aside>
      <button type="button" id="balance">Credits: 500</button>
      <button type="button" id="profile" class="${PRIVATE_CONTENT}"><span>${EMAIL}</span></button>
    </aside>
    <ul class="${PRIVATE_CONTENT}" id="files">
      <li title="${PATH}"><span>Secret merger.pdf</span><button type="button" id="remove" aria-label="Remove ${PATH}">x</button></li>
    </ul>
    <section><p>${RECOGNISED}</p><button type="button" id="unmarked" title="${PATH}" data-path="${PATH}">${EMAIL} ${RECOGNISED}</button></section>
  `;
  startAnalytics("phc_" + "t".repeat(44), "https://collect.example");
  // Send every event at once instead of in timed batches; the test engine's user agent reads as a robot.
  posthog.set_config({ request_batching: false, opt_out_useragent_filter: true });
});

afterAll(() => {
  posthog.reset();
});

describe("automatic capture", () => {
  it("records a click on a plain control without its text or attributes", async () => {
    click(document.getElementById("balance")!);
    click(document.getElementById("unmarked")!);
    await settle(() => events().filter((e) => e.event === "$autocapture").length >= 2);
    const clicks = events().filter((e) => e.event === "$autocapture");
    expect(clicks.length).toBe(2);
    const wire = JSON.stringify(events());
    for (const secret of [EMAIL, PATH, "Secret merger", RECOGNISED, "Credits: 500"]) expect(wire).not.toContain(secret);
    for (const c of clicks) expect(c.properties).not.toHaveProperty("$el_text");
  });

  it("sends nothing at all for a click inside a private region", async () => {
    const before = events().filter((e) => e.event === "$autocapture").length;
    click(document.getElementById("profile")!.querySelector("span")!);
    click(document.getElementById("remove")!);
    // A click outside afterwards proves the client was still sending.
    click(document.getElementById("balance")!);
    await settle(() => events().filter((e) => e.event === "$autocapture").length > before);
    expect(events().filter((e) => e.event === "$autocapture").length).toBe(before + 1);
    const wire = JSON.stringify(events());
    for (const secret of [EMAIL, PATH, "Secret merger"]) expect(wire).not.toContain(secret);
  });
});
