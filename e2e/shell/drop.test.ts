// Drops onto the real window: a drag that the page itself starts, carrying file:// addresses of
// the user's folders and files, is dragged with the real mouse and let go over the window; it
// must never be taken as a drop (which would hand the page those files).
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { promisify } from "node:util";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../harness/app";
import { shownWindows } from "../harness/dialogs";
import { admin, DEMO_EMAIL, DEMO_PASSWORD } from "../harness/devservice";
import { writeTextPdf } from "../pdf/fixtures";
import { fillSignIn, shimPlaywrightWorlds, waitForDashboard, waitForSignInScreen } from "./helpers";

const exec = promisify(execFile);
const xdotool = async (...args: string[]) => (await exec("xdotool", args, { timeout: 30_000 })).stdout.trim();
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

let app: App | undefined;

beforeEach(async () => {
  await admin("/reset", { body: {} });
});

afterEach(async () => {
  await app?.stop();
  app = undefined;
});

interface DragRecord {
  started: number;
  ended: number;
  dropEffect: string;
}

describe("drops onto the window", () => {
  it.each([
    { what: "a folder of the user's", target: "folder" as const },
    { what: "a PDF of the user's", target: "file" as const },
  ])("refuses a drag the page starts with the file:// address of $what", async ({ target }) => {
    const private_ = fs.mkdtempSync(path.join(os.tmpdir(), "quillan-e2e-private-"));
    const pdf = writeTextPdf(path.join(private_, "tax-return-2024.pdf"), 1);
    const address = target === "folder" ? pathToFileURL(private_).href + "/" : pathToFileURL(pdf).href;

    app = await App.launch();
    await shimPlaywrightWorlds(app.page);
    const page = app.page;
    await waitForSignInScreen(page);
    await fillSignIn(page, DEMO_EMAIL, DEMO_PASSWORD);
    await waitForDashboard(page);
    // The PDF screen lists every PDF a drop brings.
    await page.locator('nav a[href="#/pdf-ocr"]').click();
    await page.locator("[data-testid=pdf-ocr-screen]").waitFor({ timeout: 30_000 });

    // What a script smuggled into the page would do: a draggable element whose drag carries the
    // address, placed where the user is about to drag.
    const box = await page.evaluate((href) => {
      const el = document.createElement("div");
      el.draggable = true;
      el.textContent = "Drag me";
      el.setAttribute("data-testid", "hostile-drag");
      Object.assign(el.style, {
        position: "fixed", left: "300px", top: "200px", width: "220px", height: "120px",
        background: "#c33", color: "white", zIndex: "99999",
      });
      const record = { started: 0, ended: 0, dropEffect: "" };
      (window as unknown as { __drag: typeof record }).__drag = record;
      el.addEventListener("dragstart", (e) => {
        record.started++;
        e.dataTransfer!.effectAllowed = "copy";
        e.dataTransfer!.setData("text/uri-list", href);
        e.dataTransfer!.setData("text/plain", href);
        e.dataTransfer!.setData("DownloadURL", `application/pdf:x.pdf:${href}`);
      });
      el.addEventListener("dragend", (e) => {
        record.ended++;
        record.dropEffect = e.dataTransfer?.dropEffect ?? "";
      });
      document.body.appendChild(el);
      const r = el.getBoundingClientRect();
      return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
    }, address);

    // The real mouse, as the user would: press on the element, move over the window, let go.
    const [winId] = await shownWindows(app);
    expect(winId).toBeTruthy();
    await xdotool("windowactivate", "--sync", winId).catch(() => undefined);
    await xdotool("mousemove", "--window", winId, String(box.x), String(box.y));
    await sleep(200);
    await xdotool("mousedown", "1");
    for (let i = 1; i <= 12; i++) {
      await xdotool("mousemove", "--window", winId, String(box.x + i * 25), String(box.y + i * 20));
      await sleep(60);
    }
    await sleep(300);
    await xdotool("mouseup", "1");

    // The drag really ran through the window (it started and ended) and was refused.
    await page.waitForFunction(() => (window as unknown as { __drag: DragRecord }).__drag.ended > 0, undefined, { timeout: 10_000 });
    const record = await page.evaluate(() => (window as unknown as { __drag: DragRecord }).__drag);
    expect(record.started).toBe(1);
    expect(record.dropEffect).toBe("none");
    // Nothing was listed, and so nothing of the folder or the file was handed to the page.
    await sleep(1500);
    expect(await page.locator("[data-testid=pdf-ocr-screen]").innerText()).not.toContain("tax-return-2024");
    fs.rmSync(private_, { recursive: true, force: true });
  });
});
