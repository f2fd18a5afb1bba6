// Text from outside the batch: an image pasted from the clipboard or an area captured from the
// screen is recognised (one request, one credit) and its text shown in the "Recognised text"
// panel, which also shows the text of a finished row. Plain state the panel renders.
import { AppLog, ErrorKind, type HostPreparedImage, type SaveFileChoice } from "../../bridge";
import { classifyNativeError, withNativeCause } from "../../i18n/nativeErrors";
import { UnusableAnswerError } from "../protocol";
import { unusableAnswerText } from "../work";

/** The host's desktop methods the panel uses (DesktopService). */
export interface RecognisedTextDesktop {
  PasteImage(): Promise<HostPreparedImage | null>;
  CaptureArea(hint: string): Promise<HostPreparedImage | null>;
  CopyText(text: string): Promise<void>;
  ChooseSaveFile(title: string, suggestedName: string): Promise<SaveFileChoice>;
  WriteChosenFile(path: string, contentBase64: string): Promise<void>;
  Notify(title: string, body: string): Promise<boolean>;
}

export interface RecognisedTextDeps {
  desktop: RecognisedTextDesktop;
  /** Sends a host-held image for recognition; its text (Markdown). Gives the host's bytes back. */
  recognise(image: HostPreparedImage): Promise<string>;
  /** The content of a saved file of `format` ("txt", "md", "docx"), as standard Base64. */
  encode(format: string, text: string): Promise<string>;
  t(key: string, values?: Record<string, string | number>): string;
  notifySuccess(message: string, description?: string): void;
  notifyError(message: string): void;
  notifyInfo(message: string): void;
  openCreditsDialog(): void;
  /** Re-reads the account (and so the credit balance shown); may fail. */
  refreshUser(): Promise<void>;
}

export type RecognisedSource = "clipboard" | "screen" | "row";

export interface RecognisedTextView {
  readonly open: boolean;
  readonly status: "recognising" | "done" | "failed";
  readonly text: string;
  readonly source: RecognisedSource;
  /** The row's file name (source "row"). */
  readonly name: string;
  /** Why recognition failed (status "failed"), translated. */
  readonly error: string;
  /** A paste or capture is under way (its buttons wait). */
  readonly busy: "" | "paste" | "capture";
}

const CLOSED: RecognisedTextView = {
  open: false,
  status: "done",
  text: "",
  source: "clipboard",
  name: "",
  error: "",
  busy: "",
};

/** The number of characters of a text as a reader counts them (an emoji or a CJK sign is one). */
export function characterCount(text: string): number {
  return Array.from(text).length;
}

