import { Plus, X } from "lucide-react";
import { useId, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { useTranslation } from "../../i18n";
import { Button } from "../../ui/Button";
import { cn } from "../../ui/cn";
import { Input, Label } from "../../ui/fields";
import { addField, canAddField, listedField, pastedFieldText } from "./fieldStore";

export interface ExtractionFieldEditorProps {
  fields: readonly string[];
  onFieldsChange: (fields: readonly string[]) => void;
  disabled?: boolean;
}

/**
 * The names of the fields to extract: a one-line input that adds the names it is
 * given (separated by commas, the Chinese and Japanese commas, or the lines of a
 * pasted list), and the list as removable chips.
 */
export function ExtractionFieldEditor({ fields, onFieldsChange, disabled = false }: ExtractionFieldEditorProps) {
  const { t } = useTranslation();
  const inputId = useId();
  const hintId = useId();
  const [input, setInput] = useState("");
  const addable = canAddField(fields, input);
  // Letter case does not make another field: say which one is already there.
  const repeated = listedField(fields, input);

  const add = () => {
    if (disabled || !addable) return;
    onFieldsChange(addField(fields, input));
    setInput("");
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter") return;
    // Enter that confirms an input-method composition belongs to the composition.
    if (event.nativeEvent.isComposing) return;
    event.preventDefault();
    add();
  };

  // A one-line input drops the line breaks of a pasted list, which run its names together.
  const onPaste = (event: ClipboardEvent<HTMLInputElement>) => {
    const text = event.clipboardData.getData("text");
    if (!/[\r\n]/.test(text)) return;
    event.preventDefault();
    const target = event.currentTarget;
    const start = target.selectionStart ?? input.length;
    const end = target.selectionEnd ?? input.length;
    setInput(input.slice(0, start) + pastedFieldText(text) + input.slice(end));
  };

  return (
    <section className="flex flex-col gap-2" data-testid="extraction-field-editor">
      <Label htmlFor={inputId}>{t("imageBatch.extraction.fieldsLabel")}</Label>
      <div className="flex gap-2">
        <Input
          id={inputId}
          value={input}
          placeholder={t("imageBatch.extraction.fieldsPlaceholder")}
          disabled={disabled}
          autoComplete="off"
          aria-describedby={hintId}
          onChange={(event) => setInput(event.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
        <Button variant="outline" onClick={add} disabled={disabled || !addable}>
          <Plus className="h-4 w-4" aria-hidden="true" />
          {t("imageBatch.extraction.addField")}
        </Button>
      </div>
      {/* Always present so that the first hint is announced; empty, it takes no room. */}
      <p
        id={hintId}
        aria-live="polite"
        className={cn("text-xs text-muted-foreground", repeated === null && "-mt-2")}
        data-testid="extraction-field-hint"
      >
        {repeated !== null ? t("workflow.fieldAlreadyListed", { name: repeated }) : ""}
      </p>
      {fields.length > 0 && (
        <div className="flex max-h-24 flex-wrap items-center gap-2 overflow-y-auto" data-testid="extraction-field-chips">
          <ul className="contents">
            {fields.map((name) => (
              <li
                key={name}
                className="flex max-w-[16rem] items-center gap-1 rounded-full border bg-secondary py-0.5 pl-3 pr-1 text-sm"
                data-testid="extraction-field-chip"
              >
                <span className="truncate" title={name}>
                  {name}
                </span>
                <button
                  type="button"
                  className="rounded-full p-0.5 text-muted-foreground hover:bg-accent hover:text-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-50"
                  aria-label={t("imageBatch.removeFile", { name })}
                  disabled={disabled}
                  onClick={() => onFieldsChange(fields.filter((field) => field !== name))}
                >
                  <X className="h-3.5 w-3.5" aria-hidden="true" />
                </button>
              </li>
            ))}
          </ul>
          <Button variant="link" size="sm" className="h-auto px-1" disabled={disabled} onClick={() => onFieldsChange([])}>
            {t("imageBatch.extraction.clearFields")}
          </Button>
        </div>
      )}
    </section>
  );
}
