// Texts and small rules of the settings, vault, sharing and merge sheets.
import { rulesFromText, type WebsiteRule } from "./kinds";

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export const CLIPBOARD_CHOICES = [15, 30, 60, 90, 180];
export const OLD_DAY_CHOICES = [180, 365, 730, 1095];

export function oldDaysLabel(days: number): string {
  if (days < 365) return `${days} days`;
  return `${days / 365} ${days === 365 ? "year" : "years"}`;
}

export function importNotice(a: { imported: number; skipped: number; source: string }): string {
  return `Imported ${a.imported} from ${a.source}` + (a.skipped ? `, skipped ${a.skipped}` : "");
}

// Rows of a CSV file below its header line (a quoted cell may hold line
// breaks; blank lines are not rows).
export function csvRowCount(text: string): number {
  let rows = 0;
  let quoted = false;
  let filled = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '"') quoted = !quoted;
    if (!quoted && (c === "\n" || c === "\r")) {
      if (filled) rows += 1;
      filled = false;
    } else filled = true;
  }
  if (filled) rows += 1;
  return Math.max(0, rows - 1);
}

const counts = new Intl.NumberFormat("en-US");

export function importProgress(rows: number): string {
  return `Importing ${counts.format(rows)} ${rows === 1 ? "row" : "rows"}…`;
}

export function restoreNotice(a: { imported: number; skipped: number }): string {
  return `Restored ${plural(a.imported, "item", "items")}` + (a.skipped ? `, ${a.skipped} already here` : "");
}

// Turns the Keep field's text into a number; an empty field gives 0.
export function keepFromText(text: string): number {
  const n = Number(text);
  return Number.isFinite(n) ? n : 0;
}

export type Diagnostics = {
  outbox?: number;
  gaps?: unknown[];
  rejected?: { reason?: string }[];
  refusedByServer?: { error?: string }[] | null;
  accountId?: string;
  deviceId?: string;
};
export type HealthLine = { tone: "plain" | "warn" | "danger" | "ok" | "mono"; text: string };

export function healthLines(d: Diagnostics): HealthLine[] {
  const gaps = d.gaps ?? [];
  const rejected = d.rejected ?? [];
  const refused = d.refusedByServer ?? [];
  const lines: HealthLine[] = [{ tone: "plain", text: `Changes waiting to sync: ${d.outbox ?? 0}` }];
  if (gaps.length)
    lines.push({
      tone: "warn",
      text: `Missing changes from ${gaps.length} device(s). Usually a sync still in progress; if it lasts, the server may be holding changes back.`,
    });
  if (rejected.length)
    lines.push({
      tone: "danger",
      text: `${rejected.length} change(s) failed their signature check and are ignored: ${rejected.map((r) => r.reason ?? "").join("; ")}`,
    });
  if (refused.length)
    lines.push({ tone: "danger", text: `The server refused ${refused.length} change(s): ${refused.map((r) => r.error ?? "").join("; ")}` });
  if (!gaps.length && !rejected.length && !refused.length) lines.push({ tone: "ok", text: "Everything checks out." });
  lines.push({ tone: "mono", text: `account ${d.accountId ?? ""} · device ${d.deviceId ?? ""}` });
  return lines;
}

export function forgetText(localOnly: boolean): string {
  return localOnly
    ? "Your vault is on this Mac only, so everything in it is lost for good, and the Emergency Kit cannot bring it back. Make a backup first."
    : "Its keys and its link to your vault are deleted from this Mac, and it is removed from your devices. Your vault stays on your other devices. To use it here again you need the recovery phrase from your Emergency Kit.";
}

export function lastBackupText(lastAt: number | null | undefined, lastPath: string | null | undefined, dateTime: (ms: number | null | undefined) => string): string {
  return `Last automatic backup: ${dateTime(lastAt)}` + (lastPath ? ` — ${lastPath}` : "");
}

