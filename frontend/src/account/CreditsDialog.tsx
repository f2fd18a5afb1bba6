import * as Dialog from "@radix-ui/react-dialog";
import { ExternalLink } from "lucide-react";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { AppLog, AppService } from "../bridge";
import { useTranslation } from "../i18n";
import { websitePage } from "../net/settings";
import { Button } from "../ui/Button";
import { Spinner } from "../ui/Spinner";
import { useAccount } from "./AuthProvider";

/** What the task that ran out of credits asks for, when it knows. */
export interface CreditsRequest {
  /** Credits that finishing the task needs. */
  needed?: number;
}

export interface CreditsDialogApi {
  /**
   * Opens the insufficient-credits dialog (or, when open, hides its error line)
   * and reads the balance again, so that it shows what is really available.
   */
  openCreditsDialog: (request?: CreditsRequest) => void;
}

const CreditsDialogContext = createContext<CreditsDialogApi | null>(null);

/**
 * Offers openCreditsDialog to the routed screens. The workflow that opens the
 * dialog does not wait for it: the user adds credits and starts the task again.
 */
export function CreditsDialogProvider({ children }: { children?: ReactNode }) {
  const { t } = useTranslation();
  const { refreshUser, balance } = useAccount();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [openError, setOpenError] = useState(false);
  const [needed, setNeeded] = useState<number | null>(null);
  // The balance shown while the dialog opens may be old; it is read again first.
  const [checking, setChecking] = useState(false);
  const checks = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const openCreditsDialog = useCallback(
    (request?: CreditsRequest) => {
      setOpenError(false);
      const n = request?.needed;
      setNeeded(typeof n === "number" && Number.isFinite(n) && n > 0 ? Math.ceil(n) : null);
      setOpen(true);
      const check = ++checks.current;
      setChecking(true);
      void refreshUser().finally(() => {
        if (mounted.current && checks.current === check) setChecking(false);
      });
    },
    [refreshUser],
  );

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
            <div className="flex flex-col gap-1 rounded-md border bg-muted px-3 py-2 text-sm" aria-live="polite" data-testid="credits-dialog-figures">
              {needed !== null && (
                <p className="font-medium" data-testid="credits-dialog-needed">
                  {t("creditsCheck.needed", { count: needed })}
                </p>
              )}
              <p className="flex items-center gap-2" data-testid="credits-dialog-available">
                {checking ? (
                  <>
                    <Spinner className="h-3.5 w-3.5" />
                    {t("creditsCheck.checking")}
                  </>
                ) : (
                  t("creditsCheck.available", { count: balance })
                )}
              </p>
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
