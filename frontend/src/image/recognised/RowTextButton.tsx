import { FileText } from "lucide-react";
import { useSyncExternalStore } from "react";
import { useTranslation } from "../../i18n";
import { useOptionalRecognisedText } from "./RecognisedTextProvider";
import { rowTexts, type RowTexts } from "./rowTexts";

/** Outputs of the Text screen; table rows (CSV, XLSX) have no text to show, extraction rows their values. */
const TEXT_OUTPUT = /\.(txt|md|docx)$/i;

/**
 * "View text" of a finished row of the Text screen: the text kept from its answer, in the
 * "Recognised text" panel, without a new request. Nothing while the row has no kept text.
 */
export function RowTextButton({
  path,
  name,
  outputPath,
  store = rowTexts,
}: {
  path: string;
  name: string;
  outputPath: string;
  store?: RowTexts;
}) {
  const { t } = useTranslation();
  const api = useOptionalRecognisedText();
  useSyncExternalStore(store.subscribe, store.getVersion);
  const text = store.get(path);
  if (text === undefined || !api || !(TEXT_OUTPUT.test(outputPath) || store.emptyFields(path) !== undefined)) return null;
  const { controller } = api;
  return (
    <button
      type="button"
      onClick={() => controller.showText(text, name)}
      aria-label={t("recognised.viewTextOf", { name })}
      className="inline-flex shrink-0 items-center gap-1 rounded px-1 text-xs text-primary underline-offset-4 hover:underline focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
      data-testid="row-view-text"
    >
      <FileText className="h-3.5 w-3.5" aria-hidden="true" />
      {t("recognised.viewText")}
    </button>
  );
}
