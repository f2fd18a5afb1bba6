// What the page keeps the program's desktop side told: the tray's texts in the page's language
// with its state (idle, or a run's overall figure), and whether closing keeps it in the tray.
// The tray's "Paste image" pastes as the Text screen's button does.
import { useEffect, useState } from "react";
import { useAccount } from "../../account/AuthProvider";
import { AppLog, onNativeEvent, ShellService, TRAY_PASTE_EVENT } from "../../bridge";
import { useTranslation } from "../../i18n";
import { useOptionalRecognisedText } from "../../image/recognised/RecognisedTextProvider";
import { onRunProgress } from "../windowTitle";

export const KEEP_IN_TRAY_KEY = "quillan.desktop.keepInTray";
/** The program's name, as the window's title shows it; a name, not translated. */
const APP_NAME = "Quillan Desktop";

function storage(): Storage | null {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
}

/** "Keep running in the tray when the window is closed": off unless chosen. */
export function loadKeepInTray(): boolean {
  return storage()?.getItem(KEEP_IN_TRAY_KEY) === "1";
}

export function saveKeepInTray(on: boolean): void {
  const s = storage();
  if (!s) return;
  if (on) s.setItem(KEEP_IN_TRAY_KEY, "1");
  else s.removeItem(KEEP_IN_TRAY_KEY);
}

export function DesktopLink({ shell = ShellService }: { shell?: Pick<typeof ShellService, "SetKeepInTray" | "SetTrayTexts"> }) {
  const { t, i18n } = useTranslation();
  const [percent, setPercent] = useState<number | null>(null);

  useEffect(() => {
    shell.SetKeepInTray(loadKeepInTray()).catch((e) => AppLog.warn("[Shell] Keeping in the tray could not be set:", e));
  }, [shell]);

  useEffect(() => onRunProgress(setPercent), []);

  useEffect(() => {
    const state = percent === null ? t("desktop.tray.idle") : t("desktop.tray.working", { percent });
    shell
      .SetTrayTexts({
        show: t("desktop.tray.show"),
        capture: t("recognised.captureArea"),
        paste: t("recognised.pasteImage"),
        quit: t("desktop.tray.quit"),
        tooltip: `${APP_NAME} — ${state}`,
      })
      .catch((e) => AppLog.warn("[Shell] The tray's texts could not be set:", e));
  }, [shell, t, i18n.language, percent]);

  return null;
}

/** The tray's "Paste image": the Text screen's paste, for whoever is signed in. */
export function TrayPaste() {
  const { session } = useAccount();
  const recognised = useOptionalRecognisedText();
  const signedIn = Boolean(session);
  useEffect(() => {
    if (!signedIn || !recognised) return undefined;
    return onNativeEvent(TRAY_PASTE_EVENT, () => void recognised.controller.paste());
  }, [signedIn, recognised]);
  return null;
}
