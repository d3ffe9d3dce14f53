import {
  ITEM_KINDS,
  PASSKEY_INTERNAL_FIELDS,
  fieldLabel,
  rulesToText,
  type FieldKind,
  type KeySection,
  type WebsiteRule,
} from "./kinds";

export type Field = { name: string; value: string; kind: string };
export type EditorRow = {
  key: string;
  name: string;
  label: string;
  kind: string;
  value: string;
  custom: boolean;
  placeholder?: string;
};
export type EnvRef = { vault: string; item: string; field: string };
export type EnvVariable = { var: string; ref: EnvRef };
export type FieldConflict = { name: string; mine: string; theirs: string; kind: string };
export type DraftData = {
  vault: string | null;
  item: string | null;
  kind: string;
  title: string;
  values: Record<string, [string, string]>;
  base: Record<string, string>;
};

export const WEBSITE_KINDS = ["login", "apiKey", "recoveryCodes", "passkey"] as const;
export const KEY_SECTION_KINDS = ["login", "apiKey", "note"] as const;

export function isStructuralField(name: string): boolean {
  return name === "urls" || name === "look" || name.startsWith("section:") || name.startsWith("env:");
}

export function editorRows(fields: Field[], kind: string): EditorRow[] {
  const specs = ITEM_KINDS[kind]?.fields ?? [];
  const byName = new Map(fields.map((f) => [f.name, f]));
  const rows: EditorRow[] = specs.map((spec) => {
    const row: EditorRow = {
      key: spec.name,
      name: spec.name,
      label: spec.label,
      kind: spec.kind,
      value: byName.get(spec.name)?.value ?? "",
      custom: false,
    };
    if (spec.placeholder !== undefined) row.placeholder = spec.placeholder;
    return row;
  });
  const specNames = new Set(specs.map((s) => s.name));
  for (const f of fields) {
    if (specNames.has(f.name) || isStructuralField(f.name)) continue;
    if (kind === "passkey" && (PASSKEY_INTERNAL_FIELDS as readonly string[]).includes(f.name)) continue;
    rows.push({
      key: f.name,
      name: f.name,
      label: fieldLabel(f.name),
      kind: f.kind,
      value: f.value,
      custom: f.name.startsWith("custom:"),
    });
  }
  return rows;
}

export type EditorParts = {
  rows: EditorRow[];
  rules?: WebsiteRule[];
  sections?: KeySection[];
  env?: EnvVariable[];
  look?: string | null;
  isCard?: boolean;
  passkeyInternal?: Field[];
};

function sectionPartKind(part: string): FieldKind {
  if (part === "value") return "secret";
  if (part === "notes") return "notes";
  return "text";
}

export function assembleFields(parts: EditorParts): Field[] {
  const out: Field[] = [];
  for (const row of parts.rows) {
    const name = row.custom ? (row.label.trim() ? `custom:${row.label.trim()}` : "") : row.name;
    let value: string;
    if (row.kind === "notes") value = row.value.replace(/\s+$/u, "");
    else if (row.kind === "secret" && row.value.includes("\n")) value = row.value;
    else value = row.value.trim();
    if (!name || !value) continue;
    out.push({ name, value, kind: row.kind });
  }
  const urls = rulesToText(parts.rules ?? []);
  if (urls) out.push({ name: "urls", value: urls, kind: "url" });
  for (const section of parts.sections ?? []) {
    for (const [part, value] of Object.entries(section.parts)) {
      if (!value) continue;
      out.push({ name: `section:${section.id}:${part}`, value, kind: sectionPartKind(part) });
    }
  }
  for (const v of parts.env ?? []) {
    if (!v.var) continue;
    out.push({
      name: `env:${v.var}`,
      value: JSON.stringify({ vault: v.ref.vault, item: v.ref.item, field: v.ref.field }),
      kind: "text",
    });
  }
  if (parts.isCard && parts.look) out.push({ name: "look", value: parts.look, kind: "text" });
  for (const f of parts.passkeyInternal ?? []) out.push(f);
  return out;
}

export function titleMissing(fields: Field[]): boolean {
  return !fields.some((f) => f.name === "title");
}

export function draftKey(vault: string | null | undefined, item: string | null | undefined, kind: string): string {
  return vault && item ? `${vault}/${item}` : `new:${kind}`;
}

export function draftValues(fields: Field[]): Record<string, [string, string]> {
  const values: Record<string, [string, string]> = {};
  for (const f of fields) values[f.name] = [f.value, f.kind];
  return values;
}

