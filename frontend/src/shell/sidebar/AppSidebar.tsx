import { Coins, ExternalLink, RefreshCw, User } from "lucide-react";
import { useState } from "react";
import { useLocation } from "react-router-dom";
import { useAccount } from "../../account/AuthProvider";
import { currentLanguage, useTranslation } from "../../i18n";
import { websitePage } from "../../net/settings";
import { AppLink } from "../AppLink";
import { isActivePath, navGroups, paths } from "../navigation";
import { openExternal } from "../openExternal";
import { cn } from "../../ui/cn";
import { PRIVATE_CONTENT } from "../../ui/privacy";
import { Tooltip } from "../../ui/Tooltip";
import { SidebarFrame } from "./SidebarFrame";
import { useSidebar } from "./SidebarProvider";

const itemClass =
  "flex w-full min-w-0 items-center gap-2 rounded-lg px-2 py-1.5 text-left text-sm outline-none transition-colors " +
  "hover:bg-sidebar-accent focus-visible:ring-2 focus-visible:ring-ring [&_svg]:h-4 [&_svg]:w-4 [&_svg]:shrink-0";

/** On a narrow window, choosing where to go also closes the slide-over. */
function useCloseOnChoose(): () => void {
  const { isMobile, setOpenMobile } = useSidebar();
  return () => {
    if (isMobile) setOpenMobile(false);
  };
}

function SidebarHead() {
  const { t } = useTranslation();
  const closeOnChoose = useCloseOnChoose();
  return (
    <div className="flex h-14 shrink-0 items-center border-b px-3">
      <AppLink
        to={paths.dashboard}
        onClick={closeOnChoose}
        className="flex items-center gap-2 rounded-lg px-1 py-1 outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        <img src="/logo.png" alt={t("shell.logoAlt")} className="h-7 w-7 rounded" />
        <span className="font-bold">Quillan</span>
        <span className="rounded-full bg-primary px-1.5 py-0.5 text-[0.625rem] font-semibold uppercase leading-none tracking-wide text-primary-foreground">
          Desktop
        </span>
      </AppLink>
    </div>
  );
}

function SidebarNav() {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const closeOnChoose = useCloseOnChoose();
  return (
    <nav className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto p-2">
      {navGroups.map((group) => (
        <div key={group.labelKey} className="flex flex-col gap-1" role="group" aria-labelledby={`nav-${group.labelKey}`}>
          <div id={`nav-${group.labelKey}`} className="px-2 pt-2 text-xs font-medium text-muted-foreground">
            {t(group.labelKey)}
          </div>
          <ul className="flex flex-col gap-0.5">
            {group.items.map((item) => {
              const active = isActivePath(pathname, item.path);
              const Icon = item.icon;
              return (
                <li key={item.path}>
                  <AppLink
                    to={item.path}
                    onClick={closeOnChoose}
                    aria-current={active ? "page" : undefined}
                    // Two groups both have a "Text" item; the group tells them apart.
                    aria-label={t("shell.navItem", { group: t(group.labelKey), item: t(item.labelKey) })}
                    data-active={active || undefined}
                    className={cn(itemClass, active && "bg-sidebar-accent font-medium")}
                  >
                    <Icon aria-hidden="true" />
                    <span className="truncate">{t(item.labelKey)}</span>
                  </AppLink>
                </li>
              );
            })}
          </ul>
        </div>
      ))}
    </nav>
  );
}

function SidebarFoot() {
  const { t } = useTranslation();
  const { user, balance, refreshUser } = useAccount();
  const [refreshing, setRefreshing] = useState(false);

  const refresh = async () => {
    if (refreshing) return;
    setRefreshing(true);
    try {
      await refreshUser();
    } finally {
      setRefreshing(false);
    }
  };

  const email = typeof user?.email === "string" ? user.email : "";
  let grouped = String(balance);
  try {
    grouped = new Intl.NumberFormat(currentLanguage()).format(balance);
  } catch {
    // A language tag the number formatter does not know keeps plain digits.
  }

  return (
    <div className="flex shrink-0 flex-col gap-0.5 border-t p-2">
      <div className="relative">
        <button
          type="button"
          className={cn(itemClass, "pr-9")}
          onClick={() => openExternal(websitePage("/pricing"))}
          aria-describedby="sidebar-opens-in-browser"
          data-testid="sidebar-balance"
        >
          <Coins aria-hidden="true" />
          <span className="truncate">
            {t("sidebar.credits")}:{" "}
            {user ? (
              grouped
            ) : (
              // Not known yet: a placeholder, not a balance of 0.
              <>
                <span aria-hidden="true" className="inline-block h-3 w-8 animate-pulse rounded bg-muted-foreground/30 align-middle" data-testid="balance-placeholder" />
                <span className="sr-only">{t("account.balanceLoading")}</span>
              </>
            )}
          </span>
          <ExternalLink aria-hidden="true" className="ml-auto !h-3 !w-3 text-muted-foreground" />
        </button>
        <Tooltip content={t("sidebar.refreshCredits")} side="top">
          <button
            type="button"
            aria-label={t("sidebar.refreshCredits")}
            disabled={refreshing}
            onClick={(e) => {
              e.stopPropagation();
              void refresh();
            }}
            className="absolute right-1 top-1/2 flex h-6 w-6 -translate-y-1/2 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-background hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
          >
            <RefreshCw aria-hidden="true" className={cn("h-3.5 w-3.5", refreshing && "animate-spin")} />
          </button>
        </Tooltip>
      </div>
      <button
        type="button"
        className={cn(itemClass, PRIVATE_CONTENT)}
        onClick={() => openExternal(websitePage("/app/profile"))}
        aria-describedby="sidebar-opens-in-browser"
        data-testid="sidebar-profile"
      >
        <User aria-hidden="true" />
        <span className="truncate">{email}</span>
        <ExternalLink aria-hidden="true" className="ml-auto !h-3 !w-3 text-muted-foreground" />
      </button>
      <span id="sidebar-opens-in-browser" className="sr-only">
        {t("shell.opensInBrowser")}
      </span>
    </div>
  );
}

export function AppSidebar() {
  return (
    <SidebarFrame>
      <SidebarHead />
      <SidebarNav />
      <SidebarFoot />
    </SidebarFrame>
  );
}
