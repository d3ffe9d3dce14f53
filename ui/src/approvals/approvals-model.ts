// Requests from AI chats, the browser and new computers: labels, the choice a
// browser request is answered with, and the small texts of the banners.
import type {
  Address,
  AppFillRequest,
  BrowserRequest,
  Candidate,
  Capture,
  CardOption,
  Choice,
  PageEntry,
  VisitedPage,
} from "../api";
export type { Address, AppFillRequest, BrowserRequest, Candidate, Capture, CardOption, PageEntry, VaultOption, VisitedPage } from "../api";

export const BROWSER_ACTIONS: Record<string, { asks: string; approve: string; touchId: boolean }> = {
  fill: { asks: "fill a login", approve: "Fill", touchId: true },
  generate: { asks: "make a new password", approve: "Make and save", touchId: true },
  save_login: { asks: "save the login typed on this page", approve: "Save login", touchId: false },
  save_key: { asks: "save an API key shown on this page", approve: "Save key", touchId: false },
  fill_card: { asks: "fill a card", approve: "Fill", touchId: true },
  new_card: { asks: "make a Ramp card", approve: "Make card", touchId: true },
  session: { asks: "approve a session", approve: "Approve", touchId: true },
};

export const SESSION_ACTIONS: { key: string; label: string; spends?: boolean }[] = [
  { key: "fill", label: "Fill saved logins" },
  { key: "create", label: "Make and save new logins" },
  { key: "keys", label: "Save API keys" },
  { key: "cards", label: "Fill cards", spends: true },
  { key: "new_cards", label: "Make Ramp cards", spends: true },
];

export const SESSION_DURATIONS: { hours: number; label: string }[] = [
  { hours: 1, label: "1 hour" },
  { hours: 8, label: "8 hours" },
  { hours: 24, label: "24 hours" },
  { hours: 0, label: "Until I revoke it or quit Telvar Vault" },
];

export const SESSION_MIN_HOURS = 0.25;
export const SESSION_MAX_HOURS = 24;
export const SESSION_DEFAULT_HOURS = 8;

// The session length a chat proposes, as offered: a finite number of hours
// kept within 0.25..24; none, zero, a negative or a non-number gives 8.
// "Until revoked" is never taken from a chat, only chosen by the person.
export function proposedHours(proposed: unknown): number {
  if (typeof proposed !== "number" || !Number.isFinite(proposed) || proposed <= 0) return SESSION_DEFAULT_HOURS;
  return Math.min(SESSION_MAX_HOURS, Math.max(SESSION_MIN_HOURS, proposed));
}

// The durations of the drop-down; a chat's proposal the list lacks is offered
// too (before "until revoked"), so the drop-down never shows a blank choice.
export function sessionDurations(proposed: unknown): { hours: number; label: string }[] {
  const hours = proposedHours(proposed);
  if (SESSION_DURATIONS.some((d) => d.hours === hours)) return SESSION_DURATIONS;
  const timed = [...SESSION_DURATIONS.filter((d) => d.hours > 0), { hours, label: `${hours} hours` }];
  timed.sort((a, b) => a.hours - b.hours);
  return [...timed, ...SESSION_DURATIONS.filter((d) => d.hours === 0)];
}

export const ASKED_FIELD_LABELS: Record<string, string> = {
  username: "username",
  password: "password",
  totp: "one-time code",
};

export function formatDollars(cents: number): string {
  return "$" + (cents / 100).toFixed(2);
}

export const itemKey = (vault: string, id: string) => `${vault}/${id}`;

export function splitKey(key: string): { vault: string; item: string } {
  const at = key.indexOf("/");
  return at < 0 ? { vault: key, item: "" } : { vault: key.slice(0, at), item: key.slice(at + 1) };
}

export function isBrowserRequest(row: unknown): row is BrowserRequest {
  return !!row && typeof row === "object" && "kind" in row;
}

