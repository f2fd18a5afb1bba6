import * as Dialog from "@radix-ui/react-dialog";
import { useTranslation } from "../../i18n";
import { Button } from "../../ui/Button";
import { Spinner } from "../../ui/Spinner";

export interface LeaveDialogProps {
  open: boolean;
  /** "Stop and leave" was chosen and the work is coming to rest. */
  stopping: boolean;
  /** What stopping keeps and what it ends. */
  description: string;
  onKeepWorking: () => void;
  onStopAndLeave: () => void;
  /** The user left: the focus is not given back to where it was (the new screen takes it). */
  left?: boolean;
}

/**
 * Asked when the user leaves the screen or closes the window during a run.
 * "Keep working" has the focus, so Enter or Escape never stops a run by accident.
 */
export function LeaveDialog({ open, stopping, description, onKeepWorking, onStopAndLeave, left = false }: LeaveDialogProps) {
  const { t } = useTranslation();
  return (
    <Dialog.Root
      open={open}
      onOpenChange={(next) => {
        if (!next) onKeepWorking();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50 animate-fade-in" />
        <Dialog.Content
          className="fixed left-1/2 top-1/2 z-50 grid w-[calc(100%-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border border-border bg-card p-6 text-card-foreground shadow-lg"
          data-testid="leave-dialog"
          aria-busy={stopping}
          onCloseAutoFocus={(e) => {
            if (left) e.preventDefault();
          }}
        >
          <div className="flex flex-col gap-2 text-center sm:text-left">
            <Dialog.Title className="font-serif text-lg font-semibold leading-none">{t("workflow.leaveTitle")}</Dialog.Title>
            <Dialog.Description className="text-sm text-muted-foreground">{description}</Dialog.Description>
          </div>
          <div className="flex flex-col-reverse gap-2 sm:flex-row sm:justify-end">
            <Button variant="outline" autoFocus onClick={onKeepWorking} data-testid="leave-keep-working">
              {t("workflow.keepWorking")}
            </Button>
            <Button variant="destructive" disabled={stopping} onClick={onStopAndLeave} data-testid="leave-stop">
              {stopping && <Spinner />}
              {stopping ? t("workflow.stopping") : t("workflow.stopAndLeave")}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
