// The page half of the close guard. Screens register a guard while a run goes
// on; while any guard exists the window does not close and the page is not
// left. The native side is told whether any guard exists, and asks us when the
// user tries to close the window.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useId,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { UNSAFE_DataRouterContext, useBlocker, useLocation, useNavigate, type NavigateOptions, type To } from "react-router-dom";
import { toast } from "sonner";
import { AppLog, WindowService, onNativeEvent } from "../../bridge";
import { t } from "../../i18n";

interface GuardRecord {
  /** The notice shown when leaving is refused; the default text when absent. */
  message?: string;
}

export interface NavigationGuardApi {
  /** Adds (or re-adds at the end) the guard under key. */
  register(key: string, record: GuardRecord): void;
  unregister(key: string): void;
  /** The registry in insertion order. */
  guards: ReadonlyMap<string, GuardRecord>;
  /** True while any guard exists. */
  guarded: boolean;
  /** The first guard's message, or the default notice text. */
  firstMessage(): string;
  /** Shows the notice with firstMessage(). */
  showNotice(): void;
}

const CLOSE_REQUESTED_EVENT = "window:close-requested";

const GuardContext = createContext<NavigationGuardApi | null>(null);

function messageOf(registry: Map<string, GuardRecord>): string {
  for (const record of registry.values()) {
    return record.message ? record.message : t("navigationGuard.defaultMessage");
  }
  return t("navigationGuard.defaultMessage");
}

export function NavigationGuardProvider({ children }: { children?: ReactNode }) {
  const registry = useRef(new Map<string, GuardRecord>());
  const [snapshot, setSnapshot] = useState<ReadonlyMap<string, GuardRecord>>(() => new Map());
  // SetCloseGuard calls may overlap natively; sending each only after the
  // previous one has finished keeps the native flag equal to the last value sent.
  const closeGuardChain = useRef<Promise<void>>(Promise.resolve());

  const pushCloseGuard = useCallback((enabled: boolean) => {
    closeGuardChain.current = closeGuardChain.current.then(() =>
      WindowService.SetCloseGuard(enabled).catch((e: unknown) => {
        AppLog.error("[Guard] Failed to update the close guard:", e);
      }),
    );
  }, []);

  const changed = useCallback(
    (sizeBefore: number) => {
      const m = registry.current;
      setSnapshot(new Map(m));
      if (m.size !== sizeBefore) pushCloseGuard(m.size > 0);
    },
    [pushCloseGuard],
  );

  const register = useCallback(
    (key: string, record: GuardRecord) => {
      const m = registry.current;
      const before = m.size;
      m.delete(key);
      m.set(key, { message: record.message });
      changed(before);
    },
    [changed],
  );

  const unregister = useCallback(
    (key: string) => {
      const m = registry.current;
      const before = m.size;
      if (m.delete(key)) changed(before);
    },
    [changed],
  );

  const firstMessage = useCallback(() => messageOf(registry.current), []);
  const showNotice = useCallback(() => {
    toast.info(messageOf(registry.current));
  }, []);

  // Once at start, so a flag left over from an earlier page load is cleared.
  useEffect(() => {
    pushCloseGuard(registry.current.size > 0);
  }, [pushCloseGuard]);

  useEffect(
    () =>
      onNativeEvent(CLOSE_REQUESTED_EVENT, () => {
        if (registry.current.size > 0) {
          showNotice();
          return;
        }
        // The last guard went away after the native side had refused the close.
        WindowService.ForceClose().catch((e: unknown) => {
          AppLog.error("[Guard] Failed to close the window:", e);
        });
      }),
    [showNotice],
  );

  const api = useMemo<NavigationGuardApi>(
    () => ({ register, unregister, guards: snapshot, guarded: snapshot.size > 0, firstMessage, showNotice }),
    [register, unregister, snapshot, firstMessage, showNotice],
  );

  const inDataRouter = useContext(UNSAFE_DataRouterContext) !== null;
  return (
    <GuardContext.Provider value={api}>
      {inDataRouter && <RouteBlocker registry={registry.current} onBlocked={showNotice} />}
      {children}
    </GuardContext.Provider>
  );
}

/** Holds back every move to another screen while guarded, and shows the notice instead. */
function RouteBlocker({ registry, onBlocked }: { registry: Map<string, GuardRecord>; onBlocked: () => void }) {
  const blocker = useBlocker(
    ({ currentLocation, nextLocation }) => registry.size > 0 && currentLocation.pathname !== nextLocation.pathname,
  );
  useEffect(() => {
    if (blocker.state === "blocked") {
      blocker.reset();
      onBlocked();
    }
  }, [blocker, onBlocked]);
  return null;
}

/** The guard registry; must be used inside NavigationGuardProvider. */
export function useNavigationGuard(): NavigationGuardApi {
  const v = useContext(GuardContext);
  if (!v) throw new Error("useNavigationGuard must be used inside NavigationGuardProvider");
  return v;
}

/**
 * Holds one guard with message while active is true; it is removed when active
 * turns false, when the message changes (and re-added with the new one), or
 * when the component goes away.
 */
export function useGuard(active: boolean, message?: string): void {
  const { register, unregister } = useNavigationGuard();
  const key = useId();
  useEffect(() => {
    if (!active) return;
    register(key, { message });
    return () => unregister(key);
  }, [active, message, key, register, unregister]);
}

/**
 * navigate() that refuses to leave the current screen while guarded (showing
 * the notice) and reports whether it navigated. Works in any router; with the
 * data router the provider's blocker also catches plain links.
 */
export function useGuardedNavigate(): (to: To, options?: NavigateOptions) => boolean {
  const navigate = useNavigate();
  const location = useLocation();
  const guard = useNavigationGuard();
  return useCallback(
    (to: To, options?: NavigateOptions) => {
      const target = typeof to === "string" ? to.split(/[?#]/)[0] : (to.pathname ?? location.pathname);
      if (guard.guarded && target !== "" && target !== location.pathname) {
        guard.showNotice();
        return false;
      }
      void navigate(to, options);
      return true;
    },
    [navigate, location.pathname, guard],
  );
}