// Browser requests first, then app fill requests, each in the order given.
export function splitRequests(rows: unknown[]): { browser: BrowserRequest[]; app: AppFillRequest[] } {
  return {
    browser: rows.filter(isBrowserRequest),
    app: rows.filter((r) => !isBrowserRequest(r)) as AppFillRequest[],
  };
}

export function candidateLabel(c: Candidate, withMatch = false): string {
  return (
    c.title +
    (c.username ? ` · ${c.username}` : "") +
    (withMatch && c.match === 1 ? " · related site" : "") +
    (c.shared ? " · shared vault" : "")
  );
}

export function cardLabel(c: CardOption): string {
  return `${c.title} · ending ${c.last4}` + (c.limit ? ` · ${c.limit}` : "") + (c.match === 2 ? " · not linked to this site" : "");
}

// App fill row: the chosen login, and whether a second confirmation is needed.
export function appFillChoice(req: AppFillRequest, picked: string | undefined): string {
  if (picked !== undefined) return picked;
  const first = req.candidates?.[0];
  return first ? itemKey(first.vault, first.id) : "";
}

export function needsSecondConfirm(req: AppFillRequest, chosen: string): boolean {
  if (!req.sensitive) return false;
  return !!req.candidates?.find((c) => itemKey(c.vault, c.id) === chosen)?.shared;
}

export function appFillHeader(req: AppFillRequest): string {
  return `asks to fill the ${ASKED_FIELD_LABELS[req.field] ?? req.field} for `;
}

export type CardState = {
  target: string;
  vault: string;
  limit: string;
  again: boolean;
  hours: number;
  actions: string[];
  sites: string[];
};

export function initialCardState(req: BrowserRequest): CardState {
  const logins = req.candidates ?? [];
  const cards = req.cards ?? [];
  const login = logins.find((c) => c.match === 0) ?? logins[0];
  const card = cards.find((c) => c.match === 0) ?? cards[0];
  let target = "";
  if (req.action === "fill_card" && card) target = itemKey(card.vault, card.id);
  if (req.action === "fill" && login) target = itemKey(login.vault, login.id);
  const preferred = req.action === "save_key" ? req.keyEntry?.vault : req.defaults?.logins;
  const vault = preferred || req.vaults?.[0]?.id || "";
  const limitCents = req.card?.limitCents;
  return {
    target,
    vault,
    limit: req.card && typeof limitCents === "number" ? String(limitCents / 100) : "",
    again: false,
    hours: proposedHours(req.hours),
    actions: req.actions ?? [],
    sites: req.sites ?? [],
  };
}

// Dollars typed by the person as cents; null for nothing usable.
export function limitCentsFrom(text: string): number | null {
  const cents = Math.round(Number(text) * 100);
  return Number.isFinite(cents) && cents !== 0 ? cents : null;
}

export function browserChoice(req: BrowserRequest, st: CardState): Choice {
  switch (req.action) {
    case "fill":
    case "fill_card":
      return splitKey(st.target);
    case "generate":
    case "save_login":
      return st.target ? splitKey(st.target) : { vault: st.vault };
    case "save_key":
      return req.keyEntry?.item && st.vault === req.keyEntry.vault
        ? { vault: st.vault, item: req.keyEntry.item }
        : { vault: st.vault };
    case "new_card":
      return { again: st.again, limitCents: limitCentsFrom(st.limit) };
    case "session":
      return { hours: st.hours, actions: st.actions, sites: st.sites };
    default:
      return {};
  }
}

export function cardBlocked(req: BrowserRequest): boolean {
  return !!req.pageError || (req.action === "new_card" && req.card?.rampConnected !== true);
}

export function approveDisabled(req: BrowserRequest, st: CardState, busy: boolean): boolean {
  if (busy || cardBlocked(req)) return true;
  if ((req.action === "fill" || req.action === "fill_card") && !st.target) return true;
  return req.action === "session" && (st.sites.length === 0 || st.actions.length === 0);
}

