// The program's desktop settings: keep running in the tray when the window is closed, start with
// the system, and start hidden in the tray. All off until chosen.
import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { AppLog, ShellService, type DesktopSettings } from "../../bridge";
import { useTranslation } from "../../i18n";
import { Button } from "../../ui/Button";
import { loadKeepInTray, saveKeepInTray } from "./DesktopLink";

type Shell = Pick<typeof ShellService, "GetDesktopSettings" | "SetKeepInTray" | "SetAutostart">;

export function DesktopSettingsDialog({
  open,
  onOpenChange,
  shell = ShellService,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  shell?: Shell;
}) {
  const { t } = useTranslation();
  const [settings, setSettings] = useState<DesktopSettings | null>(null);
  const [keepInTray, setKeepInTray] = useState(loadKeepInTray);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!open) return;
    setKeepInTray(loadKeepInTray());
    shell
      .GetDesktopSettings()
      .then(setSettings)
      .catch((e) => {
        AppLog.warn("[Shell] The desktop settings could not be read:", e);
        setSettings({ trayAvailable: false, keepInTray: false, autostart: false, startHidden: false });
      });
  }, [open, shell]);

  const changeKeepInTray = async (on: boolean) => {
    setKeepInTray(on);
    saveKeepInTray(on);
    try {
      await shell.SetKeepInTray(on);
    } catch (e) {
      toast.error(t("desktop.settings.failed", { message: String(e instanceof Error ? e.message : e) }));
    }
  };

  const changeAutostart = async (enabled: boolean, hidden: boolean) => {
    setSaving(true);
    try {
      setSettings(await shell.SetAutostart(enabled, hidden));
    } catch (e) {
      toast.error(t("desktop.settings.failed", { message: String(e instanceof Error ? e.message : e) }));
    } finally {
      setSaving(false);
    }
  };

  const trayMissing = settings !== null && !settings.trayAvailable;
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50 animate-fade-in" />
        <Dialog.Content
          className="fixed left-1/2 top-1/2 z-50 grid w-[calc(100%-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border border-border bg-card p-6 text-card-foreground shadow-lg"
          data-testid="desktop-settings-dialog"
        >
          <div className="flex flex-col gap-2">
            <Dialog.Title className="font-serif text-lg font-semibold leading-none">{t("desktop.settings.title")}</Dialog.Title>
            <Dialog.Description className="text-sm text-muted-foreground">{t("desktop.settings.description")}</Dialog.Description>
          </div>
          <label className="flex items-center gap-2 text-sm">
            <input
              type="checkbox"
              checked={keepInTray}
              onChange={(e) => void changeKeepInTray(e.target.checked)}
              className="h-4 w-4 accent-primary"
              data-testid="desktop-keep-in-tray"
            />
            {t("desktop.settings.keepInTray")}
          </label>
          {trayMissing && (
            <p className="text-xs text-muted-foreground" data-testid="desktop-no-tray">
              {t("desktop.settings.noTray")}
            </p>
          )}
          <label className="flex items-center gap-2 text-sm">
            <input
              type="checkbox"
              checked={settings?.autostart ?? false}
              disabled={settings === null || saving}
              onChange={(e) => void changeAutostart(e.target.checked, false)}
              className="h-4 w-4 accent-primary"
              data-testid="desktop-autostart"
            />
            {t("desktop.settings.autostart")}
          </label>
          <label className="ml-6 flex items-center gap-2 text-sm">
            <input
              type="checkbox"
              checked={settings?.startHidden ?? false}
              disabled={!settings?.autostart || saving}
              onChange={(e) => void changeAutostart(true, e.target.checked)}
              className="h-4 w-4 accent-primary"
              data-testid="desktop-start-hidden"
            />
            {t("desktop.settings.startHidden")}
          </label>
          <div className="flex justify-end">
            <Dialog.Close asChild>
              <Button variant="outline" data-testid="desktop-settings-close">
                {t("desktop.settings.close")}
              </Button>
            </Dialog.Close>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
