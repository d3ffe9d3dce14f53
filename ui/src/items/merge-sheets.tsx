import { useEffect, useState } from "react";
import { AlertTriangle, ArrowRight, Combine, Sparkles } from "lucide-react";
import { api } from "../api";
import { NO_TYPING_AIDS, Switch } from "../shared/atoms";
import { BusyButton, ErrorLine, useBusy } from "../shared/busy";
import { askConfirm, Sheet, SheetButtons } from "../shared/dialogs";
import { errorText } from "../errors";
import { fieldLabel, formatDateTime } from "./kinds";
import { parsePhraseWords } from "../start/phrase";
import { useStore } from "../store";
import {
  differingFields,
  fieldValue,
  hiddenInMerge,
  itemTitle,
  joinConfirmText,
  joinedRules,
  maskedSecret,
  mergeChoiceDetail,
  mergePicks,
  movedToast,
  moveLine,
  moveSum,
  previewWarnings,
  type MergeItem,
  type MergePreview,
} from "./merge-model";

export function MergeSheet({ vault, ids, onClose }: { vault: string; ids: string[]; onClose: () => void }) {
  const { set, loadItems, toast } = useStore();
  const [items, setItems] = useState<MergeItem[] | null>(null);
  const [keep, setKeep] = useState(ids[0] ?? "");
  const [picks, setPicks] = useState<Record<string, string>>({});
  const [showHidden, setShowHidden] = useState(false);
  const [preview, setPreview] = useState<string | null>(null);
  const [reason, setReason] = useState<string | null>(null);
  const { busy, error, setError, run } = useBusy();
  const joined = ids.join(",");

  useEffect(() => {
    let alive = true;
    setItems(null);
    setKeep(ids[0] ?? "");
    Promise.all(ids.map((id) => api.item(vault, id)))
      .then((all) => alive && setItems(all as MergeItem[]))
      .catch((e) => alive && setError(errorText(e)));
    return () => {
      alive = false;
    };
  }, [vault, joined]); // eslint-disable-line react-hooks/exhaustive-deps

  const fields = items ? differingFields(items) : [];
  const rules = items ? joinedRules(items) : [];
  const follows = (f: string) => picks[f] ?? keep;

  // What the model gets, shown first; then its picks once the person sends it.
  const askPreview = async () => setPreview(String((await api.assistPreview(vault, ids))?.prompt ?? ""));
  const send = async (shown: string) => {
    const a = await api.assistSend(vault, ids, shown);
    if (a?.keep) setKeep(a.keep);
    setPicks({ ...(a?.picks ?? {}) });
    setReason(a?.reason || "The model picked these values.");
    setPreview(null);
  };
  const merge = () =>
    run(async () => {
      await api.merge({ vault, keep, ids, picks: mergePicks(fields, picks, keep) });
      await loadItems(true);
      toast(`Merged ${ids.length} logins`);
      set((o) => ({ ...o, sheet: null, selected: keep, editing: null }));
    });

  return (
    <Sheet
      wide
      title="Merge logins"
      subtitle="One entry stays, with the values you choose. The others go to Recently deleted. Nothing is lost: every value not kept goes into History."
      onClose={onClose}
      footer={
        <SheetButtons
          onCancel={onClose}
          action={
            <>
              <Combine size={13} /> Merge
            </>
          }
          disabled={!items || busy}
          onAction={merge}
        />
      }
    >
      {!items ? (
        <div className="text-12 text-v-muted">Loading…</div>
      ) : (
        <div className="flex flex-col gap-3 text-12">
          <div>
            <div className="mb-1 font-semibold text-v-strong">Keep</div>
            <div className="flex flex-col gap-1.5">
              {items.map((it) => {
                const detail = mergeChoiceDetail(it, formatDateTime);
                return (
                  <label
                    key={it.id}
                    className={`flex cursor-pointer items-center gap-1.5 rounded-lg border px-2 py-1 ${keep === it.id ? "border-v-brand bg-v-sel text-white" : "border-v-edge"}`}
                  >
                    <input type="radio" name="merge-keep" checked={keep === it.id} onChange={() => setKeep(it.id)} />
                    <span className="min-w-0">
                      <span className="font-medium">{itemTitle(it)}</span>
                      {detail && <span className={`block text-11 ${keep === it.id ? "text-white/80" : "text-v-muted"}`}>{detail}</span>}
                    </span>
                  </label>
                );
              })}
            </div>
          </div>
          <div className="rounded-lg border border-v-edge bg-v-card p-3">
            {reason !== null ? (
              <div className="flex items-start gap-1.5">
                <Sparkles size={13} className="mt-0.5 shrink-0 text-v-brand" />
                <div>
                  <span>{reason}</span> <span className="text-v-muted">The choices below are set to its suggestion. Check them before you merge.</span>
                </div>
              </div>
            ) : preview !== null ? (
              <div className="flex flex-col gap-2">
                <div className="font-semibold">This is everything the model gets</div>
                <pre className="scroll-thin max-h-[192px] overflow-y-auto font-mono text-11 whitespace-pre-wrap">{preview}</pre>
                <div className="flex justify-end gap-2">
                  <button type="button" className="vbtn" onClick={() => setPreview(null)}>
                    Don't send
                  </button>
                  <BusyButton busy={busy} run={run} tone="primary" work={() => send(preview)}>
                    {busy ? "Asking…" : "Send"}
                  </BusyButton>
                </div>
              </div>
            ) : (
              <div className="flex items-center gap-2">
                <div className="min-w-0 flex-1">
                  Not sure which values to keep? Ask your organisation's model. You see exactly what it gets first: never a password or code.
                </div>
                <BusyButton busy={busy} run={run} work={askPreview}>
                  Suggest…
                </BusyButton>
              </div>
            )}
          </div>
          {fields.length > 0 && (
            <div className="flex flex-col gap-2">
              <div className="flex items-center gap-2">
                <span className="min-w-0 flex-1 font-semibold text-v-strong">Fields that differ</span>
                <label className="flex items-center gap-1.5">
                  <Switch on={showHidden} onChange={setShowHidden} label="Show hidden values" /> Show hidden values
                </label>
              </div>
              {fields.map((f) => (
                <div key={f} className="rounded-lg border border-v-edge p-2">
                  <div className="mb-1 text-v-muted">{fieldLabel(f)}</div>
                  {items.map((it) => {
                    const field = it.fields.find((x) => x.name === f);
                    const value = fieldValue(it, f);
                    const shown =
                      value === "" ? (
                        <span className="text-v-subtle">(empty)</span>
                      ) : hiddenInMerge(field?.kind) && !showHidden ? (
                        maskedSecret(value)
                      ) : (
                        <span className="font-mono">{value}</span>
                      );
                    return (
                      <label key={it.id} className="flex items-center gap-2 py-0.5">
                        <input type="radio" name={`field-${f}`} checked={follows(f) === it.id} onChange={() => setPicks((p) => ({ ...p, [f]: it.id }))} />
                        <span className="w-[128px] shrink-0 truncate" title={mergeChoiceDetail(it, formatDateTime)}>
                          {itemTitle(it)}
                        </span>
                        <span className="min-w-0 flex-1 truncate">{shown}</span>
                      </label>
                    );
                  })}
                </div>
              ))}
            </div>
          )}
          {rules.length > 0 && (
            <div>
              <div className="font-semibold text-v-strong">Websites, joined</div>
              <div>{rules.map((r) => r.pattern).join(", ")}</div>
            </div>
          )}
        </div>
      )}
      <ErrorLine text={error} />
    </Sheet>
  );
}

