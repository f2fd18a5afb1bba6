import { useEffect, useSyncExternalStore } from "react";
import { useAccount } from "../../account/AuthProvider";
import { useCreditsDialog } from "../../account/CreditsDialog";
import { onFilesDropped } from "../../bridge";
import { useHandedFiles } from "../../shell/desktop/handedFiles";
import { useNavigationGuard } from "../../shell/guard/NavigationGuard";
import type { PdfBatchView } from "../types";
import { pdfScreenStore, type PdfBatchOverrides, type PdfScreenActions } from "./pdfScreenStore";

export type { PdfBatchOverrides } from "./pdfScreenStore";

/**
 * The screen's batch, kept for the signed-in user between visits (see
 * pdfScreenStore), linked to the page's account, close guard, credits dialog
 * and toasts while the screen is shown.
 */
export function usePdfBatch(overrides?: PdfBatchOverrides): { actions: PdfScreenActions; view: PdfBatchView } {
  const account = useAccount();
  const { openCreditsDialog } = useCreditsDialog();
  const guard = useNavigationGuard();
  const userId = account.session?.user?.id ?? null;

  const store = pdfScreenStore(
    userId,
    {
      refreshUser: account.refreshUser,
      openCreditsDialog,
      guard: { register: guard.register, unregister: guard.unregister },
    },
    overrides,
  );
  const { batch } = store;
  const view = useSyncExternalStore(batch.subscribe, batch.getState, batch.getState);

  // Files and folders dropped onto the window are added as the pickers add them, while the list may grow.
  const accepting = view.phase === "setup" && !view.isBusy;
  useEffect(() => {
    if (!accepting) return;
    return onFilesDropped((drop) => {
      if (drop.pdf.length > 0) void batch.addPaths(drop.pdf);
    });
  }, [accepting, batch]);
  // Files handed over by a later start of the program join the list as a drop's do.
  useHandedFiles("pdf", accepting, (paths) => void batch.addPaths(paths));

  return { actions: store.actions, view };
}
