// Steps shared by the PDF screen's end-to-end tests: signing in, picking files in the
// real dialog, reading the list, and reading back what the local service saw.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import type { Page } from "playwright-core";
import { App } from "../harness/app";
import { admin, DEMO_EMAIL, DEMO_PASSWORD } from "../harness/devservice";
import { answerFileDialog, quotedPaths } from "../harness/dialogs";
import { beforeEach } from "vitest";
import { fillSignIn, shimPlaywrightWorlds, stringTable, text, waitForDashboard, waitForSignInScreen } from "../shell/helpers";

export const en = stringTable("en");
export const t = (key: string, values: Record<string, string | number> = {}): string =>
  text(en, `pdfOcr.${key}`).replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values[name]));

/** A failed row's text: the step that failed and the cause, joined as the screen joins them. */
export function failedRow(step: string, stepValues: Record<string, string | number>, cause: string): string {
  const fill = (s: string, values: Record<string, string | number>) => s.replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values[name]));
  return fill(text(en, "nativeErrors.withCause"), { message: fill(text(en, `pdfRun.failedStep.${step}`), stepValues), cause });
}

/** The service's status, and its message when it gave one, as a failed row says them. */
export function statusCause(status: number, message?: string): string {
  const key = message === undefined ? "pdfRun.cause.status" : "pdfRun.cause.statusMessage";
  return text(en, key).replace("{{status}}", String(status)).replace("{{message}}", message ?? "");
}

// Pages render at 144 DPI: twice their size in points.
export const LETTER: [number, number] = [1224, 1584];
export const A4: [number, number] = [1190, 1684];
export const letterPages = (n: number) => Array.from({ length: n }, () => LETTER);

/** Every test starts on a clean local service that recognises without delay, so the time a file takes is the client's own. */
export function freshServiceEachTest(): void {
  beforeEach(async () => {
    await admin("/reset", { body: {} });
    await admin("/config", { method: "PATCH", body: { instant: true } });
  });
}

export const UPLOAD_PATH = "/api/v1/desktop/pdf/pages";
export const QUOTA_PATH = "/api/v1/desktop";
export const CLEANUP_PATH = "/api/v1/desktop/pdf/cleanup";

export function tempDir(prefix: string): string {
  return fs.mkdtempSync(path.join(os.tmpdir(), `quillan-e2e-${prefix}-`));
}

/** Starts the application; signs in with the demo account unless the home folder already holds a session. */
export async function launchSignedIn(opts: { home?: string; env?: Record<string, string> } = {}): Promise<App> {
  const app = await App.launch(opts);
  await shimPlaywrightWorlds(app.page);
  if (!opts.home) {
    await waitForSignInScreen(app.page);
    await fillSignIn(app.page, DEMO_EMAIL, DEMO_PASSWORD);
  }
  await waitForDashboard(app.page);
  return app;
}

export async function openPdfScreen(page: Page): Promise<void> {
  await page.locator('nav a[href="#/pdf-ocr"]').click();
  await page.locator("[data-testid=pdf-ocr-screen]").waitFor({ timeout: 30_000 });
}

/** Picks PDFs with the real multi-file dialog and waits until they are listed. */
export async function selectFiles(app: App, files: readonly string[]): Promise<void> {
  const before = await app.page.locator("[data-testid=batch-row]").count();
  await answerFileDialog(app, () => app.page.locator("[data-testid=pdf-select-files]").click(), quotedPaths(files));
  const listed = (n: number) =>
    document.querySelectorAll("[data-testid=batch-row]").length >= n &&
    !document.querySelector("[data-testid=pdf-select-files] .animate-spin");
  try {
    await app.page.waitForFunction(listed, before + files.length, { timeout: 30_000 });
  } catch (e) {
    await app.screenshot("pdf-select-failure");
    const names = await app.page.locator("[data-testid=batch-row-name]").allTextContents();
    throw new Error(`picked ${files.length} files, the list shows ${JSON.stringify(names)}: ${String(e)}`);
  }
}

/** Makes `label` the output format (a click on the format already chosen would clear it). */
export async function chooseFormat(page: Page, label: "Text" | "Markdown" | "Word"): Promise<void> {
  const item = page.locator("[data-testid=format-toggle] button", { hasText: new RegExp(`^${label}$`) });
  if ((await item.getAttribute("aria-checked")) === "true" || (await item.getAttribute("data-state")) === "on") return;
  await item.click();
}

export async function summary(page: Page): Promise<string> {
  return (await page.locator("[data-testid=batch-summary]").textContent()) ?? "";
}

