// The conversions' output is locked for a fixed set of documents (the
// benchmark's pages, the representative document and a document of odd
// corners): work on their speed must not change a byte a reader would see.
// After a deliberate change of output, print the new digests with
//   npx tsx src/convert/__fixtures__/output-digests.ts
// and replace __fixtures__/output-digests.json with them.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { installNodeHtmlParser, removeNodeHtmlParser } from "./node-dom";
import { outputDigests, type Digests } from "./__fixtures__/output-digests";

beforeAll(installNodeHtmlParser);
afterAll(removeNodeHtmlParser);

describe("conversion output", () => {
  it("is the same as when it was locked, for Word and for text", async () => {
    const expected = JSON.parse(
      readFileSync(new URL("./__fixtures__/output-digests.json", import.meta.url), "utf8"),
    ) as Digests;
    expect(await outputDigests()).toEqual(expected);
  });
});
