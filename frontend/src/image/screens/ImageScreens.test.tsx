// @vitest-environment happy-dom
// The three screens with their real runner, conversions and page providers; the
// native side and the service answer through the fake bridge, and only image
// preparation and the credit pre-check are stood in for.
import { act } from "react";
import { createMemoryRouter, RouterProvider } from "react-router-dom";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { AuthProvider } from "../../account/AuthProvider";
import { CreditsDialogProvider } from "../../account/CreditsDialog";
import { FakeBackend } from "../../account/test-support/fakeBackend";
import { base64ToBytes, FILES_DROPPED_EVENT, MethodId, setTransport } from "../../bridge";
import { initI18n } from "../../i18n";
import { installFakeBridge, type FakeBridge } from "../../net/test-support/fakeBridge";
import { AppToaster } from "../../shell/AppToaster";
import { NavigationGuardProvider } from "../../shell/guard/NavigationGuard";
import { TooltipProvider } from "../../ui/Tooltip";
import { RunScheduler } from "../../run/scheduler";
import type { ImageBatchDeps } from "../deps";
import { EXTRACTION_FIELDS_KEY } from "../fields/fieldStore";
import { deferred, preparedFor, type Deferred } from "../test-support/runnerHarness";
import { REMEMBERED_FORMAT_KEY_PREFIX } from "../../ui/batch";
import { forgetImageScreens } from "./imageScreenStore";
import { ImageExtractionScreen, ImageOcrScreen, ImageTableScreen } from "./screens";
import { buttonNamed, click, flush, mount, pressKey, typeInto, type Mounted } from "./test-support/dom";

vi.mock("../../account/account", async (importActual) => ({
  ...(await importActual<typeof import("../../account/account")>()),
  requireAccessToken: async () => "test-token",
}));

type Screen = typeof ImageOcrScreen;
const SCREENS: Record<"ocr" | "table" | "extraction", Screen> = {
  ocr: ImageOcrScreen,
  table: ImageTableScreen,
  extraction: ImageExtractionScreen,
};

let bridge: FakeBridge;
let backend: FakeBackend;
let shown: Mounted | null = null;
let router: ReturnType<typeof createMemoryRouter>;
let quota: Array<Deferred<void>>;
let autoQuota: boolean;
let pickedFiles: string[];
let requests: Array<{ url: string; fields: Record<string, string> }>;
let answer: (url: string, fields: Record<string, string>) => unknown;
let saved: Array<{ path: string; text: string }>;
let closeGuard: boolean[];

const overrides: Partial<ImageBatchDeps> = {
  prepareImage: async (path) => preparedFor(path),
  checkCredits: () => {
    if (autoQuota) return Promise.resolve();
    const d = deferred<void>();
    quota.push(d);
    return d.promise;
  },
  // A scheduler of the test's own (see beforeEach), without upload pacing.
  scheduler: new RunScheduler({ pacingMs: 0 }),
  runAccount: () => ({ userId: "u1", accessToken: async () => "test-token", ended: new AbortController().signal }),
};
const refused = () => new Error("Insufficient credits");

function defaultAnswer(url: string, fields: Record<string, string>): unknown {
  if (url.endsWith("/desktop/ocr")) return { status: 200, body: JSON.stringify({ text: "# Receipt\n\nTotal **9.50**" }) };
  if (url.endsWith("/desktop/table"))
    return { status: 200, body: JSON.stringify({ tables: [{ title: "Items", html: "<table><tr><td>pen</td><td>2</td></tr></table>" }] }) };
  const names = JSON.parse(fields.fields ?? "[]") as string[];
  return { status: 200, body: JSON.stringify({ data: names.map((key) => ({ key, values: [`${key} value`] })) }) };
}

async function open(mode: keyof typeof SCREENS) {
  const Screen = SCREENS[mode];
  router = createMemoryRouter(
    [
      {
        path: "/",
        element: (
          <NavigationGuardProvider>
            <CreditsDialogProvider>
              <Screen deps={overrides} />
            </CreditsDialogProvider>
          </NavigationGuardProvider>
        ),
      },
      { path: "/elsewhere", element: <div data-testid="elsewhere" /> },
    ],
    { initialEntries: ["/"] },
  );
  backend.session = backend.makeSession("u1");
  shown = await mount(
    <AuthProvider client={backend.client}>
      <TooltipProvider delayDuration={0}>
        <RouterProvider router={router} />
        <AppToaster />
      </TooltipProvider>
    </AuthProvider>,
  );
  await flush();
}

