import {
  Activity,
  AlertTriangle,
  ArrowRight,
  Braces,
  Copy,
  FileText,
  Link2,
  Split,
} from "lucide-react";
import { useEffect, useState } from "react";
import { api, type TimelineEvent } from "../api";
import { Badge } from "../shared/atoms";
import { ErrorLine } from "../shared/busy";
import { errorText } from "../errors";
import { ITEM_KINDS, PASSKEY_INTERNAL_FIELDS, fieldLabel, formatDateTime, groupSections, relativeTime, rotateState } from "./kinds";
import { ClickToCopy, SecretValue } from "./secrets";
import { useStore } from "../store";
import type { Field } from "./editor-model";
import { Outside } from "../shared/outside-text";

export const SECTION_PART_LABELS: Record<string, string> = {
  var: "Variable",
  scope: "Scope",
  created: "Created",
  expires: "Expires",
  rotateBy: "Rotate by",
  providerId: "Key ID",
  notes: "Notes",
};
export const TIMELINE_LABELS: Record<string, string> = {
  created: "Created",
  changed: "Changed",
  deleted: "Deleted",
  restored: "Restored",
  merged: "Joined changes",
};

export function ApiKeySections({ vault, id, fields }: { vault: string; id: string; fields: Field[] }) {
  const { s, set, loadItems, toast } = useStore();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const sections = groupSections(fields);
  if (sections.length === 0) return null;
  return (
    <div className="flex flex-col gap-2">
      <div className="text-10 font-semibold tracking-wide text-v-subtle uppercase">API keys</div>
      {sections.map((sec) => {
        const label = sec.parts.label || "Key";
        const rotate = rotateState(sec.parts.rotateBy);
        return (
          <div key={sec.id} className="rounded-lg border border-v-edge bg-v-card p-3 text-12">
            <div className="mb-1 flex items-center gap-2">
              <span className="font-semibold">{label}</span>
              {sec.parts.var && <Badge>{sec.parts.var}</Badge>}
              {rotate === "late" && (
                <Badge tone="danger" icon={<AlertTriangle size={10} />}>
                  Rotate now
                </Badge>
              )}
              {rotate === "soon" && <Badge tone="warn">Rotate soon</Badge>}
            </div>
            {sec.parts.ref ? (
              <div className="flex items-center gap-1">
                <Link2 size={12} /> Moved to its own item.
                <button
                  type="button"
                  className="inline-flex items-center gap-0.5 text-v-brand"
                  onClick={() => {
                    const target = sec.parts.ref.split("/")[1];
                    if (s.items.some((i) => i.id === target)) set((o) => ({ ...o, view: { kind: "all" }, selected: target, editing: null }));
                  }}
                >
                  Open <ArrowRight size={11} />
                </button>
              </div>
            ) : (
              <>
                {sec.parts.value !== undefined && (
                  <div className="flex items-center gap-2 py-0.5">
                    <div className="w-[110px] shrink-0 text-v-muted">Key</div>
                    <SecretValue value={sec.parts.value} label={label} />
                  </div>
                )}
                {Object.entries(sec.parts)
                  .filter(([p]) => p !== "var" && SECTION_PART_LABELS[p])
                  .map(([p, v]) => (
                    <div key={p} className="flex items-center gap-2 py-0.5">
                      <div className="w-[110px] shrink-0 text-v-muted">{SECTION_PART_LABELS[p]}</div>
                      <ClickToCopy label={SECTION_PART_LABELS[p]} shown={v} text={v} />
                    </div>
                  ))}
                <button
                  type="button"
                  className="vbtn mt-1"
                  disabled={busy}
                  title="Make this key an item of its own, for example to share it without the rest of the entry. Environments keep working."
                  onClick={async () => {
                    setBusy(true);
                    setError(null);
                    try {
                      const a = await api.moveSection(vault, id, sec.id, null);
                      await loadItems(true);
                      toast(`${label} is now its own item`);
                      if (a?.id) set((o) => ({ ...o, selected: a.id }));
                    } catch (e) {
                      setError(errorText(e));
                    } finally {
                      setBusy(false);
                    }
                  }}
                >
                  <Split size={12} /> Move to its own item
                </button>
              </>
            )}
          </div>
        );
      })}
      <ErrorLine text={error} />
    </div>
  );
}

