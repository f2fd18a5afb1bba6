// @vitest-environment jsdom
// The program's own screens under the real analytics client, started as the page
// starts it: clicks on the sidebar's e-mail, on the PDF and image lists (file
// names, paths, failure texts that quote recognised text) send nothing that
// identifies the user or their files, while a click elsewhere is still recorded.
import { gunzipSync } from "node:zlib";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { createMemoryRouter, RouterProvider } from "react-router-dom";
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
    // Remote settings as the analytics service answers them: automatic capture on.
    return new Response(JSON.stringify({ autocapture_opt_out: false }), { status: 200, headers: { "content-type": "application/json" } });
  }) as typeof fetch;
  return bodies;
});

import posthog from "posthog-js";
import { AuthProvider } from "../account/AuthProvider";
import { FakeBackend } from "../account/test-support/fakeBackend";
import { MethodId } from "../bridge";
import { ImageBatchLayout } from "../image/screens/ImageBatchScreen";
import { recordingActions, view as imageView } from "../image/screens/test-support/views";
import { initI18n } from "../i18n";
import { installFakeBridge } from "../net/test-support/fakeBridge";
import { countFiles } from "../pdf/batch";
import type { PdfBatchActions } from "../pdf/screen/actions";
import { PdfOcrView } from "../pdf/screen/PdfOcrView";
import type { PdfBatchFile, PdfBatchView } from "../pdf/types";
import { TooltipProvider } from "../ui/Tooltip";
import { startAnalytics } from "./analytics";
import { AppSidebar } from "./sidebar/AppSidebar";
import { SidebarProvider } from "./sidebar/SidebarProvider";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const EMAIL = "jane.doe@example.org";
const PDF_NAME = "Merger terms Kowalski.pdf";
const PDF_PATH = `/home/jane/Contracts/${PDF_NAME}`;
const IMAGE_NAME = "passport-scan-Kowalski.jpg";
const IMAGE_PATH = `/home/jane/Scans/${IMAGE_NAME}`;
const RECOGNISED = "Net revenue rose to 4.2 million";
const SECRETS = [EMAIL, PDF_NAME, PDF_PATH, IMAGE_NAME, IMAGE_PATH, RECOGNISED, "Kowalski", "jane"];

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
    const list = Array.isArray(parsed) ? parsed : ((parsed as { batch?: unknown[] }).batch ?? [parsed]);
    for (const e of list as Array<{ event?: string; properties?: Record<string, unknown> }>) {
      if (e && typeof e.event === "string") out.push({ event: e.event, properties: e.properties ?? {} });
    }
  }
  return out;
}

const clicks = () => events().filter((e) => e.event === "$autocapture");

async function settle(predicate: () => boolean) {
  for (let i = 0; i < 100 && !predicate(); i++) await new Promise((r) => setTimeout(r, 20));
}

function pdfView(files: PdfBatchFile[]): PdfBatchView {
  return {
    phase: "settled",
    files,
    filteredFiles: files.map((file, originalIndex) => ({ file, originalIndex })),
    outputFormat: "txt",
    outputFormatError: false,
    fileSelectionError: false,
    isLoadingFiles: false,
    isProcessing: false,
    isFinalizing: false,
    isBusy: false,
    isComplete: false,
    controlsDisabled: true,
    counts: countFiles(files),
    currentFileIndex: -1,
    onlyAttention: false,
    confirmDiscardPath: null,
    confirmReset: false,
  } as PdfBatchView;
}

// Every operation the screen may call, doing nothing: the screen copies the object it is given.
const pdfActions = Object.fromEntries(
  [
    "selectFiles", "selectFolder", "setOutputFormat", "start", "continueFile", "startAfresh", "exportPartial",
    "discardFile", "removeFile", "revealOutputFile", "requestReset", "cancelReset", "reset", "setOnlyAttention",
    "setConfirmDiscardPath", "stop",
  ].map((name) => [name, () => undefined]),
) as unknown as PdfBatchActions;

let root: Root;
let host: HTMLDivElement;