const q = (id: string) => document.querySelector<HTMLButtonElement>(`[data-testid=${id}]`);
const statuses = () => [...document.querySelectorAll("[data-testid=batch-row]")].map((r) => r.getAttribute("data-status"));
const pressedFormat = () =>
  [...document.querySelectorAll<HTMLButtonElement>("[data-testid=format-toggle] button")]
    .filter((b) => b.getAttribute("aria-checked") === "true")
    .map((b) => b.textContent);
const chooseFormat = (label: string) =>
  click([...document.querySelectorAll("[data-testid=format-toggle] button")].find((b) => b.textContent === label));
const pickersMarked = () => ["image-select-files", "image-select-folder"].map((id) => q(id)!.getAttribute("aria-invalid") === "true");
const formatMarked = () => q("format-toggle")!.getAttribute("aria-invalid") === "true";
const toasts = () => [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.textContent ?? "");
const serviceCalls = () => bridge.calls.filter((c) => c.id === MethodId.APIService_DoMultipart || c.id === MethodId.AppService_SaveFileUnique);

async function pickFiles(...paths: string[]) {
  pickedFiles = paths;
  await click(q("image-select-files"));
  await flush();
}

/** Lets the run go on until nothing is processing any more. */
async function finishRun() {
  for (let i = 0; i < 50 && (statuses().includes("processing") || statuses().includes("pending")); i++) await flush();
  await flush();
}

async function addField(name: string) {
  const input = document.querySelector<HTMLInputElement>("[data-testid=extraction-field-editor] input")!;
  await typeInto(input, name);
  await pressKey(input, "Enter");
}

beforeAll(async () => {
  localStorage.setItem("i18nextLng", "en");
  await initI18n();
});

beforeEach(() => {
  localStorage.removeItem(EXTRACTION_FIELDS_KEY);
  for (const mode of ["ocr", "table", "extraction"]) localStorage.removeItem(`${REMEMBERED_FORMAT_KEY_PREFIX}image-${mode}`);
  bridge = installFakeBridge();
  backend = new FakeBackend();
  quota = [];
  autoQuota = true;
  overrides.scheduler = new RunScheduler({ pacingMs: 0 });
  pickedFiles = [];
  requests = [];
  saved = [];
  closeGuard = [];
  answer = defaultAnswer;
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  bridge
    .on(MethodId.WindowService_SetCloseGuard, ([on]) => {
      closeGuard.push(on as boolean);
      return null;
    })
    .on(MethodId.AppService_SelectImageFiles, () => pickedFiles)
    .on(MethodId.AppService_SelectImageFolder, () => ({ paths: pickedFiles, cancelled: false }))
    .on(MethodId.AppService_RevealInFinder, () => null)
    .on(MethodId.AppService_ProbeFolderWritable, () => null)
    .on(MethodId.AppService_SaveFileUnique, ([path, content]) => {
      saved.push({ path: path as string, text: new TextDecoder().decode(base64ToBytes(content as string)) });
      return path;
    })
    .on(MethodId.APIService_DoMultipart, ([url, , fields]) => {
      requests.push({ url: url as string, fields: fields as Record<string, string> });
      return answer(url as string, fields as Record<string, string>);
    });
});

afterEach(async () => {
  await shown?.unmount();
  shown = null;
  forgetImageScreens();
  document.body.innerHTML = "";
  setTransport(null);
  vi.restoreAllMocks();
});

describe("opening an image screen", () => {
  it.each(["ocr", "table", "extraction"] as const)(
    "%s: empty panel, no format, the action marks both choices and sends nothing",
    async (mode) => {
      await open(mode);
      if (mode === "extraction") await addField("total");
      expect(document.querySelector("[data-testid=batch-empty]")).not.toBeNull();
      expect(pressedFormat()).toEqual([]);
      expect(q("image-start")!.disabled).toBe(false);
      expect(pickersMarked()).toEqual([false, false]);

      await click(q("image-start"));
      await flush();
      expect(pickersMarked()).toEqual([true, true]);
      expect(formatMarked()).toBe(true);
      expect(serviceCalls()).toEqual([]);
      expect(quota).toEqual([]);

      // Each mark goes away as soon as its choice is made.
      await chooseFormat(mode === "ocr" ? "Word" : "XLSX");
      expect(formatMarked()).toBe(false);
      expect(pickersMarked()).toEqual([true, true]);
      await pickFiles("/scans/a.jpg");
      expect(pickersMarked()).toEqual([false, false]);
    },
  );
});

