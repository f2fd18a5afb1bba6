// @vitest-environment happy-dom
import { act, useState } from "react";
import { createRoot } from "react-dom/client";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { initI18n } from "../../i18n";
import { paths } from "../navigation";
import { HandedFiles, handedFiles, useHandedFiles } from "./handedFiles";
import { deliverHandedFiles, deliveryNotice } from "./HandedOverFiles";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeAll(async () => {
  localStorage.setItem("i18nextLng", "en");
  await initI18n();
});

beforeEach(() => handedFiles.clear());

describe("handed-over files go to their screens", () => {
  it.each([
    { shown: paths.pdfOcr, imageScreen: "ocr" },
    { shown: paths.dashboard, imageScreen: "ocr" },
    { shown: paths.imageTable, imageScreen: "table" },
    { shown: paths.imageExtraction, imageScreen: "extraction" },
  ] as const)("PDFs to the PDF screen, images to $imageScreen while $shown is shown", ({ shown, imageScreen }) => {
    const inbox = new HandedFiles();
    const out = deliverHandedFiles({ pdf: ["/d/a.pdf", "/d/b.pdf"], images: ["/d/c.png"] }, shown, inbox);
    expect(out.map((d) => [d.screen, d.count])).toEqual([
      ["pdf", 2],
      [imageScreen, 1],
    ]);
    expect(inbox.take("pdf")).toEqual(["/d/a.pdf", "/d/b.pdf"]);
    expect(inbox.take(imageScreen)).toEqual(["/d/c.png"]);
  });

  it("says where they went, and that they wait when the screen shown is running", () => {
    const inbox = new HandedFiles();
    const [running] = deliverHandedFiles({ pdf: ["/d/a.pdf"], images: [] }, paths.pdfOcr, inbox);
    expect(running.waits).toBe(true);
    expect(deliveryNotice(running)).toBe("Files that join PDF: Text when its current run has ended: 1");
    const release = inbox.markAccepting("pdf");
    const [taken] = deliverHandedFiles({ pdf: ["/d/b.pdf"], images: [] }, paths.pdfOcr, inbox);
    release();
    expect(deliveryNotice(taken)).toBe("Files added to PDF: Text: 1");
    // Another screen's list is not shown: they join it when it opens.
    const [elsewhere] = deliverHandedFiles({ pdf: [], images: ["/d/c.png"] }, paths.pdfOcr, inbox);
    expect(elsewhere.waits).toBe(false);
    expect(deliveryNotice(elsewhere)).toBe("Files added to Images: Text: 1");
  });
});

describe("a screen takes its handed-over files while its list may grow", () => {
  it("now, later arrivals at once, and nothing while it is running", async () => {
    const added: string[][] = [];
    let setAccepting: (on: boolean) => void = () => {};
    function Screen() {
      const [accepting, set] = useState(false);
      setAccepting = set;
      useHandedFiles("pdf", accepting, (p) => added.push(p));
      return null;
    }
    handedFiles.add("pdf", ["/d/a.pdf", "/d/b.pdf"]);
    handedFiles.add("ocr", ["/d/c.png"]);
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(<Screen />));
    expect(added).toEqual([]);
    await act(async () => setAccepting(true));
    expect(added).toEqual([["/d/a.pdf", "/d/b.pdf"]]);
    await act(async () => handedFiles.add("pdf", ["/d/d.pdf"]));
    expect(added).toEqual([["/d/a.pdf", "/d/b.pdf"], ["/d/d.pdf"]]);
    await act(async () => setAccepting(false));
    await act(async () => handedFiles.add("pdf", ["/d/e.pdf"]));
    expect(added.length).toBe(2);
    expect(handedFiles.waiting("pdf")).toBe(1);
    // Another screen's files stay for it.
    expect(handedFiles.waiting("ocr")).toBe(1);
    await act(async () => root.unmount());
  });
});
