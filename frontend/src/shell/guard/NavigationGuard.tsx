// The page half of the close guard. Screens register a guard while a run goes
// on; while any guard exists the window does not close and the page is not
// left. The native side is told whether any guard exists, and asks us when the
// user tries to close the window. A guard that can stop its work offers the
// user "Stop and leave" or "Keep working"; one that cannot (a save or an export
// that must finish) only says why the user has to wait.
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
import { LeaveDialog } from "./LeaveDialog";

export interface GuardRecord {
  /** The notice shown when leaving is refused; the default text when absent. */
  message?: string;
  /**
   * Stops the guarded work so that the user may leave; the guard goes away once
   * the work has come to rest. Without it leaving is refused with the message.
   */
  stop?: () => Promise<void> | void;
  /** What stopping keeps and what it ends, told in the leave dialog. */
  stopHint?: string;
}

/** A leave that waits for the user's answer: go on with it, or stay. */
interface PendingLeave {
  proceed: () => void;
  cancel: () => void;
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
  /**
   * Asks to leave (another screen, or the window): at once when unguarded; while
   * guarded by work that can stop, after the user chose "Stop and leave" and the
   * work has come to rest; otherwise never, with the notice. `cancel` runs when
   * the user stays.
   */
  requestLeave(proceed: () => void, cancel?: () => void): void;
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

  const [pending, setPending] = useState<PendingLeave | null>(null);
  const [stopping, setStopping] = useState(false);
  const [left, setLeft] = useState(false);
  const pendingRef = useRef<PendingLeave | null>(null);
  // "Stop and leave" was chosen: the leave goes ahead once the stopped work has come to rest.
  const stoppingRef = useRef(false);

  // Told once whenever the registry becomes empty (a stopped run has come to rest).
  const emptyWaiters = useRef<Array<() => void>>([]);

  const changed = useCallback(
    (sizeBefore: number) => {
      const m = registry.current;
      setSnapshot(new Map(m));
      if (m.size !== sizeBefore) pushCloseGuard(m.size > 0);
      if (m.size === 0) for (const wake of emptyWaiters.current.splice(0)) wake();
    },
    [pushCloseGuard],
  );

  const register = useCallback(
    (key: string, record: GuardRecord) => {
      const m = registry.current;
      const before = m.size;
      m.delete(key);
      m.set(key, { message: record.message, stop: record.stop, stopHint: record.stopHint });
      changed(before);
    },
    [changed],
  );

  const unregister = useCallback(
    (key: string) => {
      const m = registry.current;
      const before = m.size;
      if (m.delete(key)) changed(before);
      // The work ended on its own while the user was being asked: nothing would stop any more,
      // so the question is void and the leave the user asked for goes ahead.
      const leave = pendingRef.current;
      if (m.size === 0 && leave && !stoppingRef.current) {
        pendingRef.current = null;
        setLeft(true);
        setPending(null);
        leave.proceed();
      }
    },
    [changed],
  );

  const firstMessage = useCallback(() => messageOf(registry.current), []);
  const showNotice = useCallback(() => {
    toast.info(messageOf(registry.current));
  }, []);

  const requestLeave = useCallback(
    (proceed: () => void, cancel: () => void = () => undefined) => {
      const guards = [...registry.current.values()];
      if (guards.length === 0) {
        proceed();
        return;
      }
      if (pendingRef.current || guards.some((g) => !g.stop)) {
        // Work that cannot stop (or a question already open): say why and stay.
        if (!pendingRef.current) showNotice();
        cancel();
        return;
      }
      const leave = { proceed, cancel };
      pendingRef.current = leave;
      setLeft(false);
      setPending(leave);
    },
    [showNotice],
  );

  const keepWorking = useCallback(() => {
    const leave = pendingRef.current;
    pendingRef.current = null;
    stoppingRef.current = false;
    setPending(null);
    setStopping(false);
    leave?.cancel();
  }, []);

  const stopAndLeave = useCallback(async () => {
    const leave = pendingRef.current;
    if (!leave) return;
    stoppingRef.current = true;
    setStopping(true);
    const rested = new Promise<void>((resolve) => {
      if (registry.current.size === 0) resolve();
      else emptyWaiters.current.push(resolve);
    });
    for (const guard of [...registry.current.values()]) {
      try {
        await guard.stop?.();
      } catch (e) {
        AppLog.error("[Guard] Failed to stop the running work:", e);
      }
    }
    await rested;
    // The user may have chosen to stay while the work was coming to rest.
    if (pendingRef.current !== leave) return;
    pendingRef.current = null;
    stoppingRef.current = false;
    setLeft(true);
    setPending(null);
    setStopping(false);
    leave.proceed();
  }, []);

  const forceClose = useCallback(() => {
    WindowService.ForceClose().catch((e: unknown) => {
      AppLog.error("[Guard] Failed to close the window:", e);
    });
  }, []);

  // Once at start, so a flag left over from an earlier page load is cleared.
  useEffect(() => {
    pushCloseGuard(registry.current.size > 0);
  }, [pushCloseGuard]);

  // Unguarded, the close goes ahead: the last guard went away after the native
  // side had refused it, or the user stopped the work and chose to leave.
  useEffect(() => onNativeEvent(CLOSE_REQUESTED_EVENT, () => requestLeave(forceClose)), [requestLeave, forceClose]);

  const api = useMemo<NavigationGuardApi>(
    () => ({ register, unregister, guards: snapshot, guarded: snapshot.size > 0, firstMessage, showNotice, requestLeave }),
    [register, unregister, snapshot, firstMessage, showNotice, requestLeave],
  );

  // What stopping does to each piece of work that would stop, each said once.
  const hints = pending ? [...new Set([...snapshot.values()].map((g) => g.stopHint ?? g.message ?? "").filter((h) => h !== ""))] : [];
  const inDataRouter = useContext(UNSAFE_DataRouterContext) !== null;
  return (
    <GuardContext.Provider value={api}>
      {inDataRouter && <RouteBlocker registry={registry.current} requestLeave={requestLeave} />}
      {children}
      <LeaveDialog
        open={pending !== null}
        stopping={stopping}
        description={hints.length > 0 ? hints.join(" ") : t("navigationGuard.defaultMessage")}
        onKeepWorking={keepWorking}
        onStopAndLeave={() => void stopAndLeave()}
        left={left}
      />
    </GuardContext.Provider>
  );
}

/** Holds back every move to another screen while guarded, and asks (or says why not) instead. */
function RouteBlocker({
  registry,
  requestLeave,
}: {
  registry: Map<string, GuardRecord>;
  requestLeave: (proceed: () => void, cancel?: () => void) => void;
}) {
  const blocker = useBlocker(
    ({ currentLocation, nextLocation }) => registry.size > 0 && currentLocation.pathname !== nextLocation.pathname,
  );
  const asked = useRef<string | null>(null);
  useEffect(() => {
    if (blocker.state !== "blocked") {
      asked.current = null;
      return;
    }
    // The blocker object changes with every render while it waits; ask once per blocked move.
    if (asked.current === blocker.location.key) return;
    asked.current = blocker.location.key;
    const { proceed, reset } = blocker;
    requestLeave(proceed, reset);
  }, [blocker, requestLeave]);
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
 * navigate() that does not leave the current screen at once while guarded (it
 * asks, or shows the notice, and moves on only after "Stop and leave") and
 * reports whether it navigated now. Works in any router; with the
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
        guard.requestLeave(() => void navigate(to, options));
        return false;
      }
      void navigate(to, options);
      return true;
    },
    [navigate, location.pathname, guard],
  );
}
