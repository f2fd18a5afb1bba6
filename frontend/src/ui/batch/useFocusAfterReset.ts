import { useEffect, useMemo, useRef } from "react";
import { focusWhenReady } from "./focus";

/**
 * After "Process another batch" (or "Clear list") has emptied the list, the focus starts over
 * at the first control, as on a fresh screen, instead of being lost with the button it was on
 * (which goes away or is disabled). Returns the screen's operations with `requestReset` noting
 * where the focus was; `emptied` says the list is back to its empty start.
 */
export function useFocusAfterReset<A extends { requestReset: () => void }>(
  actions: A,
  emptied: boolean,
  firstControl: () => HTMLElement | null,
): A {
  const resetAsked = useRef<Element | null | false>(false);
  const withReset = useMemo<A>(
    () => ({
      ...actions,
      requestReset: () => {
        resetAsked.current = document.activeElement;
        actions.requestReset();
      },
    }),
    [actions],
  );
  useEffect(() => {
    const from = resetAsked.current;
    if (from === false || !emptied) return;
    resetAsked.current = false;
    void focusWhenReady(firstControl, from);
  });
  return withReset;
}
