import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useReducer,
  useRef,
  useState,
  type KeyboardEvent,
  type PointerEvent,
  type ReactNode,
} from "react";
import { outputRouting } from "../../files/outputRouting";
import type { OutputScreen } from "../../files/outputTarget";
import { useTranslation } from "../../i18n";
import { BatchEmptyState, FileRow, RevealOutputButton, RowNote, TruncatedText, type StatusTone } from "../../ui/batch";
import { OpenOutputButton } from "../../results/OpenOutputButton";
import { Button } from "../../ui/Button";
import { RowTextButton } from "../recognised/RowTextButton";
import type { ImageBatchFile, ImageFileStatus } from "../types";
import type { ImageBatchActions, ImageBatchProps } from "./batchProps";

const TONES: Record<ImageFileStatus, StatusTone> = {
  pending: "none",
  processing: "working",
  done: "success",
  error: "problem",
  skipped: "inactive",
};

/** The centred panel of an empty list: the mode's title, what it does, where results go. */
export function ImageBatchEmptyState({ title, description, screen }: { title: string; description: string; screen?: OutputScreen }) {
  const { t } = useTranslation();
  // Where results go follows the screen's "Save results" choice, and changes with it.
  const routing = screen ? outputRouting(screen) : null;
  const [, refresh] = useReducer((n: number) => n + 1, 0);
  useEffect(() => routing?.subscribe(refresh), [routing]);
  const folder = routing?.activeFolder() ?? null;
  return (
    <BatchEmptyState title={title}>
      <p className="max-w-xl text-sm text-muted-foreground" data-testid="image-empty-hint">
        {description} {folder ? t("imageBatch.savedInFolderHint", { folder }) : t("imageBatch.localStorageHint")}
      </p>
      <p className="text-xs text-muted-foreground">{t("imageBatch.supportedFormats")}</p>
    </BatchEmptyState>
  );
}

export interface ImageBatchFileListProps extends ImageBatchProps {
  /** What an empty list shows; a short hint without it. */
  emptyState?: ReactNode;
}

// Only the rows in view (and a few around them) are drawn: a batch of thousands of images
// would otherwise rebuild thousands of rows on every change of one of them. Rows are of two
// heights (one line, or with a second line); each drawn row's height is measured, and rows not
// drawn yet count with the height measured for rows like them.
const ESTIMATED_HEIGHT = [44, 68];
/** Rows drawn beyond each edge of the view, so that Tab reaches the next row before it is needed. */
const OVERSCAN_ROWS = 8;
/** The view's height before the list has been laid out. */
const UNMEASURED_VIEW_HEIGHT = 1200;
const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);

/** Whether a row shows a second line under its name (output, reason, note or stage). */
export function hasSecondLine(file: ImageBatchFile): boolean {
  if (file.status === "done") return Boolean(file.outputPath || file.note);
  if (file.status === "error" || file.status === "skipped") return Boolean(file.error || file.note);
  return file.stage !== undefined;
}

/** The rows to draw for a view: [first, last] with the overscan, by the rows' offsets. */
export function visibleRange(offsets: ArrayLike<number>, count: number, top: number, height: number): [number, number] {
  if (count === 0) return [0, -1];
  // The first row whose bottom lies below the view's top.
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= top) lo = mid + 1;
    else hi = mid;
  }
  let last = lo;
  while (last < count - 1 && offsets[last + 1] < top + height) last++;
  return [Math.max(0, lo - OVERSCAN_ROWS), Math.min(count - 1, last + OVERSCAN_ROWS)];
}

interface RowProps {
  file: ImageBatchFile;
  index: number;
  removable: boolean;
  /** The × was pressed on a row holding a paid answer: the row asks before dropping it. */
  asking: boolean;
  actions: ImageBatchActions;
  rowRef: (el: HTMLElement | null) => void;
}

