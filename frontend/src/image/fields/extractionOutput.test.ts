import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { read, utils } from "@e965/xlsx";
import { base64ToBytes, setTransport } from "../../bridge";
import { installFakeBridge } from "../../net/test-support/fakeBridge";
import { extractionFieldsFormValue, extractionOutputBase64 } from "./extractionOutput";

const decodeText = (base64: string) => new TextDecoder().decode(base64ToBytes(base64));

beforeEach(() => {
  installFakeBridge();
});

afterEach(() => setTransport(null));

describe("extraction output", () => {
  it.each([
    [
      "two keys with 3 and 1 values",
      [
        { key: "item", values: ["pen", "ink", "pad"] },
        { key: "total", values: ["9.50"] },
      ],
      '"item","total"\n"pen","9.50"\n"ink",""\n"pad",""\n',
    ],
    ["an empty data list", [], "\n"],
    ["a value with a double quote", [{ key: "note", values: ['say "hi"'] }], '"note"\n"say ""hi"""\n'],
    ["a key without values", [{ key: "date", values: [] }], '"date"\n'],
    ["text beyond ASCII", [{ key: "Betrag", values: ["12,50 €"] }], '"Betrag"\n"12,50 €"\n'],
  ])("CSV of %s", async (_name, data, csv) => {
    const bytes = base64ToBytes(await extractionOutputBase64(data, "csv"));
    expect(bytes[0]).not.toBe(0xef); // no byte-order mark
    expect(decodeText(await extractionOutputBase64(data, "csv"))).toBe(csv);
  });

  it("XLSX holds the one sheet Results with the keys and the values as text cells", async () => {
    const data = [
      { key: "item", values: ["pen", "ink", "pad"] },
      { key: "total", values: ["1,234"] },
    ];
    const book = read(base64ToBytes(await extractionOutputBase64(data, "xlsx")));
    expect(book.SheetNames).toEqual(["Results"]);
    const sheet = book.Sheets.Results!;
    expect(utils.sheet_to_json(sheet, { header: 1, defval: "" })).toEqual([
      ["item", "total"],
      ["pen", "1,234"],
      ["ink", ""],
      ["pad", ""],
    ]);
    expect(sheet.B2?.t).toBe("s");
  });

  it.each([[null], [{ key: "a", values: [] }], ["text"]])("fails for data %j that is not a list", async (data) => {
    await expect(extractionOutputBase64(data as never, "csv")).rejects.toThrow();
  });

  it("fails for an unknown format", async () => {
    await expect(extractionOutputBase64([], "pdf")).rejects.toThrow("unknown extraction output format: pdf");
  });

  it("sends the field list as the JSON array text, commas inside names kept", () => {
    expect(extractionFieldsFormValue(["invoice number, date", 'a "b"'])).toBe('["invoice number, date","a \\"b\\""]');
  });
});
