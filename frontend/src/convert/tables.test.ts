import { describe, expect, it } from "vitest";
import * as XLSX from "@e965/xlsx";
import {
  htmlTablesToCsvText,
  htmlTablesToWorkbook,
  keyValuesToCsv,
  keyValuesToWorkbook,
  sheetNameFor,
  workbookToXlsx,
  type KeyValuesColumn,
} from "./tables";
import { readZip } from "./__fixtures__/zip";

const table = (rows: string[][], attributes = "") =>
  `<table${attributes}>${rows.map((row) => `<tr>${row.map((cell) => `<td>${cell}</td>`).join("")}</tr>`).join("")}</table>`;

describe("keyValuesToCsv", () => {
  it.each<[string, KeyValuesColumn[], string]>([
    [
      "quotes every cell and doubles inner quotes",
      [
        { key: "Name", values: ["Ann", "Bo"] },
        { key: "Note", values: ['say "hi"'] },
      ],
      '"Name","Note"\n"Ann","say ""hi"""\n"Bo",""\n',
    ],
    [
      "fills short columns with empty cells",
      [
        { key: "A", values: ["1", "2", "3"] },
        { key: "B", values: ["x"] },
      ],
      '"A","B"\n"1","x"\n"2",""\n"3",""\n',
    ],
    ["gives a single line feed for no columns", [], "\n"],
    ["writes a header line for columns without values", [{ key: "Total", values: [] }], '"Total"\n'],
    [
      "keeps commas, line feeds and empty values inside quotes",
      [{ key: "k,1", values: ["a\nb", "", "c"] }],
      '"k,1"\n"a\nb"\n""\n"c"\n',
    ],
  ])("%s", (_, columns, expected) => {
    expect(keyValuesToCsv(columns)).toBe(expected);
  });

  it("writes values of the wrong type as text rather than failing", () => {
    const columns = [{ key: "n", values: [5, null, undefined] }] as unknown as KeyValuesColumn[];
    expect(keyValuesToCsv(columns)).toBe('"n"\n"5"\n""\n""\n');
  });
});

describe("keyValuesToWorkbook", () => {
  it("builds one sheet Results of text cells, keys first", async () => {
    const workbook = await keyValuesToWorkbook([
      { key: "Invoice", values: ["007", "1.50", "TRUE"] },
      { key: "Date", values: ["2024-01-02"] },
    ]);
    expect(workbook.SheetNames).toEqual(["Results"]);
    const sheet = workbook.Sheets.Results;
    const rows = XLSX.utils.sheet_to_json<string[]>(sheet, { header: 1, raw: true, defval: null });
    expect(rows).toEqual([
      ["Invoice", "Date"],
      ["007", "2024-01-02"],
      ["1.50", ""],
      ["TRUE", ""],
    ]);
    for (const [address, cell] of Object.entries(sheet)) {
      if (!address.startsWith("!")) expect((cell as XLSX.CellObject).t, address).toBe("s");
    }
  });
});

describe("sheet names", () => {
  it.each<[string, unknown, number, string]>([
    ["removes \\ / ? * [ ]", "Q1/Q2 [final]", 1, "Q1Q2 final"],
    ["removes every listed character", "a\\b/c?d*e[f]g", 1, "abcdefg"],
    ["uses Table {i} when nothing is left", "", 3, "Table 3"],
    ["uses Table {i} when only removed characters are given", "[*]", 2, "Table 2"],
    ["uses Table {i} for a missing title", undefined, 4, "Table 4"],
    ["cuts to 31 characters", "A very long table title that goes on and on", 1, "A very long table title that go"],
    ["cuts after removing", "[[[[[[[[[[" + "x".repeat(40), 1, "x".repeat(31)],
    ["removes a colon, which spreadsheets refuse", "Q1: Sales", 1, "Q1 Sales"],
    ["removes apostrophes at the ends", "'Quoted'", 1, "Quoted"],
    ["keeps apostrophes inside", "Bob's list", 1, "Bob's list"],
    ["does not split a character at the cut", "x".repeat(30) + "😀", 1, "x".repeat(30)],
  ])("%s", (_, title, position, expected) => {
    expect(sheetNameFor(title, position)).toBe(expected);
  });
});