// Vaults.
export const VAULT_COLOURS = ["#3794ff", "#2bb5a0", "#5fb85f", "#d6b53c", "#e08a3c", "#e06c6c", "#a77bdc", "#8e8e93"];
export const VAULT_KINDS = [
  { id: "personal", label: "Personal", text: "Logins, keys and notes for you." },
  { id: "wallet", label: "Wallet", text: "Cards and bank accounts. Kept out of All items." },
  { id: "shared", label: "Shared", text: "For people you share it with, in Sync & sharing." },
];

export const itemsText = (n: number) => plural(n, "item", "items");

export function deleteStepText(n: number): string {
  return `This deletes the vault and its ${n} ${n === 1 ? "item" : "items"} on every device. A backup of all your vaults is saved first. Type `;
}

// The typed name must equal the vault's name exactly, after trimming.
export function canDeleteWith(typed: string, name: string): boolean {
  return typed.trim() === name;
}

export function lastPathPart(path: string | null | undefined): string {
  const parts = (path ?? "").split("/");
  return parts[parts.length - 1];
}

export function moveKindLabel(kind: string | undefined): string {
  if (kind === "wallet") return "Wallet";
  if (kind === "shared") return "Shared";
  return "Only you";
}

export type PlacesAnswer = {
  owner?: boolean;
  shared?: boolean;
  localAvailable?: boolean;
  places?: { place: string; kind: string; label: string; home?: boolean; connected?: boolean; reachable?: boolean }[];
  servers?: { place: string; id: string; label?: string; connected?: boolean }[];
};

export function placeOptions(p: PlacesAnswer): { value: string; label: string }[] {
  const opts = (p.servers ?? []).map((s) => ({
    value: s.place,
    label: (s.label || s.place) + (s.connected === false ? " (offline)" : ""),
  }));
  if (p.localAvailable) opts.push({ value: "local", label: "This Mac only (no server)" });
  return opts;
}

export function placesNote(p: PlacesAnswer): string {
  if (p.shared) return "A shared vault stays on the server it is shared from.";
  const places = p.places ?? [];
  if ((p.servers ?? []).length === 0 && places.every((x) => x.kind === "local"))
    return "Kept on this Mac only. To sync it, connect this Mac to a Telvar server in the Telvar app first.";
  return "Every place holds the whole vault, encrypted. Edits go to every place this Mac can reach; the others catch up later. No server learns where else the vault is kept.";
}

export const copiedText = (n: number) => `Copied ${n} ${n === 1 ? "change" : "changes"} there`;

// Sharing.
export const ROLE_LABELS: Record<string, string> = { viewer: "Can view", editor: "Can edit", owner: "Owner" };

export function invitationSubtitle(people: number, role: string): string {
  return `${people}${people === 1 ? " person in it." : " people in it."}${role === "viewer" ? " You can view it." : " You can edit it."}`;
}

export function roleChangedText(name: string, role: string): string {
  return role === "viewer" ? `${name} can now only view` : `${name} can now edit`;
}

// Share is allowed unless words are required and not compared, or the keys changed and the box is not ticked.
export function canShare(o: { busy: boolean; required: boolean; contact?: string; ticked: boolean }): boolean {
  if (o.busy) return false;
  if (o.required && o.contact !== "verified" && !o.ticked) return false;
  if (o.contact === "changed" && !o.ticked) return false;
  return true;
}

// Merging duplicates.
export type MergeItem = { id: string; fields: { name: string; value: string; kind: string }[]; updated?: number; updatedBy?: string };

export function fieldValue(item: MergeItem, name: string): string {
  return item.fields.find((f) => f.name === name)?.value ?? "";
}

export function itemTitle(item: MergeItem): string {
  return item.fields.find((f) => f.name === "title")?.value || "Untitled";
}