type EnvRow = { var: string; ok: boolean; label?: string; problem?: string };

export function EnvVariablesView({ vault, id, reloadKey }: { vault: string; id: string; reloadKey: string }) {
  const { s, toast } = useStore();
  const [rows, setRows] = useState<EnvRow[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copying, setCopying] = useState(false);
  useEffect(() => {
    let current = true;
    api
      .envRows(vault, id)
      .then((a: any) => current && (setRows(a?.rows ?? a ?? []), setFailure(null)))
      .catch((e) => current && setFailure(errorText(e)));
    return () => {
      current = false;
    };
  }, [vault, id, reloadKey]);
  if (failure) return <ErrorLine text={failure} />;
  if (!rows) return null;
  const n = rows.length;
  const broken = rows.filter((r) => !r.ok).length;
  const seconds = Number((s.prefs as any).clipboardSeconds ?? 30);
  return (
    <div className="rounded-lg border border-v-edge bg-v-card p-3 text-12">
      <div className="mb-2 flex items-center gap-2">
        <Braces size={13} />
        <span className="flex-1">
          {n} {n === 1 ? "variable" : "variables"}
        </span>
        <button
          type="button"
          className="vbtn vbtn-primary"
          disabled={copying || n === 0}
          title="Copies KEY='value' lines with the current values, to the concealed clipboard."
          onClick={async () => {
            setCopying(true);
            setError(null);
            try {
              const a = await api.envCopy(vault, id, seconds);
              const count = a?.count ?? 0;
              toast(`.env copied: ${count} ${count === 1 ? "variable" : "variables"} (clears in ${seconds} s)`);
              if (a?.problems?.length) setError(`Left out: ${a.problems.join("; ")}`);
            } catch (e) {
              setError(errorText(e));
            } finally {
              setCopying(false);
            }
          }}
        >
          <Copy size={12} /> Copy as .env
        </button>
      </div>
      {n === 0 ? (
        <div className="text-v-muted">No variables yet. Edit the environment to add some.</div>
      ) : (
        rows.map((r) => (
          <div key={r.var} className="flex items-center gap-2 py-0.5">
            <div className="w-[180px] shrink-0 truncate font-mono">{r.var}</div>
            {r.ok ? (
              <span className="flex items-center gap-1 text-v-muted">
                <Link2 size={11} /> {r.label}
              </span>
            ) : (
              <span className="flex items-center gap-1 text-v-danger">
                <AlertTriangle size={11} /> {r.problem}
              </span>
            )}
          </div>
        ))
      )}
      {broken > 0 && (
        <div className="mt-1 text-v-warn">{broken} variable(s) point at something that is gone. Edit the environment to fix them.</div>
      )}
      <ErrorLine text={error} />
      <div className="mt-1 text-11 text-v-subtle">
        Each variable points at a field in another entry. The value is read when you copy, so a rotated key is always the current one.
      </div>
    </div>
  );
}

// Field names as the activity list writes them.
export function fieldList(names: string[], passkey: boolean): string {
  let list = passkey ? names.filter((n) => !(PASSKEY_INTERNAL_FIELDS as readonly string[]).includes(n)) : names;
  if (list.length > 1) list = list.filter((n) => n !== "title");
  return list.map(fieldLabel).join(", ");
}


