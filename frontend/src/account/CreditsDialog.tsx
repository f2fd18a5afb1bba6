import * as Dialog from "@radix-ui/react-dialog";
import { ExternalLink } from "lucide-react";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { AppLog, AppService } from "../bridge";
import { useTranslation } from "../i18n";
import { websitePage } from "../net/settings";
import { Button } from "../ui/Button";
import { Spinner } from "../ui/Spinner";
import { useAccount } from "./AuthProvider";

export interface CreditsDialogApi {
  /** Opens the insufficient-credits dialog (or, when open, hides its error line). */
  openCreditsDialog: () => void;
}

const CreditsDialogContext = createContext<CreditsDialogApi | null>(null);

/**
 * Offers openCreditsDialog to the routed screens. The workflow that opens the
 * dialog does not wait for it: the user adds credits and starts the task again.
 */
export function CreditsDialogProvider({ children }: { children?: ReactNode }) {
  const { t } = useTranslation();
  const { refreshUser } = useAccount();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [openError, setOpenError] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const openCreditsDialog = useCallback(() => {
    setOpenError(false);
    setOpen(true);
  }, []);

  const addCredits = async () => {
    setOpenError(false);
    try {
      await AppService.OpenBrowser(websitePage("/pricing"));
    } catch (e) {
      AppLog.error("[Credits] Failed to open pricing:", e);
      if (mounted.current) setOpenError(true);
    }
  };

  const rechargeCompleted = async () => {
    setBusy(true);
    try {
      await refreshUser();
    } finally {
      if (mounted.current) {
        setBusy(false);
        setOpen(false);
      }
    }
  };

  const api = useMemo<CreditsDialogApi>(() => ({ openCreditsDialog }), [openCreditsDialog]);

  return (
    <CreditsDialogContext.Provider value={api}>
      {children}
      {/* While the balance is being read again the dialog stays: it closes by itself when that ends. */}
      <Dialog.Root open={open} onOpenChange={(next) => (next || !busy) && setOpen(next)}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50 animate-fade-in" data-testid="credits-dialog-overlay" />
          <Dialog.Content
            className="fixed left-1/2 top-1/2 z-50 grid w-[calc(100%-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border border-border bg-card p-6 text-card-foreground shadow-lg"
            data-testid="credits-dialog"
            aria-busy={busy}
            onEscapeKeyDown={(e) => busy && e.preventDefault()}
            onPointerDownOutside={(e) => busy && e.preventDefault()}
            onInteractOutside={(e) => busy && e.preventDefault()}
          >
            <div className="flex flex-col gap-2 text-center sm:text-left">
              <Dialog.Title className="font-serif text-lg font-semibold leading-none">{t("creditsDialog.title")}</Dialog.Title>
              <Dialog.Description className="text-sm text-muted-foreground">{t("creditsDialog.description")}</Dialog.Description>
            </div>
            {openError && (
              <p role="alert" className="text-sm text-destructive" data-testid="credits-dialog-error">
                {t("creditsDialog.openError")}
              </p>
            )}
            <div className="flex flex-col-reverse gap-2 sm:flex-row sm:justify-end">
              <Button variant="ghost" disabled={busy} onClick={() => setOpen(false)} data-testid="credits-dialog-cancel">
                {t("creditsDialog.cancel")}
              </Button>
              <Button variant="outline" disabled={busy} onClick={() => void rechargeCompleted()} data-testid="credits-dialog-completed">
                {busy && <Spinner />}
                {t("creditsDialog.completed")}
              </Button>
              <Button
                disabled={busy}
                onClick={() => void addCredits()}
                aria-describedby="credits-dialog-opens-in-browser"
                data-testid="credits-dialog-recharge"
              >
                {t("creditsDialog.recharge")}
                <ExternalLink className="h-3.5 w-3.5" aria-hidden="true" />
              </Button>
              <span id="credits-dialog-opens-in-browser" className="sr-only">
                {t("shell.opensInBrowser")}
              </span>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </CreditsDialogContext.Provider>
  );
}

/** openCreditsDialog of the surrounding CreditsDialogProvider. */
export function useCreditsDialog(): CreditsDialogApi {
  const v = useContext(CreditsDialogContext);
  if (!v) throw new Error("useCreditsDialog must be used inside CreditsDialogProvider");
  return v;
}