// What tells one of several same-titled logins from the others: its user
// name, when it was last changed and on which device.
export function mergeChoiceDetail(item: MergeItem, when: (ms: number) => string): string {
  const parts = [fieldValue(item, "username")];
  if (item.updated) parts.push(`changed ${when(item.updated)}`);
  if (item.updatedBy) parts.push(`on ${item.updatedBy}`);
  return parts.filter(Boolean).join(" · ");
}

export function differingFields(items: MergeItem[]): string[] {
  const names = new Set<string>();
  for (const it of items) for (const f of it.fields) if (f.name !== "urls") names.add(f.name);
  return [...names]
    .filter((n) => new Set(items.map((it) => fieldValue(it, n))).size > 1)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export function joinedRules(items: MergeItem[]): WebsiteRule[] {
  const seen = new Set<string>();
  const out: WebsiteRule[] = [];
  for (const it of items)
    for (const r of rulesFromText(fieldValue(it, "urls"))) {
      const k = JSON.stringify([r.match, r.pattern]);
      if (seen.has(k)) continue;
      seen.add(k);
      out.push(r);
    }
  return out;
}

// Field kinds the merge sheet masks until "Show hidden values" is on: secrets,
// one-time-code setup keys and notes.
export function hiddenInMerge(kind: string | undefined): boolean {
  return kind === "secret" || kind === "totp" || kind === "notes";
}

export function maskedSecret(value: string): string {
  return "•".repeat(Math.min(12, Math.max(8, value.length)));
}

export function mergePicks(fields: string[], picks: Record<string, string>, keep: string): Record<string, string> {
  return Object.fromEntries(fields.map((f) => [f, picks[f] ?? keep]));
}

// Joining the main vault.
export type MergePreview = {
  moves?: { name: string; items: number; deleted: number }[];
  mainVaults?: string[];
  serverLabel?: string;
  sharedWithMe?: string[];
  wasShared?: string[];
  publishedOn?: string[];
  unmovable?: number;
  drafts?: boolean;
};

export function moveSum(p: MergePreview): number {
  return (p.moves ?? []).reduce((n, m) => n + (m.items ?? 0) + (m.deleted ?? 0), 0);
}

export function joinConfirmText(sum: number): string {
  return `${sum} ${sum === 1 ? "item moves" : "items move"} into your main vault, and this Mac then uses it. This Mac's current Emergency Kit stops working: keep the one for your main vault.`;
}

export function movedToast(a: { copied?: number; touchIdError?: string }): string {
  if (a.touchIdError) return `Touch ID is not available yet: ${a.touchIdError}`;
  const n = a.copied ?? 0;
  return `Moved ${n} ${n === 1 ? "item" : "items"} into your main vault`;
}

export function moveLine(m: { items: number; deleted: number }): string {
  return itemsText(m.items) + (m.deleted > 0 ? ` · ${m.deleted} deleted` : "");
}

export function previewWarnings(p: MergePreview): string[] {
  const out: string[] = [];
  const list = (xs: string[] | undefined) => (xs ?? []).join(", ");
  if ((p.sharedWithMe ?? []).length) out.push(`Shared with you, and not moved: ${list(p.sharedWithMe)}. Ask the owner to share it with your main vault.`);
  if ((p.wasShared ?? []).length) out.push(`You shared ${list(p.wasShared)}: the items move, but share the new vault with those people again.`);
  if ((p.publishedOn ?? []).length) out.push(`This Mac's old vault stays on ${list(p.publishedOn)} until you reset it there (Vault page in Telvar).`);
  const n = p.unmovable ?? 0;
  if (n > 0) out.push(`${n} ${n === 1 ? "item was" : "items were"} made by a newer Telvar Vault and cannot move. Update Telvar first to keep them.`);
  if (p.drafts) out.push("Unsaved edits waiting on this Mac are dropped.");
  return out;
}

// Base64 of a file's bytes, built 32 KiB at a time.
export async function fileToBase64(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let text = "";
  for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(text);
}
