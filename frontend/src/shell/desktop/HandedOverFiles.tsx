// Takes the files a later start handed over (or this start's own), once someone is signed in,
// and puts them in the queues of the screens they belong to: PDFs to the PDF screen, images to
// the image screen that is shown, else to the image Text screen. Nothing is navigated to and
// nothing is started; a notice says where they went.
import { useEffect, useRef } from "react";
import { useLocation } from "react-router-dom";
import { toast } from "sonner";
import { useAccount } from "../../account/AuthProvider";
import { AppLog, FILES_HANDED_OVER_EVENT, onNativeEvent, ShellService, type FilesDrop } from "../../bridge";
import { t } from "../../i18n";
import type { ImageMode } from "../../image/types";
import { paths } from "../navigation";
import { handedFiles, type HandedFiles, type HandedScreen } from "./handedFiles";

const IMAGE_SCREEN_BY_PATH: Record<string, ImageMode> = {
  [paths.imageOcr]: "ocr",
  [paths.imageTable]: "table",
  [paths.imageExtraction]: "extraction",
};
const PATH_BY_SCREEN: Record<HandedScreen, string> = {
  pdf: paths.pdfOcr,
  ocr: paths.imageOcr,
  table: paths.imageTable,
  extraction: paths.imageExtraction,
};
const NAME_KEYS: Record<HandedScreen, [string, string]> = {
  pdf: ["sidebar.pdf", "sidebar.pdfOcr"],
  ocr: ["sidebar.images", "sidebar.imageOcr"],
  table: ["sidebar.images", "sidebar.imageTable"],
  extraction: ["sidebar.images", "sidebar.imageExtraction"],
};

/** The screen's name as the sidebar shows it ("PDF: Text"). */
function screenName(screen: HandedScreen): string {
  const [group, item] = NAME_KEYS[screen];
  return t("shell.navItem", { group: t(group), item: t(item) });
}

export interface Delivery {
  screen: HandedScreen;
  count: number;
  /** The screen is shown but its list cannot grow now (a run is going): the files wait for it. */
  waits: boolean;
}

/** Queues a hand-over's files for their screens, `shownPath` being the route on display. */
export function deliverHandedFiles(drop: FilesDrop, shownPath: string, inbox: HandedFiles = handedFiles): Delivery[] {
  const imageScreen: HandedScreen = IMAGE_SCREEN_BY_PATH[shownPath] ?? "ocr";
  const out: Delivery[] = [];
  for (const [screen, files] of [["pdf", drop.pdf], [imageScreen, drop.images]] as const) {
    if (files.length === 0) continue;
    const waits = shownPath === PATH_BY_SCREEN[screen] && !inbox.isAccepting(screen);
    inbox.add(screen, files);
    out.push({ screen, count: files.length, waits });
  }
  return out;
}

export function deliveryNotice(d: Delivery): string {
  return t(d.waits ? "desktop.handover.waiting" : "desktop.handover.added", { screen: screenName(d.screen), count: d.count });
}

export function HandedOverFiles({ shell = ShellService }: { shell?: Pick<typeof ShellService, "TakeHandedOverFiles"> }) {
  const { session } = useAccount();
  const signedIn = Boolean(session);
  const location = useLocation();
  const shownPath = useRef(location.pathname);
  shownPath.current = location.pathname;

  useEffect(() => {
    if (!signedIn) return undefined;
    // One take at a time; an arrival during a take is taken right after it.
    let taking = false;
    let again = false;
    const take = async () => {
      if (taking) {
        again = true;
        return;
      }
      taking = true;
      try {
        do {
          again = false;
          const drop = await shell.TakeHandedOverFiles();
          for (const d of deliverHandedFiles(drop, shownPath.current)) toast.info(deliveryNotice(d));
        } while (again);
      } catch (e) {
        AppLog.warn("[Shell] The handed-over files could not be taken:", e);
      } finally {
        taking = false;
      }
    };
    void take();
    return onNativeEvent(FILES_HANDED_OVER_EVENT, () => void take());
  }, [signedIn, shell]);

  return null;
}
