// Texts and small rules of the sheets that merge duplicates and join the main vault.
import { rulesFromText, type WebsiteRule } from "./kinds";
import { itemsText } from "../sharing/sharing-model";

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

export function movedToast(a: { copied?: number; touchIdError?: string | null }): string {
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
