import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api, type DuplicateRow, type Finding, type ItemRow, type RefreshAnswer, type Status, type VaultRow } from "./api";
import { errorText } from "./errors";
import { readPrefs, writePrefs, type LocalPrefs } from "./settings/prefs";
import { writePendingDrafts } from "./shared/leave";
import { activityGate, nextTask } from "./shared/timing";
import { reuseRows, type View } from "./items/views";

export type { View };

export type SheetState = { kind: string; [key: string]: unknown } | null;
export type Editing = { kind: string; vault?: string; draft?: unknown } | { id: string; draft?: unknown } | null;

export type UiState = {
  status: Status | null;
  statusError: string | null;
  // The item list has been read since the vault was opened.
  listed: boolean;
  items: ItemRow[];
  vaults: VaultRow[];
  findings: Finding[];
  duplicates: DuplicateRow[][];
  view: View;
  selected: string | null;
  editing: Editing;
  search: string;
  sheet: SheetState;
  // The last refresh poll's answer.
  sync: RefreshAnswer | null;
  toast: string | null;
  offerTouchId: boolean;
  draftsRev: number;
  prefs: LocalPrefs;
};

export function initialState(prefs: LocalPrefs): UiState {
  return {
    status: null,
    statusError: null,
    listed: false,
    items: [],
    vaults: [],
    findings: [],
    duplicates: [],
    view: { kind: "all" },
    selected: null,
    editing: null,
    search: "",
    sheet: null,
    sync: null,
    toast: null,
    offerTouchId: false,
    draftsRev: 0,
    prefs,
  };
}

export const REFRESH_MS = 4000;
export const ACTIVITY_MS = 30000;
export const TOAST_MS = 2800;

type Store = {
  s: UiState;
  set: (fn: (old: UiState) => UiState) => void;
  loadStatus: () => Promise<void>;
  loadItems: (force?: boolean) => Promise<void>;
  toast: (text: string) => void;
  setPrefs: (change: Partial<LocalPrefs>) => void;
  lockVault: () => Promise<void>;
  // Calls `listener` after every refresh poll, changed answer or not; gives
  // the call that stops it.
  onPoll: (listener: () => void) => () => void;
};

const StoreContext = createContext<Store | null>(null);

export function useStore(): Store {
  const store = useContext(StoreContext);
  if (!store) throw new Error("useStore outside StoreProvider");
  return store;
}

