import type { Finding, ItemRow, RefreshAnswer, Status, VaultRow } from "../api";
import { CREATABLE_KINDS, ITEM_KINDS, KEY_KINDS, WALLET_KINDS, hostOf } from "./kinds";

export type { Finding, ItemRow, VaultRow };

// What the list shows: a fixed view or one vault.
export type View =
  | { kind: "all" }
  | { kind: "type"; type: string }
  | { kind: "wallet" }
  | { kind: "keys" }
  | { kind: "codes" }
  | { kind: "security" }
  | { kind: "conflicts" }
  | { kind: "deleted" }
  | { kind: "vault"; id: string };

export const FINDING_LEVELS = ["weak", "reused", "old", "noTotp"] as const;
export const LEVEL_LABELS: Record<string, string> = {
  weak: "Weak password",
  reused: "Reused password",
  old: "Old password",
  noTotp: "No one-time code",
};

export function walletVaultIds(vaults: VaultRow[]): Set<string> {
  return new Set(vaults.filter((v) => v.kind === "wallet").map((v) => v.id));
}

export function viewMatches(view: View, item: ItemRow, findings: Finding[], walletVaults: Set<string>): boolean {
  if (view.kind === "deleted") return !!item.deleted;
  if (item.deleted) return false;
  switch (view.kind) {
    case "all":
      return !walletVaults.has(item.vault);
    case "type":
      return item.kind === view.type;
    case "wallet":
      return (WALLET_KINDS as readonly string[]).includes(item.kind) || walletVaults.has(item.vault);
    case "keys":
      return (KEY_KINDS as readonly string[]).includes(item.kind) || (item.keys ?? 0) > 0;
    case "codes":
      return !!item.hasTotp;
    case "security":
      return findingIndex(findings).has(rowKey(item));
    case "conflicts":
      return !!item.conflict;
    case "vault":
      return item.vault === view.id;
  }
  return false;
}

// The lower-cased texts a search looks in, kept per row object: a row the
// poll did not change keeps its object (see `reuseRows`), so each is made once.
// `text` holds title, username and subtitle, each lower-cased on its own, one
// per line: a query from the search field never holds a line break.
type SearchKey = { texts: string[]; text: string; host: string; hostLower: string };
const searchKeys = new WeakMap<ItemRow, SearchKey>();
function searchKey(item: ItemRow): SearchKey {
  let key = searchKeys.get(item);
  if (!key) {
    const host = hostOf(item.url);
    const texts = [item.title, item.username, item.subtitle].map((t) => lowerText(t));
    key = { texts, text: texts.join("\n"), host, hostLower: host.toLowerCase() };
    searchKeys.set(item, key);
  }
  return key;
}

// A row's field as text: a field of another type must not stop the list.
function lowerText(value: unknown): string {
  return typeof value === "string" ? value.toLowerCase() : "";
}

function searchQuery(query: string): string {
  return query.trim().toLowerCase();
}

// Where a folded query `q` finds a row: null in its texts, the reason shown
// when only in its website, undefined when nowhere.
function keyReason(key: SearchKey, q: string): string | null | undefined {
  if (q.includes("\n") ? key.texts.some((t) => t.includes(q)) : key.text.includes(q)) return null;
  if (key.host && key.hostLower.includes(q)) return `Website: ${key.host}`;
  return undefined;
}

export function searchMatch(item: ItemRow, query: string): { ok: boolean; reason: string | null } {
  const q = searchQuery(query);
  if (!q) return { ok: true, reason: null };
  const reason = keyReason(searchKey(item), q);
  return { ok: reason !== undefined, reason: reason ?? null };
}

export function viewTitle(view: View, vaults: VaultRow[]): string {
  switch (view.kind) {
    case "all":
      return "All items";
    case "type":
      return ITEM_KINDS[view.type]?.plural ?? view.type;
    case "wallet":
      return "Wallet";
    case "keys":
      return "API keys";
    case "codes":
      return "One-time codes";
    case "security":
      return "Security";
    case "conflicts":
      return "Changed in two places";
    case "deleted":
      return "Recently deleted";
    case "vault":
      return vaults.find((v) => v.id === view.id)?.name ?? "Vault";
  }
}

export function sameView(a: View, b: View): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === "type" && b.kind === "type") return a.type === b.type;
  if (a.kind === "vault" && b.kind === "vault") return a.id === b.id;
  return true;
}

export function defaultNewKind(view: View): string {
  if (view.kind === "type" && (CREATABLE_KINDS as readonly string[]).includes(view.type)) return view.type;
  if (view.kind === "wallet") return "card";
  if (view.kind === "keys") return "apiKey";
  return "login";
}

export function rowKey(item: { vault: string; id: string }): string {
  return `${item.vault}/${item.id}`;
}

// The findings of each row, by `rowKey`, made once per findings list.
const findingIndexes = new WeakMap<Finding[], Map<string, Finding[]>>();
function findingIndex(findings: Finding[]): Map<string, Finding[]> {
  let index = findingIndexes.get(findings);
  if (!index) {
    index = new Map();
    for (const f of findings) {
      const k = rowKey(f);
      const own = index.get(k);
      if (own) own.push(f);
      else index.set(k, [f]);
    }
    findingIndexes.set(findings, index);
  }
  return index;
}