export function approveCaption(action: string): string {
  const a = BROWSER_ACTIONS[action];
  if (!a) return "Approve";
  return a.approve + (a.touchId ? " with Touch ID" : "");
}

export function toggleAction(actions: string[], key: string, on: boolean): string[] {
  const rest = actions.filter((a) => a !== key);
  return on ? [...rest, key] : rest;
}

export function pageDomain(req: { page?: { address?: Address }; site?: string }): string {
  return req.page?.address?.domain || req.site || "";
}

// Session approvals as the browser settings list them.
export function grantUntilText(g: { until?: number | null; uses?: number; last?: string | null }, dateTime: (ms: number) => string): string {
  const uses = g.uses ?? 0;
  return (
    (g.until == null ? "Until revoked or Telvar Vault quits" : `Until ${dateTime(g.until)}`) +
    ` · used ${uses} ` +
    (uses === 1 ? "time" : "times") +
    (g.last ? ` · last: ${g.last}` : "")
  );
}

export function sessionActionLabels(actions: string[]): string {
  return actions.map((a) => SESSION_ACTIONS.find((s) => s.key === a)?.label ?? a).join(", ");
}

export function capturePreferred(c: Capture) {
  return (c.matches ?? []).find((m) => m.sameUser && m.writable) ?? null;
}

export function captureChoice(c: Capture, picked: string | undefined): string {
  if (picked !== undefined) return picked;
  const p = capturePreferred(c);
  if (p) return itemKey(p.vault, p.id);
  return "new:" + (c.defaultVault || c.vaults?.[0]?.id || "");
}

export function captureHeading(c: Capture): string {
  return (capturePreferred(c) ? "Update the password" : "Save this login") + (c.username ? ` for ${c.username}` : "") + "?";
}

export function captureSaveArgs(key: string): { vault: string; item: string | null } {
  return key.startsWith("new:") ? { vault: key.slice(4), item: null } : splitKey(key);
}

export function pageEntry(p: VisitedPage, picked: string | undefined): PageEntry | null {
  const writable = (p.entries ?? []).filter((e) => e.writable);
  if (picked !== undefined) {
    const found = writable.find((e) => itemKey(e.vault, e.id) === picked);
    if (found) return found;
  }
  return writable[0] ?? null;
}

export function isUnrelated(e: PageEntry | null): boolean {
  return !!e && !e.matches && (e.sites ?? []).length > 0;
}

export function pageEntryLabel(e: PageEntry): string {
  const sites = (e.sites ?? []).slice(0, 2);
  return (
    e.title +
    (e.username ? ` · ${e.username}` : "") +
    (!e.matches && sites.length ? ` · for ${sites.join(", ")}` : "") +
    (e.already ? " · already has it" : "")
  );
}

export function lookAlikeWarning(e: PageEntry, domain: string): string {
  return `“${e.title}” is for ${(e.sites ?? []).slice(0, 2).join(", ")}, not ${domain}. A look-alike site can steal a password. Add it only if you are sure this page belongs to the same account.`;
}

export function scopeLabel(scope: string, a: Address): string {
  if (scope === "host") return `Only ${a.sub ?? ""}${a.domain ?? ""}`;
  if (scope === "exact") return "Only this address";
  return `The whole site (${a.domain ?? ""})`;
}

export function newMacName(label: string | undefined): string {
  return label || "A new Mac";
}

export function newMacToast(label: string | undefined): string {
  return `${label || "The new Mac"} is being set up`;
}

export const NEW_MAC_CHANGED = "The new Mac's request changed while you compared its words. Compare them again.";

// Whether a listed link request is still the one whose words were shown.
export function sameLinkRequest(a: { words?: string[]; check?: unknown }, b: { words?: string[]; check?: unknown }): boolean {
  return JSON.stringify(a.words ?? []) === JSON.stringify(b.words ?? []) && JSON.stringify(a.check ?? null) === JSON.stringify(b.check ?? null);
}
