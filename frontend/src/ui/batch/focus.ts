// Where the focus goes after a batch's own actions: back on a picker once its
// native dialog has closed, on the summary once a run has started, on what is
// missing when Start cannot begin. A control that was disabled meanwhile (a
// picker while the files are inspected) is waited for.

const MAX_FRAMES = 120;

function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => resolve());
    else setTimeout(resolve, 16);
  });
}

/**
 * Focuses `target()` once it is in the page and enabled, trying for about two
 * seconds; gives up at once when the user has put the focus elsewhere meanwhile
 * (anything but the page body or `from`).
 */
export async function focusWhenReady(target: () => HTMLElement | null, from?: Element | null): Promise<void> {
  for (let i = 0; i < MAX_FRAMES; i++) {
    const active = document.activeElement;
    if (active && active !== document.body && active !== from && active !== target()) return;
    const el = target();
    if (el && el.isConnected && !(el as HTMLButtonElement).disabled) {
      el.focus({ preventScroll: false });
      if (document.activeElement === el) return;
    }
    await nextFrame();
  }
}

/**
 * Runs a picker's action (which opens a native dialog) and gives the focus back
 * to the picker afterwards: the dialog took it away, and the page would leave
 * it on its body.
 */
export async function withFocusBack(button: HTMLElement | null, action: () => Promise<void>): Promise<void> {
  try {
    await action();
  } finally {
    await focusWhenReady(() => (button?.isConnected ? button : null), button);
  }
}
