import { FolderOpen } from "lucide-react";
import { useEffect, useId, useReducer } from "react";
import { toast } from "sonner";
import { useTranslation } from "../i18n";
import { Button } from "../ui/Button";
import { outputRouting, type OutputRouting } from "./outputRouting";
import { isFolderGranted, type OutputScreen } from "./outputTarget";
import { MAX_SCAN_DEPTH, MAX_SCAN_FILES } from "./limits";

export interface OutputOptionsProps {
  screen: OutputScreen;
  disabled?: boolean;
  /** The screen's routing; the page's own for the screen when absent (tests pass theirs). */
  routing?: OutputRouting;
}

/** "Include subfolders" for the folder picker and "Save results": next to each file or in a folder. */
export function OutputOptions({ screen, disabled = false, routing: given }: OutputOptionsProps) {
  const { t } = useTranslation();
  const routing = given ?? outputRouting(screen);
  const [, refresh] = useReducer((n: number) => n + 1, 0);
  useEffect(() => routing.subscribe(refresh), [routing]);
  const name = useId();
  const settings = routing.get();
  const active = routing.activeFolder();
  const needsPickAgain = settings.mode === "folder" && settings.folder !== "" && !isFolderGranted(settings.folder);

  const pickFolder = async () => {
    try {
      await routing.chooseFolder();
    } catch (e) {
      const message = e instanceof Error && e.message ? `: ${e.message}` : "";
      toast.error(`${t("outputs.errorChooseFolder")}${message}`);
    }
  };
  const chooseFolderMode = () => {
    if (settings.folder && isFolderGranted(settings.folder)) routing.setMode("folder");
    else void pickFolder();
  };

  return (
    <div className="flex flex-wrap items-center gap-x-6 gap-y-2 text-sm" data-testid="output-options">
      <label className="flex items-center gap-2">
        <input
          type="checkbox"
          className="h-4 w-4 accent-primary"
          checked={settings.includeSubfolders}
          disabled={disabled}
          onChange={(e) => routing.setIncludeSubfolders(e.target.checked)}
          data-testid="include-subfolders"
        />
        {t("outputs.includeSubfolders")}
      </label>
      <fieldset className="flex flex-wrap items-center gap-3" disabled={disabled} data-testid="save-results">
        <legend className="sr-only">{t("outputs.saveResults")}</legend>
        <span aria-hidden="true" className="text-muted-foreground">
          {t("outputs.saveResults")}
        </span>
        <label className="flex items-center gap-1.5">
          <input
            type="radio"
            name={name}
            className="h-4 w-4 accent-primary"
            checked={active === null}
            onChange={() => routing.chooseBeside()}
            data-testid="save-results-beside"
          />
          {t("outputs.besideEachFile")}
        </label>
        <label className="flex items-center gap-1.5">
          <input
            type="radio"
            name={name}
            className="h-4 w-4 accent-primary"
            checked={active !== null}
            onChange={chooseFolderMode}
            onClick={() => {
              // Choosing the option again while it is chosen opens the dialog to change the folder.
              if (active !== null) void pickFolder();
            }}
            data-testid="save-results-folder"
          />
          {t("outputs.inFolder")}
        </label>
        {active !== null && (
          <>
            <span className="max-w-[22rem] truncate font-mono text-xs" title={active} data-testid="output-folder-path">
              {active}
            </span>
            <Button variant="outline" size="sm" onClick={() => void pickFolder()} data-testid="output-folder-change">
              <FolderOpen className="h-4 w-4" aria-hidden="true" />
              {t("outputs.changeFolder")}
            </Button>
          </>
        )}
      </fieldset>
      {needsPickAgain && active === null && (
        <p className="flex flex-wrap items-center gap-2 text-muted-foreground" data-testid="output-folder-again">
          {t("outputs.chooseAgain", { folder: settings.folder })}
          <Button variant="outline" size="sm" disabled={disabled} onClick={() => void pickFolder()}>
            {t("outputs.changeFolder")}
          </Button>
        </p>
      )}
      <p role="status" className="text-amber-700 dark:text-amber-400" data-testid="scan-limit">
        {routing.lastScanLimit === "depth" && t("outputs.truncatedDepth", { levels: MAX_SCAN_DEPTH })}
        {routing.lastScanLimit === "files" && t("outputs.truncatedFiles", { count: MAX_SCAN_FILES.toLocaleString() })}
      </p>
    </div>
  );
}
