import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { base64ToBytes } from "../bridge";
import { installNodeHtmlParser, removeNodeHtmlParser } from "../convert/node-dom";
import { readZip, zipText } from "../convert/__fixtures__/zip";
import { texts, xmlRoot } from "../convert/__fixtures__/xml";
import { assembleOutput, convertAsPagesArrive, convertPage } from "./assemble";

beforeAll(installNodeHtmlParser);
afterAll(removeNodeHtmlParser);

const decode = (b64: string) => new TextDecoder().decode(base64ToBytes(b64));

describe("page assembly", () => {
  it.each([
    { format: "md" as const, expected: "# One\n\n\n\n**three**" },
    { format: "txt" as const, expected: "One\n\n\n\nthree" },
  ])("$format: pages added in any order are joined in page order by one empty line", async ({ format, expected }) => {
    const output = convertAsPagesArrive(format, 3);
    await output.add(2, "**three**");
    await output.add(0, "# One");
    await output.add(1, "");
    expect(decode(await output.finish())).toBe(expected);
  });

  it("docx: one document with every page's blocks in page order, and the same parts assemble twice", async () => {
    const parts = [await convertPage("docx", "Page [one](https://a.example)"), await convertPage("docx", "Page two")];
    const first = await assembleOutput("docx", parts);
    const second = await assembleOutput("docx", parts);
    for (const content of [first, second]) {
      const zip = readZip(base64ToBytes(content));
      expect(texts(xmlRoot(zipText(zip, "word/document.xml")))).toBe("Page onePage two");
      expect(zipText(zip, "word/_rels/document.xml.rels")).toContain("https://a.example");
    }
  });
});
