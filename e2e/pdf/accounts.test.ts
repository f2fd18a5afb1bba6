// Two people on one computer, in the real window against the local service: each pauses the
// same PDF under their own account, and after a restart each continues and saves their own
// document. Neither one's keeping, saving or letting go of a job touches the other's: the host
// keeps their entries apart.
import fs from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "../harness/app";
import { admin, DEMO_EMAIL, DEMO_PASSWORD } from "../harness/devservice";
import { fillSignIn, shimPlaywrightWorlds, waitForDashboard, waitForSignInScreen } from "../shell/helpers";
import { writeTextPdf } from "./fixtures";
import {
  chooseFormat,
  freshServiceEachTest,
  lastRequestId,
  launchSignedIn,
  letterPages,
  openPdfScreen,
  recognised,
  rowLocator,
  selectFiles,
  start,
  t,
  tempDir,
  UPLOAD_PATH,
  uploads,
  waitForSettled,
  waitForSummary,
  type Job,
} from "./steps";

const ANN_EMAIL = "ann@quillan.local";
const ANN_PASSWORD = "ann-secret";

let app: App | undefined;
const made: string[] = [];

freshServiceEachTest();

afterEach(async () => {
  await app?.stop();
  app = undefined;
  for (const dir of made.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

async function jobsOf(email: string): Promise<Job[]> {
  return (await admin(`/jobs?owner=${encodeURIComponent(email)}`)) as Job[];
}

async function userId(email: string): Promise<string> {
  return ((await admin(`/users/${encodeURIComponent(email)}`)) as { id: string }).id;
}

/** The paused PDFs in the host's grant store, as [account, path, job], most recently kept first. */
function hostEntries(home: string): Array<[string, string, string]> {
  const file = (fs.readdirSync(home, { recursive: true }) as string[]).find((f) => path.basename(f) === "file-grants.json");
  if (!file) return [];
  const doc = JSON.parse(fs.readFileSync(path.join(home, file), "utf8")) as {
    grants: Array<{ kind: string; account: string; path: string; data?: { pdfId: string } }>;
  };
  return doc.grants.filter((g) => g.kind === "paused-pdf").map((g) => [g.account, g.path, g.data!.pdfId]);
}

async function switchTo(page: Page, email: string, password: string): Promise<void> {
  await page.locator("[data-testid=sign-out]").click();
  await waitForSignInScreen(page);
  await fillSignIn(page, email, password);
  await waitForDashboard(page);
}

async function waitForStatus(page: Page, file: string, status: string, timeoutMs = 60_000): Promise<void> {
  await rowLocator(page, file).and(page.locator(`[data-status=${status}]`)).waitFor({ timeout: timeoutMs });
}

/** Continues the paused file and waits until its document is saved; the uploads it sent. */
async function continueAndSave(page: Page, file: string): Promise<Array<[string, number, number]>> {
  const mark = await lastRequestId();
  await waitForStatus(page, file, "attention");
  await rowLocator(page, file)
    .locator("[data-testid=pdf-attention] button", { hasText: new RegExp(`^${t("continueProcessing")}$`) })
    .click();
  await waitForStatus(page, file, "done");
  return (await uploads(undefined, mark)).map((u) => [u.pdfId, u.pageIndex, u.status]);
}

describe("paused PDFs of two accounts on one computer", () => {
  it("both pause the same PDF; after a restart each continues and saves their own, and neither loses their job", async () => {
    const dir = tempDir("pdf-accounts");
    made.push(dir);
    const pdf = writeTextPdf(path.join(dir, "shared.pdf"), 3);
    await admin("/users", { body: { email: ANN_EMAIL, password: ANN_PASSWORD, credits: 100 } });
    const [demoId, annId] = [await userId(DEMO_EMAIL), await userId(ANN_EMAIL)];
    // The last page is refused six times in each of the two runs: each pauses with two pages paid for.
    await admin("/faults", { body: { method: "POST", path: UPLOAD_PATH, match: { pageIndex: 2 }, status: 500, body: { error: "boom" }, times: 12 } });

    app = await launchSignedIn();
    const home = app.home;
    made.push(home);
    const pauseOnce = async () => {
      await openPdfScreen(app!.page);
      await selectFiles(app!, [pdf]);
      await chooseFormat(app!.page, "Markdown");
      await start(app!.page);
      await waitForSummary(app!.page, "1 / 1 files processed · 1 need attention");
      await waitForSettled(app!.page);
    };
    await pauseOnce();
    const demoJob = (await jobsOf(DEMO_EMAIL))[0]!.pdfId;

    await switchTo(app.page, ANN_EMAIL, ANN_PASSWORD);
    await pauseOnce();
    const annJob = (await jobsOf(ANN_EMAIL))[0]!.pdfId;
    expect(annJob).not.toBe(demoJob);
    // One entry per account for the one path; the second did not replace the first.
    expect(hostEntries(home)).toEqual([
      [annId, pdf, annJob],
      [demoId, pdf, demoJob],
    ]);

    // A restart, with Ann still signed in: her row is back with her job, and Continue sends only
    // her missing page and saves her document.
    await app.stop();
    app = await App.launch({ home });
    await shimPlaywrightWorlds(app.page);
    await app.page.locator("[data-testid=dashboard], [data-testid=auth-screen]").first().waitFor({ timeout: 30_000 });
    if (await app.page.locator("[data-testid=auth-screen]").count()) {
      // The page's storage had not written the session yet; the paused files are the host's anyway.
      await fillSignIn(app.page, ANN_EMAIL, ANN_PASSWORD);
      await waitForDashboard(app.page);
    }
    await openPdfScreen(app.page);
    expect(await continueAndSave(app.page, pdf)).toEqual([[annJob, 2, 200]]);
    const annOutput = path.join(dir, "shared.md");
    expect(fs.readFileSync(annOutput, "utf8")).toBe((await recognised(annJob, letterPages(3))).join("\n\n"));
    // Her job is deleted and let go of; the other account's job is still kept and still on the service.
    await expect.poll(() => hostEntries(home), { timeout: 10_000 }).toEqual([[demoId, pdf, demoJob]]);
    expect(await jobsOf(ANN_EMAIL)).toEqual([]);
    expect((await jobsOf(DEMO_EMAIL)).map((j) => [j.pdfId, j.live, j.completedPages])).toEqual([[demoJob, true, [0, 1]]]);

    // The other account signs back in: the row is there with his own job, which he finishes beside hers.
    await switchTo(app.page, DEMO_EMAIL, DEMO_PASSWORD);
    await openPdfScreen(app.page);
    expect(await continueAndSave(app.page, pdf)).toEqual([[demoJob, 2, 200]]);
    const demoOutput = path.join(dir, "shared (2).md");
    expect(fs.readFileSync(demoOutput, "utf8")).toBe((await recognised(demoJob, letterPages(3))).join("\n\n"));
    expect(fs.readFileSync(annOutput, "utf8")).toBe((await recognised(annJob, letterPages(3))).join("\n\n"));
    await expect.poll(() => hostEntries(home), { timeout: 10_000 }).toEqual([]);
    expect(await jobsOf(DEMO_EMAIL)).toEqual([]);
    // Every page of each job was recognised and paid for once, by its own account.
    for (const [email, job, balance] of [
      [DEMO_EMAIL, demoJob, 497],
      [ANN_EMAIL, annJob, 97],
    ] as const) {
      expect((await uploads(job)).filter((u) => u.status === 200).map((u) => u.pageIndex)).toEqual([0, 1, 2]);
      expect(((await admin(`/users/${encodeURIComponent(email)}`)) as { balance: number }).balance).toBe(balance);
    }
  });
});
