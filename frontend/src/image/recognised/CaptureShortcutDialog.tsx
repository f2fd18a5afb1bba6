import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { toast } from "sonner";
import { useTranslation } from "../../i18n";
import { Button } from "../../ui/Button";
import { useRecognisedText } from "./RecognisedTextProvider";
import { displayShortcut } from "./shortcutText";
import { shortcutFromKeyEvent } from "./shortcutSettings";

/**
 * The capture shortcut's settings: on or off, and the combination, recorded by pressing it in
 * the field. While the dialog is open the program lets go of its current shortcut, so that the
 * same keys can be recorded again.
 */
export function CaptureShortcutDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const { t } = useTranslation();
  const { shortcut, choice, applyShortcut, pauseShortcut, resumeShortcut } = useRecognisedText();
  const defaultShortcut = shortcut?.defaultShortcut ?? "";
  const [draft, setDraft] = useState("");
  const [enabled, setEnabled] = useState(true);
  const [problem, setProblem] = useState("");
  const [saving, setSaving] = useState(false);
  const saved = useRef(false);
  const hintId = useId();
  const problemId = useId();

  useEffect(() => {
    if (!open) return;
    saved.current = false;
    setDraft(choice.shortcut || defaultShortcut);
    setEnabled(choice.enabled);
    setProblem("");
    void pauseShortcut();
    // Opening only: the choice and the default are read once per opening.
  }, [open]);

  const close = () => {
    if (!saved.current) void resumeShortcut();
    onOpenChange(false);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    // Tab and Escape keep their meaning: leave the field, close the dialog.
    if (!e.ctrlKey && !e.altKey && !e.metaKey && (e.key === "Tab" || e.key === "Escape")) return;
    e.preventDefault();
    e.stopPropagation();
    const keys = shortcutFromKeyEvent(e.nativeEvent);
    if (keys.kind === "shortcut") {
      setDraft(keys.text);
      setProblem("");
    } else if (keys.kind === "invalid") {
      setProblem(t("recognised.shortcut.invalid"));
    } else if (keys.kind === "reserved") {
      setProblem(t("recognised.shortcut.reserved", { shortcut: displayShortcut(keys.text) }));
    }
  };

  const save = async () => {
    setSaving(true);
    const next = { shortcut: draft === defaultShortcut ? "" : draft, enabled };
    const state = await applyShortcut(next);
    setSaving(false);
    if (!state) {
      setProblem(t("recognised.shortcut.invalid"));
      return;
    }
    if (enabled && state.supported && !state.active) {
      setProblem(t("recognised.shortcut.inUse", { shortcut: displayShortcut(draft) }));
      return;
    }
    saved.current = true;
    toast.success(t("recognised.shortcut.saved"));
    onOpenChange(false);
  };

  const unsupported = shortcut !== null && !shortcut.supported;
  return (
    <Dialog.Root open={open} onOpenChange={(next) => (next ? onOpenChange(true) : close())}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50 animate-fade-in" />
        <Dialog.Content
          className="fixed left-1/2 top-1/2 z-50 grid w-[calc(100%-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border border-border bg-card p-6 text-card-foreground shadow-lg"
          data-testid="capture-shortcut-dialog"
        >
          <div className="flex flex-col gap-2">
            <Dialog.Title className="font-serif text-lg font-semibold leading-none">{t("recognised.shortcut.title")}</Dialog.Title>
            <Dialog.Description className="text-sm text-muted-foreground">{t("recognised.shortcut.description")}</Dialog.Description>
          </div>
          <label className="flex items-center gap-2 text-sm">
            <input
              type="checkbox"
              checked={enabled}
              onChange={(e) => setEnabled(e.target.checked)}
              className="h-4 w-4 accent-primary"
              data-testid="capture-shortcut-enabled"
            />
            {t("recognised.shortcut.enabled")}
          </label>
          <div className="flex flex-col gap-1">
            <input
              readOnly
              value={displayShortcut(draft)}
              onKeyDown={onKeyDown}
              disabled={!enabled}
              aria-label={t("recognised.shortcut.title")}
              aria-describedby={`${hintId} ${problem ? problemId : ""}`.trim()}
              aria-invalid={problem !== "" || undefined}
              className="h-9 rounded-md border border-input bg-background px-3 font-mono text-sm focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
              data-testid="capture-shortcut-field"
            />
            <p id={hintId} className="text-xs text-muted-foreground">
              {t("recognised.shortcut.record")}
            </p>
          </div>
          {problem && (
            <p id={problemId} role="alert" className="text-sm text-destructive" data-testid="capture-shortcut-problem">
              {problem}
            </p>
          )}
          {unsupported && <p className="text-sm text-muted-foreground">{t("recognised.shortcut.unsupported")}</p>}
          <div className="flex flex-col-reverse gap-2 sm:flex-row sm:justify-end">
            <Button
              variant="ghost"
              className="sm:mr-auto"
              disabled={!enabled || !defaultShortcut || draft === defaultShortcut}
              onClick={() => {
                setDraft(defaultShortcut);
                setProblem("");
              }}
            >
              {t("recognised.shortcut.restoreDefault", { shortcut: displayShortcut(defaultShortcut) })}
            </Button>
            <Button variant="outline" onClick={close}>
              {t("recognised.shortcut.cancel")}
            </Button>
            <Button disabled={saving || (enabled && !draft)} onClick={() => void save()} data-testid="capture-shortcut-save">
              {t("recognised.shortcut.save")}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
