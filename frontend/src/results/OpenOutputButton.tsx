import { ExternalLink } from "lucide-react";
import { toast } from "sonner";
import { AppLog, DesktopService } from "../bridge";
import { t as translate, useTranslation } from "../i18n";
import { classifyNativeError, withNativeCause } from "../i18n/nativeErrors";

/**
 * Opens a result file in its default program. The host opens only files it wrote in this
 * session; a refusal or a missing program is told in an error toast.
 */
export async function openOutputFile(path: string, open: (path: string) => Promise<void> = DesktopService.OpenFile): Promise<boolean> {
  try {
    await open(path);
    return true;
  } catch (e) {
    AppLog.error("[Results] Failed to open an output file", e);
    const message = translate("results.openFailed");
    toast.error(classifyNativeError(e) ? withNativeCause(message, e) : message);
    return false;
  }
}

/** "Open" beside a finished row's output path. */
export function OpenOutputButton({ path }: { path: string }) {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      onClick={() => void openOutputFile(path)}
      aria-label={t("results.openFile", { path })}
      className="inline-flex shrink-0 items-center gap-1 rounded px-1 text-xs text-primary underline-offset-4 hover:underline focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
      data-testid="row-open-output"
    >
      <ExternalLink className="h-3.5 w-3.5" aria-hidden="true" />
      {t("results.open")}
    </button>
  );
}