export function MergePreviewView({ preview: p, error }: { preview: MergePreview; error: string }) {
  const moves = p.moves ?? [];
  const main = p.mainVaults ?? [];
  const warnings = previewWarnings(p);
  return (
    <div className="flex flex-col gap-3 text-12">
      <div className="flex items-stretch gap-2">
        <div className="min-w-0 flex-1 rounded-lg border border-v-edge bg-v-card p-2">
          <div className="mb-1 font-semibold text-v-strong">From this Mac</div>
          {moves.length === 0 ? (
            <div className="text-v-muted">Nothing to move.</div>
          ) : (
            moves.map((m, i) => (
              <div key={i} className="flex gap-2">
                <span className="min-w-0 flex-1 truncate">{m.name}</span>
                <span className="text-v-muted">{moveLine(m)}</span>
              </div>
            ))
          )}
        </div>
        <ArrowRight size={16} className="shrink-0 self-center text-v-muted" />
        <div className="min-w-0 flex-1 rounded-lg border border-v-edge bg-v-card p-2">
          <div className="mb-1 font-semibold text-v-strong">Your main vault{p.serverLabel ? ` on ${p.serverLabel}` : ""}</div>
          {main.length === 0 ? <div className="text-v-muted">No vaults yet.</div> : main.map((n, i) => <div key={i}>{n}</div>)}
        </div>
      </div>
      <div className="text-v-muted">
        Each vault from this Mac becomes a new vault in your main one, with the same name and colour, kept on this Mac only. Sync it from its menu
        when you want it elsewhere.
      </div>
      {warnings.length > 0 && (
        <ul className="list-disc pl-5 text-v-warn">
          {warnings.map((w, i) => (
            <li key={i}>{w}</li>
          ))}
        </ul>
      )}
      <div className="flex items-start gap-2 rounded-lg border border-v-danger/50 p-2 text-v-danger">
        <AlertTriangle size={14} className="mt-0.5 shrink-0" />
        <div>
          <b>This Mac's current Emergency Kit stops working.</b> Keep the one for your main vault. A backup of this Mac's vault is saved first, and
          your main vault's Restore opens it.
        </div>
      </div>
      <ErrorLine text={error} />
    </div>
  );
}

