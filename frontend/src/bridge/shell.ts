// The program's place on the desktop: files handed over by a later start (or the command line),
// the tray's texts, keeping running in the tray and starting with the system.
import { MethodId } from "./ids";
import { parseFilesDrop, type FilesDrop } from "./drop";
import { getTransport } from "./transport";

/** Sent when handed-over files wait to be taken with TakeHandedOverFiles. */
export const FILES_HANDED_OVER_EVENT = "files:handed-over";
/** The tray's "Paste image". */
export const TRAY_PASTE_EVENT = "tray:paste";

export interface DesktopSettings {
  /** A tray icon is shown: closing into it and starting hidden are possible. */
  trayAvailable: boolean;
  keepInTray: boolean;
  autostart: boolean;
  startHidden: boolean;
}

export interface TrayTexts {
  show: string;
  capture: string;
  paste: string;
  quit: string;
  tooltip: string;
}

function call(id: number, ...args: unknown[]): Promise<unknown> {
  return getTransport().invoke(id, args);
}

export function parseDesktopSettings(v: unknown): DesktopSettings {
  const r = v !== null && typeof v === "object" ? (v as Record<string, unknown>) : {};
  return {
    trayAvailable: r.trayAvailable === true,
    keepInTray: r.keepInTray === true,
    autostart: r.autostart === true,
    startHidden: r.startHidden === true,
  };
}

export const ShellService = {
  /** The files handed over since the last call, granted like a drop; empty lists when none wait. */
  TakeHandedOverFiles: async (): Promise<FilesDrop> => parseFilesDrop(await call(MethodId.ShellService_TakeHandedOverFiles)),
  GetDesktopSettings: async (): Promise<DesktopSettings> =>
    parseDesktopSettings(await call(MethodId.ShellService_GetDesktopSettings)),
  SetKeepInTray: async (on: boolean): Promise<void> => {
    await call(MethodId.ShellService_SetKeepInTray, on);
  },
  /** Writes or removes the start-with-the-system entry; answers the settings as they now are. */
  SetAutostart: async (enabled: boolean, hidden: boolean): Promise<DesktopSettings> =>
    parseDesktopSettings(await call(MethodId.ShellService_SetAutostart, enabled, hidden)),
  SetTrayTexts: async (texts: TrayTexts): Promise<void> => {
    await call(MethodId.ShellService_SetTrayTexts, texts);
  },
};
