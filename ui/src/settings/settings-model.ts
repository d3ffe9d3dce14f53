// Texts and small rules of the settings sheet: choices, import, restore,
// backups, sync health and forgetting this Mac.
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

// Base64 of a file's bytes, built 32 KiB at a time.
export async function fileToBase64(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let text = "";
  for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(text);
}
