import { useCallback, useState } from "react";
import { loadExtractionFields, saveExtractionFields, type FieldStorage } from "./fieldStore";

/**
 * The extraction screen's field list: read once from its saved form when the
 * screen opens, saved again on every change.
 */
export function useExtractionFields(storage?: FieldStorage | null): [string[], (next: readonly string[]) => void] {
  const [fields, setFields] = useState<string[]>(() =>
    storage === undefined ? loadExtractionFields() : loadExtractionFields(storage),
  );
  const change = useCallback(
    (next: readonly string[]) => {
      setFields(storage === undefined ? saveExtractionFields(next) : saveExtractionFields(next, storage));
    },
    [storage],
  );
  return [fields, change];
}
