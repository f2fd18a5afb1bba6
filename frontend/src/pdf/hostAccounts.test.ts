import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppService, MethodId, setTransport } from "../bridge";
import { installFakeBridge, type FakeBridge } from "../net/test-support/fakeBridge";
import { createPdfBatch } from "./batch";
import { batchRig } from "./test-support/fakeBatchDeps";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  for (const level of ["log", "info", "warn", "error", "debug"] as const) {
    vi.spyOn(console, level).mockImplementation(() => undefined);
  }
});

afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

// The host keeps paused PDFs per account; the page names its user in every call about them.
describe("the host's paused PDFs belong to the user whose job they hold", () => {
  it("two users pause the same PDF: each keeps, saves and forgets their own job, and neither loses theirs", async () => {
    const annRig = batchRig("ann");
    const bobRig = batchRig("bob", annRig);
    const host = annRig.native;
    host.pdfs.set("/k/a.pdf", 2);
    annRig.service.uploadError = (_id, page) => (page === 1 ? new Error("HTTP 502") : null);

    const pause = async (rig: typeof annRig) => {
      const batch = createPdfBatch(rig.deps);
      await batch.addPaths(["/k/a.pdf"]);
      batch.setOutputFormat("md");
      await batch.start();
      expect(batch.getState().files[0]).toMatchObject({ status: "attention" });
      return { batch, job: batch.getState().files[0].pdfId! };
    };
    const ann = await pause(annRig);
    const bob = await pause(bobRig);
    expect(bob.job).not.toBe(ann.job);
    await vi.waitFor(() => {
      expect(host.hostKeptOf("ann").get("/k/a.pdf")?.pdfId).toBe(ann.job);
      expect(host.hostKeptOf("bob").get("/k/a.pdf")?.pdfId).toBe(bob.job);
    });

    annRig.service.uploadError = () => null;
    await ann.batch.continueFile(0);
    expect(ann.batch.getState().files[0]).toMatchObject({ status: "done", outputPath: "/k/a.md" });
    await vi.waitFor(() => expect(host.hostKeptOf("ann").size).toBe(0));
    expect(host.hostKeptOf("bob").get("/k/a.pdf")).toMatchObject({ pdfId: bob.job });
    expect(host.hostKeptOf("bob").get("/k/a.pdf")?.savedAs).toBeUndefined();

    await bob.batch.continueFile(0);
    expect(bob.batch.getState().files[0]).toMatchObject({ status: "done", outputPath: "/k/a (2).md" });
    await vi.waitFor(() => expect(host.hostKeptOf("bob").size).toBe(0));

    // Every call named the batch's own user, and every save and forget its own job.
    const calls = host.hostCalls.filter(([method]) => method !== "list");
    for (const [method, account, path, job] of calls) {
      expect([method, path, job]).toEqual([method, "/k/a.pdf", account === "ann" ? ann.job : bob.job]);
    }
    expect(calls.map(([method, account]) => `${method} ${account}`)).toEqual([
      "keep ann",
      "keep bob",
      "save ann",
      "forget ann",
      "save bob",
      "forget bob",
    ]);
    expect(host.hostCalls.filter(([method]) => method === "list").map(([, account]) => account)).toEqual(["ann", "bob"]);
  });

  it("a restored list shows the host's jobs of this user only", async () => {
    const annRig = batchRig("ann");
    const host = annRig.native;
    host.pdfs.set("/k/a.pdf", 2);
    annRig.service.uploadError = () => new Error("HTTP 502");
    const first = createPdfBatch(annRig.deps);
    await first.addPaths(["/k/a.pdf"]);
    first.setOutputFormat("md");
    await first.start();
    const job = first.getState().files[0].pdfId!;
    first.dispose();
    await vi.waitFor(() => expect(host.hostKeptOf("ann").size).toBe(1));
    // The page's own records are lost (a kill before its storage was written).
    annRig.storage.removeItem("quillan_pdf_paused_files:ann");

    const bob = createPdfBatch(batchRig("bob", annRig).deps);
    await new Promise((r) => setTimeout(r, 20));
    expect(bob.getState().files).toEqual([]);
    const ann = createPdfBatch(batchRig("ann", annRig).deps);
    await vi.waitFor(() => expect(ann.getState().files).toHaveLength(1));
    expect(ann.getState().files[0]).toMatchObject({ path: "/k/a.pdf", pdfId: job, status: "attention" });
  });

  it("the bridge sends the account first, and a forget the job it lets go of", async () => {
    bridge
      .on(MethodId.AppService_KeepPausedPDF, () => null)
      .on(MethodId.AppService_ForgetPausedPDF, () => null)
      .on(MethodId.AppService_SavePdfOutput, () => "/k/a.md")
      .on(MethodId.AppService_ListPausedPDFs, () => ({
        acrossSessions: true,
        files: [{ path: "/k/a.pdf", pdfId: "j1", keptAt: 5, details: null, sourceRoot: "/k" }, { path: 3 }],
      }));
    await AppService.KeepPausedPDF("ann", "/k/a.pdf", "j1", { pageCount: 2 }, "/k");
    await AppService.KeepPausedPDF("ann", "/k/b.pdf", "j2", {});
    await AppService.ForgetPausedPDF("ann", "/k/a.pdf", "j1");
    expect(await AppService.SavePdfOutput("ann", "/k/a.pdf", "j1", { path: "/k/a.md" }, "QQ==")).toBe("/k/a.md");
    expect(await AppService.ListPausedPDFs("ann")).toEqual({
      acrossSessions: true,
      files: [{ path: "/k/a.pdf", pdfId: "j1", keptAt: 5, details: null, sourceRoot: "/k" }],
    });
    expect(bridge.callsOf(MethodId.AppService_KeepPausedPDF)).toEqual([
      ["ann", "/k/a.pdf", "j1", { pageCount: 2 }, "/k"],
      ["ann", "/k/b.pdf", "j2", {}, ""],
    ]);
    expect(bridge.callsOf(MethodId.AppService_ForgetPausedPDF)).toEqual([["ann", "/k/a.pdf", "j1"]]);
    expect(bridge.callsOf(MethodId.AppService_SavePdfOutput)).toEqual([["ann", "/k/a.pdf", "j1", { path: "/k/a.md" }, "QQ=="]]);
    expect(bridge.callsOf(MethodId.AppService_ListPausedPDFs)).toEqual([["ann"]]);
  });
});