export async function waitForSummary(page: Page, wanted: RegExp | string, timeoutMs = 90_000): Promise<void> {
  const re = typeof wanted === "string" ? new RegExp(`^${wanted.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) : wanted;
  try {
    await page.waitForFunction(
      ([source, flags]) => new RegExp(source!, flags).test(document.querySelector("[data-testid=batch-summary]")?.textContent ?? ""),
      [re.source, re.flags] as const,
      { timeout: timeoutMs },
    );
  } catch (e) {
    const listed = (await rows(page)).map((r) => `${r.name}: ${r.status} ${r.detail}`);
    const toasts = await page.locator("[data-sonner-toast]").allInnerTexts();
    throw new Error(`summary never matched ${re}; it reads "${await summary(page)}"; rows ${JSON.stringify(listed)}; notices ${JSON.stringify(toasts)}\n${String(e)}`);
  }
}

/** Waits until no run goes on: the reset button is shown again (a run's last summary can read as the settled one). */
export async function waitForSettled(page: Page, timeoutMs = 90_000): Promise<void> {
  await page.locator("[data-testid=pdf-reset]").waitFor({ timeout: timeoutMs });
}

export interface Row {
  name: string;
  path: string;
  status: string;
  /** Output path, skipped reason, or the attention error. */
  detail: string;
  progress: string;
  buttons: string[];
}

export async function rows(page: Page): Promise<Row[]> {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll("[data-testid=batch-row]")).map((r) => ({
      name: r.querySelector("[data-testid=batch-row-name]")?.textContent ?? "",
      path: r.getAttribute("data-path") ?? "",
      status: r.getAttribute("data-status") ?? "",
      detail:
        r.querySelector("[data-testid=batch-row-output], [data-testid=batch-row-text], [data-testid=pdf-attention-error]")?.textContent ?? "",
      progress: r.querySelector("[data-testid=pdf-attention-progress]")?.textContent ?? "",
      buttons: Array.from(r.querySelectorAll("[data-testid=pdf-attention] button")).map((b) => b.textContent ?? ""),
    })),
  );
}

export async function row(page: Page, name: string): Promise<Row> {
  const found = (await rows(page)).find((r) => r.name === name);
  if (!found) throw new Error(`no row ${name}`);
  return found;
}

export function rowLocator(page: Page, filePath: string) {
  return page.locator(`[data-testid=batch-row][data-path="${filePath.replace(/"/g, '\\"')}"]`);
}

export async function start(page: Page, label: string = t("startOcr")): Promise<void> {
  await page.locator("[data-testid=pdf-start]", { hasText: label }).click();
}

// ---- what the page sent ----

/**
 * Starts writing down when the page hands each upload to the host (the relay's DoMultipart
 * call leaving the web channel): the moments the program itself paces.
 */
export async function recordUploadCalls(page: Page): Promise<void> {
  await page.evaluate(String.raw`(() => {
    const w = window;
    const t = w.qt.webChannelTransport;
    w.__uploadCalls = [];
    if (w.__uploadCallsSend) return;
    const send = t.send;
    w.__uploadCallsSend = send;
    t.send = function (data) {
      const m = typeof data === "string" ? /"args":\[(\d+),(\d+),/.exec(data.slice(0, 200)) : null;
      if (m && Number(m[2]) === ${UPLOAD_METHOD_ID}) w.__uploadCalls.push(performance.now());
      return send.call(this, data);
    };
  })()`);
}

/** The moments (ms, page clock) the page handed uploads to the host since recordUploadCalls. */
export async function uploadCallTimes(page: Page): Promise<number[]> {
  return (await page.evaluate("window.__uploadCalls.slice()")) as number[];
}

/** APIService.DoMultipart's method id (frontend/src/bridge/ids.ts). */
const UPLOAD_METHOD_ID = 3437337340;

// ---- what the local service saw ----

export interface Upload {
  id: number;
  pdfId: string;
  pageIndex: number;
  status: number;
  size: number | null;
}

export async function uploads(pdfId?: string, since?: number): Promise<Upload[]> {
  const q = new URLSearchParams();
  if (pdfId) q.set("pdfId", pdfId);
  if (since !== undefined) q.set("since", String(since));
  return (await admin(`/uploads?${q}`)) as Upload[];
}

export interface Job {
  pdfId: string;
  pageCount: number;
  live: boolean;
  completedPages: number[];
}

export async function jobs(): Promise<Job[]> {
  return (await admin(`/jobs?owner=${encodeURIComponent(DEMO_EMAIL)}`)) as Job[];
}

/** The jobs the service still holds (not cleaned up). */
export async function liveJobs(): Promise<Job[]> {
  return (await jobs()).filter((j) => j.live);
}