function Screens() {
  const router = createMemoryRouter(
    [
      {
        path: "*",
        element: (
          <div style={{ display: "flex" }}>
            <AppSidebar />
            <PdfOcrView
              view={pdfView([
                { path: PDF_PATH, name: PDF_NAME, pageCount: 3, status: "done", outputPath: PDF_PATH.replace(/\.pdf$/, ".txt") },
                { path: `${PDF_PATH}.2`, name: `${PDF_NAME}.2`, pageCount: 2, status: "attention", error: { key: "pdfOcr.errorProcessing", cause: `Could not convert "${RECOGNISED}"` } },
              ])}
              actions={pdfActions}
            />
            <ImageBatchLayout
              mode="ocr"
              batch={imageView([
                { path: IMAGE_PATH, name: IMAGE_NAME, status: "done", outputPath: `${IMAGE_PATH}.md` },
                { path: `${IMAGE_PATH}.2`, name: `${IMAGE_NAME}.2`, status: "error", error: `Rejected "${RECOGNISED}"` },
              ])}
              actions={recordingActions([])}
              outputFormat="md"
              onOutputFormatChange={() => undefined}
              canProcess
            />
          </div>
        ),
      },
    ],
    { initialEntries: ["/pdf-ocr"] },
  );
  return <RouterProvider router={router} />;
}

beforeAll(async () => {
  localStorage.setItem("i18nextLng", "en");
  await initI18n();
  installFakeBridge().on(MethodId.AppService_OpenBrowser, () => null);
  const fake = new FakeBackend();
  fake.autoRow = (id) => ({ id, email: EMAIL, credits: 500, subscription_credits: 0 });
  fake.session = fake.makeSession("u1");
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => {
    root.render(
      <AuthProvider client={fake.client}>
        <TooltipProvider>
          <SidebarProvider>
            <Screens />
          </SidebarProvider>
        </TooltipProvider>
      </AuthProvider>,
    );
  });
  await act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
  startAnalytics("phc_" + "t".repeat(44), "https://collect.example");
  // Send each event at once instead of in timed batches; the test engine's user agent reads as a robot.
  posthog.set_config({ request_batching: false, opt_out_useragent_filter: true });
});

afterAll(() => {
  act(() => root.unmount());
  host.remove();
  posthog.reset();
});

const click = (el: Element | null) => {
  if (!el) throw new Error("nothing to click");
  el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
};

describe("automatic capture over the program's screens", () => {
  it("shows the private things it must keep out of analytics", () => {
    const text = host.textContent ?? "";
    for (const shown of [EMAIL, PDF_NAME, IMAGE_NAME, RECOGNISED]) expect(text).toContain(shown);
  });

  it("sends nothing for clicks on the e-mail, the file lists and their texts", async () => {
    const profile = host.querySelector("[data-testid=sidebar-profile]");
    const pdfList = host.querySelector("[data-testid=pdf-file-list]")!;
    const imageScreen = host.querySelector("[data-testid=image-batch-screen]")!;
    const inside = (region: Element, text: string) =>
      [...region.querySelectorAll("*")].find((el) => el.children.length === 0 && (el.textContent ?? "").includes(text)) ?? null;
    const targets = [
      profile,
      profile?.querySelector("span") ?? null,
      inside(pdfList, PDF_NAME),
      inside(pdfList, RECOGNISED),
      ...pdfList.querySelectorAll("button"),
      inside(imageScreen, IMAGE_NAME),
      inside(imageScreen, RECOGNISED),
      ...imageScreen.querySelectorAll("ul button, li button"),
    ];
    expect(targets.filter((t) => t === null)).toEqual([]);
    act(() => {
      for (const el of targets) click(el);
      // A click on the balance afterwards proves the client was sending all along.
      click(host.querySelector("[data-testid=sidebar-balance]"));
    });
    await settle(() => clicks().length >= 1);
    expect(clicks()).toHaveLength(1);
    const wire = JSON.stringify(events());
    for (const secret of SECRETS) expect(wire).not.toContain(secret);
    expect(clicks()[0].properties).not.toHaveProperty("$el_text");
  });
});