export function JoinMainSheet({ server, onClose }: { server: string | null; onClose: () => void }) {
  const { s, loadStatus, loadItems, toast } = useStore();
  const servers = (s.status?.servers ?? []).filter((x) => x.connected !== false);
  const [chosen, setChosen] = useState(server ?? servers[0]?.id ?? "");
  const [phrase, setPhrase] = useState("");
  const [secretKey, setSecretKey] = useState("");
  const [preview, setPreview] = useState<MergePreview | null>(null);
  const [stage, setStage] = useState<"words" | "preview" | "moving">("words");
  const { busy, error, setError, run } = useBusy();

  const cancel = () => {
    api.mergeCancel().catch(() => {});
    onClose();
  };
  // While the move runs the sheet stays open, so that its outcome is shown.
  const closeSheet = () => {
    if (stage !== "moving") cancel();
  };
  const isPhrase = parsePhraseWords(phrase).length >= 12;
  const check = () =>
    run(async () => {
      const a = (await api.mergePreview(phrase, isPhrase ? null : secretKey || null, chosen)) as MergePreview;
      setPhrase("");
      setSecretKey("");
      setPreview(a ?? {});
      setStage("preview");
    });
  const join = async () => {
    if (!preview) return;
    const ok = await askConfirm({ title: "Join your main vault?", text: joinConfirmText(moveSum(preview)), ok: "Join", danger: true });
    if (!ok) return;
    setStage("moving");
    setError("");
    try {
      const a = await api.mergeApply();
      toast(movedToast(a ?? {}));
      onClose();
      await loadStatus();
      await loadItems(true);
    } catch (e) {
      setStage("preview");
      setError(errorText(e));
    }
  };

  const continueOff = busy || !chosen || phrase.trim() === "" || (!isPhrase && secretKey.trim() === "");
  return (
    <Sheet
      title="Join my main vault"
      subtitle="For a vault you keep on a Telvar server and made on another device. This Mac's vaults move into it."
      onClose={closeSheet}
      footer={
        stage === "words" ? (
          <SheetButtons onCancel={cancel} action={busy ? "Checking…" : "Continue"} disabled={continueOff} onAction={check} />
        ) : (
          <SheetButtons
            onCancel={cancel}
            cancelDisabled={stage === "moving"}
            action={stage === "moving" ? "Moving…" : "Join my main vault"}
            danger
            disabled={stage === "moving"}
            onAction={join}
          />
        )
      }
    >
      {stage === "words" ? (
        <form
          className="flex flex-col gap-3 text-12"
          onSubmit={(e) => {
            e.preventDefault();
            check();
          }}
        >
          <label className="block">
            <span className="mb-1 block text-v-muted">Where your main vault is kept</span>
            {servers.length === 0 ? (
              <span className="block text-v-warn">This Mac is not connected to any Telvar server. Connect it in the Telvar app first.</span>
            ) : (
              <select className="vinput w-full" value={chosen} onChange={(e) => setChosen(e.target.value)}>
                {servers.map((x) => (
                  <option key={x.id} value={x.id}>
                    {x.label || x.id}
                  </option>
                ))}
              </select>
            )}
          </label>
          <label className="block">
            <span className="mb-1 block text-v-muted">Its recovery phrase (12 words), or an older recovery code</span>
            <textarea
              autoFocus
              className="vinput w-full resize-none font-mono"
              style={{ height: 64 }}
              {...NO_TYPING_AIDS}
              value={phrase}
              onChange={(e) => setPhrase(e.target.value)}
            />
          </label>
          {phrase !== "" && !isPhrase && (
            <label className="block">
              <span className="mb-1 block text-v-muted">Its Secret Key (on an older Emergency Kit)</span>
              <input
                className="vinput w-full font-mono"
                placeholder="KM1-XXXX-XXXX-…"
                spellCheck={false}
                autoComplete="off"
                value={secretKey}
                onChange={(e) => setSecretKey(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") {
                    e.preventDefault();
                    check();
                  }
                }}
              />
            </label>
          )}
          <div className="text-v-muted">Nothing changes yet: the next step shows what would move.</div>
          <ErrorLine text={error} />
        </form>
      ) : (
        preview && <MergePreviewView preview={preview} error={error} />
      )}
    </Sheet>
  );
}