export interface RecordedRequest {
  id: number;
  method: string;
  path: string;
  query: Record<string, string> | string;
  status: number;
  form?: { fields: Record<string, string>; files: Array<{ fieldName: string; size: number; sha256: string }> };
}

/** The page counts the client asked the quota for, in order. */
export async function quotaChecks(since?: number): Promise<number[]> {
  const all = (await admin(`/requests?method=GET&path=${QUOTA_PATH}${since !== undefined ? `&since=${since}` : ""}`)) as RecordedRequest[];
  return all.map((r) => {
    const q = typeof r.query === "string" ? new URLSearchParams(r.query).get("count") : r.query.count;
    return Number(q);
  });
}

/** The id of the newest request the service recorded, to read only later ones. */
export async function lastRequestId(): Promise<number> {
  const info = (await admin("")) as { lastRequestId?: number };
  return info.lastRequestId ?? 0;
}

/**
 * What the deterministic recogniser made of each page of a job, from the images the
 * client uploaded successfully: "# Page n", then the image's format, size, bytes and digest.
 */
export async function recognised(pdfId: string, pixels: ReadonlyArray<readonly [number, number]>): Promise<string[]> {
  const pages: string[] = [];
  for (const r of await acceptedUploads()) {
    if (r.form.fields.pdfId?.toLowerCase() !== pdfId) continue;
    const index = Number(r.form.fields.pageIndex);
    const image = r.form.files.find((f) => f.fieldName === "image")!;
    const [w, h] = pixels[index]!;
    pages[index] = `# Page ${index + 1}\n\nJPEG image, ${w} × ${h} pixels, ${image.size} bytes, SHA-256 ${image.sha256.slice(0, 16)}.\n`;
  }
  return pages;
}

/** The page uploads the service accepted, oldest first. */
export async function acceptedUploads(): Promise<Array<RecordedRequest & { form: NonNullable<RecordedRequest["form"]> }>> {
  const sent = (await admin(`/requests?method=POST&path=${UPLOAD_PATH}`)) as RecordedRequest[];
  return sent.filter((r): r is RecordedRequest & { form: NonNullable<RecordedRequest["form"]> } => r.status === 200 && !!r.form);
}

/** The pdfIds the client made, oldest first. */
export async function jobIds(): Promise<string[]> {
  return (await jobs()).map((j) => j.pdfId);
}

// ---- reading outputs with other programs ----

/** The text of Word documents as LibreOffice reads them (one run for all: it is slow to start). */
export function docxTexts(files: readonly string[]): string[] {
  const out = tempDir("lo-out");
  const profile = tempDir("lo-profile");
  try {
    execFileSync(
      "soffice",
      [`-env:UserInstallation=file://${profile}`, "--headless", "--convert-to", "txt:Text (encoded):UTF8", "--outdir", out, ...files],
      { stdio: ["ignore", "pipe", "pipe"], timeout: 120_000 },
    );
    return files.map((file) => {
      const produced = path.join(out, `${path.basename(file, ".docx")}.txt`);
      if (!fs.existsSync(produced)) throw new Error(`LibreOffice could not read ${file}`);
      return fs.readFileSync(produced, "utf8").replace(/^\uFEFF/, "");
    });
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

/** The non-empty lines of a text, trimmed. */
export function lines(s: string): string[] {
  return s
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
}

/**
 * A stand-in for the desktop's opener on PATH: it only writes down what it was asked to
 * open. Without a file-manager service on the session bus the host opens the folder.
 */
export function openerRecorder(): { env: Record<string, string>; opened(): string[]; dir: string } {
  const dir = tempDir("opener");
  const log = path.join(dir, "opened.log");
  const script = path.join(dir, "xdg-open");
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\n`, { mode: 0o755 });
  return {
    dir,
    env: { PATH: `${dir}:${process.env.PATH ?? "/usr/bin:/bin"}`, DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(dir, "no-bus")}` },
    opened: () => (fs.existsSync(log) ? lines(fs.readFileSync(log, "utf8")) : []),
  };
}

/** The records the page keeps in its storage for paused files, of every user. */
export async function keptRecords(page: Page): Promise<Array<{ path: string; name: string; pdfId: string }>> {
  return page.evaluate(() => {
    const out: Array<{ path: string; name: string; pdfId: string }> = [];
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i)!;
      if (!key.startsWith("quillan_pdf_paused_files:")) continue;
      out.push(...(JSON.parse(localStorage.getItem(key)!) as Array<{ path: string; name: string; pdfId: string }>));
    }
    return out;
  });
}