export function rebaseDraft(
  draft: Pick<DraftData, "values" | "base">,
  item: { fields: Field[] } | null,
): { fields: Field[]; conflicts: FieldConflict[] } {
  if (!item) {
    return {
      fields: Object.entries(draft.values).map(([name, [value, kind]]) => ({ name, value, kind })),
      conflicts: [],
    };
  }
  const names: string[] = [];
  const seen = new Set<string>();
  const now = new Map(item.fields.map((f) => [f.name, f]));
  for (const name of [...Object.keys(draft.values), ...Object.keys(draft.base ?? {}), ...item.fields.map((f) => f.name)]) {
    if (seen.has(name)) continue;
    seen.add(name);
    names.push(name);
  }
  const fields: Field[] = [];
  const conflicts: FieldConflict[] = [];
  for (const name of names) {
    const mine = draft.values[name]?.[0] ?? "";
    const base = draft.base?.[name] ?? "";
    const theirs = now.get(name)?.value ?? "";
    const kind = draft.values[name]?.[1] ?? now.get(name)?.kind ?? "text";
    let result: string;
    if (mine === base) {
      result = theirs;
    } else {
      result = mine;
      if (theirs !== base && theirs !== mine) conflicts.push({ name, mine, theirs, kind });
    }
    if (result) fields.push({ name, value: result, kind });
  }
  return { fields, conflicts };
}

// Field name → value, the form a draft's base takes.
export function fieldValues(fields: Field[]): Record<string, string> {
  return Object.fromEntries(fields.map((f) => [f.name, f.value]));
}

// Whether the stored fields differ from the base an edit started from.
export function changedSince(base: Record<string, string>, fields: Field[]): boolean {
  const now = fieldValues(fields);
  const names = new Set([...Object.keys(base), ...Object.keys(now)]);
  for (const n of names) if ((base[n] ?? "") !== (now[n] ?? "")) return true;
  return false;
}

// What the conflict chooser shows for a value.
export function conflictShown(value: string, kind: string): string {
  if (kind === "secret") return "•".repeat(Math.min(12, Math.max(8, value.length)));
  return value || "(empty)";
}

// Applies "Use theirs" choices to the rebased fields.
export function applyConflictChoices(fields: Field[], conflicts: FieldConflict[], useTheirs: Set<string>): Field[] {
  const out = fields.map((f) => ({ ...f }));
  for (const c of conflicts) {
    if (!useTheirs.has(c.name)) continue;
    const i = out.findIndex((f) => f.name === c.name);
    if (c.theirs === "") {
      if (i >= 0) out.splice(i, 1);
    } else if (i >= 0) out[i].value = c.theirs;
    else out.push({ name: c.name, value: c.theirs, kind: c.kind });
  }
  return out;
}

// Variable names: typing upper-cases and turns anything else into "_".
export function cleanVarName(text: string): string {
  return text.toUpperCase().replace(/[^A-Z0-9_]/g, "_");
}

export function uniqueVarName(wanted: string, taken: string[]): string {
  const used = new Set(taken);
  if (!used.has(wanted)) return wanted;
  for (let n = 2; ; n++) {
    const name = `${wanted}_${n}`;
    if (!used.has(name)) return name;
  }
}

export function variableNameProblem(name: string): string | null {
  if (name === "" || name.length > 100 || /^[0-9]/.test(name) || !/^[A-Z0-9_]+$/.test(name)) {
    return `"${name}" is not a variable name: use A-Z, 0-9 and _.`;
  }
  return null;
}

export function envRefsOfFields(fields: Field[]): EnvVariable[] {
  const out: EnvVariable[] = [];
  for (const f of fields) {
    if (!f.name.startsWith("env:")) continue;
    // A value from a backup or another device may be any JSON: only an object
    // naming a vault, an item and a field is a reference.
    let ref: unknown;
    try {
      ref = JSON.parse(f.value);
    } catch {
      continue;
    }
    if (typeof ref !== "object" || ref === null) continue;
    // The object form, or the array form [vault, item, field] the app also reads.
    const [vault, item, field] = Array.isArray(ref)
      ? ref.length === 3
        ? ref
        : []
      : [(ref as Record<string, unknown>).vault, (ref as Record<string, unknown>).item, (ref as Record<string, unknown>).field];
    if (typeof vault !== "string" || typeof item !== "string" || typeof field !== "string") continue;
    out.push({ var: f.name.slice(4), ref: { vault, item, field } });
  }
  return out.sort((a, b) => a.var.localeCompare(b.var));
}

export function duplicateGroupTitle(group: { title?: string | null }[]): string {
  return group.map((g) => g.title || "Untitled").join(" · ");
}

export function strengthLabel(bits: number): { word: string; tone: "warn" | "brand" | "ok" } {
  if (bits < 50) return { word: "Weak", tone: "warn" };
  if (bits < 75) return { word: "Good", tone: "brand" };
  return { word: "Strong", tone: "ok" };
}

export function alsoFillsText(names: string[]): string {
  const more = names.length > 6 ? ` and ${names.length - 6} more` : "";
  return `Also fills on ${names.slice(0, 6).join(", ")}${more}: these sites share one sign-in.`;
}

export function minCount(text: string): number {
  const n = Math.floor(Number(text));
  return Number.isFinite(n) && n >= 1 ? n : 1;
}