describe("htmlTablesToWorkbook", () => {
  it("appends one sheet per table, named after its title", async () => {
    const workbook = await htmlTablesToWorkbook([
      { title: "Q1/Q2 [final]", html: table([["a"]]) },
      { title: "Totals", html: table([["b"]]) },
      { title: "", html: table([["c"]]) },
    ]);
    expect(workbook.SheetNames).toEqual(["Q1Q2 final", "Totals", "Table 3"]);
  });

  it("types cell texts as the spreadsheet library's HTML reader does", async () => {
    const html = table([
      ["1,234", "12%", "$5", "(7)", "TRUE", "FALSE"],
      ["1/2/2024", "text", "007", " spaced &amp; &lt;x&gt; ", "", "a<br>b"],
    ]);
    const workbook = await htmlTablesToWorkbook([{ title: "t", html }]);
    const sheet = workbook.Sheets.t;
    const cell = (address: string) => sheet[address] as XLSX.CellObject | undefined;
    expect([cell("A1")?.t, cell("A1")?.v]).toEqual(["n", 1234]);
    expect([cell("B1")?.t, cell("B1")?.v]).toEqual(["n", 0.12]);
    expect([cell("C1")?.t, cell("C1")?.v]).toEqual(["n", 5]);
    expect([cell("D1")?.t, cell("D1")?.v]).toEqual(["n", -7]);
    expect([cell("E1")?.t, cell("E1")?.v]).toEqual(["b", true]);
    expect([cell("F1")?.t, cell("F1")?.v]).toEqual(["b", false]);
    expect([cell("A2")?.t, cell("A2")?.z]).toEqual(["n", "m/d/yy"]);
    expect(XLSX.SSF.format("yyyy-mm-dd", cell("A2")?.v as number)).toBe("2024-01-02");
    expect([cell("B2")?.t, cell("B2")?.v]).toEqual(["s", "text"]);
    expect([cell("C2")?.t, cell("C2")?.v]).toEqual(["n", 7]);
    expect(cell("D2")?.v).toBe("spaced & <x>");
    expect(cell("E2")).toBeUndefined();
    expect(cell("F2")?.v).toBe("a\nb");
  });

  it("merges spans and moves later cells past merged areas", async () => {
    const html =
      '<table><tr><td rowspan="2">A</td><td colspan="2">B</td></tr><tr><td>C</td><td>D</td></tr></table>';
    const workbook = await htmlTablesToWorkbook([{ title: "t", html }]);
    const sheet = workbook.Sheets.t;
    expect(sheet["!merges"]?.map((range) => XLSX.utils.encode_range(range))).toEqual(["A1:A2", "B1:C1"]);
    expect([sheet.B2?.v, sheet.C2?.v]).toEqual(["C", "D"]);
  });

  it("reads only the first table, after any text or comments before it", async () => {
    const html = `Intro, with a comma; and more <!-- <table><tr><td>hidden</td></tr></table> -->
      <TABLE class='a, b'><tr><td>first</td></tr></TABLE>${table([["second"]])}`;
    const workbook = await htmlTablesToWorkbook([{ title: "t", html }]);
    expect(XLSX.utils.sheet_to_csv(workbook.Sheets.t)).toBe("first");
  });

  it.each([
    ["text without a table", [{ title: "a", html: "<p>no table</p>" }], "Invalid HTML: could not find <table>"],
    ["an empty text", [{ title: "a", html: "" }], "Invalid HTML: could not find <table>"],
    ["a table that is never closed", [{ title: "a", html: "<table><tr><td>1" }], "Invalid HTML: could not find <table>"],
    [
      "two names that come out equal",
      [
        { title: "Sales?", html: table([["1"]]) },
        { title: "Sales", html: table([["2"]]) },
      ],
      "Worksheet with name |Sales| already exists!",
    ],
  ])("fails for %s", async (_, tables, message) => {
    await expect(htmlTablesToWorkbook(tables)).rejects.toThrow(message);
  });
});

describe("htmlTablesToCsvText", () => {
  it("writes each table under a heading line, followed by an empty line", async () => {
    const text = await htmlTablesToCsvText([
      { title: "People", html: table([["ID", "Name"], ["1", "Ann, B."], ["", ""], ["2", 'say "hi"'], ["3", "a<br>b"]]) },
      { title: "", html: table([["x"]]) },
    ]);
    expect(text).toBe(
      '--- People ---\n"ID",Name\n1,"Ann, B."\n,\n2,"say ""hi"""\n3,"a\nb"\n\n' + "--- Table 2 ---\nx\n\n",
    );
  });

  it("gives an empty text for no tables", async () => {
    expect(await htmlTablesToCsvText([])).toBe("");
  });

  it("fails like the workbook for a text without a table", async () => {
    await expect(htmlTablesToCsvText([{ title: "a", html: "none" }])).rejects.toThrow(
      "Invalid HTML: could not find <table>",
    );
  });
});

describe("workbookToXlsx", () => {
  it("stores the archive's entries without compression and reads back", async () => {
    const bytes = await workbookToXlsx(await keyValuesToWorkbook([{ key: "k", values: ["v"] }]));
    const entries = [...readZip(bytes).values()];
    expect(entries.length).toBeGreaterThan(3);
    expect(entries.every((entry) => entry.method === 0)).toBe(true);
    const back = XLSX.read(bytes, { type: "array" });
    expect(back.SheetNames).toEqual(["Results"]);
    expect(XLSX.utils.sheet_to_csv(back.Sheets.Results)).toBe("k\nv");
  });

  it("fails for a workbook without sheets", async () => {
    await expect(workbookToXlsx(XLSX.utils.book_new())).rejects.toThrow("Workbook is empty");
  });
});
