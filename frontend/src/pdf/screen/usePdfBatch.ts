import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { toast } from "sonner";
import { useAccount } from "../../account/AuthProvider";
import { useCreditsDialog } from "../../account/CreditsDialog";
import { onFilesDropped } from "../../bridge";
import { t } from "../../i18n";
import { useNavigationGuard } from "../../shell/guard/NavigationGuard";
import { createPdfBatch, type PdfBatch, type PdfBatchDeps } from "../batch";
import type { PdfBatchProgress, PdfBatchView } from "../types";

export type PdfBatchOverrides = Partial<Pick<PdfBatchDeps, "native" | "protocol" | "storage" | "now" | "newId">>;

/**
 * The screen's own batch, made when the screen is shown and dropped when it is
 * left, wired to the page's account, close guard, credits dialog and toasts.
 */
export function usePdfBatch(overrides?: PdfBatchOverrides): { batch: PdfBatch; view: PdfBatchView } {
  const account = useAccount();
  const { openCreditsDialog } = useCreditsDialog();
  const guard = useNavigationGuard();

  // The batch lives longer than one render; it reaches the latest account and dialog through these.
  const latest = useRef({ refreshUser: account.refreshUser, openCreditsDialog });
  latest.current = { refreshUser: account.refreshUser, openCreditsDialog };
  const userId = account.session?.user?.id ?? null;

  const make = (): PdfBatch =>
    createPdfBatch({
      refreshUser: () => latest.current.refreshUser(),
      openCreditsDialog: () => latest.current.openCreditsDialog(),
      userId,
      guard: { register: guard.register, unregister: guard.unregister },
      notifyError: (message) => {
        toast.error(message);
      },
      t,
      onProgress: showProgressInTitle,
      ...overrides,
    });

  const [batch, setBatch] = useState<PdfBatch>(make);
  useEffect(() => {
    let current = batch;
    if (disposed.has(current)) {
      // Shown again after a development-mode remount: start from a fresh batch.
      current = make();
      setBatch(current);
    }
    return () => {
      disposed.add(current);
      current.dispose();
      showProgressInTitle(null);
    };
  }, [batch]);

  const view = useSyncExternalStore(batch.subscribe, batch.getState, batch.getState);

  // Files and folders dropped onto the window are added as the pickers add them, while the list may grow.
  const accepting = view.phase === "setup" && !view.isBusy;
  useEffect(() => {
    if (!accepting) return;
    return onFilesDropped((drop) => {
      if (drop.pdf.length > 0) void batch.addPaths(drop.pdf);
    });
  }, [accepting, batch]);

  return { batch, view };
}

const disposed = new WeakSet<PdfBatch>();

let titleBeforeRun: string | null = null;

/** While a run goes on the window title shows how far it got ("3/10 · 45% · Quillan Desktop"). */
export function showProgressInTitle(progress: PdfBatchProgress | null): void {
  if (typeof document === "undefined") return;
  if (progress === null) {
    if (titleBeforeRun !== null) document.title = titleBeforeRun;
    titleBeforeRun = null;
    return;
  }
  if (titleBeforeRun === null) titleBeforeRun = document.title;
  document.title = progressTitle(progress, titleBeforeRun);
}

export function progressTitle(progress: PdfBatchProgress, base: string): string {
  const parts = [`${progress.filesDone}/${progress.filesTotal}`];
  if (progress.currentPageCount > 0) {
    const done = Math.min(progress.currentPagesDone, progress.currentPageCount);
    parts.push(`${Math.floor((done / progress.currentPageCount) * 100)}%`);
  }
  parts.push(base);
  return parts.join(" · ");
}