export function securityWhy(findings: Finding[], item: ItemRow): string | null {
  const own = findingIndex(findings).get(rowKey(item)) ?? [];
  if (own.length === 0) return null;
  return own
    .map((f) => {
      const label = LEVEL_LABELS[f.level] ?? f.level;
      return f.detail ? `${label} · ${f.detail}` : label;
    })
    .join(" · ");
}

export type ListedItem = { item: ItemRow; reason: string | null };

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

export function listItems(
  items: ItemRow[],
  view: View,
  search: string,
  findings: Finding[],
  walletVaults: Set<string>,
): ListedItem[] {
  return searchList(viewList(items, view, findings, walletVaults), view, search, findings);
}

// The rows of a view, in title order: what a search of that view looks through.
export function viewList(items: ItemRow[], view: View, findings: Finding[], walletVaults: Set<string>): ItemRow[] {
  return sortedByTitle(items).filter((item) => viewMatches(view, item, findings, walletVaults));
}

// What a search looks through, per list of rows: each row's search key (made
// at the first search), and the last answer: a longer query that holds the
// last one finds only among the rows it found, and an answer with the same
// rows and reasons is the last list itself, so nothing is drawn again.
type LastSearch = { q: string; security: boolean; findings: Finding[]; found: number[]; reasons: (string | null)[]; list: ListedItem[] };
type SearchBase = { keys: SearchKey[] | null; last: LastSearch | null };
const searchBases = new WeakMap<ItemRow[], SearchBase>();

function searchBase(rows: ItemRow[]): SearchBase {
  let base = searchBases.get(rows);
  if (!base) {
    base = { keys: null, last: null };
    searchBases.set(rows, base);
  }
  return base;
}

// Makes what a search of `rows` looks through ahead of the first keystroke.
export function prepareSearch(rows: ItemRow[]): void {
  const base = searchBase(rows);
  base.keys ??= rows.map(searchKey);
}

// The rows of `rows` (a `viewList`) that `search` finds, with the reason each
// row shows: in the Security view its findings, else where a search found it.
export function searchList(rows: ItemRow[], view: View, search: string, findings: Finding[]): ListedItem[] {
  const q = searchQuery(search);
  const security = view.kind === "security";
  const base = searchBase(rows);
  const { last } = base;
  const found: number[] = [];
  const reasons: (string | null)[] = [];
  if (!q) {
    for (let i = 0; i < rows.length; i += 1) {
      found.push(i);
      reasons.push(null);
    }
  } else {
    const keys = (base.keys ??= rows.map(searchKey));
    const look = (i: number) => {
      const reason = keyReason(keys[i], q);
      if (reason === undefined) return;
      found.push(i);
      reasons.push(reason);
    };
    // Whatever holds the longer query holds the shorter one too.
    if (last && q.includes(last.q)) for (const i of last.found) look(i);
    else for (let i = 0; i < rows.length; i += 1) look(i);
  }
  if (last && last.security === security && (!security || last.findings === findings) && sameAnswer(last, found, reasons)) {
    last.q = q;
    return last.list;
  }
  const list = found.map((i, n) => ({ item: rows[i], reason: security ? securityWhy(findings, rows[i]) : reasons[n] }));
  base.last = { q, security, findings, found, reasons, list };
  return list;
}

function sameAnswer(last: LastSearch, found: number[], reasons: (string | null)[]): boolean {
  if (last.found.length !== found.length) return false;
  for (let n = 0; n < found.length; n += 1) {
    if (last.found[n] !== found[n] || last.reasons[n] !== reasons[n]) return false;
  }
  return true;
}

// The rows in title order, sorted once per rows list (a search filters it).
const sortedLists = new WeakMap<ItemRow[], ItemRow[]>();
function sortedByTitle(items: ItemRow[]): ItemRow[] {
  let sorted = sortedLists.get(items);
  if (!sorted) {
    sorted = [...items].sort((a, b) => collator.compare(a.title ?? "", b.title ?? ""));
    sortedLists.set(items, sorted);
  }
  return sorted;
}

// The count of each view's rows, in one pass over the rows.
export function viewCounts(views: View[], items: ItemRow[], findings: Finding[], walletVaults: Set<string>): number[] {
  const counts = views.map(() => 0);
  for (const item of items) {
    views.forEach((v, i) => {
      if (viewMatches(v, item, findings, walletVaults)) counts[i] += 1;
    });
  }
  return counts;
}

