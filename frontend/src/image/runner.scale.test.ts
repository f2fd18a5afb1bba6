// A batch of 5,000 images through the runner with instant stand-ins: what the runner's own work
// costs per image (printed, not limited: a timed assertion would fail on a busy machine without
// a fault), and counts that stay right when they are kept row by row.
import { afterEach, beforeAll, beforeEach, expect, it, vi } from "vitest";
import { setTransport } from "../bridge";
import { initI18n } from "../i18n";
import { installFakeBridge } from "../net/test-support/fakeBridge";
import { countImageFiles } from "./runner";
import { makeRunner } from "./test-support/runnerHarness";

beforeAll(async () => {
  await initI18n();
});
beforeEach(() => {
  installFakeBridge();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

it("runs 5,000 images with counts kept row by row", { timeout: 120_000 }, async () => {
  const h = makeRunner({ steps: true });
  const count = 5000;
  h.add(...Array.from({ length: count }, (_, i) => `/big/img${i + 1}.jpg`), "/big/notes.txt");
  // Every 7th image fails at the service, every 11th save fails (its answer kept).
  h.request.mockImplementation(async (image) => {
    if (Number(/\d+/.exec(image.name)![0]) % 7 === 0) throw new Error("Server exploded");
    return `answer of ${image.name}`;
  });
  h.native.SaveFileUnique.mockImplementation(async (path) => {
    if (Number(/\d+/.exec(path)![0]) % 11 === 0) throw new Error("No space left on device");
    return path;
  });
  let updates = 0;
  let consistent = true;
  h.runner.subscribe(() => {
    updates++;
    // Spot checks against a full count while the run goes on.
    if (updates % 997 === 0) {
      const s = h.runner.getState();
      consistent &&= JSON.stringify(s.counts) === JSON.stringify(countImageFiles(s.files));
    }
  });
  const started = performance.now();
  await h.runner.start();
  const ms = performance.now() - started;
  console.info(
    `[image runner] ${count} images with instant answers: ${ms.toFixed(0)} ms, ${(ms / count).toFixed(3)} ms per image, ` +
      `${updates} snapshots`,
  );
  const s = h.runner.getState();
  expect(consistent).toBe(true);
  expect(s.counts).toEqual(countImageFiles(s.files));
  const failedRequests = Math.floor(count / 7);
  const failedSaves = Math.floor(count / 11) - Math.floor(count / 77);
  expect(s.counts).toEqual({ pending: 0, processing: 0, completed: count - failedRequests - failedSaves, failed: failedRequests + failedSaves, skipped: 1 });
  expect(s.failureCount).toBe(failedRequests + failedSaves);
  expect(s.lastProcessingIndex).toBe(-1);
});
