import * as Dialog from "@radix-ui/react-dialog";
import { Copy, Save } from "lucide-react";
import { useSyncExternalStore } from "react";
import { useTranslation } from "../../i18n";
import { Button } from "../../ui/Button";
import { Spinner } from "../../ui/Spinner";
import { PRIVATE_CONTENT } from "../../ui/privacy";
import { cn } from "../../ui/cn";
import type { RecognisedTextController } from "./controller";

/**
 * The "Recognised text" panel: the text, selectable, with "Copy text" and "Save as…". Escape,
 * the close button or a click beside it closes it; a recognition still under way goes on and
 * opens it again with its result.
 */
export function RecognisedTextPanel({ controller }: { controller: RecognisedTextController }) {
  const { t } = useTranslation();
  const view = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const hasText = view.status === "done" && view.text.trim() !== "";
  const source =
    view.source === "row" ? view.name : view.source === "screen" ? t("recognised.fromScreen") : t("recognised.fromClipboard");
  return (
    <Dialog.Root open={view.open} onOpenChange={(open) => !open && controller.close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50 animate-fade-in" />
        <Dialog.Content
          className={cn(
            "fixed left-1/2 top-1/2 z-50 flex max-h-[85vh] w-[calc(100%-2rem)] max-w-2xl -translate-x-1/2 -translate-y-1/2 flex-col gap-4 rounded-lg border border-border bg-card p-6 text-card-foreground shadow-lg",
            PRIVATE_CONTENT,
          )}
          data-testid="recognised-panel"
          data-status={view.status}
          aria-busy={view.status === "recognising"}
        >
          <div className="flex flex-col gap-1">
            <Dialog.Title className="font-serif text-lg font-semibold leading-none">{t("recognised.title")}</Dialog.Title>
            <Dialog.Description className="truncate text-sm text-muted-foreground" title={source}>
              {source}
            </Dialog.Description>
          </div>
          <div className="flex min-h-[12rem] min-w-0 flex-1 flex-col" aria-live="polite">
            {view.status === "recognising" ? (
              <p className="flex flex-1 items-center justify-center gap-2 text-sm text-muted-foreground">
                <Spinner className="h-4 w-4" />
                {t("recognised.recognising")}
              </p>
            ) : view.status === "failed" ? (
              <p role="alert" className="text-sm text-destructive" data-testid="recognised-error">
                {view.error}
              </p>
            ) : hasText ? (
              <textarea
                readOnly
                value={view.text}
                aria-label={t("recognised.title")}
                spellCheck={false}
                className="min-h-[12rem] w-full flex-1 resize-none rounded-md border border-input bg-background p-3 font-mono text-sm leading-relaxed focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
                style={{ height: "50vh" }}
                data-testid="recognised-text"
              />
            ) : (
              <p className="text-sm text-muted-foreground" data-testid="recognised-empty">
                {t("recognised.noText")}
              </p>
            )}
          </div>
          <div className="flex flex-col-reverse gap-2 sm:flex-row sm:justify-end">
            <Dialog.Close asChild>
              <Button variant="ghost" data-testid="recognised-close">
                {t("recognised.close")}
              </Button>
            </Dialog.Close>
            <Button variant="outline" disabled={!hasText} onClick={() => void controller.saveAs()} data-testid="recognised-save">
              <Save className="h-4 w-4" aria-hidden="true" />
              {t("recognised.saveAs")}
            </Button>
            <Button disabled={!hasText} onClick={() => void controller.copyText()} data-testid="recognised-copy">
              <Copy className="h-4 w-4" aria-hidden="true" />
              {t("recognised.copyText")}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
