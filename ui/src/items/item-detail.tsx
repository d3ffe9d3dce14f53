import { AlertTriangle, ArrowRightLeft, ExternalLink, History, Pencil, Trash2 } from "lucide-react";
import { RampCardPanel } from "../settings/browser-settings";
import { useEffect, useRef, useState } from "react";
import { api } from "../api";
import { Badge, LetterAvatar } from "../shared/atoms";
import { BusyButton, ErrorLine, useBusy } from "../shared/busy";
import { askConfirm } from "../shared/dialogs";
import { errorText } from "../errors";
import {
  CARD_FACE_FIELDS,
  ITEM_KINDS,
  PASSKEY_INTERNAL_FIELDS,
  RULE_KIND_LABELS,
  colourForText,
  fieldLabel,
  formatDateTime,
  hostOf,
  relativeTime,
  ruleLink,
  rulePatterns,
  rulesFromText,
} from "./kinds";
import { AuditContext, ClickToCopy, NotesValue, OneTimeCode, SecretValue, useReveal } from "./secrets";
import { useStore } from "../store";
import { ItemEditor } from "./item-editor";
import { ActivityList, ApiKeySections, EnvVariablesView } from "./item-panels";
import { CardView } from "./card-view";
import { Outside, shownText } from "../shared/outside-text";
import { parseLook } from "./cards";
import { KeyRound, ShieldCheck } from "lucide-react";
import type { ItemRow } from "./views";
import type { Field } from "./editor-model";

type HistoryEntry = { field: string; value: string; changed?: number; changedBy?: string };
export type LoadedItem = {
  id: string;
  vault: string;
  kind: string;
  deleted?: boolean;
  updated?: number;
  updatedBy?: string;
  revisions?: number;
  heads?: string[];
  conflict?: string[];
  // Who deleted the item while it was kept elsewhere (a "deleted" conflict).
  deletedBy?: { device: string; at: number } | null;
  missingParents?: number;
  role?: string | null;
  fields: (Field & { changed?: number; changedBy?: string })[];
  history?: HistoryEntry[];
  access?: AccessEvent[];
};
type AccessEvent = { who: string; action: string; field: string; at?: number; device?: string };

export function accessVerb(action: string): string {
  return action === "copy" ? "copied" : action === "fill" ? "filled" : "revealed";
}

