import * as Dialog from "@radix-ui/react-dialog";
import { useRef, type ReactNode } from "react";
import { useTranslation } from "../../i18n";
import { cn } from "../../ui/cn";
import { focusScreenHeading, screenHeadingMounts } from "../../ui/ScreenHeading";
import { useSidebar } from "./SidebarProvider";

/**
 * Wide window: a fixed column that slides off the left edge when collapsed and
 * hands its width back to the content. Narrow window: a slide-over panel over a
 * dimmed backdrop that traps focus and closes on Escape or a backdrop click.
 */
export function SidebarFrame({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const { isMobile, state, openMobile, setOpenMobile, toggleRef, sidebarId } = useSidebar();
  const headingsAtOpen = useRef(0);

  if (isMobile) {
    return (
      <Dialog.Root open={openMobile} onOpenChange={setOpenMobile}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50 animate-fade-in" data-testid="sidebar-backdrop" />
          <Dialog.Content
            id={sidebarId}
            data-sidebar="mobile"
            // Opening puts the focus on the first navigation item (Enter on the balance would open the browser).
            onOpenAutoFocus={(e) => {
              headingsAtOpen.current = screenHeadingMounts();
              const first = (e.currentTarget as HTMLElement | null)?.querySelector<HTMLElement>("nav a");
              if (first) {
                e.preventDefault();
                first.focus();
              }
            }}
            // Closing gives the focus back to the toggle, or to the new screen's heading
            // when an item took the user to another screen.
            onCloseAutoFocus={(e) => {
              if (screenHeadingMounts() !== headingsAtOpen.current && focusScreenHeading()) {
                e.preventDefault();
                return;
              }
              if (toggleRef.current) {
                e.preventDefault();
                toggleRef.current.focus();
              }
            }}
            className="fixed inset-y-0 left-0 z-50 flex h-full w-[--sidebar-width-mobile] flex-col border-r bg-sidebar text-sidebar-foreground shadow-lg animate-slide-in-left focus-visible:outline-none"
          >
            <Dialog.Title className="sr-only">{t("shell.sidebarTitle")}</Dialog.Title>
            <Dialog.Description className="sr-only">{t("shell.sidebarDescription")}</Dialog.Description>
            {children}
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    );
  }

  const collapsed = state === "collapsed";
  return (
    <div className="shrink-0" data-state={state} data-sidebar="desktop">
      {/* Holds the sidebar's width in the page flow; shrinks to nothing when collapsed. */}
      <div
        aria-hidden="true"
        className={cn("h-full transition-[width] duration-200 ease-linear", collapsed ? "w-0" : "w-[--sidebar-width]")}
      />
      <aside
        id={sidebarId}
        inert={collapsed}
        className={cn(
          "fixed inset-y-0 z-20 flex h-screen w-[--sidebar-width] flex-col border-r bg-sidebar text-sidebar-foreground",
          "transition-[left] duration-200 ease-linear",
          collapsed ? "left-[calc(var(--sidebar-width)*-1)]" : "left-0",
        )}
      >
        {children}
      </aside>
    </div>
  );
}
