import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { toast } from "sonner";
import { useAccount } from "../../account/AuthProvider";
import { useCreditsDialog } from "../../account/CreditsDialog";
import { onFilesDropped } from "../../bridge";
import { t } from "../../i18n";
import { useNavigationGuard } from "../../shell/guard/NavigationGuard";
import type { ImageBatchDeps, ImageBatchInputs } from "../deps";
import { createImageBatchRunner, type ImageBatchRunner } from "../runner";
import type { ImageBatchView } from "../types";

/** The page's account, dialog, guard and toasts as the runner needs them. */
function usePageDeps(): ImageBatchDeps {
  const account = useAccount();
  const credits = useCreditsDialog();
  const guard = useNavigationGuard();
  // The runner lives as long as the screen; it reaches the providers through
  // these refs so a provider's new value is used without making a new runner.
  const latest = useRef({ account, credits, guard });
  latest.current = { account, credits, guard };
  const [deps] = useState<ImageBatchDeps>(() => ({
    refreshUser: () => latest.current.account.refreshUser(),
    openCreditsDialog: () => latest.current.credits.openCreditsDialog(),
    notifyError: (message, options) => {
      toast.error(message, options?.id ? { id: options.id } : undefined);
    },
    notifyInfo: (message) => {
      toast.info(message);
    },
    t,
    guard: {
      register: (key, record) => latest.current.guard.register(key, record),
      unregister: (key) => latest.current.guard.unregister(key),
    },
  }));
  return deps;
}

export interface ImageBatchHandle {
  runner: ImageBatchRunner;
  batch: ImageBatchView;
  /** Stops the run: images already sent finish and are saved, nothing new starts, the rest stay pending. */
  stop: () => void;
}

/**
 * The image batch of one screen: a runner made when the screen opens and
 * dropped when it closes, rendered from its snapshots. `overrides` stand in
 * for parts of the page's own deps (tests); the inputs may change on every render.
 * `kept` gives a runner that outlives the screen instead (its list stays between visits).
 */
export function useImageBatch(
  inputs: ImageBatchInputs,
  overrides?: Partial<ImageBatchDeps>,
  kept?: () => ImageBatchRunner,
): ImageBatchHandle {
  const pageDeps = usePageDeps();
  const [runner] = useState(() => kept?.() ?? createImageBatchRunner({ ...pageDeps, ...overrides }, inputs));

  // Before any click can reach the runner, so a run always sees what is shown.
  useLayoutEffect(() => {
    runner.setInputs(inputs);
  });

  useEffect(() => runner.mount(), [runner]);

  // Images dropped onto the window join the list as the pickers' do, while the
  // pickers themselves could be used.
  useEffect(
    () =>
      onFilesDropped((drop) => {
        if (drop.images.length === 0 || runner.getState().controlsDisabled) return;
        runner.addPaths(drop.images);
      }),
    [runner],
  );

  const batch = useSyncExternalStore(runner.subscribe, runner.getState, runner.getState);
  return { runner, batch, stop: runner.stop };
}