describe("a run on each screen", () => {
  it.each([
    ["ocr", "Markdown", "md", "# Receipt\n\nTotal **9.50**"],
    ["ocr", "Text", "txt", "Receipt\n\nTotal 9.50"],
    ["table", "CSV", "csv", "--- Items ---\npen,2\n\n"],
    ["extraction", "CSV", "csv", '"total","date"\n"total value","date value"\n'],
  ] as const)("%s as %s writes one file per image next to it, then locks until cleared", async (mode, label, ext, content) => {
    await open(mode);
    if (mode === "extraction") {
      await addField("total");
      await addField("date");
    }
    await chooseFormat(label);
    await pickFiles("/scans/a.jpg", "/scans/b.png", "/scans/c.gif");
    expect(statuses()).toEqual(["pending", "pending", "skipped"]);
    await click(q("image-start"));
    await finishRun();

    expect(statuses()).toEqual(["done", "done", "skipped"]);
    expect(saved.map((s) => s.path).sort()).toEqual([`/scans/a.jpg.${ext}`, `/scans/b.png.${ext}`]);
    expect(saved.every((s) => s.text === content)).toBe(true);
    expect(requests.map((r) => r.url.replace(/^.*\/desktop\//, ""))).toEqual([mode, mode]);
    if (mode === "extraction") expect(requests.map((r) => r.fields.fields)).toEqual(['["total","date"]', '["total","date"]']);
    expect(buttonNamed(document, `Show /scans/a.jpg.${ext} in the file manager`)).not.toBeNull();

    expect(document.querySelector('[data-testid="batch-summary"]')!.textContent).toBe("Completed · 2 succeeded · 1 skipped");
    expect(q("image-reset")!.textContent).toBe("Process another batch");
    expect([q("image-select-files")!.disabled, q("image-select-folder")!.disabled, q("image-start")!.disabled]).toEqual([
      true,
      true,
      true,
    ]);
    expect([...document.querySelectorAll<HTMLButtonElement>("[data-testid=format-toggle] button")].every((b) => b.disabled)).toBe(true);
    expect(q("image-retry")).toBeNull();
    expect(closeGuard.at(-1)).toBe(false);

    await click(q("image-reset"));
    expect(statuses()).toEqual([]);
    // The next batch starts with the format last chosen.
    expect(pressedFormat()).toEqual([label]);
    expect(q("image-select-files")!.disabled).toBe(false);
  });

  it("the field list in force when a run starts goes into every request; the editor is locked during the run and after it", async () => {
    localStorage.setItem(EXTRACTION_FIELDS_KEY, '["invoice number, date"]');
    autoQuota = false;
    await open("extraction");
    await chooseFormat("CSV");
    await pickFiles("/scans/a.jpg");
    await click(q("image-start"));
    await flush();
    const editor = document.querySelector("[data-testid=extraction-field-editor]")!;
    expect(editor.querySelector("input")!.disabled).toBe(true);
    expect([...editor.querySelectorAll("button")].every((b) => b.disabled)).toBe(true);
    autoQuota = true;
    quota[0]!.resolve();
    await finishRun();
    expect(requests.map((r) => r.fields.fields)).toEqual(['["invoice number, date"]']);
    expect(editor.querySelector("input")!.disabled).toBe(true);
    await click(q("image-reset"));
    expect(editor.querySelector("input")!.disabled).toBe(false);
    expect(localStorage.getItem(EXTRACTION_FIELDS_KEY)).toBe('["invoice number, date"]');
  });

  it("without fields the action and retry buttons stay disabled whatever else holds", async () => {
    await open("extraction");
    await addField("total");
    await chooseFormat("CSV");
    await pickFiles("/scans/a.jpg", "/scans/b.jpg");
    let calls = 0;
    answer = (url, fields) => (++calls === 1 ? { status: 500, body: '{"error":"boom"}' } : defaultAnswer(url, fields));
    await click(q("image-start"));
    await finishRun();
    expect(statuses().sort()).toEqual(["done", "error"]);
    expect(q("image-retry")!.disabled).toBe(false);

    await click(buttonNamed(document, "Clear all fields"));
    // Locked after the run: clearing is refused, so the list stays.
    expect(document.querySelectorAll("[data-testid=extraction-field-chip]").length).toBe(1);
    await click(q("image-reset"));
    await click(buttonNamed(document, "Clear all fields"));
    await chooseFormat("CSV");
    await pickFiles("/scans/a.jpg");
    expect(q("image-start")!.disabled).toBe(true);
  });
});

describe("pre-check, guard and failures", () => {
  it("reads Checking quota... on retry and action, shows no remove buttons, and guards the screen", async () => {
    await open("ocr");
    await chooseFormat("Markdown");
    // Eleven images: the first answer ends the sign-in, the ten in hand finish, the eleventh stays pending.
    await pickFiles(...Array.from({ length: 11 }, (_, i) => `/scans/${i + 1}.jpg`));
    // The service holds the answers until ten images are with it.
    const held: Array<(unauthorized: boolean) => void> = [];
    answer = (url, fields) =>
      new Promise((resolve) =>
        held.push((unauthorized) => resolve(unauthorized ? { status: 401, body: '{"error":"Unauthorized"}' } : defaultAnswer(url, fields))),
      );
    await click(q("image-start"));
    for (let i = 0; i < 40 && held.length < 10; i++) await flush();
    expect(held).toHaveLength(10);
    held.forEach((release, i) => release(i === 0));
    await finishRun();
    expect(statuses().filter((s) => s === "error")).toHaveLength(1);
    expect(statuses().at(-1)).toBe("pending");
    expect(toasts().filter((t) => t.includes("Please log in to continue"))).toHaveLength(1);

    autoQuota = false;
    await click(q("image-start"));
    await flush();
    expect(q("image-retry")!.textContent).toBe("Checking quota...");
    expect(q("image-start")!.textContent).toBe("Checking quota...");
    expect(q("image-retry")!.querySelector(".animate-spin")).not.toBeNull();
    expect(q("image-start")!.querySelector(".animate-spin")).not.toBeNull();
    expect(q("image-retry")!.disabled && q("image-start")!.disabled && q("image-reset")!.disabled).toBe(true);
    expect(document.querySelectorAll("[data-testid=batch-row-remove]").length).toBe(0);
    expect(closeGuard.at(-1)).toBe(true);

    // Leaving while the pre-check runs asks first; Keep working stays.
    await act(async () => {
      void router.navigate("/elsewhere");
    });
    await flush();
    expect(document.querySelector("[data-testid=leave-dialog]")?.textContent).toContain(
      "Images already sent are finished and saved, since they are paid for. The others stay pending.",
    );
    await click(q("leave-keep-working"));
    expect(document.querySelector("[data-testid=leave-dialog]")).toBeNull();
    expect(document.querySelector("[data-testid=elsewhere]")).toBeNull();

    quota[0]!.reject(refused());
    await flush();
    // Refused with nothing else running: the image is stopped before any request.
    expect(statuses().filter((s) => s === "pending")).toHaveLength(0);
    expect(statuses().filter((s) => s === "error")).toHaveLength(2);
    expect(closeGuard.at(-1)).toBe(false);
    expect(q("image-start")!.textContent).toBe("Start recognition");
    expect(q("image-retry")!.textContent).toBe("Retry failed files");
    expect(document.querySelectorAll("[data-testid=batch-row-remove]").length).toBe(11);

    // Retrying moves the failed rows back to pending before their own credit checks.
    await click(q("image-retry"));
    await flush();
    expect(q("image-retry")).toBeNull();
    expect(q("image-start")!.textContent).toBe("Checking quota...");
    expect(statuses().filter((s) => s === "pending")).toHaveLength(2);
    answer = defaultAnswer;
    autoQuota = true;
    quota[1]!.resolve();
    await finishRun();
    expect(statuses().filter((s) => s === "done")).toHaveLength(11);
    expect(document.querySelector('[data-testid="batch-summary"]')!.textContent).toBe("Completed · 11 succeeded");
  });

  it("opens the insufficient-credits dialog when the service says so", async () => {
    await open("table");
    await chooseFormat("CSV");
    await pickFiles("/scans/a.jpg");
    answer = () => ({ status: 403, body: '{"error":"Insufficient credits"}' });
    await click(q("image-start"));
    await finishRun();
    expect(statuses()).toEqual(["error"]);
    expect(document.querySelector("[data-testid=batch-row-text]")!.textContent).toBe("Insufficient credits");
    expect(document.querySelector("[role=dialog]")?.textContent).toContain("Add credits to continue.");
  });
});

describe("dropped files", () => {
  const drop = (images: string[], pdf: string[] = []) =>
    act(async () => {
      bridge.emit(FILES_DROPPED_EVENT, { pdf, images });
    });

  it("adds dropped images as the pickers do, only while the pickers could be used", async () => {
    await open("ocr");
    await drop(["/in/a.jpg", "/in/b.HEIC", "/in/a.jpg"], ["/in/doc.pdf"]);
    expect(statuses()).toEqual(["pending", "pending"]);
    await drop([], ["/in/other.pdf"]);
    expect(statuses()).toEqual(["pending", "pending"]);
    await drop(["/in/c.gif"]);
    expect(statuses()).toEqual(["pending", "pending", "skipped"]);

    await chooseFormat("Text");
    autoQuota = false;
    await click(q("image-start"));
    await flush();
    await drop(["/in/late.jpg"]);
    expect(statuses()).toHaveLength(3);
    autoQuota = true;
    quota[0]!.resolve();
    await finishRun();
    await drop(["/in/later.jpg"]);
    expect(statuses()).toEqual(["done", "done", "skipped"]);
    await click(q("image-reset"));
    await drop(["/in/next.png"]);
    expect(statuses()).toEqual(["pending"]);
  });

  it("stops listening once the screen is gone", async () => {
    await open("table");
    expect(bridge.listenerCount(FILES_DROPPED_EVENT)).toBe(1);
    await shown!.unmount();
    shown = null;
    expect(bridge.listenerCount(FILES_DROPPED_EVENT)).toBe(0);
  });
});

describe("between visits and starts", () => {
  it("keeps each screen's rows, results and format when the user leaves and comes back", async () => {
    await open("ocr");
    await chooseFormat("Word");
    await pickFiles("/scans/a.jpg", "/scans/b.png");
    await click(q("image-start"));
    await finishRun();
    expect(statuses()).toEqual(["done", "done"]);
    await shown!.unmount();
    shown = null;

    // Another screen has its own (empty) list.
    await open("table");
    expect(statuses()).toEqual([]);
    await shown!.unmount();
    shown = null;

    await open("ocr");
    expect(statuses()).toEqual(["done", "done"]);
    expect(pressedFormat()).toEqual(["Word"]);
    expect(document.querySelector('[data-testid="batch-summary"]')!.textContent).toBe("Completed · 2 succeeded");
  });

  it("starts with the format last chosen on that screen, also after a restart", async () => {
    await open("table");
    await chooseFormat("XLSX");
    await shown!.unmount();
    shown = null;
    forgetImageScreens();
    await open("table");
    expect(pressedFormat()).toEqual(["XLSX"]);
    await shown!.unmount();
    shown = null;
    await open("ocr");
    expect(pressedFormat()).toEqual([]);
  });

  it("with no format says why next to the action and puts the focus on the format choice", async () => {
    await open("ocr");
    await pickFiles("/scans/a.jpg");
    q("image-start")!.focus();
    await click(q("image-start"));
    await flush();
    expect(q("start-hint")!.textContent).toBe("Choose an output format to start.");
    expect(document.activeElement?.closest("[data-testid=format-toggle]")).not.toBeNull();
    expect(requests).toEqual([]);
  });

  it("puts the focus on the summary once the run begins, and Stop leaves the rest pending", async () => {
    await open("ocr");
    await chooseFormat("Text");
    await pickFiles(...Array.from({ length: 12 }, (_, i) => `/scans/${i + 1}.jpg`));
    // The service holds every answer until the test lets it go.
    const held: Array<() => void> = [];
    answer = (url, fields) => new Promise((resolve) => held.push(() => resolve(defaultAnswer(url, fields))));
    autoQuota = false;
    q("image-start")!.focus();
    await click(q("image-start"));
    await flush();
    expect(document.activeElement?.getAttribute("data-testid")).toBe("batch-summary");
    autoQuota = true;
    quota[0]!.resolve();
    for (let i = 0; i < 20 && held.length < 10; i++) await flush();
    expect(held).toHaveLength(10);
    expect(q("image-stop")!.textContent).toBe("Stop");
    await click(q("image-stop"));
    expect(q("image-stop")!.textContent).toBe("Stopping…");
    for (const release of held.splice(0)) release();
    await finishRun();
    // The ten images already sent were finished and saved; the other two wait, nothing more was sent.
    expect(statuses().filter((s) => s === "done")).toHaveLength(10);
    expect(statuses().filter((s) => s === "pending")).toHaveLength(2);
    expect(requests).toHaveLength(10);
    expect(q("image-stop")).toBeNull();
  });

  it("labels the formats in the user's language", async () => {
    const { changeLanguage } = await import("../../i18n");
    await changeLanguage("de");
    try {
      await open("ocr");
      const labels = [...document.querySelectorAll("[data-testid=format-toggle] button")].map((b) => b.textContent);
      expect(labels).toEqual(["Text", "Markdown", "Word"]);
      await changeLanguage("ja");
      await flush();
      expect([...document.querySelectorAll("[data-testid=format-toggle] button")].map((b) => b.textContent)).toEqual([
        "テキスト",
        "Markdown",
        "Word",
      ]);
    } finally {
      await changeLanguage("en");
    }
  });
});
