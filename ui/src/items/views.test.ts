import { describe, expect, it } from "vitest";
import type { View } from "./views";
import {
  countText,
  defaultNewKind,
  hidesNewItem,
  listItems,
  reuseRows,
  rowSubtitle,
  sameView,
  searchList,
  searchMatch,
  securitySummaryText,
  securityWhy,
  SHORTCUT_KEYS,
  shortcutFor,
  syncLine,
  vaultMenuPosition,
  viewCounts,
  viewList,
  viewMatches,
  viewTitle,
  walletVaultIds,
  type Finding,
  type ItemRow,
} from "./views";

const vaults = [
  { id: "v1", name: "Personal", kind: "personal" },
  { id: "w1", name: "Cards", kind: "wallet" },
  { id: "s1", name: "Team", kind: "shared", sharing: { role: "viewer" } },
];
const wallets = walletVaultIds(vaults);
const login: ItemRow = { id: "a", vault: "v1", kind: "login", title: "Mail", url: "https://mail.example.com/x" };
const walletLogin: ItemRow = { id: "b", vault: "w1", kind: "login", title: "Bank site" };
const card: ItemRow = { id: "c", vault: "v1", kind: "card", title: "Visa" };
const gone: ItemRow = { id: "d", vault: "v1", kind: "login", title: "Old", deleted: true, hasTotp: true, conflict: true };
const keyed: ItemRow = { id: "e", vault: "v1", kind: "note", title: "Infra", keys: 2 };
const apiKey: ItemRow = { id: "f", vault: "v1", kind: "apiKey", title: "OpenAI" };
const totp: ItemRow = { id: "g", vault: "s1", kind: "login", title: "Git", hasTotp: true, conflict: true };
const all = [login, walletLogin, card, gone, keyed, apiKey, totp];
const findings: Finding[] = [
  { id: "a", vault: "v1", level: "weak" },
  { id: "a", vault: "v1", level: "reused", detail: "also on 2 items" },
  { id: "g", vault: "other", level: "old" },
];

function ids(view: View) {
  return all.filter((i) => viewMatches(view, i, findings, wallets)).map((i) => i.id);
}

describe("viewMatches", () => {
  it.each<[View, string[]]>([
    [{ kind: "deleted" }, ["d"]],
    [{ kind: "all" }, ["a", "c", "e", "f", "g"]],
    [{ kind: "type", type: "login" }, ["a", "b", "g"]],
    [{ kind: "wallet" }, ["b", "c"]],
    [{ kind: "keys" }, ["e", "f"]],
    [{ kind: "codes" }, ["g"]],
    [{ kind: "security" }, ["a"]],
    [{ kind: "conflicts" }, ["g"]],
    [{ kind: "vault", id: "w1" }, ["b"]],
  ])("%o lists %o", (view, want) => {
    expect(ids(view)).toEqual(want);
  });
});

describe("searchMatch", () => {
  it("matches title, username and subtitle without a reason, the host with one", () => {
    expect(searchMatch(login, "  ")).toEqual({ ok: true, reason: null });
    expect(searchMatch(login, " MAIL ")).toEqual({ ok: true, reason: null });
    expect(searchMatch({ ...login, title: "x", username: "Ann@x.org" }, "ann")).toEqual({ ok: true, reason: null });
    expect(searchMatch({ ...login, title: "x", subtitle: "Work" }, "work")).toEqual({ ok: true, reason: null });
    expect(searchMatch(login, "example")).toEqual({ ok: true, reason: "Website: mail.example.com" });
    expect(searchMatch(login, "nothing")).toEqual({ ok: false, reason: null });
  });
  it("puts the reason in the row subtitle", () => {
    const rows = listItems(all, { kind: "all" }, "example", findings, wallets);
    expect(rows.map((r) => rowSubtitle(r.item, r.reason))).toEqual(["Website: mail.example.com"]);
  });
});

