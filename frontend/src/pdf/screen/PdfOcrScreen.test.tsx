// @vitest-environment happy-dom
// The screen over a real batch: native calls answered by a fake bridge, the
// service jobs by an in-memory stand-in, the page's real account, guard and
// credits dialog around it.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { AuthProvider } from "../../account/AuthProvider";
import { CreditsDialogProvider } from "../../account/CreditsDialog";
import { FakeBackend } from "../../account/test-support/fakeBackend";
import { FILES_DROPPED_EVENT, MethodId, setTransport } from "../../bridge";
import { initI18n } from "../../i18n";
import { installFakeBridge, type FakeBridge } from "../../net/test-support/fakeBridge";
import { NavigationGuardProvider } from "../../shell/guard/NavigationGuard";
import { TooltipProvider } from "../../ui/Tooltip";
import type { PdfJobProtocol } from "../deps";
import { PdfOcrScreen } from "../PdfOcrScreen";
import { REMEMBERED_FORMAT_KEY_PREFIX } from "../../ui/batch";
import { forgetPdfScreen } from "./pdfScreenStore";

const toastError = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { info: vi.fn(), success: vi.fn(), error: toastError } }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** Service jobs in memory; a file's run can be held open or failed by the test. */
class FakeJobs implements PdfJobProtocol {
  quotaFailure: Map<number, Error> = new Map();
  runFailure = new Map<string, Error>();
  pagesBeforeFailure = new Map<string, number>();
  quotaCalls: number[] = [];
  private held: Array<() => void> = [];
  hold = false;
  private jobFiles = new Map<string, number>();
  private created = 0;

  async checkPdfQuota(pages: number) {
    this.quotaCalls.push(pages);
    const failure = this.quotaFailure.get(this.quotaCalls.length);
    if (failure) throw failure;
  }
  async createPdfJob(pdfId: string, pageCount: number) {
    this.created += 1;
    this.jobFiles.set(pdfId, pageCount);
  }
  async fetchCompletedPdfPages() {
    return new Set<number>();
  }
  async readCompletedPdfResults() {
    return new Map<number, string>();
  }
  async cleanupPdfJob() {}
  async runPdfJob(documentId: string, pdfId: string, pageCount: number, onPage: (i: number, md: string) => Promise<void> | void) {
    if (this.hold) await new Promise<void>((r) => this.held.push(r));
    const failure = this.runFailure.get(documentId);
    // A failure may come after some pages were recognised.
    const before = failure ? (this.pagesBeforeFailure.get(documentId) ?? 0) : pageCount;
    for (let i = 0; i < before; i++) await onPage(i, `# ${pdfId} page ${i + 1}`);
    if (failure) throw failure;
  }
  release() {
    this.hold = false;
    for (const r of this.held.splice(0)) r();
  }
}

const PAGES: Record<string, number> = { "/in/a.pdf": 2, "/in/b.pdf": 3, "/in/c.pdf": 5, "/in/broken.pdf": 0 };

let bridge: FakeBridge;
let backend: FakeBackend;
let jobs: FakeJobs;
let host: HTMLDivElement;
let root: Root;
let picks: string[][];
let saved: string[];

async function flush() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  });
}

async function mount() {
  backend.session = backend.makeSession("user-1");
  await act(async () => {
    root.render(
      <TooltipProvider>
        <AuthProvider client={backend.client}>
          <NavigationGuardProvider>
            <CreditsDialogProvider>
              <PdfOcrScreen overrides={{ protocol: jobs, storage: null }} />
            </CreditsDialogProvider>
          </NavigationGuardProvider>
        </AuthProvider>
      </TooltipProvider>,
    );
  });
  await flush();
}

const q = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const summary = () => q("batch-summary")?.textContent ?? "";
const statuses = () => [...document.querySelectorAll<HTMLElement>('[data-testid="batch-row"]')].map((r) => `${r.dataset.path}:${r.dataset.status}`);
async function press(el: HTMLElement | null) {
  if (!el) throw new Error("nothing to press");
  await act(async () => el.click());
  await flush();
}
const formatItem = (label: string) =>
  [...document.querySelectorAll<HTMLElement>('[data-testid="format-toggle"] button')].find((b) => b.textContent === label) ?? null;
const closeGuardCalls = () => bridge.callsOf(MethodId.WindowService_SetCloseGuard).map((a) => a[0]);

beforeAll(async () => {
  localStorage.setItem("i18nextLng", "en");
  await initI18n();
});

