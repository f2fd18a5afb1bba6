import { Coins, RefreshCw, User } from "lucide-react";
import { useState } from "react";
import { useLocation } from "react-router-dom";
import { useAccount } from "../../account/AuthProvider";
import { useTranslation } from "../../i18n";
import { websitePage } from "../../net/settings";
import { AppLink } from "../AppLink";
import { isActivePath, navGroups, paths } from "../navigation";
import { openExternal } from "../openExternal";
import { cn } from "../../ui/cn";
import { PRIVATE_CONTENT } from "../../ui/privacy";
import { Tooltip } from "../../ui/Tooltip";
import { SidebarFrame } from "./SidebarFrame";

const itemClass =
  "flex w-full min-w-0 items-center gap-2 rounded-lg px-2 py-1.5 text-left text-sm outline-none transition-colors " +
  "hover:bg-sidebar-accent focus-visible:ring-2 focus-visible:ring-ring [&_svg]:h-4 [&_svg]:w-4 [&_svg]:shrink-0";

function SidebarHead() {
  return (
    <div className="flex h-14 shrink-0 items-center border-b px-3">
      <AppLink to={paths.dashboard} className="flex items-center gap-2 rounded-lg px-1 py-1 outline-none focus-visible:ring-2 focus-visible:ring-ring">
        <img src="/logo.png" alt="Quillan Logo" className="h-7 w-7 rounded" />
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
                    aria-current={active ? "page" : undefined}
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

  return (
    <div className="flex shrink-0 flex-col gap-0.5 border-t p-2">
      <div className="relative">
        <button type="button" className={cn(itemClass, "pr-9")} onClick={() => openExternal(websitePage("/pricing"))} data-testid="sidebar-balance">
          <Coins aria-hidden="true" />
          <span className="truncate">
            {t("sidebar.credits")}: {balance}
          </span>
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
        data-testid="sidebar-profile"
      >
        <User aria-hidden="true" />
        <span className="truncate">{email}</span>
      </button>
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
