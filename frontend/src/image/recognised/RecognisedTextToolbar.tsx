import { ClipboardPaste, Keyboard, ScanText } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "../../i18n";
import { Button } from "../../ui/Button";
import { Spinner } from "../../ui/Spinner";
import { Tooltip } from "../../ui/Tooltip";
import { CaptureShortcutDialog } from "./CaptureShortcutDialog";
import { useOptionalRecognisedText, useRecognisedView, type RecognisedTextApi } from "./RecognisedTextProvider";
import { displayShortcut } from "./shortcutText";

/** Whether a key press belongs to a field the user types in (where Ctrl+V pastes text). */
export function isTextEntry(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).closest !== "function") return false;
  const el = target as HTMLElement;
  if (el.isContentEditable) return true;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLInputElement) {
    return !["button", "checkbox", "radio", "submit", "reset", "file", "image", "range", "color"].includes(el.type);
  }
  return false;
}

/** Ctrl+V (Cmd+V) anywhere on the page outside text fields and dialogs. */
export function isPasteImageKey(e: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "repeat" | "target" | "defaultPrevented">): boolean {
  if (e.defaultPrevented || e.repeat || e.altKey || !(e.ctrlKey || e.metaKey)) return false;
  // The physical V key, so that the shortcut works on every keyboard layout.
  if (e.code !== "KeyV" && e.key.toLowerCase() !== "v") return false;
  if (isTextEntry(e.target)) return false;
  const el = e.target as Element | null;
  return !el || typeof el.closest !== "function" || !el.closest('[role="dialog"], [role="alertdialog"]');
}

/**
 * The Text screen's way in for single images: "Paste image" (also Ctrl+V outside text fields),
 * "Capture screen area" (its global shortcut in the tooltip) and the shortcut's settings.
 */
export function RecognisedTextToolbar() {
  const api = useOptionalRecognisedText();
  return api ? <Toolbar api={api} /> : null;
}

function Toolbar({ api }: { api: RecognisedTextApi }) {
  const { t } = useTranslation();
  const { controller, shortcut } = api;
  const view = useRecognisedView(controller);
  const [settingsOpen, setSettingsOpen] = useState(false);

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (!isPasteImageKey(e)) return;
      e.preventDefault();
      void controller.paste();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [controller]);

  const active = shortcut?.active ? displayShortcut(shortcut.shortcut) : "";
  const captureTip = active ? t("recognised.captureTooltip", { shortcut: active }) : t("recognised.captureArea");
  return (
    <div className="flex flex-wrap items-center gap-2" data-testid="recognised-toolbar">
      <Button variant="outline" disabled={view.busy !== ""} onClick={() => void controller.paste()} aria-keyshortcuts="Control+V" data-testid="paste-image">
        {view.busy === "paste" ? <Spinner className="h-4 w-4" /> : <ClipboardPaste className="h-4 w-4" aria-hidden="true" />}
        {t("recognised.pasteImage")}
      </Button>
      <Tooltip content={captureTip}>
        <Button
          variant="outline"
          disabled={view.busy !== ""}
          onClick={() => void controller.capture()}
          aria-keyshortcuts={active ? active.replace(/Ctrl/g, "Control") : undefined}
          data-testid="capture-area"
        >
          {view.busy === "capture" ? <Spinner className="h-4 w-4" /> : <ScanText className="h-4 w-4" aria-hidden="true" />}
          {t("recognised.captureArea")}
        </Button>
      </Tooltip>
      <Tooltip content={t("recognised.shortcut.settings")}>
        <Button variant="ghost" size="icon" aria-label={t("recognised.shortcut.settings")} onClick={() => setSettingsOpen(true)} data-testid="capture-shortcut-settings">
          <Keyboard className="h-4 w-4" aria-hidden="true" />
        </Button>
      </Tooltip>
      <span className="text-xs text-muted-foreground">{t("recognised.pasteHint")}</span>
      <CaptureShortcutDialog open={settingsOpen} onOpenChange={setSettingsOpen} />
    </div>
  );
}