/** One image; redrawn only when its row, its removability or the language changes. */
const ImageRow = memo(function ImageRow({ file, index, removable, asking, actions, rowRef }: RowProps) {
  const { t } = useTranslation();
  const stage = (file.status === "pending" || file.status === "processing") && file.stage;
  const problem = (file.status === "error" || file.status === "skipped") && file.error;
  return (
    <FileRow
      ref={rowRef}
      tone={TONES[file.status]}
      status={file.status}
      name={file.name}
      path={file.path}
      onRemove={removable && !asking ? () => actions.requestRemove(index) : undefined}
      removeLabel={t("imageBatch.removeFile", { name: file.name })}
    >
      {hasSecondLine(file) && (
        <div className="flex h-5 min-w-0 items-center gap-2">
          {file.status === "done" && file.outputPath && (
            <>
              <RevealOutputButton
                path={file.outputPath}
                label={t("imageBatch.revealOutputFile", { path: file.outputPath })}
                onReveal={() => void actions.revealOutputFile(file.outputPath!)}
              />
              <OpenOutputButton path={file.outputPath} />
              <RowTextButton path={file.path} name={file.name} outputPath={file.outputPath} />
            </>
          )}
          {problem && <TruncatedText text={problem} className="min-w-0 shrink text-destructive" />}
          {stage && <RowNote testId="batch-row-stage">{t(`workflow.stages.${stage}`)}</RowNote>}
          {file.note && (file.status === "done" || file.status === "error") && (
            <RowNote className="min-w-0 shrink truncate">{file.note}</RowNote>
          )}
        </div>
      )}
      {asking && removable && (
        <div role="group" className="flex flex-wrap items-center gap-2" data-testid="image-remove-confirm">
          <span className="text-xs font-medium">{t("imageRun.removeConfirm")}</span>
          <Button variant="destructive" size="sm" onClick={() => actions.removeFile(index)} data-testid="image-remove-yes">
            {t("imageRun.removeDiscard")}
          </Button>
          <Button autoFocus variant="outline" size="sm" onClick={() => actions.cancelRemove()} data-testid="image-remove-keep">
            {t("imageRun.removeKeep")}
          </Button>
        </div>
      )}
    </FileRow>
  );
});

/**
 * The rows of the batch in a bordered area that scrolls on its own. During a
 * run it keeps the last row being processed in view until the user scrolls by
 * hand (wheel, touch, scroll bar or keys); the mark is forgotten once no row is
 * processing any more.
 */
