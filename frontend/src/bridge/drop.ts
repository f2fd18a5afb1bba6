// Files and folders dropped onto the window. The native side takes the drop, lists a dropped
// folder's PDFs and images as the folder pickers do, and sends one event with both lists.
import { onNativeEvent } from "./services";

export const FILES_DROPPED_EVENT = "files:dropped";

export interface FilesDrop {
  pdf: string[];
  images: string[];
}

function textList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((p): p is string => typeof p === "string" && p !== "") : [];
}

/** Reads the event's data; anything malformed counts as an empty list. */
export function parseFilesDrop(data: unknown): FilesDrop {
  const record = data !== null && typeof data === "object" ? (data as Record<string, unknown>) : {};
  return { pdf: textList(record.pdf), images: textList(record.images) };
}

/** Calls `handler` for every drop that brought at least one usable path; returns the unsubscribe function. */
export function onFilesDropped(handler: (drop: FilesDrop) => void): () => void {
  return onNativeEvent(FILES_DROPPED_EVENT, (data) => {
    const drop = parseFilesDrop(data);
    if (drop.pdf.length > 0 || drop.images.length > 0) handler(drop);
  });
}
