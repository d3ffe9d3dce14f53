export type LocalPrefs = {
  hideNotes: boolean;
  hoverReveal: boolean;
  clipboardSeconds: number;
  oldWarning: boolean;
  oldDays: number;
  noTotpWarning: boolean;
  [other: string]: unknown;
};

export const PREFS_KEY = "telvar-vault:prefs:v1";
export const SIDEBAR_KEY = "telvar-vault.sidebar";

export const DEFAULT_PREFS: LocalPrefs = {
  hideNotes: true,
  hoverReveal: false,
  clipboardSeconds: 30,
  oldWarning: false,
  oldDays: 730,
  noTotpWarning: false,
};

type Storage = Pick<globalThis.Storage, "getItem" | "setItem">;

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

// Stored keys override the defaults; unknown keys are kept.
export function parsePrefs(text: string | null): LocalPrefs {
  if (text == null) return { ...DEFAULT_PREFS };
  try {
    const v = JSON.parse(text);
    if (v && typeof v === "object" && !Array.isArray(v)) return { ...DEFAULT_PREFS, ...v };
  } catch {
    // not JSON: defaults
  }
  return { ...DEFAULT_PREFS };
}

export function readPrefs(store: Storage | null = storage()): LocalPrefs {
  try {
    return parsePrefs(store ? store.getItem(PREFS_KEY) : null);
  } catch {
    return { ...DEFAULT_PREFS };
  }
}

export function writePrefs(prefs: LocalPrefs, store: Storage | null = storage()) {
  try {
    store?.setItem(PREFS_KEY, JSON.stringify(prefs));
  } catch {
    // storage full or refused: the preferences live on in memory
  }
}

export function readSidebarHidden(store: Storage | null = storage()): boolean {
  try {
    return store?.getItem(SIDEBAR_KEY) === "hidden";
  } catch {
    return false;
  }
}

export function writeSidebarHidden(hidden: boolean, store: Storage | null = storage()) {
  try {
    store?.setItem(SIDEBAR_KEY, hidden ? "hidden" : "shown");
  } catch {
    // ignored
  }
}
