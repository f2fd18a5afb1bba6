import { CircleHelp, PanelLeft, Settings } from "lucide-react";
import { useState } from "react";
import { useAccount } from "../../account/AuthProvider";
import { useTranslation } from "../../i18n";
import { supportMailto } from "../../net/settings";
import { openExternal } from "../openExternal";
import { useSidebar } from "../sidebar/SidebarProvider";
import { Button } from "../../ui/Button";
import { Tooltip } from "../../ui/Tooltip";
import { DesktopSettingsDialog } from "../desktop/DesktopSettingsDialog";
import { LanguageSwitcher } from "./LanguageSwitcher";
import { SignOutButton } from "./SignOutButton";

function SidebarToggle() {
  const { t } = useTranslation();
  const { toggleSidebar, toggleRef, sidebarId, isMobile, open, openMobile } = useSidebar();
  const expanded = isMobile ? openMobile : open;
  const label = t("shell.toggleSidebar");
  return (
    <Tooltip content={label}>
      <Button
        ref={toggleRef}
        variant="ghost"
        size="icon"
        onClick={toggleSidebar}
        aria-label={label}
        aria-expanded={expanded}
        // The slide-over exists only while it is open.
        aria-controls={!isMobile || openMobile ? sidebarId : undefined}
        data-testid="sidebar-toggle"
      >
        <PanelLeft className="h-4 w-4" aria-hidden="true" />
      </Button>
    </Tooltip>
  );
}

/** The bar that stays at the top while the content scrolls. */
export function Header() {
  const { t } = useTranslation();
  const { session } = useAccount();
  const signedIn = !!session;
  const help = t("navigation.help");
  const settingsLabel = t("desktop.settings.title");
  const [settingsOpen, setSettingsOpen] = useState(false);

  return (
    <header className="sticky top-0 z-10 flex h-14 shrink-0 items-center gap-2 border-b bg-background/70 px-3 backdrop-blur-md">
      {signedIn && <SidebarToggle />}
      <div className="ml-auto flex items-center gap-1">
        <Tooltip content={help}>
          <Button
            variant="ghost"
            size="icon"
            aria-label={help}
            aria-describedby="header-help-opens-mail"
            onClick={() => openExternal(supportMailto())}
            data-testid="header-help"
          >
            <CircleHelp className="h-4 w-4" aria-hidden="true" />
          </Button>
        </Tooltip>
        <span id="header-help-opens-mail" className="sr-only">
          {t("shell.opensMailApp")}
        </span>
        <Tooltip content={settingsLabel}>
          <Button
            variant="ghost"
            size="icon"
            aria-label={settingsLabel}
            onClick={() => setSettingsOpen(true)}
            data-testid="header-desktop-settings"
          >
            <Settings className="h-4 w-4" aria-hidden="true" />
          </Button>
        </Tooltip>
        <DesktopSettingsDialog open={settingsOpen} onOpenChange={setSettingsOpen} />
        <LanguageSwitcher />
        {signedIn && <SignOutButton />}
      </div>
    </header>
  );
}