/** The message with the failure's cause when it is a common one the user can act on (a full disk...). */
function withKnownCause(message: string, e: unknown, t: RecognisedTextDeps["t"]): string {
  return classifyNativeError(e) ? withNativeCause(message, e, t) : message;
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export class RecognisedTextController {
  private view: RecognisedTextView = CLOSED;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: RecognisedTextDeps) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): RecognisedTextView => this.view;

  private set(patch: Partial<RecognisedTextView>): void {
    this.view = { ...this.view, ...patch };
    for (const l of this.listeners) l();
  }

  /** Ctrl+V or "Paste image": the clipboard's image, recognised. No image: says so, charges nothing. */
  async paste(): Promise<void> {
    if (this.view.busy) return;
    const { t } = this.deps;
    this.set({ busy: "paste" });
    let image: HostPreparedImage | null;
    try {
      image = await this.deps.desktop.PasteImage();
    } catch (e) {
      AppLog.error("[Image] Failed to take the image from the clipboard", e);
      this.set({ busy: "" });
      this.deps.notifyError(withKnownCause(t("imageBatch.errorLoadingFile"), e, t));
      return;
    }
    if (!image) {
      this.set({ busy: "" });
      this.deps.notifyInfo(t("recognised.noImage"));
      return;
    }
    await this.recognise(image, "clipboard");
    this.set({ busy: "" });
  }

  /**
   * "Capture screen area" or the global shortcut: the window steps aside, the user drags an
   * area, its text is recognised, copied to the clipboard and announced. Cancelling charges
   * nothing and says nothing.
   */
  async capture(): Promise<void> {
    if (this.view.busy) return;
    const { t } = this.deps;
    this.set({ busy: "capture" });
    let image: HostPreparedImage | null;
    try {
      image = await this.deps.desktop.CaptureArea(t("recognised.captureHint"));
    } catch (e) {
      AppLog.error("[Image] Screen capture failed", e);
      this.set({ busy: "" });
      this.deps.notifyError(t("recognised.captureFailed"));
      return;
    }
    if (!image) {
      this.set({ busy: "" });
      return;
    }
    const text = await this.recognise(image, "screen");
    this.set({ busy: "" });
    if (text === null) return;
    if (text.trim() === "") {
      await this.announce(t("recognised.noText"), "");
      return;
    }
    try {
      await this.deps.desktop.CopyText(text);
    } catch (e) {
      AppLog.error("[Image] Failed to copy recognised text", e);
      this.deps.notifyError(t("recognised.copyFailed"));
      return;
    }
    await this.announce(t("recognised.textCopied"), t("recognised.characterCount", { count: characterCount(text) }));
  }

  /** "View text" of a finished row: its kept text, without a new request. */
  showText(text: string, name: string): void {
    this.set({ open: true, status: "done", text, source: "row", name, error: "" });
  }

  close(): void {
    this.set({ open: false });
  }

  /** "Copy text": the panel's text to the system clipboard. */
  async copyText(): Promise<void> {
    const { t } = this.deps;
    try {
      await this.deps.desktop.CopyText(this.view.text);
      this.deps.notifySuccess(t("recognised.textCopied"), t("recognised.characterCount", { count: characterCount(this.view.text) }));
    } catch (e) {
      AppLog.error("[Image] Failed to copy recognised text", e);
      this.deps.notifyError(t("recognised.copyFailed"));
    }
  }

  /**
   * "Save as…": the system's save dialog (it asks before replacing a file), then the text in
   * the chosen format written by the host to exactly that path.
   */
  async saveAs(): Promise<void> {
    const { t } = this.deps;
    const text = this.view.text;
    const base = this.view.source === "row" && this.view.name ? this.view.name : t("recognised.defaultFileName");
    let choice: SaveFileChoice;
    try {
      choice = await this.deps.desktop.ChooseSaveFile(t("recognised.saveDialogTitle"), `${base}.txt`);
    } catch (e) {
      AppLog.error("[Image] The save dialog failed", e);
      this.deps.notifyError(t("recognised.saveFailed"));
      return;
    }
    if (choice.cancelled || !choice.path) return;
    try {
      const content = await this.deps.encode(choice.format || "txt", text);
      await this.deps.desktop.WriteChosenFile(choice.path, content);
    } catch (e) {
      AppLog.error("[Image] Failed to save recognised text", e);
      this.deps.notifyError(withKnownCause(t("recognised.saveFailed"), e, t));
      return;
    }
    this.deps.notifySuccess(t("recognised.saved", { path: choice.path }));
  }

  /** Sends the image with the panel open; the text, or null when recognition failed. */
  private async recognise(image: HostPreparedImage, source: RecognisedSource): Promise<string | null> {
    const { t } = this.deps;
    this.set({ open: true, status: "recognising", text: "", source, name: image.name, error: "" });
    try {
      const text = await this.deps.recognise(image);
      this.set({ open: true, status: "done", text, source, error: "" });
      return text;
    } catch (e) {
      AppLog.error("[Image] Failed to recognise an image", e);
      const message = messageOf(e);
      let error: string;
      if (e instanceof UnusableAnswerError) error = unusableAnswerText(e, t);
      else if (message === ErrorKind.Unauthorized) error = t("imageBatch.errorNotLoggedIn");
      else if (message === ErrorKind.InsufficientCredits) error = t("imageBatch.errorInsufficientCredits");
      else error = withKnownCause(t("imageBatch.errorProcessing"), e, t);
      this.set({ open: true, status: "failed", text: "", source, error });
      if (message === ErrorKind.InsufficientCredits) this.deps.openCreditsDialog();
      return null;
    } finally {
      // A request may have been charged whatever its outcome: show the balance as it is now.
      this.deps.refreshUser().catch((e: unknown) => AppLog.error("[Image] Failed to refresh credits:", e));
    }
  }

  /** A system notification; in the window when the system shows none. */
  private async announce(title: string, body: string): Promise<void> {
    let shown = false;
    try {
      shown = await this.deps.desktop.Notify(title, body);
    } catch (e) {
      AppLog.warn("[Image] System notification failed:", e);
    }
    if (!shown) this.deps.notifySuccess(title, body || undefined);
  }
}