// A search as plainly as it can be written: every row, every field, each time.
function plainSearch(items: ItemRow[], view: View, search: string, found: Finding[]) {
  const q = search.trim().toLowerCase();
  const sorted = [...items].sort((a, b) => new Intl.Collator(undefined, { sensitivity: "base" }).compare(a.title ?? "", b.title ?? ""));
  const out: { id: string; reason: string | null }[] = [];
  for (const item of sorted) {
    if (!viewMatches(view, item, found, wallets)) continue;
    const text = (v: unknown) => (typeof v === "string" ? v.toLowerCase() : "");
    const host = typeof item.url === "string" ? item.url.replace(/^https?:\/\//i, "").split(/[/?#]/)[0] : "";
    let reason: string | null | undefined;
    if (!q || [item.title, item.username, item.subtitle].some((t) => text(t).includes(q))) reason = null;
    else if (host && host.toLowerCase().includes(q)) reason = `Website: ${host}`;
    if (reason === undefined) continue;
    out.push({ id: item.id, reason: view.kind === "security" ? securityWhy(found, item) : reason });
  }
  return out;
}

describe("search while typing", () => {
  // Rows where a query can match across two fields, only in the website, in
  // letters whose case folds unevenly, or in a field that is not text.
  const rows: ItemRow[] = [
    ...Array.from({ length: 60 }, (_, i) => ({
      id: `s${i}`,
      vault: "v1",
      kind: "login",
      title: `Site ${String(i).padStart(3, "0")}`,
      username: i % 3 ? `user${i}@example.com` : null,
      url: i % 4 ? `https://s${i}.Example.COM/login` : null,
      subtitle: i % 5 ? null : "Work",
    })),
    { id: "x1", vault: "v1", kind: "login", title: "ab", username: "cd", url: "https://ab.cd" },
    { id: "x2", vault: "v1", kind: "note", title: "İstanbul ΟΔΟΣ", subtitle: "Straße" },
    { id: "x3", vault: "v1", kind: "login", title: 42 as unknown as string, username: { a: 1 } as unknown as string, url: 7 as unknown as string },
    { id: "x4", vault: "w1", kind: "card", title: "Site card" },
    { id: "x5", vault: "v1", kind: "login", title: "Gone site", deleted: true },
  ];
  const found: Finding[] = [
    { id: "s1", vault: "v1", level: "weak" },
    { id: "x1", vault: "v1", level: "old" },
  ];
  const typed = (text: string) => Array.from(text, (_, i) => text.slice(0, i + 1));
  const sessions: [string, string[]][] = [
    ["typing a title", typed("site 05")],
    ["typing, then backspacing", [...typed("site 00"), ...typed("site 00").reverse(), ""]],
    ["a website only", typed("example.co")],
    ["across two fields finds nothing", ["ab", "ab\ncd", "abcd", "b c"]],
    ["spaces and case", ["  S", " SI ", "SITE  0", "site 0"]],
    ["folded letters", ["i̇", "i̇stanbul", "οδος", "ς", "straße", "STRASSE"]],
    ["replacing the query", ["work", "user1", "s1.", "zzz", "", "4", "42"]],
  ];
  it.each(sessions)("%s: each keystroke finds what a plain search does", (_, queries) => {
    for (const view of [{ kind: "all" }, { kind: "security" }, { kind: "deleted" }, { kind: "wallet" }] as View[]) {
      const base = viewList(rows, view, found, wallets);
      for (const q of queries) {
        const got = searchList(base, view, q, found).map((r) => ({ id: r.item.id, reason: r.reason }));
        expect(got, `${JSON.stringify(q)} in ${view.kind}`).toEqual(plainSearch(rows, view, q, found));
      }
    }
  });
  it("answers the same list while the rows found stay the same, and a new one when they change", () => {
    const view: View = { kind: "all" };
    const base = viewList(rows, view, [], wallets);
    const first = searchList(base, view, "", []);
    expect(searchList(base, view, "s", [])).not.toBe(first);
    const si = searchList(base, view, "si", []);
    expect(searchList(base, view, "sit", [])).toBe(si);
    expect(searchList(base, view, "site", [])).toBe(si);
    const narrowed = searchList(base, view, "site 05", []);
    expect(narrowed).not.toBe(si);
    expect(narrowed.length).toBeLessThan(si.length);
    // Same rows, another reason: "s1" is found in its website only for "s1.".
    const s1 = searchList(base, view, "s1", []);
    expect(searchList(base, view, "s1.", [])).not.toBe(s1);
    // The Security view's reasons follow its findings.
    const sec: View = { kind: "security" };
    const secBase = viewList(rows, sec, found, wallets);
    const before = searchList(secBase, sec, "", found);
    expect(searchList(secBase, sec, "", [...found])).not.toBe(before);
  });
});

describe("item list", () => {
  it("sorts ignoring case and accents", () => {
    const items = ["Banana", "Äpfel", "apple"].map((title, i) => ({ id: `${i}`, vault: "v1", kind: "note", title }));
    expect(listItems(items, { kind: "all" }, "", [], wallets).map((r) => r.item.title)).toEqual(["Äpfel", "apple", "Banana"]);
  });
  it("uses the findings as the reason in the Security view", () => {
    const rows = listItems(all, { kind: "security" }, "", findings, wallets);
    expect(rows.map((r) => r.reason)).toEqual(["Weak password · Reused password · also on 2 items"]);
    expect(securityWhy(findings, card)).toBeNull();
  });
  it("writes subtitles and counts", () => {
    expect(rowSubtitle(gone, null)).toBe("Deleted");
    expect(rowSubtitle({ id: "x", vault: "v", kind: "card" }, null)).toBe("Card");
    expect(rowSubtitle({ id: "x", vault: "v", kind: "login", username: "u", url: "https://h.io" }, null)).toBe("u");
    expect(rowSubtitle({ id: "x", vault: "v", kind: "login", url: "https://h.io/p" }, null)).toBe("h.io");
    expect([countText(0), countText(1), countText(2)]).toEqual(["0 items", "1 item", "2 items"]);
  });
});

describe("views", () => {
  it("titles, sameness, default kinds and the new-item button", () => {
    expect(viewTitle({ kind: "type", type: "identity" }, vaults)).toBe("Addresses");
    expect(viewTitle({ kind: "conflicts" }, vaults)).toBe("Changed in two places");
    expect(viewTitle({ kind: "vault", id: "w1" }, vaults)).toBe("Cards");
    expect(viewTitle({ kind: "vault", id: "zz" }, vaults)).toBe("Vault");
    expect(sameView({ kind: "type", type: "login" }, { kind: "type", type: "note" })).toBe(false);
    expect(sameView({ kind: "vault", id: "a" }, { kind: "vault", id: "a" })).toBe(true);
    expect(sameView({ kind: "all" }, { kind: "deleted" })).toBe(false);
    expect(defaultNewKind({ kind: "type", type: "passkey" })).toBe("login");
    expect(defaultNewKind({ kind: "type", type: "sshKey" })).toBe("sshKey");
    expect(defaultNewKind({ kind: "wallet" })).toBe("card");
    expect(defaultNewKind({ kind: "keys" })).toBe("apiKey");
    expect(hidesNewItem({ kind: "vault", id: "s1" }, vaults)).toBe(true);
    expect(hidesNewItem({ kind: "vault", id: "v1" }, vaults)).toBe(false);
    expect(hidesNewItem({ kind: "codes" }, vaults)).toBe(true);
  });
  it("summarises findings", () => {
    expect(securitySummaryText([])).toBe("No weak or reused passwords.");
    const f = (level: string): Finding => ({ id: "x", vault: "v", level });
    expect(securitySummaryText([f("reused"), f("weak"), f("weak")])).toBe("2 weak passwords · 1 reused password");
    expect(securitySummaryText([f("noTotp"), f("noTotp")])).toBe("2 no one-time codes");
  });
});

describe("sync line and sidebar", () => {
  it("takes each field from the refresh answer before the status", () => {
    const status = { outbox: 0, connected: false, servers: [], server: null };
    expect(syncLine({ outbox: 3 }, status)).toMatchObject({ outbox: 3, connected: false, server: "the server" });
    const named = { servers: [{ id: "s", label: "Home box" }], server: "s", connected: true };
    expect(syncLine(null, named)).toMatchObject({ outbox: 0, connected: true, server: "Home box", lastSyncAt: null });
  });
  it("says while the server lacks this computer's device record, the refresh answer first", () => {
    const waiting = { servers: [], server: null, deviceRecordWaiting: true };
    expect(syncLine(null, waiting).deviceRecordWaiting).toBe(true);
    expect(syncLine({ deviceRecordWaiting: false }, waiting).deviceRecordWaiting).toBe(false);
    expect(syncLine({}, { servers: [], server: null }).deviceRecordWaiting).toBe(false);
  });
  it("keeps the vault menu inside the window", () => {
    expect(vaultMenuPosition(990, 790, 1000, 800)).toEqual({ left: 784, top: 710 });
    expect(vaultMenuPosition(10, 20, 1000, 800)).toEqual({ left: 10, top: 20 });
  });
  it("maps Command chords to Ctrl", () => {
    const k = (key: string, extra: object = {}) =>
      shortcutFor({ key, ctrlKey: true, metaKey: false, shiftKey: false, ...extra });
    expect(k("f")).toBe("search");
    expect(k("N")).toBe("new");
    expect(k("N", { shiftKey: true })).toBeNull();
    expect(k("L", { shiftKey: true })).toBe("lock");
    expect(k("g")).toBe("generator");
    expect(k("s", { altKey: true })).toBe("sidebar");
    expect(k("s")).toBeNull();
    expect(shortcutFor({ key: "f", ctrlKey: false, metaKey: false, shiftKey: false })).toBeNull();
  });
  it("names in each hint the chord that is bound", () => {
    for (const [name, chord] of Object.entries(SHORTCUT_KEYS)) {
      const parts = chord.split("+");
      const key = parts[parts.length - 1].toLowerCase();
      const e = { key, ctrlKey: parts.includes("Ctrl"), metaKey: false, shiftKey: parts.includes("Shift"), altKey: parts.includes("Alt") };
      expect(shortcutFor(e), chord).toBe(name);
    }
  });
});

describe("list answers of the poll", () => {
  const a: ItemRow = { id: "a", vault: "v1", kind: "login", title: "A", username: "u" };
  const b: ItemRow = { id: "b", vault: "v1", kind: "note", title: "B" };
  const c: ItemRow = { id: "c", vault: "v2", kind: "login", title: "C", keys: 1 };
  it("keeps the old list when nothing changed, so nothing is drawn again", () => {
    const old = [a, b, c];
    const r = reuseRows(old, [{ ...a }, { ...b }, { ...c }]);
    expect(r.changed).toBe(false);
    expect(r.rows).toBe(old);
  });
  it("keeps the objects of unchanged rows and takes the changed ones", () => {
    const changedB = { ...b, title: "B2" };
    const table: [string, ItemRow[], ItemRow[]][] = [
      ["one row changed", [{ ...a }, changedB, { ...c }], [a, changedB, c]],
      ["a row added", [{ ...a }, { ...b }, { ...c }, { id: "d", vault: "v1", kind: "note" }], [a, b, c, { id: "d", vault: "v1", kind: "note" }]],
      ["a row gone", [{ ...a }, { ...c }], [a, c]],
      ["rows reordered", [{ ...c }, { ...a }, { ...b }], [c, a, b]],
      ["a field added", [{ ...a, hasTotp: true }, { ...b }, { ...c }], [{ ...a, hasTotp: true }, b, c]],
      ["same id in another vault", [{ ...a, vault: "v2" }, { ...b }, { ...c }], [{ ...a, vault: "v2" }, b, c]],
    ];
    for (const [what, next, want] of table) {
      const r = reuseRows([a, b, c], next);
      expect(r.changed, what).toBe(true);
      expect(r.rows, what).toEqual(want);
      r.rows.forEach((row, i) => expect(row === want[i] || !([a, b, c] as ItemRow[]).includes(want[i]), what).toBe(true));
    }
  });
});

describe("view counts", () => {
  it("counts each view as its list does", () => {
    const views: View[] = [{ kind: "all" }, { kind: "wallet" }, { kind: "deleted" }, { kind: "security" }, { kind: "vault", id: "v1" }];
    const counts = viewCounts(views, all, findings, wallets);
    expect(counts).toEqual(views.map((v) => listItems(all, v, "", findings, wallets).length));
  });
});
