// Holds the "Recognised text" panel for the whole signed-in window: the Text screen's paste
// and capture buttons, the rows' "View text" and the global capture shortcut all show their
// text in it, whichever screen is open.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { toast } from "sonner";
import {
  AppLog,
  CAPTURE_SHORTCUT_EVENT,
  DesktopService,
  onNativeEvent,
  textToBase64,
  bytesToBase64,
  type CaptureShortcutState,
} from "../../bridge";
import { useAccount } from "../../account/AuthProvider";
import { useCreditsDialog } from "../../account/CreditsDialog";
import { t as translate } from "../../i18n";
import { RecognisedTextController, type RecognisedTextDeps, type RecognisedTextView } from "./controller";
import { RecognisedTextPanel } from "./RecognisedTextPanel";
import { recogniseHostImage } from "./recognise";
import { rowTexts } from "./rowTexts";
import { loadShortcutChoice, saveShortcutChoice, type CaptureShortcutChoice } from "./shortcutSettings";

/** The content of a "Save as…" file of a format, from the recognised Markdown. */
export async function encodeRecognisedText(format: string, text: string): Promise<string> {
  if (format === "md") return textToBase64(text);
  // The converters load with their first use, not with the window.
  const convert = await import("../../convert");
  if (format === "docx") return bytesToBase64(await convert.buildDocx(await convert.markdownToDocxBlocks(text)));
  return textToBase64(convert.markdownToText(text));
}

export interface RecognisedTextApi {
  controller: RecognisedTextController;
  /** The shortcut as the host holds it; null until first asked. */
  shortcut: CaptureShortcutState | null;
  choice: CaptureShortcutChoice;
  /** Takes a new choice: the host grabs it and, once it holds (or it is turned off), it is remembered. */
  applyShortcut(choice: CaptureShortcutChoice): Promise<CaptureShortcutState | null>;
  /** Lets go of the global shortcut while the settings dialog records a new one. */
  pauseShortcut(): Promise<void>;
  /** Takes the remembered shortcut again (the settings dialog closed unchanged). */
  resumeShortcut(): Promise<void>;
}

const RecognisedTextContext = createContext<RecognisedTextApi | null>(null);

export function useRecognisedText(): RecognisedTextApi {
  const v = useContext(RecognisedTextContext);
  if (!v) throw new Error("useRecognisedText must be used inside RecognisedTextProvider");
  return v;
}

/** The panel's API, or null outside a RecognisedTextProvider (a screen rendered on its own). */
export function useOptionalRecognisedText(): RecognisedTextApi | null {
  return useContext(RecognisedTextContext);
}

/** The panel's view, re-rendering on every change. */
export function useRecognisedView(controller: RecognisedTextController): RecognisedTextView {
  return useSyncExternalStore(controller.subscribe, controller.getSnapshot);
}

export interface RecognisedTextProviderProps {
  children?: ReactNode;
  /** Stand-ins for what the controller uses (tests). */
  deps?: Partial<RecognisedTextDeps>;
  desktop?: Pick<typeof DesktopService, "SetCaptureShortcut">;
}

export function RecognisedTextProvider({ children, deps, desktop = DesktopService }: RecognisedTextProviderProps) {
  const { session, refreshUser } = useAccount();
  const { openCreditsDialog } = useCreditsDialog();
  const live = useRef({ refreshUser, openCreditsDialog });
  live.current = { refreshUser, openCreditsDialog };

  const [controller] = useState(
    () =>
      new RecognisedTextController({
        desktop: DesktopService,
        recognise: (image) => recogniseHostImage(image),
        encode: encodeRecognisedText,
        t: translate,
        notifySuccess: (message, description) => toast.success(message, description ? { description } : undefined),
        notifyError: (message) => toast.error(message),
        notifyInfo: (message) => toast.info(message),
        openCreditsDialog: () => live.current.openCreditsDialog(),
        refreshUser: () => live.current.refreshUser(),
        ...deps,
      }),
  );

  const [choice, setChoice] = useState<CaptureShortcutChoice>(() => loadShortcutChoice());
  const [shortcut, setShortcut] = useState<CaptureShortcutState | null>(null);
  const signedIn = Boolean(session);
  const userId = session?.user?.id ?? "";

  // The rows' texts belong to the user who recognised them.
  useEffect(() => () => rowTexts.clear(), [userId]);

  const take = useCallback(
    async (c: CaptureShortcutChoice, on: boolean): Promise<CaptureShortcutState | null> => {
      try {
        const state = await desktop.SetCaptureShortcut(c.shortcut, on && c.enabled);
        setShortcut(state);
        return state;
      } catch (e) {
        AppLog.warn("[Image] The capture shortcut could not be set:", e);
        return null;
      }
    },
    [desktop],
  );

  // Held while someone is signed in: a capture is recognised on their account.
  useEffect(() => {
    void take(choice, signedIn);
  }, [take, choice, signedIn]);
  const latestChoice = useRef(choice);
  latestChoice.current = choice;
  useEffect(() => () => void take(latestChoice.current, false), [take]);

  useEffect(() => {
    if (!signedIn) return undefined;
    return onNativeEvent(CAPTURE_SHORTCUT_EVENT, () => void controller.capture());
  }, [signedIn, controller]);

  const applyShortcut = useCallback(
    async (next: CaptureShortcutChoice) => {
      const state = await take(next, signedIn);
      if (state && (state.active || !next.enabled || !state.supported)) {
        saveShortcutChoice(next);
        setChoice(next);
      }
      return state;
    },
    [take, signedIn],
  );
  const pauseShortcut = useCallback(async () => {
    await take(choice, false);
  }, [take, choice]);
  const resumeShortcut = useCallback(async () => {
    await take(choice, signedIn);
  }, [take, choice, signedIn]);

  const api = useMemo<RecognisedTextApi>(
    () => ({ controller, shortcut, choice, applyShortcut, pauseShortcut, resumeShortcut }),
    [controller, shortcut, choice, applyShortcut, pauseShortcut, resumeShortcut],
  );

  return (
    <RecognisedTextContext.Provider value={api}>
      {children}
      <RecognisedTextPanel controller={controller} />
    </RecognisedTextContext.Provider>
  );
}