export function ActivityList({ vault, id, reloadKey, passkey }: { vault: string; id: string; reloadKey: string; passkey: boolean }) {
  const [open, setOpen] = useState(false);
  const [events, setEvents] = useState<TimelineEvent[] | null>(null);
  useEffect(() => {
    if (!open) return;
    let current = true;
    api
      .timeline(vault, id)
      .then((a) => current && setEvents(a?.events ?? []))
      .catch(() => current && setEvents([]));
    return () => {
      current = false;
    };
  }, [open, vault, id, reloadKey]);
  return (
    <div>
      <button type="button" className="vbtn" onClick={() => setOpen((o) => !o)}>
        <Activity size={12} /> Activity
      </button>
      {open && (
        <div className="mt-2 rounded-lg border border-v-edge bg-v-card p-2 text-12">
          {events === null
            ? "Loading…"
            : events.map((e) => {
                const changed = e.kind === "changed" || e.kind === "merged" ? fieldList(e.changed ?? [], passkey) : "";
                const removed = fieldList(e.removed ?? [], passkey);
                return (
                  <div key={e.rev} className="py-1">
                    <div>
                      {TIMELINE_LABELS[e.kind] ?? e.kind}
                      {changed && (
                        <>
                          {" "}
                          <b>{changed}</b>
                        </>
                      )}
                      {removed && <span className="text-v-muted"> · removed {removed}</span>}
                    </div>
                    <div className="text-11 text-v-subtle">
                      {formatDateTime(e.at)} · {e.deviceLabel}
                    </div>
                  </div>
                );
              })}
        </div>
      )}
    </div>
  );
}

type Draft = { key: string; at?: number; data?: unknown };

// The stored draft object of a `vault_drafts` row; a text is read as JSON.
export function parseDraft(d: Draft): any {
  if (typeof d.data === "string") {
    try {
      return JSON.parse(d.data);
    } catch {
      return null;
    }
  }
  return d.data && typeof d.data === "object" ? d.data : null;
}

export function DraftsBanner() {
  const { s, set } = useStore();
  const [drafts, setDrafts] = useState<Draft[]>([]);
  const phase = s.status?.phase;
  useEffect(() => {
    let current = true;
    api
      .drafts()
      .then((a: any) => current && setDrafts(Array.isArray(a) ? a : (a?.drafts ?? [])))
      .catch(() => current && setDrafts([]));
    return () => {
      current = false;
    };
  }, [s.draftsRev, phase]);
  const editing = s.editing;
  let openKey: string | null = null;
  if (editing && "id" in editing) {
    const row = s.items.find((i) => i.id === editing.id);
    if (row) openKey = `${row.vault}/${row.id}`;
  } else if (editing && "kind" in editing) openKey = `new:${editing.kind}`;
  const shown = drafts.filter((d) => d.key !== openKey);
  if (shown.length === 0) return null;
  return (
    <div className="mx-6 mt-3 flex flex-col gap-1 rounded-lg border border-v-edge bg-v-card p-2 text-12">
      {shown.map((d) => {
        const data = parseDraft(d) ?? {};
        const row = data.item ? s.items.find((i) => i.id === data.item && i.vault === data.vault) : null;
        const gone = !!data.item && (!row || row.deleted);
        const kindLabel = ITEM_KINDS[data.kind]?.label;
        return (
          <div key={d.key} className="flex flex-wrap items-center gap-x-2 gap-y-1">
            <FileText size={13} className="shrink-0 text-v-warn" />
            {/* The text keeps a line of its own when the buttons do not fit beside it. */}
            <div className="min-w-[14rem] flex-1 break-words">
              {data.item ? (
                <>
                  Unsaved changes to{" "}
                  <b>
                    <Outside text={data.title} />
                  </b>
                </>
              ) : kindLabel ? (
                `New ${kindLabel.toLowerCase()}`
              ) : (
                "New item"
              )}
              {" · "}
              {relativeTime(d.at)}
              {gone && " · the item was deleted since"}
            </div>
            <div className="ml-auto flex shrink-0 gap-2">
            {!gone && (
              <button
                type="button"
                className="vbtn"
                onClick={() =>
                  set((o) => ({
                    ...o,
                    selected: data.item ?? o.selected,
                    editing: data.item ? { id: data.item, draft: data } : { kind: data.kind, vault: data.vault ?? undefined, draft: data },
                  }))
                }
              >
                Review and save
              </button>
            )}
            <button
              type="button"
              className="vbtn"
              onClick={() => {
                api
                  .draftDiscard(d.key)
                  .catch(() => {})
                  .finally(() => set((o) => ({ ...o, draftsRev: o.draftsRev + 1 })));
              }}
            >
              Discard
            </button>
            </div>
          </div>
        );
      })}
    </div>
  );
}