export function ImageBatchFileList({ batch, actions, emptyState }: ImageBatchFileListProps) {
  const { t } = useTranslation();
  const files = batch.files;
  const listRef = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 0 });
  const [, setMeasured] = useState(0);

  // Measured heights by path (with the kind of row they were measured for), and the last
  // height measured for rows of one and of two lines.
  const heights = useRef(new Map<string, { height: number; twoLines: boolean }>());
  const typical = useRef([...ESTIMATED_HEIGHT]);
  const heightOf = (f: ImageBatchFile): number => {
    const twoLines = hasSecondLine(f);
    const known = heights.current.get(f.path);
    return known && known.twoLines === twoLines ? known.height : typical.current[twoLines ? 1 : 0];
  };

  const offsets = new Float64Array(files.length + 1);
  for (let i = 0; i < files.length; i++) offsets[i + 1] = offsets[i] + heightOf(files[i]);
  const viewHeight = view.height > 0 ? view.height : UNMEASURED_VIEW_HEIGHT;
  const [first, last] = visibleRange(offsets, files.length, view.top, viewHeight);

  // The row holding the keyboard focus stays drawn wherever the list is scrolled to, so the
  // focus is never dropped to the page.
  const [focusedPath, setFocusedPath] = useState<string | null>(null);
  let focused = -1;
  if (focusedPath !== null) {
    const at = files.findIndex((f) => f.path === focusedPath);
    if (at >= 0 && (at < first || at > last)) focused = at;
  }

  // Drawn rows by index, for measuring and following.
  const rowEls = useRef(new Map<number, HTMLElement>());
  const refCallbacks = useRef(new Map<number, (el: HTMLElement | null) => void>());
  const rowRef = useCallback((index: number) => {
    let cb = refCallbacks.current.get(index);
    if (!cb) {
      cb = (el: HTMLElement | null) => {
        if (el) rowEls.current.set(index, el);
        else rowEls.current.delete(index);
      };
      refCallbacks.current.set(index, cb);
    }
    return cb;
  }, []);

  const readView = useCallback(() => {
    const el = listRef.current;
    if (!el) return;
    setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
  }, []);

  useLayoutEffect(() => {
    readView();
    const el = listRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => readView());
    observer.observe(el);
    return () => observer.disconnect();
  }, [readView]);

  // Measures the drawn rows; a height that differs from the one counted draws the list again.
  useLayoutEffect(() => {
    let changed = false;
    for (const [index, el] of rowEls.current) {
      const f = files[index];
      const height = el.offsetHeight;
      if (!f || height <= 0) continue;
      const twoLines = hasSecondLine(f);
      const known = heights.current.get(f.path);
      if (known?.height === height && known.twoLines === twoLines) continue;
      if (heightOf(f) !== height) changed = true;
      heights.current.set(f.path, { height, twoLines });
      typical.current[twoLines ? 1 : 0] = height;
    }
    if (changed) setMeasured((n) => n + 1);
  });

  // Following the run.
  const target = batch.lastProcessingIndex;
  const byHand = useRef(false);
  const lastFollowed = useRef(-1);
  const mark = useCallback(() => {
    byHand.current = true;
  }, []);
  const idle = target < 0 && !batch.isProcessing;
  const wasIdle = useRef(idle);
  useEffect(() => {
    if (idle && !wasIdle.current) {
      byHand.current = false;
      lastFollowed.current = -1;
    }
    wasIdle.current = idle;
  }, [idle]);
  useEffect(() => {
    if (target < 0 || byHand.current || target <= lastFollowed.current || target >= files.length) return;
    lastFollowed.current = target;
    const row = rowEls.current.get(target);
    if (row) {
      if (typeof row.scrollIntoView === "function") row.scrollIntoView({ behavior: "smooth", block: "nearest" });
      return;
    }
    // Not drawn: scroll by the least amount that shows it, from its computed place.
    const list = listRef.current;
    if (!list || typeof list.scrollTo !== "function") return;
    const top = offsets[target];
    const bottom = offsets[target + 1];
    const height = list.clientHeight;
    if (bottom > list.scrollTop + height) list.scrollTo({ top: bottom - height, behavior: "smooth" });
    else if (top < list.scrollTop) list.scrollTo({ top, behavior: "smooth" });
    // offsets are recomputed every render; the row's place at this render is the one wanted.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [target]);

  const onPointerDown = useCallback(
    (e: PointerEvent<HTMLElement>) => {
      // A press on the list's own scroll bar (outside its content box) is a drag by hand.
      const el = e.currentTarget;
      if (e.target !== el) return;
      const rect = el.getBoundingClientRect();
      if (e.clientX - rect.left > el.clientWidth || e.clientY - rect.top > el.clientHeight) mark();
    },
    [mark],
  );
  const onKeyDown = useCallback(
    (e: KeyboardEvent<HTMLElement>) => {
      if (e.target === e.currentTarget && SCROLL_KEYS.has(e.key)) mark();
    },
    [mark],
  );

  const removable = !(batch.isProcessing || batch.isLoadingFiles || batch.isCheckingQuota);
  const row = (i: number) => (
    <ImageRow
      key={files[i].path}
      file={files[i]}
      index={i}
      removable={removable}
      asking={batch.confirmRemovePath === files[i].path}
      actions={actions}
      rowRef={rowRef(i)}
    />
  );
  // Stands for rows not drawn between the focused row and the drawn range.
  const gap = (height: number) => (
    <li key="gap" aria-hidden="true" role="presentation" style={{ height, borderTopWidth: 0 }} />
  );
  const rows: ReactNode[] = [];
  let padTop = offsets[first];
  let padBottom = offsets[files.length] - offsets[last + 1];
  if (focused >= 0 && focused < first) {
    padTop = offsets[focused];
    rows.push(row(focused), gap(offsets[first] - offsets[focused + 1]));
  }
  for (let i = first; i <= last; i++) rows.push(row(i));
  if (focused > last) {
    padBottom = offsets[files.length] - offsets[focused + 1];
    rows.push(gap(offsets[focused] - offsets[last + 1]), row(focused));
  }
  return (
    <div
      ref={listRef}
      className="min-h-0 flex-1 overflow-y-auto rounded-lg border bg-card focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
      data-testid="image-batch-list"
      // The list itself takes the focus, so that the keyboard can scroll it when no row has a control.
      tabIndex={files.length > 0 ? 0 : undefined}
      aria-label={files.length > 0 ? t("sidebar.images") : undefined}
      onScroll={readView}
      onWheel={mark}
      onTouchMove={mark}
      onPointerDown={onPointerDown}
      onKeyDown={onKeyDown}
      onFocus={(e) => {
        const rowEl = (e.target as HTMLElement).closest?.("[data-testid=batch-row]");
        setFocusedPath(rowEl?.getAttribute("data-path") ?? null);
      }}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocusedPath(null);
      }}
    >
      {files.length === 0 ? (
        (emptyState ?? (
          <div className="flex h-full items-center justify-center p-8 text-sm text-muted-foreground">
            {t("imageBatch.emptyListHint")}
          </div>
        ))
      ) : (
        <ul className="divide-y" style={{ paddingTop: padTop, paddingBottom: padBottom }}>
          {rows}
        </ul>
      )}
    </div>
  );
}
