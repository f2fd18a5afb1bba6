// How PDF runs end, in the real window against the local service: a "not found" answer from a
// gateway to one upload pauses its file with its job (and Continue pays no page twice), while a
// job the service really deleted starts afresh; Stop ends a run whose save hangs on a folder
// whose file system stopped answering (a FUSE mount whose daemon is stopped with SIGSTOP); a
// program killed after pages were paid for brings its row back with the right count, exportable
// at once; and a run winding down while another account signs in never sends that account's
// token (the service's request log says whose token each request had).
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { App } from "../harness/app";
import { admin, DEMO_EMAIL, DEMO_PASSWORD } from "../harness/devservice";
import { fillSignIn, shimPlaywrightWorlds, text, waitForDashboard } from "../shell/helpers";
import { writeTextPdf } from "./fixtures";
import {
  acceptedUploads,
  chooseFormat,
  en,
  jobs,
  lastRequestId,
  launchSignedIn,
  openPdfScreen,
  rowLocator,
  rows,
  selectFiles,
  start,
  t,
  tempDir,
  UPLOAD_PATH,
  waitForSettled,
  waitForSummary,
  type RecordedRequest,
} from "./steps";

const made: string[] = [];
let shared: App | undefined;

/** One window for the tests that need no restart: signed in once on a fresh service. */
async function window(): Promise<App> {
  if (!shared) {
    await admin("/reset", { body: {} });
    await admin("/config", { method: "PATCH", body: { instant: true } });
    shared = await launchSignedIn();
    made.push(shared.home);
    await openPdfScreen(shared.page);
    await chooseFormat(shared.page, "Markdown");
  }
  return shared;
}

