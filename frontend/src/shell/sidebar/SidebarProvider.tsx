import { createContext, useCallback, useContext, useEffect, useId, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { isNarrowWidth, isToggleShortcut, sidebarCookie } from "./sidebarState";

export interface SidebarState {
  state: "expanded" | "collapsed";
  open: boolean;
  setOpen: (open: boolean) => void;
  isMobile: boolean;
  openMobile: boolean;
  setOpenMobile: (open: boolean) => void;
  toggleSidebar: () => void;
  /** The header's toggle button: the focus returns there when the slide-over closes. */
  toggleRef: RefObject<HTMLButtonElement | null>;
  /** Element id of the sidebar, for the toggle's aria-controls. */
  sidebarId: string;
}

const SidebarContext = createContext<SidebarState | null>(null);

export function useSidebar(): SidebarState {
  const ctx = useContext(SidebarContext);
  if (!ctx) throw new Error("useSidebar must be used inside SidebarProvider");
  return ctx;
}

/** Narrow-window flag, decided at start and again whenever the width crosses the breakpoint. */
function useIsNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => isNarrowWidth(window.innerWidth));
  useEffect(() => {
    // The state only changes when the width crosses the breakpoint.
    const update = () => setNarrow(isNarrowWidth(window.innerWidth));
    window.addEventListener("resize", update);
    update();
    return () => window.removeEventListener("resize", update);
  }, []);
  return narrow;
}

export function SidebarProvider({ children }: { children: ReactNode }) {
  const isMobile = useIsNarrow();
  // The sidebar always starts expanded; the cookie is written but never read.
  const [open, setOpenState] = useState(true);
  const [openMobile, setOpenMobile] = useState(false);
  const toggleRef = useRef<HTMLButtonElement | null>(null);
  const sidebarId = `sidebar-${useId().replace(/:/g, "")}`;

  const setOpen = useCallback((value: boolean) => {
    setOpenState(value);
    document.cookie = sidebarCookie(value);
  }, []);

  const toggleSidebar = useCallback(() => {
    if (isMobile) setOpenMobile((v) => !v);
    else setOpen(!open);
  }, [isMobile, open, setOpen]);

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (!isToggleShortcut(e)) return;
      e.preventDefault();
      toggleSidebar();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [toggleSidebar]);

  const value = useMemo<SidebarState>(
    () => ({
      state: open ? "expanded" : "collapsed",
      open,
      setOpen,
      isMobile,
      openMobile,
      setOpenMobile,
      toggleSidebar,
      toggleRef,
      sidebarId,
    }),
    [open, setOpen, isMobile, openMobile, toggleSidebar, sidebarId],
  );

  return <SidebarContext.Provider value={value}>{children}</SidebarContext.Provider>;
}
