import { CircleCheck, Info, OctagonX } from "lucide-react";
import { useEffect, useRef } from "react";
import { Toaster } from "sonner";
import { PRIVATE_CONTENT } from "../ui/privacy";
import { useTranslation } from "../i18n";

/**
 * Takes notices out of the Tab order. The toast library makes every notice a
 * tab stop, so Tab would cycle through passing notices instead of the page's
 * controls; they are announced by their live region all the same.
 */
export function keepNoticesOutOfTabOrder(root: HTMLElement): () => void {
  const fix = () => {
    for (const el of root.querySelectorAll<HTMLElement>("[data-sonner-toast]")) {
      if (el.tabIndex !== -1) el.tabIndex = -1;
    }
  };
  fix();
  const observer = new MutationObserver(fix);
  observer.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ["tabindex"] });
  return () => observer.disconnect();
}

/** The one toast area: top centre, 4 s each, at most three at once. */
export function AppToaster() {
  const { t } = useTranslation();
  const area = useRef<HTMLDivElement>(null);
  useEffect(() => (area.current ? keepNoticesOutOfTabOrder(area.current) : undefined), []);
  return (
    <div ref={area} className="contents">
      <Toaster
        position="top-center"
        duration={4000}
        visibleToasts={3}
        containerAriaLabel={t("shell.notifications")}
        // Notices can name the user's files.
        className={PRIVATE_CONTENT}
        icons={{
          success: <CircleCheck className="h-4 w-4" />,
          info: <Info className="h-4 w-4" />,
          error: <OctagonX className="h-4 w-4" />,
        }}
      />
    </div>
  );
}