afterAll(async () => {
  await shared?.stop();
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

function rowButton(page: Page, file: string, label: string) {
  return rowLocator(page, file).locator("[data-testid=pdf-attention] button", { hasText: new RegExp(`^${label.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) });
}

async function waitForStatus(page: Page, file: string, status: string, timeoutMs = 60_000): Promise<void> {
  await rowLocator(page, file).and(page.locator(`[data-status=${status}]`)).waitFor({ timeout: timeoutMs });
}

/** Empties the list of a settled run (nothing in it holds a job). */
async function clearList(page: Page): Promise<void> {
  await page.locator("[data-testid=pdf-reset]").click();
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=batch-row]").length === 0);
}

/** Charges of PDF pages on the demo account, by "pdfId#pageIndex", refunds taken off. */
async function charges(): Promise<Map<string, number>> {
  const user = (await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}`)) as { ledger: Array<{ delta: number; reason: string; ref: string | null }> };
  const held = new Map<string, number>();
  for (const e of user.ledger) {
    if (!e.ref || (e.reason !== "pdf page" && e.reason !== "page refund")) continue;
    const ref = e.ref.toLowerCase();
    held.set(ref, (held.get(ref) ?? 0) - e.delta);
  }
  return held;
}

describe("a 'not found' answer to one upload", () => {
  it("from a gateway pauses the file with its job, and Continue finishes it paying no page twice; a job the service deleted starts afresh", async () => {
    const app = await window();
    const page = app.page;
    const dir = tempDir("pdf-404");
    made.push(dir);
    const gateway = writeTextPdf(path.join(dir, "gateway.pdf"), 4);
    const deleted = writeTextPdf(path.join(dir, "deleted.pdf"), 3);
    // A proxy's answer, not the service's: an HTML page.
    const notFound = { method: "POST", path: UPLOAD_PATH, match: { pageIndex: 2 }, status: 404, body: "<html><body>404 Not Found</body></html>", times: 1 };
    await admin("/faults", { body: notFound });
    await selectFiles(app, [gateway]);
    await start(page);
    await waitForSettled(page);
    await waitForStatus(page, gateway, "attention");
    const [job] = await jobs();
    expect(job).toMatchObject({ live: true });
    expect((await rows(page))[0]!.buttons).toEqual([t("continueProcessing"), t("exportPartial"), t("discard")]);

    await rowButton(page, gateway, t("continueProcessing")).click();
    await waitForStatus(page, gateway, "done");
    const paid = [...(await charges())].filter(([ref]) => ref.startsWith(job!.pdfId));
    expect(paid.map(([ref, n]) => [ref, n]).sort()).toEqual([0, 1, 2, 3].map((i) => [`${job!.pdfId}#${i}`, 1]));
    expect(fs.readFileSync(path.join(dir, "gateway.md"), "utf8")).toContain("# Page 4");

    // The service really lost the second file's job while it was paused: Continue makes a new one.
    await clearList(page);
    await admin("/faults", { body: notFound });
    await selectFiles(app, [deleted]);
    await start(page);
    await waitForSettled(page);
    await waitForStatus(page, deleted, "attention");
    const lost = (await jobs()).find((j) => j.live && j.pdfId !== job!.pdfId)!;
    await admin(`/jobs/${lost.pdfId}/expire`, { body: {} });
    await rowButton(page, deleted, t("continueProcessing")).click();
    await waitForStatus(page, deleted, "done");
    // Saved jobs are deleted on the service: the uploads tell which jobs there were.
    const byJob = new Map<string, number[]>();
    for (const r of await acceptedUploads()) {
      const id = r.form.fields.pdfId!.toLowerCase();
      byJob.set(id, [...(byJob.get(id) ?? []), Number(r.form.fields.pageIndex)]);
    }
    byJob.delete(job!.pdfId);
    expect(byJob.get(lost.pdfId)?.sort()).toEqual([0, 1]);
    byJob.delete(lost.pdfId);
    expect([...byJob.values()].map((pages) => pages.sort())).toEqual([[0, 1, 2]]);
    await clearList(page);
  }, 240_000);
});

describe("Stop while a save hangs", () => {
  let daemon: ChildProcess | undefined;
  let mount = "";

  afterEach(() => {
    if (daemon?.pid) {
      daemon.kill("SIGCONT");
      spawnSync("umount", ["-l", mount]);
      daemon.kill("SIGKILL");
    }
    daemon = undefined;
  });

  it("on a folder whose file system stopped answering: the run ends, the file pauses with its job", async () => {
    const app = await window();
    const page = app.page;
    const dir = tempDir("pdf-fuse");
    made.push(dir);
    const backing = path.join(dir, "backing");
    mount = path.join(dir, "mount");
    fs.mkdirSync(backing);
    fs.mkdirSync(mount);
    writeTextPdf(path.join(backing, "stuck.pdf"), 2);
    // A FUSE view of the folder; stopping its daemon leaves every call on it unanswered.
    daemon = spawn("bindfs", ["-f", backing, mount], { stdio: "ignore" });
    await waitUntil(() => fs.existsSync(path.join(mount, "stuck.pdf")), 10_000);
    const pdf = path.join(mount, "stuck.pdf");

    // Results are held until the file system has stopped: the save comes after it.
    await admin("/holds", { body: {} });
    await selectFiles(app, [pdf]);
    await start(page);
    await rowLocator(page, pdf).locator("[data-testid=batch-row-stage]", { hasText: text(en, "workflow.stages.waiting") }).waitFor({ timeout: 60_000 });
    daemon.kill("SIGSTOP");
    await admin("/holds", { method: "DELETE" });
    await rowLocator(page, pdf).locator("[data-testid=batch-row-stage]", { hasText: text(en, "workflow.stages.saving") }).waitFor({ timeout: 60_000 });
    await page.waitForTimeout(1000);

    const stoppedAt = Date.now();
    await page.locator("[data-testid=pdf-stop]").click();
    await waitForSettled(page, 15_000);
    expect(Date.now() - stoppedAt).toBeLessThan(15_000);
    await waitForStatus(page, pdf, "attention", 5_000);
    expect((await rows(page))[0]).toMatchObject({ detail: text(en, "pdfRun.stopped"), buttons: [t("continueProcessing"), t("exportPartial"), t("discard")] });
    expect((await jobs()).filter((j) => j.live)).toHaveLength(1);

    // Once the file system answers again the save that was under way finishes the row, once.
    daemon.kill("SIGCONT");
    await waitForStatus(page, pdf, "done", 30_000);
    expect(fs.readdirSync(backing).filter((f) => f.endsWith(".md"))).toEqual(["stuck.md"]);
    await waitUntil(async () => (await jobs()).every((j) => !j.live), 15_000);
    await clearList(page);
  }, 240_000);
});

async function waitUntil(test: () => boolean | Promise<boolean>, timeoutMs: number): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!(await test())) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("a program killed after pages were paid for", () => {
  it("brings the row back with its pages done, and Export works at once", async () => {
    // Its own window: it is killed.
    await shared?.stop();
    shared = undefined;
    await admin("/reset", { body: {} });
    await admin("/config", { method: "PATCH", body: { instant: true } });
    const dir = tempDir("pdf-kill-count");
    made.push(dir);
    const pdf = writeTextPdf(path.join(dir, "long.pdf"), 6);
    // Pages from the fourth on are never recognised: the run is killed with three paid and done.
    await admin("/faults", { body: { method: "POST", path: UPLOAD_PATH, match: { pageIndex: 3 }, status: 500, body: { error: "boom" }, times: 0 } });
    let app = await launchSignedIn();
    made.push(app.home);
    await openPdfScreen(app.page);
    await selectFiles(app, [pdf]);
    await chooseFormat(app.page, "Markdown");
    await start(app.page);
    const [job] = await (async () => {
      await waitUntil(async () => (await jobs())[0]?.completedPages.length === 3, 60_000);
      return jobs();
    })();
    app.proc.kill("SIGKILL");
    await app.waitForExit(15_000);
    await app.browser?.close().catch(() => undefined);

    app = await App.launch({ home: app.home });
    try {
      await shimPlaywrightWorlds(app.page);
      // The session may not have reached the disk before the kill: then it signs in again.
      await app.page.locator("[data-testid=dashboard], [data-testid=auth-screen]").first().waitFor({ timeout: 30_000 });
      if (await app.page.locator("[data-testid=auth-screen]").count()) await fillSignIn(app.page, DEMO_EMAIL, DEMO_PASSWORD);
      await waitForDashboard(app.page);
      await openPdfScreen(app.page);
      await waitForStatus(app.page, pdf, "attention");
      await rowLocator(app.page, pdf).locator("[data-testid=pdf-attention-progress]", { hasText: t("pausedProgress", { completed: 3, total: 6 }) }).waitFor({ timeout: 20_000 });
      await rowButton(app.page, pdf, t("exportPartial")).click();
      await app.page.locator("[data-testid=pdf-export-yes]").click();
      await waitForStatus(app.page, pdf, "done");
      const exported = fs.readFileSync(path.join(dir, "long.partial.md"), "utf8");
      expect(exported).toContain("# Page 3");
      expect(exported).not.toContain("# Page 4");
      // Its job is let go of once the export is saved.
      await waitUntil(async () => !(await jobs()).some((j) => j.pdfId === job!.pdfId && j.live), 15_000);
    } finally {
      await app.stop();
    }
  }, 240_000);
});

describe("a run speaks for its own account", () => {
  const OTHER = { email: "other@quillan.local", password: "other-secret" };

  /** The subject (user id) of a request's bearer token, or "" without one. */
  function tokenOwner(r: RecordedRequest & { headers?: Record<string, string> }): string {
    const auth = r.headers?.authorization ?? "";
    const m = /^Bearer ([^.]+)\.([^.]+)\./.exec(auth);
    if (!m) return "";
    return (JSON.parse(Buffer.from(m[2]!, "base64url").toString("utf8")) as { sub?: string }).sub ?? "";
  }

  it("winding down while another account signs in, it never sends that account's token", async () => {
    await admin("/reset", { body: {} });
    // Short-lived tokens: the client refreshes often, and finds the session ended soon.
    await admin("/config", { method: "PATCH", body: { instant: true, accessTokenTtl: 2 } });
    const dir = tempDir("pdf-accounts-run");
    made.push(dir);
    const pdf = writeTextPdf(path.join(dir, "mine.pdf"), 3);
    await admin("/users", { body: { ...OTHER, credits: 50 } });
    const other = ((await admin(`/users/${encodeURIComponent(OTHER.email)}`)) as { id: string }).id;
    const app = await launchSignedIn();
    made.push(app.home);
    try {
      await openPdfScreen(app.page);
      await selectFiles(app, [pdf]);
      await chooseFormat(app.page, "Markdown");
      // The run's pages wait on the service: it is still polling for them when its session ends.
      await admin("/holds", { body: {} });
      const mark = await lastRequestId();
      await start(app.page);
      await waitUntil(async () => (await acceptedUploads()).length === 3, 60_000);
      await admin(`/users/${encodeURIComponent(DEMO_EMAIL)}/sessions`, { method: "DELETE" });
      // Found at the client's next timed refresh of its short-lived token, which under Xvfb
      // comes a minute or more later.
      await app.page.locator("[data-testid=auth-screen]").waitFor({ timeout: 120_000 });
      await fillSignIn(app.page, OTHER.email, OTHER.password);
      await waitForDashboard(app.page);
      await admin("/holds", { method: "DELETE" });
      // Time for a winding-down run to send what it would.
      await app.page.waitForTimeout(8000);
      const sent = (await admin(`/requests?since=${mark}`)) as Array<RecordedRequest & { headers?: Record<string, string> }>;
      const run = sent.filter((r) => r.path.startsWith("/api/v1/desktop") || r.path.includes("desktop_pdf_pages") || r.path.includes("get_completed_pdf_pages"));
      expect(run.length).toBeGreaterThan(0);
      expect(run.filter((r) => tokenOwner(r) === other).map((r) => `${r.method} ${r.path}`)).toEqual([]);
      // The other account's own reads did carry its token: the log tells them apart.
      expect(sent.some((r) => tokenOwner(r) === other)).toBe(true);
    } finally {
      await admin("/holds", { method: "DELETE" });
      await admin("/config", { method: "PATCH", body: { accessTokenTtl: 3600 } });
      await app.stop();
    }
  }, 240_000);
});