export function StoreProvider({ children }: { children: ReactNode }) {
  const [s, setS] = useState<UiState>(() => initialState(readPrefs()));
  const prefsRef = useRef(s.prefs);
  // The last list and vaults answers, as they are in the state.
  const shown = useRef<{ items: ItemRow[]; vaults: string | null }>({ items: [], vaults: null });
  // Raised whenever the shared state is reset, so that list loads started
  // before a lock cannot put the old rows back.
  const generation = useRef(0);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // What learns of every poll without a redraw of the window.
  const pollListeners = useRef(new Set<() => void>());
  const onPoll = useCallback((listener: () => void) => {
    pollListeners.current.add(listener);
    return () => {
      pollListeners.current.delete(listener);
    };
  }, []);

  const set = useCallback((fn: (old: UiState) => UiState) => setS(fn), []);

  // The rows are shown as soon as they are read; the security findings and
  // duplicates follow. A poll whose answers equal the shown ones changes nothing.
  const loadItems = useCallback(async (force = false) => {
    const gen = generation.current;
    const [list, vaults] = await Promise.all([api.list(), api.vaults()]);
    // Reading a big answer and comparing its rows are two tasks, not one long one.
    await nextTask();
    if (gen !== generation.current) return;
    const vaultRows = vaults?.vaults ?? [];
    const vaultText = JSON.stringify(vaultRows);
    const { rows, changed } = reuseRows(shown.current.items, list?.items ?? []);
    const vaultsChanged = vaultText !== shown.current.vaults;
    if (!changed && !vaultsChanged && !force) return;
    shown.current = { items: rows, vaults: vaultText };
    setS((o) => ({ ...o, listed: true, items: rows, vaults: vaultsChanged || !o.listed ? vaultRows : o.vaults }));
    const p = prefsRef.current;
    const [sec, dup] = await Promise.all([
      api.security({ oldAfterDays: p.oldWarning ? p.oldDays : null, noTotp: !!p.noTotpWarning }).catch(() => null),
      api.duplicates().catch(() => null),
    ]);
    if (gen !== generation.current) return;
    setS((o) => ({ ...o, findings: sec?.findings ?? [], duplicates: dup?.groups ?? [] }));
  }, []);

  const loadStatus = useCallback(async () => {
    try {
      const status = await api.status();
      if (status?.phase === "unlocked") {
        setS((o) => ({ ...o, status, statusError: null }));
        await loadItems(true);
      } else {
        shown.current = { items: [], vaults: null };
        generation.current += 1;
        setS((o) => ({ ...initialState(o.prefs), toast: o.toast, status, statusError: null }));
      }
    } catch (e) {
      setS((o) => ({ ...o, statusError: errorText(e) }));
    }
  }, [loadItems]);

  const toast = useCallback((text: string) => {
    if (toastTimer.current) clearTimeout(toastTimer.current);
    setS((o) => ({ ...o, toast: text }));
    toastTimer.current = setTimeout(() => {
      toastTimer.current = null;
      setS((o) => ({ ...o, toast: null }));
    }, TOAST_MS);
  }, []);

  const setPrefs = useCallback(
    (change: Partial<LocalPrefs>) => {
      const next = { ...prefsRef.current, ...change } as LocalPrefs;
      prefsRef.current = next;
      writePrefs(next);
      setS((o) => ({ ...o, prefs: next }));
      if ("oldWarning" in change || "oldDays" in change || "noTotpWarning" in change) {
        setTimeout(() => loadItems(true).catch(() => {}), 0);
      }
    },
    [loadItems],
  );

  // An editor's draft still waiting for its autosave is written first.
  const lockVault = useCallback(async () => {
    await writePendingDrafts();
    await api.lock();
    await loadStatus();
  }, [loadStatus]);

  useEffect(() => {
    loadStatus();
  }, [loadStatus]);

  const unlocked = s.status?.phase === "unlocked";

  // Refresh poll while the vault is open.
  useEffect(() => {
    if (!unlocked) return;
    const timer = setInterval(() => {
      api
        .refresh()
        .then((r) => {
          if (r?.locked) {
            loadStatus();
            return;
          }
          // A new answer each poll: what asks again after every poll follows it.
          setS((o) => ({ ...o, sync: r }));
          loadItems().catch(() => {});
          for (const listener of [...pollListeners.current]) listener();
        })
        .catch(() => {});
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, [unlocked, loadStatus, loadItems]);

  // Key and mouse-button presses tell the backend's auto-lock the window is in use.
  useEffect(() => {
    if (!unlocked) return;
    const due = activityGate(ACTIVITY_MS);
    const onPress = () => {
      if (due(Date.now())) api.activity().catch(() => {});
    };
    document.addEventListener("keydown", onPress, true);
    document.addEventListener("mousedown", onPress, true);
    return () => {
      document.removeEventListener("keydown", onPress, true);
      document.removeEventListener("mousedown", onPress, true);
    };
  }, [unlocked]);

  useEffect(
    () => () => {
      if (toastTimer.current) clearTimeout(toastTimer.current);
    },
    [],
  );

  const store = useMemo<Store>(
    () => ({ s, set, loadStatus, loadItems, toast, setPrefs, lockVault, onPoll }),
    [s, set, loadStatus, loadItems, toast, setPrefs, lockVault, onPoll],
  );
  return <StoreContext.Provider value={store}>{children}</StoreContext.Provider>;
}