function sameValue(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

function sameRow(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  let fields = 0;
  for (const k in a) {
    if (!sameValue(a[k], b[k])) return false;
    fields += 1;
  }
  for (const _ in b) fields -= 1;
  return fields === 0;
}

// The rows of a new list answer, keeping the old object of each row that did
// not change, so that unchanged rows are not drawn again; `changed` is false
// when the new answer equals the old list (the old array is then answered).
// Rows are looked up by key only where the two lists differ in order.
export function reuseRows<T extends { vault: string; id: string }>(old: T[], next: T[]): { rows: T[]; changed: boolean } {
  let before: Map<string, T> | null = null;
  let changed = old.length !== next.length;
  const rows = new Array<T>(next.length);
  for (let i = 0; i < next.length; i += 1) {
    const row = next[i];
    let was: T | undefined = old[i];
    if (!was || was.id !== row.id || was.vault !== row.vault) {
      if (!before) {
        before = new Map();
        for (const o of old) before.set(rowKey(o), o);
      }
      was = before.get(rowKey(row));
      changed = true;
    }
    if (was && sameRow(was as Record<string, unknown>, row as Record<string, unknown>)) rows[i] = was;
    else {
      changed = true;
      rows[i] = row;
    }
  }
  return changed ? { rows, changed } : { rows: old, changed };
}

export function countText(n: number): string {
  return n === 1 ? `${n} item` : `${n} items`;
}

export function rowSubtitle(item: ItemRow, reason: string | null): string {
  if (item.deleted) return "Deleted";
  const text = reason || item.subtitle || item.username || hostOf(item.url);
  return text || ITEM_KINDS[item.kind]?.label || "";
}

export function securitySummaryText(findings: Finding[]): string {
  const parts: string[] = [];
  for (const level of FINDING_LEVELS) {
    const n = findings.filter((f) => f.level === level).length;
    if (n === 0) continue;
    parts.push(`${n} ${LEVEL_LABELS[level].toLowerCase()}${n === 1 ? "" : "s"}`);
  }
  return parts.length === 0 ? "No weak or reused passwords." : parts.join(" · ");
}

export function duplicateGroupsText(n: number): string {
  return `${n} ${n === 1 ? "group" : "groups"} of duplicate logins`;
}

export function hidesNewItem(view: View, vaults: VaultRow[]): boolean {
  if (["deleted", "conflicts", "security", "codes"].includes(view.kind)) return true;
  if (view.kind === "vault") return vaults.find((v) => v.id === view.id)?.sharing?.role === "viewer";
  return false;
}

// Sync line: each field from the last refresh answer when it holds it, else from the status.
export type SyncLine = {
  localOnly: boolean;
  connected: boolean;
  outbox: number;
  lastSyncAt: number | null;
  lastError: string | null;
  server: string;
  // The home server does not hold this computer's device record yet.
  deviceRecordWaiting: boolean;
};

type SyncKey = "localOnly" | "connected" | "outbox" | "lastSyncAt" | "lastError" | "deviceRecordWaiting";

export function syncLine(sync: Partial<RefreshAnswer> | null, status: Partial<Status> | null): SyncLine {
  const pick = <K extends SyncKey>(key: K) => {
    const fresh = sync?.[key];
    return fresh !== undefined && fresh !== null ? fresh : status?.[key];
  };
  const servers = status?.servers ?? [];
  const row = servers.find((s) => s.id === status?.server);
  return {
    localOnly: !!pick("localOnly"),
    connected: !!pick("connected"),
    outbox: Number(pick("outbox") ?? 0) || 0,
    lastSyncAt: pick("lastSyncAt") ?? null,
    lastError: pick("lastError") ?? null,
    server: row?.label || "the server",
    deviceRecordWaiting: !!pick("deviceRecordWaiting"),
  };
}

export const DEVICE_RECORD_WAITING =
  "This Mac is not registered with the server yet: your other devices cannot read what it saves until it is. It tries again at every sync.";

export function outboxText(n: number): string {
  return `${n} ${n === 1 ? "change" : "changes"} waiting to sync`;
}

export function vaultMenuPosition(x: number, y: number, width: number, height: number): { left: number; top: number } {
  return { left: Math.min(x, width - 216), top: Math.min(y, height - 90) };
}

export const SIDEBAR_KEY = "telvar-vault.sidebar";

export function readSidebarShown(): boolean {
  try {
    return localStorage.getItem(SIDEBAR_KEY) !== "hidden";
  } catch {
    return true;
  }
}

export function writeSidebarShown(shown: boolean): void {
  try {
    localStorage.setItem(SIDEBAR_KEY, shown ? "shown" : "hidden");
  } catch {
    /* storage unavailable: the default applies next time */
  }
}

export type Shortcut = "sidebar" | "search" | "new" | "lock" | "generator";

// The chord of each shortcut as this build binds it, for hints.
export const SHORTCUT_KEYS: Record<Shortcut, string> = {
  sidebar: "Ctrl+Alt+S",
  search: "Ctrl+F",
  new: "Ctrl+N",
  lock: "Shift+Ctrl+L",
  generator: "Ctrl+G",
};

// Command chords map to Ctrl on Linux; the Mac key still works where the page runs on one.
export function shortcutFor(e: { key: string; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey?: boolean }): Shortcut | null {
  const mod = e.ctrlKey || e.metaKey;
  if (!mod) return null;
  const key = e.key.toLowerCase();
  if (key === "s" && e.ctrlKey && (e.metaKey || e.altKey)) return "sidebar";
  if (key === "f") return "search";
  if (key === "n" && !e.shiftKey) return "new";
  if (key === "l" && e.shiftKey) return "lock";
  if (key === "g") return "generator";
  return null;
}
