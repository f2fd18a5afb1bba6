import { afterEach, describe, expect, it } from "vitest";
import { FILES_DROPPED_EVENT, onFilesDropped, parseFilesDrop } from "./drop";
import { setTransport, type BridgeTransport } from "./transport";

function eventTransport() {
  const handlers = new Map<string, Set<(d: unknown) => void>>();
  const t: BridgeTransport = {
    invoke: async () => null,
    subscribe(name, h) {
      const set = handlers.get(name) ?? new Set();
      set.add(h);
      handlers.set(name, set);
      return () => set.delete(h);
    },
  };
  setTransport(t);
  return (name: string, data: unknown) => handlers.get(name)?.forEach((h) => h(data));
}

afterEach(() => setTransport(null));

describe("files:dropped", () => {
  it.each([
    [{ pdf: ["/a/x.pdf"], images: ["/a/y.png"] }, { pdf: ["/a/x.pdf"], images: ["/a/y.png"] }],
    [{ pdf: ["/a/x.pdf"] }, { pdf: ["/a/x.pdf"], images: [] }],
    [{ pdf: "/a/x.pdf", images: [1, null, "", "/b.jpg"] }, { pdf: [], images: ["/b.jpg"] }],
    [null, { pdf: [], images: [] }],
    ["text", { pdf: [], images: [] }],
  ])("reads %j", (data, want) => expect(parseFilesDrop(data)).toEqual(want));

  it("hands over drops with paths, skips empty ones, and stops after unsubscribing", () => {
    const emit = eventTransport();
    const seen: unknown[] = [];
    const off = onFilesDropped((d) => seen.push(d));
    emit(FILES_DROPPED_EVENT, { pdf: [], images: ["C:\\p\\a.heic"] });
    emit(FILES_DROPPED_EVENT, { pdf: [], images: [] });
    emit("oauth-callback", { pdf: ["/x.pdf"], images: [] });
    off();
    emit(FILES_DROPPED_EVENT, { pdf: ["/late.pdf"], images: [] });
    expect(seen).toEqual([{ pdf: [], images: ["C:\\p\\a.heic"] }]);
  });
});