beforeEach(() => {
  document.title = "Quillan Desktop";
  localStorage.removeItem(`${REMEMBERED_FORMAT_KEY_PREFIX}pdf-ocr`);
  toastError.mockClear();
  picks = [];
  saved = [];
  jobs = new FakeJobs();
  backend = new FakeBackend();
  bridge = installFakeBridge();
  bridge.on(MethodId.WindowService_SetCloseGuard, () => null);
  bridge.on(MethodId.WindowService_ForceClose, () => null);
  bridge.on(MethodId.AppService_SelectPDFFiles, () => picks.shift() ?? []);
  bridge.on(MethodId.PDFService_OpenPDF, ([path]) => {
    const pages = PAGES[path as string];
    if (pages === undefined || pages === 0) throw new Error("failed to open PDF: damaged");
    return { documentId: `doc:${path as string}`, pageCount: pages };
  });
  bridge.on(MethodId.PDFService_ClosePDF, () => null);
  bridge.on(MethodId.AppService_SavePdfOutput, ([, , , target]) => {
    const { path } = target as { path: string };
    saved.push(path);
    return path;
  });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(async () => {
  await act(async () => root.unmount());
  forgetPdfScreen();
  host.remove();
  setTransport(null);
  vi.restoreAllMocks();
});

describe("PDF screen over a real batch", () => {
  it("picks files, runs them with the guard held and the progress in the title, and settles complete", async () => {
    await mount();
    expect(q("batch-empty")).not.toBeNull();
    picks.push(["/in/a.pdf", "/in/b.pdf", "/in/a.pdf"]);
    await press(q("pdf-select-files"));
    expect(statuses()).toEqual(["/in/a.pdf:pending", "/in/b.pdf:pending"]);
    expect(summary()).toBe("2 files · 5 total pages");

    await press(formatItem("Markdown"));
    jobs.hold = true;
    await press(q("pdf-start"));
    // The second file may wait or already be under way beside the first.
    expect(statuses()[0]).toBe("/in/a.pdf:processing");
    expect(q("pdf-start")).toBeNull();
    expect(q("pdf-reset")).toBeNull();
    expect(closeGuardCalls().at(-1)).toBe(true);
    // One figure for the whole run: pages done of the 5 pages in it.
    expect(document.title).toBe("0% · Quillan Desktop");

    jobs.release();
    await flush();
    expect(statuses()).toEqual(["/in/a.pdf:done", "/in/b.pdf:done"]);
    expect(saved).toEqual(["/in/a.md", "/in/b.md"]);
    expect(summary()).toBe("Completed · 2 succeeded");
    expect(q("pdf-reset")?.textContent).toBe("Process another batch");
    expect(q("pdf-start")).toBeNull();
    expect(closeGuardCalls().at(-1)).toBe(false);
    expect(document.title).toBe("Quillan Desktop");
  });

  it("adds dropped PDFs as the pickers do, ignores the images, and takes no drops after a run", async () => {
    await mount();
    await act(async () => bridge.emit(FILES_DROPPED_EVENT, { pdf: ["/in/a.pdf", "/in/broken.pdf"], images: ["/in/p.png"] }));
    await flush();
    expect(statuses()).toEqual(["/in/a.pdf:pending", "/in/broken.pdf:skipped"]);
    expect(bridge.callsOf(MethodId.PDFService_OpenPDF).map((a) => a[0])).toEqual(["/in/a.pdf", "/in/broken.pdf"]);
    expect(summary()).toBe("2 files · 2 total pages · 1 skipped");

    await press(formatItem("Text"));
    await press(q("pdf-start"));
    expect(statuses()).toEqual(["/in/a.pdf:done", "/in/broken.pdf:skipped"]);
    await act(async () => bridge.emit(FILES_DROPPED_EVENT, { pdf: ["/in/c.pdf"], images: [] }));
    await flush();
    expect(statuses()).toEqual(["/in/a.pdf:done", "/in/broken.pdf:skipped"]);
  });

  it("stops for insufficient credits on the second of three files and opens the credits dialog", async () => {
    await mount();
    picks.push(["/in/a.pdf", "/in/b.pdf", "/in/c.pdf"]);
    await press(q("pdf-select-files"));
    await press(formatItem("Word"));
    // The second file does not fit beside the first; once the first is done it still does not.
    jobs.quotaFailure.set(2, new Error("Insufficient credits"));
    jobs.quotaFailure.set(3, new Error("Insufficient credits"));
    await press(q("pdf-start"));
    expect(statuses()).toEqual(["/in/a.pdf:done", "/in/b.pdf:attention", "/in/c.pdf:pending"]);
    expect(q("credits-dialog")).not.toBeNull();
    expect(toastError).not.toHaveBeenCalled();
    expect(summary()).toBe("2 / 3 files processed · 1 succeeded · 1 need attention · 1 pending");
    expect(q("pdf-start")?.textContent).toBe("Continue processing");
  });

  it("the attention filter turns itself off once its last file is continued", async () => {
    await mount();
    picks.push(["/in/a.pdf", "/in/b.pdf"]);
    await press(q("pdf-select-files"));
    await press(formatItem("Text"));
    jobs.runFailure.set("doc:/in/b.pdf", new Error("boom"));
    await press(q("pdf-start"));
    expect(statuses()).toEqual(["/in/a.pdf:done", "/in/b.pdf:attention"]);
    expect(q("pdf-attention-filter")?.textContent).toBe("Needs attention (1)");

    await press(q("pdf-attention-filter"));
    expect(statuses()).toEqual(["/in/b.pdf:attention"]);
    jobs.runFailure.clear();
    await press(q("pdf-continue-file"));
    expect(q("pdf-attention-filter")).toBeNull();
    expect(statuses()).toEqual(["/in/a.pdf:done", "/in/b.pdf:done"]);
    expect(summary()).toBe("Completed · 2 succeeded");
  });
});

async function unmount() {
  await act(async () => root.unmount());
  root = createRoot(host);
}

describe("the list between visits", () => {
  it("keeps files, states and results when the screen is left and shown again", async () => {
    await mount();
    picks.push(["/in/a.pdf", "/in/b.pdf"]);
    await press(q("pdf-select-files"));
    await press(formatItem("Markdown"));
    jobs.runFailure.set("doc:/in/b.pdf", new Error("boom"));
    await press(q("pdf-start"));
    expect(statuses()).toEqual(["/in/a.pdf:done", "/in/b.pdf:attention"]);

    await unmount();
    await mount();
    expect(statuses()).toEqual(["/in/a.pdf:done", "/in/b.pdf:attention"]);
    expect(q("batch-row-output")?.getAttribute("aria-label")).toBe("Show /in/a.md in the file manager");
    expect(summary()).toBe("2 / 2 files processed · 1 succeeded · 1 need attention");
  });

  it("starts with the format last chosen, also after the list was cleared", async () => {
    await mount();
    await press(formatItem("Word"));
    forgetPdfScreen();
    await unmount();
    await mount();
    expect(formatItem("Word")?.getAttribute("aria-checked")).toBe("true");
    picks.push(["/in/a.pdf"]);
    await press(q("pdf-select-files"));
    await press(q("pdf-start"));
    expect(saved).toEqual(["/in/a.docx"]);
    await press(q("pdf-reset"));
    expect(statuses()).toEqual([]);
    expect(formatItem("Word")?.getAttribute("aria-checked")).toBe("true");
  });
});

describe("focus after Start", () => {
  const active = () => document.activeElement as HTMLElement | null;

  it("with no format ever chosen says why next to Start and moves the focus to the format choice", async () => {
    await mount();
    picks.push(["/in/a.pdf"]);
    await press(q("pdf-select-files"));
    q("pdf-start")!.focus();
    await press(q("pdf-start"));
    expect(q("start-hint")?.textContent).toBe("Choose an output format to start.");
    expect(q("start-hint")?.getAttribute("role")).toBe("alert");
    expect(active()?.closest('[data-testid="format-toggle"]')).not.toBeNull();
    expect(jobs.quotaCalls).toEqual([]);
  });

  it("puts the focus on the summary once the run has begun", async () => {
    await mount();
    picks.push(["/in/a.pdf"]);
    await press(q("pdf-select-files"));
    await press(formatItem("Text"));
    jobs.hold = true;
    q("pdf-start")!.focus();
    await press(q("pdf-start"));
    expect(active()?.getAttribute("data-testid")).toBe("batch-summary");
    jobs.release();
    await flush();
  });

  it("gives the focus back to the picker after its dialog", async () => {
    await mount();
    picks.push(["/in/a.pdf"]);
    q("pdf-select-files")!.focus();
    await press(q("pdf-select-files"));
    // The native dialog takes the focus away from the page meanwhile.
    expect(active()?.getAttribute("data-testid")).toBe("pdf-select-files");
  });
});

describe("exports hold the guard", () => {
  it("leaving is refused with a reason until an export has finished", async () => {
    await mount();
    picks.push(["/in/b.pdf"]);
    await press(q("pdf-select-files"));
    await press(formatItem("Text"));
    jobs.runFailure.set("doc:/in/b.pdf", new Error("boom"));
    jobs.pagesBeforeFailure.set("doc:/in/b.pdf", 1);
    await press(q("pdf-start"));
    expect(closeGuardCalls().at(-1)).toBe(false);
    let finish: (m: Map<number, string>) => void = () => undefined;
    jobs.readCompletedPdfResults = () => new Promise((r) => (finish = r));
    await press(q("pdf-export-partial"));
    await press(q("pdf-export-yes"));
    expect(closeGuardCalls().at(-1)).toBe(true);
    await act(async () => finish(new Map([[0, "# one"]])));
    await flush();
    expect(closeGuardCalls().at(-1)).toBe(false);
    expect(statuses()).toEqual(["/in/b.pdf:done"]);
    expect(q("batch-row")?.dataset.partial).toBe("true");
  });
});

describe("window title", () => {
  it("shows the pages done of the pages in the run", async () => {
    await mount();
    picks.push(["/in/a.pdf", "/in/b.pdf"]);
    await press(q("pdf-select-files"));
    await press(formatItem("Text"));
    const titles: string[] = [];
    const observer = new MutationObserver(() => titles.push(document.title));
    observer.observe(document.querySelector("title") ?? document.head, { childList: true, subtree: true, characterData: true });
    await press(q("pdf-start"));
    observer.disconnect();
    expect(titles).toContain("100% · Quillan Desktop");
    expect(titles.every((title) => /^\d+% · Quillan Desktop$|^Quillan Desktop$/.test(title))).toBe(true);
    expect(document.title).toBe("Quillan Desktop");
  });
});
