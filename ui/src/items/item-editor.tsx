import { Dices, Plus, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { api, DEFAULT_GENERATOR_OPTIONS } from "../api";
import { ErrorLine } from "../shared/busy";
import { cardBrand, cardDigits, luhnValid, lookToText, parseLook } from "./cards";
import { ApiKeySectionsEditor, CardLookEditor, EnvVariablesEditor, ShowHideButton } from "./editor-parts";
import { CardView } from "./card-view";
import {
  WEBSITE_KINDS,
  KEY_SECTION_KINDS,
  alsoFillsText,
  applyConflictChoices,
  assembleFields,
  changedSince,
  conflictShown,
  draftKey,
  draftValues,
  editorRows,
  envRefsOfFields,
  fieldValues,
  rebaseDraft,
  titleMissing,
  type DraftData,
  type EditorRow,
  type Field,
  type FieldConflict,
} from "./editor-model";
import { askConfirm, confirmOpen } from "../shared/dialogs";
import { errorText } from "../errors";
import { useEscape } from "../shared/escape";
import { parseDraft } from "./item-panels";
import { onLeave } from "../shared/leave";
import {
  ITEM_KINDS,
  PASSKEY_INTERNAL_FIELDS,
  RULE_KINDS,
  RULE_KIND_HELP,
  RULE_KIND_LABELS,
  fieldLabel,
  groupSections,
  rulesFromText,
  type WebsiteRule,
} from "./kinds";
import { useStore } from "../store";

export const DRAFT_WAIT_MS = 600;
export const RULE_CHECK_MS = 250;

// Every editor's draft calls, the look-up of a draft to resume included, go
// one after another, so a late put cannot outlive the discard that follows it
// and an editor opened right after another was left finds its draft.
let draftChain: Promise<unknown> = Promise.resolve();
function inDraftOrder<T>(op: () => Promise<T>): Promise<T> {
  const run = draftChain.then(op);
  draftChain = run.catch(() => {});
  return run;
}

type Props = {
  item: { id: string; vault: string; kind: string; fields: Field[]; heads?: string[]; deleted?: boolean; updatedBy?: string } | null;
  kind: string;
  vault: string | null;
  draft?: DraftData;
  onDone: (id: string | null) => void;
};

type Stage = {
  // The stored values the edit started from, fixed until a rebase.
  base: Record<string, string>;
  fields: Field[];
  conflicts: FieldConflict[];
  // The form differs from what is stored (a draft, or values rebased onto a change).
  unsaved: boolean;
  // Raised to draw the form afresh from `fields`.
  round: number;
  saveNext: boolean;
};

function startStage(item: Props["item"], draft: DraftData | undefined): Stage {
  if (!draft) return { base: fieldValues(item?.fields ?? []), fields: item?.fields ?? [], conflicts: [], unsaved: false, round: 0, saveNext: false };
  const r = rebaseDraft(draft, item);
  // Once rebased, the draft stands on the stored item as it is now.
  return { base: item ? fieldValues(item.fields) : draft.base ?? {}, fields: r.fields, conflicts: r.conflicts, unsaved: true, round: 0, saveNext: false };
}

// An editor opened without a draft first looks for one kept under its key and
// resumes it, so that a kept draft is never replaced by the stored values.
export function ItemEditor(props: Props) {
  const { item, kind, draft } = props;
  const key = draftKey(item?.vault ?? props.vault, item?.id ?? null, kind);
  const [found, setFound] = useState<{ draft?: DraftData; known: boolean } | null>(draft ? { draft, known: true } : null);
  useEffect(() => {
    if (draft) return;
    let live = true;
    inDraftOrder(() => api.drafts())
      .then((a: any) => {
        const rows: { key: string; data?: unknown }[] = Array.isArray(a) ? a : (a?.drafts ?? []);
        const row = rows.find((d) => d.key === key);
        const data = row ? parseDraft(row) : null;
        if (live) setFound({ draft: data && data.values ? (data as DraftData) : undefined, known: true });
      })
      .catch(() => live && setFound({ known: false }));
    return () => {
      live = false;
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  if (!found) return null;
  return <EditorStages {...props} vault={props.vault ?? found.draft?.vault ?? null} draft={found.draft} draftsKnown={found.known} />;
}

function EditorStages(props: Props & { draftsKnown: boolean }) {
  const { item, draft } = props;
  const [stage, setStage] = useState<Stage>(() => startStage(item, draft));
  if (stage.conflicts.length > 0) {
    return (
      <ConflictChooser
        conflicts={stage.conflicts}
        onContinue={(useTheirs) =>
          setStage((o) => ({ ...o, fields: applyConflictChoices(o.fields, o.conflicts, useTheirs), conflicts: [], round: o.round + 1 }))
        }
      />
    );
  }
  // At Save: when the stored item changed since editing started, the values
  // are rebased onto it; a field changed on both sides is asked about first.
  const rebase = (current: Field[]): "save" | "rebased" => {
    if (!item || !changedSince(stage.base, item.fields)) return "save";
    const r = rebaseDraft({ values: draftValues(current), base: stage.base }, item);
    setStage((o) => ({
      base: fieldValues(item.fields),
      fields: r.fields,
      conflicts: r.conflicts,
      unsaved: true,
      round: o.round + 1,
      saveNext: r.conflicts.length === 0,
    }));
    return "rebased";
  };
  return (
    <EditorForm
      key={stage.round}
      {...props}
      initial={stage.fields}
      base={stage.base}
      fromDraft={stage.unsaved}
      saveAtOnce={stage.saveNext}
      rebase={rebase}
    />
  );
}

function ConflictChooser({ conflicts, onContinue }: { conflicts: FieldConflict[]; onContinue: (useTheirs: Set<string>) => void }) {
  const [theirs, setTheirs] = useState(new Set<string>());
  return (
    <div className="mx-auto flex max-w-[640px] flex-col gap-3 p-6">
      <div className="rounded-lg border border-v-warn/50 bg-v-card p-3 text-12">
        <div className="font-semibold">Changed here and on another device</div>
        <div>
          While your changes waited, these fields were also changed somewhere else. Choose which value to keep. The other one goes into History.
        </div>
      </div>
      {conflicts.map((c) => (
        <fieldset key={c.name} className="rounded-lg border border-v-edge p-3 text-12">
          <legend className="px-1 font-semibold">{fieldLabel(c.name)}</legend>
          {(["mine", "theirs"] as const).map((side) => (
            <label key={side} className="flex items-center gap-2">
              <input
                type="radio"
                name={`c-${c.name}`}
                checked={side === "theirs" ? theirs.has(c.name) : !theirs.has(c.name)}
                onChange={() =>
                  setTheirs((old) => {
                    const next = new Set(old);
                    if (side === "theirs") next.add(c.name);
                    else next.delete(c.name);
                    return next;
                  })
                }
              />
              {side === "mine" ? "Keep mine" : "Use theirs"}
              <span className="font-mono">{conflictShown(side === "mine" ? c.mine : c.theirs, c.kind)}</span>
            </label>
          ))}
        </fieldset>
      ))}
      <div>
        <button type="button" className="vbtn vbtn-primary" onClick={() => onContinue(theirs)}>
          Continue to the editor
        </button>
      </div>
    </div>
  );
}

function EditorForm({
  item,
  kind,
  vault: givenVault,
  onDone,
  initial,
  base,
  fromDraft,
  draftsKnown,
  saveAtOnce,
  rebase,
}: Props & {
  initial: Field[];
  base: Record<string, string>;
  fromDraft: boolean;
  draftsKnown: boolean;
  saveAtOnce: boolean;
  rebase: (current: Field[]) => "save" | "rebased";
}) {
  const { s, set, loadItems, toast } = useStore();
  const [rows, setRows] = useState<EditorRow[]>(() => editorRows(initial, kind));
  const [rules, setRules] = useState<WebsiteRule[]>(() => rulesFromText(initial.find((f) => f.name === "urls")?.value));
  const [sections, setSections] = useState(() => groupSections(initial));
  const [env, setEnv] = useState(() => envRefsOfFields(initial));
  const [look, setLook] = useState<string | null>(() => initial.find((f) => f.name === "look")?.value ?? null);
  const [shown, setShown] = useState(new Set<string>());
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const vault = item?.vault ?? givenVault ?? null;
  const key = draftKey(vault, item?.id ?? null, kind);
  const passkeyInternal = kind === "passkey" && item ? item.fields.filter((f) => (PASSKEY_INTERNAL_FIELDS as readonly string[]).includes(f.name)) : [];
  const assemble = () =>
    assembleFields({ rows, rules, sections, env, look: parseLook(look) ? look : null, isCard: kind === "card", passkeyInternal });
  const baseline = useRef<string | null>(null);
  // The revisions the editor started from go with Save, so the app merges a
  // change that arrived meanwhile instead of overwriting it.
  const startedFrom = useRef(item?.heads);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);
  // Draft calls go one after another (failures ignored); none is put once the
  // editor is being left by Save or Cancel.
  const inOrder = (op: () => Promise<unknown>) => inDraftOrder(op).catch(() => {});
  const leaving = useRef(false);

  // Draft autosave. The draft still to be written is kept, so that leaving
  // the editor by other means than Save or Cancel writes it at once.
  const json = JSON.stringify(assemble());
  const unwritten = useRef<DraftData | null>(null);
  const draftData = (): DraftData => {
    const fields = assemble();
    return {
      vault,
      item: item?.id ?? null,
      kind,
      title: fields.find((f) => f.name === "title")?.value ?? "",
      values: draftValues(fields),
      base,
    };
  };
  // Whether a draft of this editor's changes is stored.
  const kept = useRef(false);
  useEffect(() => {
    if (baseline.current === null) baseline.current = fromDraft ? "" : json;
    if (json === baseline.current) {
      unwritten.current = null;
      // A draft is dropped only when the drafts were read (and none was there
      // to resume) or when this editor wrote it.
      if (draftsKnown || kept.current) inOrder(() => api.draftDiscard(key));
      kept.current = false;
      return;
    }
    unwritten.current = draftData();
    const timer = setTimeout(() => {
      if (leaving.current) return;
      const data = draftData();
      unwritten.current = null;
      kept.current = true;
      inOrder(() => api.draftPut(key, data));
    }, DRAFT_WAIT_MS);
    return () => clearTimeout(timer);
  }, [json]); // eslint-disable-line react-hooks/exhaustive-deps
  // A lock or the window going: the draft still waiting is written first.
  useEffect(
    () =>
      onLeave(async () => {
        const data = unwritten.current;
        if (leaving.current || !data) return;
        unwritten.current = null;
        kept.current = true;
        await inOrder(() => api.draftPut(key, data));
      }),
    [], // eslint-disable-line react-hooks/exhaustive-deps
  );
  // Left by other means than Save or Cancel (another item, view or "+", a
  // lock): the changes are kept as a draft, written now, and the drafts list
  // shows it at once.
  useEffect(
    () => () => {
      if (leaving.current) return;
      const data = unwritten.current;
      if (!data && !kept.current) return;
      const written = data ? inOrder(() => api.draftPut(key, data)) : inOrder(() => Promise.resolve());
      written.then(() => set((o) => ({ ...o, draftsRev: o.draftsRev + 1 })));
    },
    [], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const save = async () => {
    if (saving) return;
    const fields = assemble();
    if (titleMissing(fields)) {
      setError("Give the item a title.");
      return;
    }
    if (rebase(fields) === "rebased") {
      // This form gives way to one drawn from the rebased values.
      leaving.current = true;
      return;
    }
    setSaving(true);
    setError(null);
    leaving.current = true;
    let answer: any;
    try {
      answer = await api.save({ vault, item: item?.id ?? null, kind, fields, base: startedFrom.current });
    } catch (e) {
      leaving.current = false;
      if (live.current) {
        setError(errorText(e));
        setSaving(false);
      }
      return;
    }
    // Saved: the editor closes whatever follows; a list that cannot be
    // reloaded now is reloaded by the next refresh.
    await inOrder(() => api.draftDiscard(key));
    if (!live.current) return;
    await loadItems(true).catch(() => {});
    if (!live.current) return;
    toast(item ? "Saved" : "Created");
    onDone(answer?.id ?? item?.id ?? null);
  };
  // Closes once the discard has landed, so that the drafts banner, reloaded
  // on close, no longer lists it.
  const discard = async () => {
    leaving.current = true;
    await inOrder(() => api.draftDiscard(key));
    onDone(null);
  };
  // Cancelling asks first when the form holds changes.
  const cancel = async () => {
    if (saving) return;
    if (JSON.stringify(assemble()) !== baseline.current) {
      const ok = await askConfirm({
        title: "Discard your changes?",
        text: "What you changed here is not saved. Discarding it also removes its draft.",
        ok: "Discard changes",
        cancel: "Keep editing",
        danger: true,
      });
      if (!ok || !live.current) return;
    }
    discard();
  };

  const actions = useRef({ save, cancel });
  actions.current = { save, cancel };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (state.current.sheet || confirmOpen()) return;
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s" && !e.altKey) {
        e.preventDefault();
        actions.current.save();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  useEscape("editor", () => actions.current.cancel());
  useEffect(() => {
    if (saveAtOnce) actions.current.save();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const state = useRef(s);
  state.current = s;

  const setRow = (k: string, change: Partial<EditorRow>) => setRows((old) => old.map((r) => (r.key === k ? { ...r, ...change } : r)));

  const generate = async (r: EditorRow) => {
    try {
      let gen: any = { ...DEFAULT_GENERATOR_OPTIONS };
      try {
        const p: any = await api.prefs();
        if (p?.gen) gen = { ...p.gen };
      } catch {
        /* defaults */
      }
      if (r.name === "username") gen.kind = "username";
      else if (gen.kind === "username") gen.kind = "password";
      const answer = await api.generateWith(gen, rules.find((x) => x.pattern.trim())?.pattern ?? null);
      setRow(r.key, { value: answer?.value ?? "" });
      setShown((o) => new Set(o).add(r.key));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const label = ITEM_KINDS[kind]?.label.toLowerCase() ?? kind;
  const number = rows.find((r) => r.name === "number")?.value ?? "";
  const vaults = s.vaults as { id: string; name: string }[];
  const editingVault = s.editing && "kind" in s.editing ? s.editing.vault : undefined;

  return (
    <form
      className="mx-auto flex max-w-[640px] flex-col gap-3 p-6"
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      <div className="flex items-center gap-2">
        <div className="flex-1 text-14 font-semibold text-v-strong">{item ? "Editing" : `New ${label}`}</div>
        <button type="button" className="vbtn" onClick={cancel}>
          Cancel
        </button>
        <button type="submit" className="vbtn vbtn-primary" disabled={saving}>
          {item ? "Save" : "Create"}
        </button>
      </div>
      {item?.deleted && (
        <div role="status" className="rounded-lg border border-v-warn/50 bg-v-card p-3 text-12">
          Deleted on {item.updatedBy ?? "another device"} while you were editing. Save to keep the item with your changes, or
          Cancel to leave it deleted.
        </div>
      )}
      {kind === "card" && (
        <CardView
          id="edit"
          number={number}
          expiry={rows.find((r) => r.name === "expiry")?.value ?? ""}
          code={rows.find((r) => r.name === "cvv")?.value ?? ""}
          issuer={rows.find((r) => r.name === "issuer")?.value ?? ""}
          look={parseLook(look)}
        />
      )}
      <div className="flex flex-col gap-2 rounded-lg border border-v-edge bg-v-card p-3">
        {rows.map((r, i) => {
          const multi = r.kind === "notes" || r.name === "codes" || r.name === "privateKey";
          const masked = r.kind === "secret" && !multi && !shown.has(r.key);
          const mono = r.kind === "secret" || r.kind === "totp";
          return (
            <div key={r.key} className="flex items-start gap-2">
              <div className="w-[120px] shrink-0 pt-1 text-12 text-v-muted">
                {r.custom ? (
                  <input className="vinput w-full" placeholder="Label" value={r.label} onChange={(e) => setRow(r.key, { label: e.target.value })} />
                ) : (
                  <label htmlFor={`f-${r.key}`}>{r.label}</label>
                )}
              </div>
              {multi ? (
                <textarea
                  id={`f-${r.key}`}
                  className={`vinput min-h-20 min-w-0 flex-1 ${mono ? "font-mono" : ""}`}
                  placeholder={r.placeholder}
                  spellCheck={r.kind === "notes"}
                  value={r.value}
                  onChange={(e) => setRow(r.key, { value: e.target.value })}
                />
              ) : (
                <input
                  id={`f-${r.key}`}
                  className={`vinput min-w-0 flex-1 ${mono ? "font-mono" : ""}`}
                  type={masked ? "password" : "text"}
                  placeholder={r.placeholder}
                  autoComplete="off"
                  spellCheck={false}
                  autoFocus={!item && i === 0}
                  value={r.value}
                  onChange={(e) => setRow(r.key, { value: e.target.value })}
                />
              )}
              {r.kind === "secret" && !multi && (
                <ShowHideButton id={r.key} shown={shown} setShown={setShown} />
              )}
              {(r.name === "password" || r.name === "username") && !r.custom && (
                <button
                  type="button"
                  className="vbtn"
                  title={r.name === "password" ? "Make a strong password" : "Make a username"}
                  aria-label={r.name === "password" ? "Make a strong password" : "Make a username"}
                  onClick={() => generate(r)}
                >
                  <Dices size={13} />
                </button>
              )}
              {r.custom && (
                <>
                  <label className="flex items-center gap-1 pt-1 text-11" title="Hide this value until clicked">
                    <input type="checkbox" checked={r.kind === "secret"} onChange={(e) => setRow(r.key, { kind: e.target.checked ? "secret" : "text" })} />
                    Hidden
                  </label>
                  <button type="button" className="vbtn" title="Remove" aria-label="Remove" onClick={() => setRows((o) => o.filter((x) => x.key !== r.key))}>
                    <X size={12} />
                  </button>
                </>
              )}
            </div>
          );
        })}
        {kind === "card" && cardDigits(number).length >= 12 && !luhnValid(number) && (
          <div className="text-12 text-v-warn">This number does not pass the card check digit. Check it for a typing mistake.</div>
        )}
        {kind === "card" && number && <div className="text-12 text-v-muted">{cardBrand(number).name}</div>}
        <div>
          <button
            type="button"
            className="vbtn"
            onClick={() => setRows((o) => [...o, { key: `new-${Date.now()}`, name: "", label: "", kind: "text", value: "", custom: true }])}
          >
            <Plus size={12} /> Add a field
          </button>
        </div>
      </div>
      {(WEBSITE_KINDS as readonly string[]).includes(kind) && <WebsitesEditor rules={rules} onChange={setRules} />}
      {kind === "card" && (
        <CardLookEditor
          number={number}
          issuer={rows.find((r) => r.name === "issuer")?.value ?? ""}
          look={parseLook(look)}
          onChange={(l) => setLook(l ? lookToText(l) : null)}
        />
      )}
      {(KEY_SECTION_KINDS as readonly string[]).includes(kind) && <ApiKeySectionsEditor sections={sections} onChange={setSections} />}
      {kind === "env" && <EnvVariablesEditor variables={env} onChange={setEnv} />}
      <ErrorLine text={error} />
      <div className="text-11 text-v-subtle">Saving makes one signed change. Earlier values are kept in History and stay hidden.</div>
      {!item && vaults.length > 1 && (
        <label className="flex items-center gap-2 text-12">
          Save in
          <select
            className="vinput"
            value={editingVault ?? vault ?? vaults[0].id}
            onChange={(e) => set((o) => ({ ...o, editing: o.editing && "kind" in o.editing ? { ...o.editing, vault: e.target.value } : o.editing }))}
          >
            {vaults.map((v) => (
              <option key={v.id} value={v.id}>
                {v.name}
              </option>
            ))}
          </select>
        </label>
      )}
    </form>
  );
}

type Check = { problems?: { index: number; problem: string }[]; fill?: string; alsoFillsOn?: string[] };

function WebsitesEditor({ rules, onChange }: { rules: WebsiteRule[]; onChange: (r: WebsiteRule[]) => void }) {
  const [test, setTest] = useState("");
  const [answer, setAnswer] = useState<Check | null>(null);
  const seq = useRef(0);
  // Set by "Add a website": the new row's field takes the focus once drawn.
  const focusNew = useRef(false);
  const patterns = useRef<(HTMLInputElement | null)[]>([]);
  useEffect(() => {
    if (!focusNew.current) return;
    focusNew.current = false;
    patterns.current[rules.length - 1]?.focus();
  }, [rules.length]);
  useEffect(() => {
    const n = ++seq.current;
    const timer = setTimeout(() => {
      api
        .urlCheck(rules.filter((r) => r.pattern.trim()), test)
        .then((a: any) => n === seq.current && setAnswer(a))
        .catch(() => n === seq.current && setAnswer(null));
    }, RULE_CHECK_MS);
    return () => clearTimeout(timer);
  }, [rules, test]);
  // Problem indexes count only the rules that were sent.
  const sentIndex: number[] = [];
  let k = 0;
  for (const r of rules) sentIndex.push(r.pattern.trim() ? k++ : -1);
  const change = (i: number, c: Partial<WebsiteRule>) => onChange(rules.map((r, j) => (j === i ? { ...r, ...c } : r)));
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-v-edge bg-v-card p-3">
      <div className="text-11 text-v-muted">Websites</div>
      {rules.map((r, i) => {
        const problem = answer?.problems?.find((p) => p.index === sentIndex[i])?.problem;
        return (
          <div key={i}>
            <div className="flex items-center gap-2">
              <select className="vinput" aria-label="How the website matches" title={RULE_KIND_HELP[r.match]} value={r.match} onChange={(e) => change(i, { match: e.target.value })}>
                {RULE_KINDS.map((m) => (
                  <option key={m} value={m}>
                    {RULE_KIND_LABELS[m]}
                  </option>
                ))}
              </select>
              <input
                ref={(el) => {
                  patterns.current[i] = el;
                }}
                aria-label="Website"
                className="vinput flex-1 font-mono"
                spellCheck={false}
                autoComplete="off"
                placeholder={r.match === "regex" ? "^https://(www\\.)?example\\.com/" : "example.com"}
                value={r.pattern}
                onChange={(e) => change(i, { pattern: e.target.value })}
              />
              <button type="button" className="vbtn" title="Remove" aria-label="Remove" onClick={() => onChange(rules.filter((_, j) => j !== i))}>
                <X size={12} />
              </button>
            </div>
            {problem ? <div className="text-11 text-v-danger">{problem}</div> : <div className="text-11 text-v-subtle">{RULE_KIND_HELP[r.match]}</div>}
          </div>
        );
      })}
      <div>
        <button
          type="button"
          className="vbtn"
          onClick={() => {
            focusNew.current = true;
            onChange([...rules, { match: "domain", pattern: "" }]);
          }}
        >
          <Plus size={12} /> Add a website
        </button>
      </div>
      <input className="vinput" placeholder="Test a URL: https://login.example.com/signin" value={test} onChange={(e) => setTest(e.target.value)} />
      {test.trim() && answer && (
        <div className={`text-12 ${answer.fill === "direct" || answer.fill === "group" ? "text-v-ok" : "text-v-muted"}`}>
          {answer.fill === "direct"
            ? "Fills on this URL."
            : answer.fill === "group"
              ? "Fills on this URL: the sites share one sign-in."
              : "Does not fill on this URL."}
        </div>
      )}
      {answer?.alsoFillsOn && answer.alsoFillsOn.length > 0 && <div className="text-12 text-v-muted">{alsoFillsText(answer.alsoFillsOn)}</div>}
    </div>
  );
}
