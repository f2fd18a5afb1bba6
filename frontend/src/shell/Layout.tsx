import type { ReactNode } from "react";
import { useAccount } from "../account/AuthProvider";
import { DesktopLink, TrayPaste } from "./desktop/DesktopLink";
import { HandedOverFiles } from "./desktop/HandedOverFiles";
import { Header } from "./header/Header";
import { AppSidebar } from "./sidebar/AppSidebar";
import { SidebarProvider } from "./sidebar/SidebarProvider";

/** Sidebar (signed in only), then the main area: the sticky header over the route's screen. */
export function Layout({ children }: { children: ReactNode }) {
  const { session } = useAccount();
  return (
    <SidebarProvider>
      {/* The tray's texts and keeping in the tray, for everyone; handed-over files once signed in. */}
      <DesktopLink />
      <TrayPaste />
      {session && <HandedOverFiles />}
      <div className="flex min-h-screen w-full">
        {session && <AppSidebar />}
        <div className="flex min-w-0 flex-1 flex-col">
          <Header />
          <main className="flex min-w-0 flex-1 flex-col">{children}</main>
        </div>
      </div>
    </SidebarProvider>
  );
}