function AccessList({ access }: { access: AccessEvent[] }) {
  const [open, setOpen] = useState(false);
  if (access.length === 0) return null;
  return (
    <div>
      <button type="button" className="vbtn" onClick={() => setOpen((o) => !o)}>
        <ShieldCheck size={12} /> Access · {access.length}
      </button>
      {open && (
        <div className="mt-2 rounded-lg border border-v-edge bg-v-card p-2 text-12">
          {access.slice(0, 50).map((a, i) => (
            <div key={i} className="py-1">
              <div>
                <b>
                  <Outside text={a.who} />
                </b>{" "}
                {accessVerb(a.action)} <Outside text={a.field} />
              </div>
              <div className="text-11 text-v-subtle">
                {relativeTime(a.at)} · <Outside text={a.device} />
              </div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export function ItemPane({ row }: { row: ItemRow | null }) {
  const { s, set } = useStore();
  const [item, setItem] = useState<LoadedItem | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const key = row ? [row.id, row.vault, (row as any).updated ?? "", row.deleted ?? "", row.conflict ?? ""].join(":") : "";
  useEffect(() => {
    if (!row) return;
    let current = true;
    api
      .item(row.vault, row.id)
      .then((it: any) => current && (setItem(it), setFailure(null)))
      .catch((e) => current && setFailure(errorText(e)));
    return () => {
      current = false;
    };
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps

  const editing = s.editing;
  if (editing && "kind" in editing) {
    return (
      <ItemEditor
        item={null}
        kind={editing.kind}
        vault={editing.vault ?? (s.view.kind === "vault" ? s.view.id : null)}
        draft={editing.draft as any}
        onDone={(id) =>
          set((o) => ({ ...o, editing: null, selected: id ?? o.selected, draftsRev: o.draftsRev + 1 }))
        }
      />
    );
  }
  // A failed reload leaves an open editor as it is, with the failure beside it.
  if (item && editing && "id" in editing && editing.id === item.id) {
    return (
      <>
        {failure && <div className="mx-6 mt-3 text-12 text-v-danger">{failure}</div>}
        <ItemEditor
          item={item}
          kind={item.kind}
          vault={item.vault}
          draft={(editing as any).draft}
          onDone={() => set((o) => ({ ...o, editing: null, draftsRev: o.draftsRev + 1 }))}
        />
      </>
    );
  }
  if (failure) return <div className="p-6 text-12 text-v-danger">{failure}</div>;
  if (!item) return null;
  const shared = s.vaults.find((v: any) => v.id === item.vault)?.sharing;
  const detail = <ItemDetail item={item} reloadKey={key} />;
  return shared ? <AuditContext.Provider value={{ vault: item.vault, item: item.id }}>{detail}</AuditContext.Provider> : detail;
}

function orderedRows(item: LoadedItem): LoadedItem["fields"] {
  const spec = (ITEM_KINDS[item.kind]?.fields ?? []).map((f) => f.name);
  const first = spec.flatMap((n) => item.fields.filter((f) => f.name === n));
  const rest = item.fields.filter((f) => !spec.includes(f.name)).sort((a, b) => a.name.localeCompare(b.name));
  return [...first, ...rest].filter((f) => {
    if (f.name === "title" || f.name === "urls" || f.kind === "notes") return false;
    if (f.name.startsWith("section:") || f.name.startsWith("env:")) return false;
    if (item.kind === "passkey" && (PASSKEY_INTERNAL_FIELDS as readonly string[]).includes(f.name)) return false;
    if (item.kind === "card" && (CARD_FACE_FIELDS as readonly string[]).includes(f.name)) return false;
    return true;
  });
}

function ItemDetail({ item, reloadKey }: { item: LoadedItem; reloadKey: string }) {
  const { s, set, loadItems, toast } = useStore();
  const { busy, error, run } = useBusy();
  const value = (name: string) => item.fields.find((f) => f.name === name)?.value ?? "";
  const title = value("title");
  const viewer = item.role === "viewer";
  const fields = item.fields.map((f) => ({ name: f.name, value: f.value, kind: f.kind }));

  const save = (extra: { delete?: boolean; resolveConflict?: boolean }) =>
    api.save({ vault: item.vault, item: item.id, kind: item.kind, fields, base: item.heads, ...extra });

  const firstRule = rulePatterns(value("urls"))[0];
  const rows = orderedRows(item);
  const notes = item.fields.filter((f) => f.kind === "notes" && !f.name.startsWith("section:"));
  const conflict = (item.conflict ?? []).filter((f) => f !== "deleted");
  const deletedElsewhere = (item.conflict ?? []).includes("deleted");

  const restore = async () => {
    await save({});
    await loadItems();
    toast("Restored");
  };
  const keepItem = async () => {
    await save({ resolveConflict: true });
    await loadItems();
  };
  const purge = async () => {
    const ok = await askConfirm({
      title: `Delete “${shownText(title)}” for good?`,
      text: "It cannot be restored afterwards, on any device.",
      ok: "Delete for good",
      danger: true,
    });
    if (!ok) return;
    await api.purge(item.vault, item.id);
    await loadItems(true);
    set((o) => ({ ...o, selected: null }));
    toast("Deleted for good");
  };
  const remove = async () => {
    const passkey = item.kind === "passkey";
    const ok = await askConfirm({
      title: passkey ? `Delete the passkey for ${shownText(value("rpId") || title)}?` : `Delete “${shownText(title)}”?`,
      text: `${passkey ? "You will not be able to sign in to that site with it any more. " : ""}It goes to Recently deleted for 30 days, where you can restore it.`,
      ok: "Delete",
      danger: true,
    });
    if (!ok) return;
    await save({ delete: true });
    set((o) => ({ ...o, selected: null }));
    await loadItems();
    toast("Moved to Recently deleted");
  };

  return (
    <div className="mx-auto flex max-w-[640px] flex-col gap-3 p-6">
      {item.deleted && (
        <div className="rounded-lg border border-v-edge bg-v-card p-3 text-12">
          Deleted {formatDateTime(item.updated)} on <Outside text={item.updatedBy} />. Deleted for good after 30 days.
          <div className="mt-2 flex gap-2">
            <BusyButton busy={busy} run={run} work={restore}>
              Restore
            </BusyButton>
            <BusyButton busy={busy} run={run} tone="danger" work={purge}>
              Delete now
            </BusyButton>
          </div>
        </div>
      )}
      {item.kind === "unknown" && (
        <div className="flex items-center gap-2 rounded-lg border border-v-edge bg-v-card p-3 text-12">
          <AlertTriangle size={14} className="text-v-warn" />A newer Telvar Vault made this item. Update Telvar to change it.
        </div>
      )}
      {deletedElsewhere && (
        <div className="rounded-lg border border-v-warn/50 bg-v-card p-3 text-12">
          <div className="font-semibold">Deleted on {item.deletedBy?.device ?? "another device"} while you were editing; your changes are kept</div>
          <div>The item stays until you choose. Keep it with your changes, or delete it after all.</div>
          {!viewer && (
            <div className="mt-2 flex gap-2">
              <BusyButton busy={busy} run={run} tone="primary" work={keepItem}>
                Keep the item
              </BusyButton>
              <BusyButton busy={busy} run={run} work={async () => (await save({ delete: true }), await loadItems())}>
                Delete it
              </BusyButton>
            </div>
          )}
        </div>
      )}
      {conflict.length > 0 && (
        <div className="rounded-lg border border-v-warn/50 bg-v-card p-3 text-12">
          <div className="font-semibold">Changed on two devices at the same time</div>
          <div>
            Both changed <b>{conflict.map(fieldLabel).join(", ")}</b>. Telvar Vault kept the newer value. The other value is in History below, so
            nothing is lost.
          </div>
          <div className="mt-2 flex gap-2">
            <BusyButton busy={busy} run={run} tone="primary" work={keepItem}>
              Keep the newer value
            </BusyButton>
            <button type="button" className="vbtn" onClick={() => set((o) => ({ ...o, editing: { id: item.id } }))}>
              Edit
            </button>
          </div>
        </div>
      )}
      {(item.missingParents ?? 0) > 0 && (
        <div className="text-12 text-v-muted">Some earlier changes to this item have not arrived yet. It may change when they do.</div>
      )}
      <div className="flex flex-col items-center gap-2">
        {item.kind === "card" ? (
          <CardView id={item.id} number={value("number")} expiry={value("expiry")} code={value("cvv")} issuer={value("issuer")} look={parseLook(value("look"))} />
        ) : item.kind === "passkey" ? (
          <div className="flex h-14 w-14 items-center justify-center rounded-xl bg-v-brand text-white">
            <KeyRound size={28} />
          </div>
        ) : (
          <LetterAvatar text={title} colour={colourForText(hostOf(firstRule) || title)} size={56} />
        )}
        <Outside className="block text-20 font-semibold text-v-strong select-text" text={title || "Untitled"} />
        <div className="flex items-center gap-2">
          <Badge>{ITEM_KINDS[item.kind]?.label ?? item.kind}</Badge>
          {item.kind === "card" && value("name") && <Outside className="text-12 text-v-muted" text={value("name")} />}
          {!item.deleted && !viewer && item.kind !== "unknown" && item.kind !== "passkey" && (
            <button type="button" className="vbtn" onClick={() => set((o) => ({ ...o, editing: { id: item.id } }))}>
              <Pencil size={12} /> Edit
            </button>
          )}
          {!item.deleted && !viewer && item.kind !== "unknown" && s.vaults.length > 1 && (
            <button
              type="button"
              className="vbtn"
              title="Move to another vault"
              aria-label="Move to another vault"
              onClick={() => set((o) => ({ ...o, sheet: { kind: "move", vault: item.vault, id: item.id } }))}
            >
              <ArrowRightLeft size={12} />
            </button>
          )}
        </div>
      </div>
      {(rows.length > 0 || item.kind === "passkey") && (
        <div className="divide-y divide-v-edge rounded-lg border border-v-edge bg-v-card">
          {rows.map((f) => (
            <div key={f.name} className="flex items-center gap-2 px-3 py-2 text-13">
              <div className="w-[110px] shrink-0 truncate text-12 text-v-muted" title={shownText(fieldLabel(f.name))}>
                <Outside text={fieldLabel(f.name)} />
              </div>
              <div className="min-w-0 flex-1">
                {f.kind === "totp" ? (
                  <OneTimeCode secret={f.value} />
                ) : f.kind === "secret" ? (
                  <SecretValue value={f.value} label={fieldLabel(f.name)} multiline={f.value.includes("\n")} />
                ) : f.value ? (
                  <ClickToCopy label={fieldLabel(f.name)} shown={f.value} text={f.value} />
                ) : (
                  <span className="text-v-subtle">—</span>
                )}
              </div>
            </div>
          ))}
          {item.kind === "passkey" && (
            <>
              <div className="flex items-center gap-2 px-3 py-2 text-13">
                <div className="w-[110px] shrink-0 text-12 text-v-muted">Created</div>
                {formatDateTime(item.fields.find((f) => f.name === "privateKey")?.changed)}
              </div>
              <div className="flex items-center gap-2 px-3 py-2 text-13">
                <div className="w-[110px] shrink-0 text-12 text-v-muted">Last used</div>
                {value("lastUsed") ? formatDateTime(Number(value("lastUsed"))) : "Not yet"}
              </div>
            </>
          )}
        </div>
      )}
      {item.kind === "card" && item.fields.some((f) => f.name === "custom:Ramp fund") && <RampCardPanel vault={item.vault} item={item.id} />}
      <ApiKeySections vault={item.vault} id={item.id} fields={fields} />
      {item.kind === "env" && <EnvVariablesView vault={item.vault} id={item.id} reloadKey={reloadKey} />}
      <WebsitesView text={value("urls")} />
      {notes.map((n) => (
        <div key={n.name} className="rounded-lg border border-v-edge bg-v-card p-3">
          <Outside className="block text-11 text-v-muted" text={fieldLabel(n.name)} />
          <NotesValue value={n.value} />
        </div>
      ))}
      {item.kind === "passkey" && (
        <div className="text-12 text-v-muted">
          Sites ask for this passkey through the browser. Telvar Vault asks for Touch ID or your Mac password each time, then signs in for you. The key
          itself is never shown and never leaves your vault.
        </div>
      )}
      <HistoryList item={item} />
      <ActivityList vault={item.vault} id={item.id} reloadKey={reloadKey} passkey={item.kind === "passkey"} />
      <AccessList access={item.access ?? []} />
      <div className="text-11 text-v-subtle">
        Changed {formatDateTime(item.updated)} on <Outside text={item.updatedBy} /> · {item.revisions ?? 0} {item.revisions === 1 ? "revision" : "revisions"}
      </div>
      <ErrorLine text={error} />
      {!item.deleted && !viewer && (
        <div className="flex justify-end">
          <BusyButton busy={busy} run={run} tone="danger" work={remove}>
            <Trash2 size={12} /> Delete
          </BusyButton>
        </div>
      )}
    </div>
  );
}

function WebsitesView({ text }: { text: string }) {
  const rules = rulesFromText(text);
  if (rules.length === 0) return null;
  return (
    <div className="rounded-lg border border-v-edge bg-v-card p-3">
      <div className="mb-1 text-11 text-v-muted">Websites</div>
      {rules.map((r) => (
        <div key={`${r.match} ${r.pattern}`} className="flex items-center gap-2 text-12">
          <ClickToCopy label="Website" shown={r.pattern} text={r.pattern} className="font-mono" />
          {r.match !== "domain" && <Badge>{RULE_KIND_LABELS[r.match]}</Badge>}
          <RuleLink rule={r} />
        </div>
      ))}
    </div>
  );
}

// Opens outside the app: the window hands new-window links to the desktop's browser.
function RuleLink({ rule }: { rule: { match: string; pattern: string } }) {
  const link = rule.match === "regex" ? null : ruleLink(rule.pattern);
  if (!link) return null;
  return (
    <a
      href={link}
      target="_blank"
      rel="noreferrer noopener"
      title="Open in your browser"
      aria-label="Open in your browser"
      className="vbtn px-1.5 py-0.5"
    >
      <ExternalLink size={12} />
    </a>
  );
}

function HistoryList({ item }: { item: LoadedItem }) {
  const [open, setOpen] = useState(false);
  const entries = (item.history ?? [])
    .filter((h) => !(item.kind === "passkey" && (PASSKEY_INTERNAL_FIELDS as readonly string[]).includes(h.field)))
    .slice()
    .reverse();
  if (entries.length === 0) return null;
  return (
    <div>
      <button type="button" className="vbtn" onClick={() => setOpen((o) => !o)}>
        <History size={12} /> History · {entries.length} earlier {entries.length === 1 ? "value" : "values"}
      </button>
      {open && (
        <div className="mt-2 divide-y divide-v-edge rounded-lg border border-v-edge bg-v-card">
          {entries.map((h, i) => (
            <div key={i} className="flex items-center gap-2 px-3 py-2 text-12">
              <div className="min-w-0 flex-1">
                <Outside className="block" text={fieldLabel(h.field)} />
                <div className="text-11 text-v-subtle">
                  {formatDateTime(h.changed)} · <Outside text={h.changedBy} />
                </div>
              </div>
              <EarlierValue value={h.value} label={fieldLabel(h.field)} />
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function EarlierValue({ value, label }: { value: string; label: string }) {
  const [revealed, setRevealed] = useReveal(value);
  const ref = useRef(null);
  if (!value) return <span className="text-v-subtle">(empty)</span>;
  if (!revealed)
    return (
      <button ref={ref} type="button" className="font-mono" onClick={() => setRevealed(true)}>
        ••••••••
      </button>
    );
  return <ClickToCopy label={`Earlier ${label.toLowerCase()}`} shown={value} text={value} className="font-mono" />;
}
