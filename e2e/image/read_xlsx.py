#!/usr/bin/env python3
"""Prints the sheets of an XLSX file as JSON: [{"name", "rows": [[cell text, ...], ...]}].
Reads the package with the standard library only, so the check does not share code
with the writer under test."""
import json
import re
import sys
import zipfile
import xml.etree.ElementTree as ET

NS = {
    "m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "rel": "http://schemas.openxmlformats.org/package/2006/relationships",
}


def column_index(ref: str) -> int:
    letters = re.match(r"[A-Z]+", ref).group(0)
    n = 0
    for ch in letters:
        n = n * 26 + (ord(ch) - 64)
    return n - 1


def text_of(node) -> str:
    return "".join(t.text or "" for t in node.iter(f"{{{NS['m']}}}t"))


def main() -> int:
    with zipfile.ZipFile(sys.argv[1]) as z:
        names = set(z.namelist())
        shared = []
        if "xl/sharedStrings.xml" in names:
            root = ET.fromstring(z.read("xl/sharedStrings.xml"))
            shared = [text_of(si) for si in root.findall("m:si", NS)]
        rels = ET.fromstring(z.read("xl/_rels/workbook.xml.rels"))
        targets = {r.get("Id"): r.get("Target") for r in rels.findall("rel:Relationship", NS)}
        book = ET.fromstring(z.read("xl/workbook.xml"))
        sheets = []
        for sheet in book.findall("m:sheets/m:sheet", NS):
            target = targets[sheet.get(f"{{{NS['r']}}}id")].lstrip("/")
            if not target.startswith("xl/"):
                target = "xl/" + target
            data = ET.fromstring(z.read(target))
            rows = []
            for row in data.findall("m:sheetData/m:row", NS):
                index = int(row.get("r")) - 1
                while len(rows) <= index:
                    rows.append([])
                cells = rows[index]
                for c in row.findall("m:c", NS):
                    col = column_index(c.get("r"))
                    kind = c.get("t")
                    v = c.find("m:v", NS)
                    if kind == "s":
                        value = shared[int(v.text)]
                    elif kind == "inlineStr":
                        value = text_of(c.find("m:is", NS))
                    else:
                        value = v.text if v is not None and v.text is not None else ""
                    while len(cells) <= col:
                        cells.append("")
                    cells[col] = value
            sheets.append({"name": sheet.get("name"), "rows": rows})
    json.dump(sheets, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
