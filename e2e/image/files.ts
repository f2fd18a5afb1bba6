// Test images made on the spot with Debian's tools, and readers for the output
// files that do not use the application's own code (LibreOffice, a zip reader).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

function run(cmd: string, args: string[], cwd?: string): string {
  return execFileSync(cmd, args, { cwd, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], timeout: 120_000 });
}

export function tempDir(prefix: string): string {
  return fs.mkdtempSync(path.join(os.tmpdir(), `quillan-e2e-${prefix}-`));
}

/** A small picture with some text on it, in the format the name's extension says. */
export function makePicture(file: string, width: number, height: number, label: string): void {
  run("convert", [
    "-size",
    `${width}x${height}`,
    "xc:white",
    "-fill",
    "black",
    "-pointsize",
    "28",
    "-annotate",
    "+20+60",
    label,
    file,
  ]);
}

/** A HEIC photo, encoded by libheif's own encoder from a JPEG. */
export function makeHeic(file: string, width: number, height: number, label: string): void {
  const jpeg = `${file}.source.jpg`;
  makePicture(jpeg, width, height, label);
  run("heif-enc", ["-q", "60", "-o", file, jpeg]);
  fs.rmSync(jpeg);
}

export interface PhoneFolder {
  dir: string;
  /** The files the image picker lists, in the folder listing's order (by name). */
  listed: string[];
  /** Files it must leave out. */
  unlisted: string[];
  /** Images that can be read, with their pixel size. */
  readable: Record<string, { width: number; height: number }>;
}

/** A folder as a phone leaves it: JPEG, PNG, HEIC, a zero-byte JPEG and a GIF. */
export function makePhoneFolder(): PhoneFolder {
  const dir = tempDir("phone");
  makePicture(path.join(dir, "receipt.jpg"), 640, 480, "Receipt 42");
  makePicture(path.join(dir, "scan.png"), 500, 300, "Scan");
  makeHeic(path.join(dir, "holiday.heic"), 400, 300, "Holiday");
  fs.writeFileSync(path.join(dir, "empty.jpg"), "");
  makePicture(path.join(dir, "anim.gif"), 100, 100, "GIF");
  return {
    dir,
    listed: ["empty.jpg", "holiday.heic", "receipt.jpg", "scan.png"],
    unlisted: ["anim.gif"],
    readable: {
      "receipt.jpg": { width: 640, height: 480 },
      "scan.png": { width: 500, height: 300 },
      "holiday.heic": { width: 400, height: 300 },
    },
  };
}

/** The text of a Word document as LibreOffice reads it. */
export function docxText(file: string): string {
  const out = tempDir("lo-out");
  const profile = tempDir("lo-profile");
  try {
    run("soffice", [
      `-env:UserInstallation=file://${profile}`,
      "--headless",
      "--convert-to",
      "txt:Text (encoded):UTF8",
      "--outdir",
      out,
      file,
    ]);
    const produced = fs.readdirSync(out).find((f) => f.endsWith(".txt"));
    if (!produced) throw new Error(`LibreOffice could not read ${file}`);
    return fs.readFileSync(path.join(out, produced), "utf8").replace(/^\uFEFF/, "");
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

export interface Sheet {
  name: string;
  rows: string[][];
}

/** The sheets of an XLSX workbook with every cell's text, read by a small independent reader. */
export function xlsxSheets(file: string): Sheet[] {
  const script = path.join(path.dirname(new URL(import.meta.url).pathname), "read_xlsx.py");
  return JSON.parse(run("python3", [script, file])) as Sheet[];
}
