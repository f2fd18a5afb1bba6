// The PDF batch: the list of picked PDFs, the chosen format and the run that
// sends them to the service one by one. Plain state and operations; the screen
// subscribes and renders getState().
import type { PdfBatchDeps } from "./deps";
import type {
  PdfBatchCounts,
  PdfBatchFile,
  PdfBatchPhase,
  PdfBatchView,
  PdfFilteredFile,
  PdfOutputFormat,
} from "./types";

export type { PdfBatchDeps } from "./deps";
export * from "./types";

interface Inner {
  phase: PdfBatchPhase;
  files: PdfBatchFile[];
  outputFormat: PdfOutputFormat | "";
  attempted: boolean;
  isLoadingFiles: boolean;
  isFinalizing: boolean;
  currentFileIndex: number;
  onlyAttention: boolean;
  confirmDiscardPath: string | null;
  confirmReset: boolean;
}

export function countFiles(files: ReadonlyArray<PdfBatchFile>): PdfBatchCounts {
  let totalPages = 0;
  const n = { pending: 0, processing: 0, done: 0, attention: 0, skipped: 0, discarded: 0 };
  for (const f of files) {
    totalPages += f.pageCount;
    n[f.status] += 1;
  }
  return {
    total: files.length,
    totalPages,
    pending: n.pending,
    processing: n.processing,
    completed: n.done,
    attention: n.attention,
    skipped: n.skipped,
    discarded: n.discarded,
    processable: n.pending + n.processing + n.done + n.attention + n.discarded,
    settled: n.done + n.attention + n.discarded,
  };
}

function viewOf(s: Inner): PdfBatchView {
  const counts = countFiles(s.files);
  const filteredFiles: PdfFilteredFile[] = [];
  s.files.forEach((file, originalIndex) => {
    if (!s.onlyAttention || file.status === "attention") filteredFiles.push({ file, originalIndex });
  });
  const isProcessing = s.phase === "processing";
  const isBusy = s.isLoadingFiles || isProcessing || s.isFinalizing;
  return {
    phase: s.phase,
    files: s.files,
    filteredFiles,
    outputFormat: s.outputFormat,
    outputFormatError: s.attempted && s.phase === "setup" && s.outputFormat === "",
    fileSelectionError: s.attempted && s.phase === "setup" && s.files.length === 0,
    isLoadingFiles: s.isLoadingFiles,
    isProcessing,
    isFinalizing: s.isFinalizing,
    isBusy,
    isComplete: s.phase === "settled" && counts.processable > 0 && counts.pending === 0 && counts.attention === 0,
    controlsDisabled: s.phase !== "setup" || isBusy,
    counts,
    currentFileIndex: s.currentFileIndex,
    onlyAttention: s.onlyAttention,
    confirmDiscardPath: s.confirmDiscardPath,
    confirmReset: s.confirmReset,
  };
}

export class PdfBatch {
  private inner: Inner = {
    phase: "setup",
    files: [],
    outputFormat: "",
    attempted: false,
    isLoadingFiles: false,
    isFinalizing: false,
    currentFileIndex: -1,
    onlyAttention: false,
    confirmDiscardPath: null,
    confirmReset: false,
  };
  private view: PdfBatchView = viewOf(this.inner);
  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: PdfBatchDeps) {}

  getState = (): PdfBatchView => this.view;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  selectFiles = async (): Promise<void> => {};
  selectFolder = async (): Promise<void> => {};
  addPaths = async (_paths: string[]): Promise<void> => {};

  setOutputFormat = (value: PdfOutputFormat | ""): void => {
    if (this.inner.phase !== "setup" || this.view.isBusy) return;
    this.update({ outputFormat: value });
  };

  start = async (): Promise<void> => {};
  continueFile = async (_index: number): Promise<void> => {};
  exportPartial = async (_file: PdfBatchFile, _index: number): Promise<void> => {};
  discardFile = async (_file: PdfBatchFile, _index: number): Promise<void> => {};
  removeFile = (_index: number): void => {};
  revealOutputFile = async (_path: string): Promise<void> => {};
  requestReset = (): void => {};
  cancelReset = (): void => this.update({ confirmReset: false });
  reset = (): void => {};
  setOnlyAttention = (on: boolean): void => this.update({ onlyAttention: on });
  setConfirmDiscardPath = (path: string | null): void => this.update({ confirmDiscardPath: path });
  dispose = (): void => {
    this.listeners.clear();
  };

  private update(patch: Partial<Inner>): void {
    this.inner = { ...this.inner, ...patch };
    this.view = viewOf(this.inner);
    for (const l of [...this.listeners]) l();
  }
}

/** Makes a batch for a screen; the screen's hook wires the real dependencies. */
export function createPdfBatch(deps: PdfBatchDeps): PdfBatch {
  return new PdfBatch(deps);
}
