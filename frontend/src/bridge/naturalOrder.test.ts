import { describe, expect, it } from "vitest";
import { compareNatural, naturalOrder } from "./naturalOrder";

describe("natural order of files", () => {
  it.each([
    [["/s/n10.pdf", "/s/n2.pdf", "/s/n1.pdf"], ["/s/n1.pdf", "/s/n2.pdf", "/s/n10.pdf"]],
    [["C:\\scans\\Page 10.jpg", "C:\\scans\\page 9.jpg", "C:\\scans\\Page 1.jpg"], ["C:\\scans\\Page 1.jpg", "C:\\scans\\page 9.jpg", "C:\\scans\\Page 10.jpg"]],
    // Folder by folder: "a b" sorts before "a2" by its folder name, not by the characters after it.
    [["/x/a2/1.pdf", "/x/a b/9.pdf", "/x/a1/z.pdf"], ["/x/a b/9.pdf", "/x/a1/z.pdf", "/x/a2/1.pdf"]],
    [["/d/scan-007.png", "/d/scan-07.png", "/d/scan-7.png", "/d/scan-6.png"], ["/d/scan-6.png", "/d/scan-007.png", "/d/scan-07.png", "/d/scan-7.png"]],
  ])("%j lists as %j", (paths, want) => {
    expect(naturalOrder(paths)).toEqual(want);
  });

  it("gives names that differ only in letter case a fixed order", () => {
    expect(compareNatural("/a/B.pdf", "/a/b.pdf")).toBeLessThan(0);
    expect(compareNatural("/a/b.pdf", "/a/B.pdf")).toBeGreaterThan(0);
    expect(compareNatural("/a/b.pdf", "/a/b.pdf")).toBe(0);
  });

  it("leaves its input as it was", () => {
    const input = ["/b", "/a"];
    naturalOrder(input);
    expect(input).toEqual(["/b", "/a"]);
  });
});
