// Messages between the page and the worker that converts and assembles output
// files. A job is one output file; requests that expect an answer carry a
// number the answer repeats. A page may also be converted by another worker
// ("convert", which belongs to no job) and its part then put into its job.
import type { PagePart } from "./pageParts";
import type { PdfOutputFormat } from "./types";

export type AssembleRequest =
  | { kind: "open"; job: number; format: PdfOutputFormat; pageCount: number }
  | { kind: "add"; job: number; request: number; pageIndex: number; markdown: string }
  | { kind: "convert"; request: number; format: PdfOutputFormat; markdown: string }
  | { kind: "put"; job: number; request: number; pageIndex: number; part: PagePart }
  | { kind: "finish"; job: number; request: number }
  | { kind: "release"; job: number };

export type AssembleAnswer =
  /** Sent once the worker's code has loaded and it takes requests. */
  | { ready: true }
  | { request: number; ok: true; content?: string; part?: PagePart }
  | { request: number; ok: false; message: string };
