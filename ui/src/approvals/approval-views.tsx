import { useEffect, useState } from "react";
import { AlertTriangle, Bot, CreditCard, Globe, KeyRound, Timer, X } from "lucide-react";
import { api, type FillRequestsAnswer } from "../api";
import { Badge, Switch } from "../shared/atoms";
import { BannerBand, usePoll } from "../shared/banners";
import { ErrorLine, RevokeButton, useBusy } from "../shared/busy";
import { errorText } from "../errors";
import { relativeTime } from "../items/kinds";
import { useStore } from "../store";
import type { SectionFrames } from "../settings/settings-frame";
import {
  ASKED_FIELD_LABELS,
  BROWSER_ACTIONS,
  SESSION_ACTIONS,
  appFillChoice,
  approveCaption,
  approveDisabled,
  browserChoice,
  candidateLabel,
  cardLabel,
  initialCardState,
  itemKey,
  needsSecondConfirm,
  pageDomain,
  sessionDurations,
  splitKey,
  splitRequests,
  toggleAction,
  type Address,
  type AppFillRequest,
  type BrowserRequest,
  type CardState,
  type VaultOption,
} from "./approvals-model";

export const FILL_POLL_MS = 2000;

export function AddressLine({ address }: { address?: Address }) {
  const a = address ?? {};
  return (
    <div className="truncate font-mono text-11">
      <span className="text-v-subtle">{a.scheme}</span>
      <span className="text-v-muted">{a.sub}</span>
      <span className="font-bold text-v-strong">{a.domain}</span>
      <span className="font-bold text-v-strong">{a.port}</span>
      <span className="text-v-subtle">{a.path}</span>
    </div>
  );
}

export function VaultPicker({ value, vaults, onChange }: { value: string; vaults: VaultOption[]; onChange: (v: string) => void }) {
  return (
    <select aria-label="Vault" className="vinput min-w-0 max-w-full" value={value} onChange={(e) => onChange(e.target.value)}>
      {vaults.map((v) => (
        <option key={v.id} value={v.id}>
          {v.name}
          {v.shared ? " (shared)" : ""}
        </option>
      ))}
    </select>
  );
}

const Quoted = ({ text }: { text?: string }) => (text ? <div className="text-v-muted">“{text}”</div> : null);

const SensitiveBadge = ({ on }: { on?: boolean }) =>
  on ? (
    <Badge tone="warn" icon={<AlertTriangle size={10} />}>
      Sensitive
    </Badge>
  ) : null;

export function RequestsBanner() {
  const { toast } = useStore();
  const [rows, setRows] = useState<FillRequestsAnswer["requests"]>([]);
  const [picks, setPicks] = useState<Record<string, string>>({});
  const [ticks, setTicks] = useState<Record<string, boolean>>({});
  const [allows, setAllows] = useState<Record<string, boolean>>({});
  const { busy, error, run } = useBusy();
  usePoll(api.fillRequests, FILL_POLL_MS, (a) => setRows(a?.requests ?? []));

  const drop = (id: string) => setRows((r) => r.filter((x) => x.requestId !== id));
  const { browser, app } = splitRequests(rows);
  if (rows.length === 0) return null;

  return (
    <BannerBand label="Requests from AI chats" error={app.length > 0 ? error : null} className="scroll-thin max-h-[60vh] overflow-y-auto">
      {browser.map((r) => (
        <BrowserRequestCard key={r.requestId} request={r} onDone={drop} />
      ))}
      {app.map((r) => {
        const chosen = appFillChoice(r, picks[r.requestId]);
        return (
          <AppFillRow
            key={r.requestId}
            request={r}
            chosen={chosen}
            ticked={!!ticks[r.requestId]}
            allow={!!allows[r.requestId]}
            busy={busy}
            onPick={(v) => {
              // The second confirmation was for the login picked then.
              setPicks((p) => ({ ...p, [r.requestId]: v }));
              setTicks((p) => ({ ...p, [r.requestId]: false }));
            }}
            onTick={(v) => setTicks((p) => ({ ...p, [r.requestId]: v }))}
            onAllow={(v) => setAllows((p) => ({ ...p, [r.requestId]: v }))}
            onDecline={() =>
              run(async () => {
                await api.fillDecline(r.requestId);
                drop(r.requestId);
              })
            }
            onFill={() =>
              run(async () => {
                const { vault, item } = splitKey(chosen);
                const second = needsSecondConfirm(r, chosen);
                await api.fillApprove(r.requestId, vault, item, second && !!ticks[r.requestId], !r.sensitive && !!allows[r.requestId]);
                drop(r.requestId);
                toast(`Filled ${ASKED_FIELD_LABELS[r.field] ?? r.field} for ${r.chatTitle}`);
              })
            }
          />
        );
      })}
    </BannerBand>
  );
}

function AppFillRow(p: {
  request: AppFillRequest;
  chosen: string;
  ticked: boolean;
  allow: boolean;
  busy: boolean;
  onPick: (v: string) => void;
  onTick: (v: boolean) => void;
  onAllow: (v: boolean) => void;
  onDecline: () => void;
  onFill: () => void;
}) {
  const r = p.request;
  const candidates = r.candidates ?? [];
  const second = needsSecondConfirm(r, p.chosen);
  return (
    <div className="rounded-lg border border-v-edge bg-v-card p-3 text-12" data-request={r.requestId}>
      <div className="flex items-start gap-2">
        <Bot size={14} className="mt-0.5 shrink-0 text-v-brand" />
        <div className="min-w-0 flex-1">
          <b>{r.chatTitle}</b> asks to fill the {ASKED_FIELD_LABELS[r.field] ?? r.field} for <b>{r.site}</b> in {r.app}
          <Quoted text={r.purpose} />
        </div>
        <SensitiveBadge on={r.sensitive} />
      </div>
      <div className="mt-2 flex flex-col gap-2">
        {candidates.length === 0 ? (
          <div className="text-v-muted">No login in your vaults matches {r.site}.</div>
        ) : (
          <select aria-label="Login" className="vinput min-w-0 max-w-full" value={p.chosen} onChange={(e) => p.onPick(e.target.value)}>
            {candidates.map((c) => (
              <option key={itemKey(c.vault, c.id)} value={itemKey(c.vault, c.id)}>
                {candidateLabel(c)}
              </option>
            ))}
          </select>
        )}
        {second && (
          <label className="flex items-center gap-2 text-v-warn">
            <input type="checkbox" checked={p.ticked} onChange={(e) => p.onTick(e.target.checked)} />
            This moves money, deletes something or changes account security, in a shared vault. I still want it filled.
          </label>
        )}
        {!r.sensitive && (
          <label className="flex items-center gap-2">
            <Switch on={p.allow} onChange={p.onAllow} label="Let this chat fill this login again for 15 minutes without asking" />
            Let this chat fill this login again for 15 minutes without asking
          </label>
        )}
        <div className="flex justify-end gap-2">
          <button type="button" className="vbtn" disabled={p.busy} onClick={p.onDecline}>
            Don't fill
          </button>
          <button
            type="button"
            className="vbtn vbtn-primary"
            disabled={p.busy || !p.chosen || (second && !p.ticked)}
            onClick={p.onFill}
          >
            {r.allowed ? "Fill" : "Fill with Touch ID"}
          </button>
        </div>
      </div>
    </div>
  );
}

const ACTION_ICONS: Record<string, typeof Globe> = {
  fill: Globe,
  generate: KeyRound,
  save_login: KeyRound,
  save_key: KeyRound,
  fill_card: CreditCard,
  new_card: CreditCard,
  session: Timer,
};

export function BrowserRequestCard({ request: r, onDone }: { request: BrowserRequest; onDone: (id: string) => void }) {
  const { loadItems, toast } = useStore();
  const [st, setSt] = useState<CardState>(() => initialCardState(r));
  const { busy, error, run } = useBusy();
  const update = (change: Partial<CardState>) => setSt((o) => ({ ...o, ...change }));
  const Icon = ACTION_ICONS[r.action] ?? Globe;
  const wording = BROWSER_ACTIONS[r.action]?.asks ?? r.action;
  const domain = pageDomain(r);
  const vaults = r.vaults ?? [];
  const candidates = r.candidates ?? [];

  const approve = () =>
    run(async () => {
      await api.browserApprove(r.requestId, browserChoice(r, st));
      onDone(r.requestId);
      await loadItems(true);
      toast(r.action === "session" ? `Session approved for ${r.chatTitle}` : `Done for ${r.chatTitle}`);
    });
  const decline = () =>
    run(async () => {
      await api.browserDecline(r.requestId);
      onDone(r.requestId);
    });

  let body = null;
  switch (r.action) {
    case "fill":
      body =
        candidates.length === 0 ? (
          r.pageError ? null : (
            <div className="text-v-muted">No login in your vaults is for {domain}.</div>
          )
        ) : (
          <select aria-label="Login" className="vinput min-w-0 max-w-full" value={st.target} onChange={(e) => update({ target: e.target.value })}>
            {candidates.map((c) => (
              <option key={itemKey(c.vault, c.id)} value={itemKey(c.vault, c.id)}>
                {candidateLabel(c, true)}
              </option>
            ))}
          </select>
        );
      break;
    case "generate":
    case "save_login":
      body = (
        <div className="flex flex-wrap gap-2">
          <select aria-label="Login" className="vinput min-w-0 max-w-full" value={st.target} onChange={(e) => update({ target: e.target.value })}>
            <option value="">New login in…</option>
            {candidates.map((c) => (
              <option key={itemKey(c.vault, c.id)} value={itemKey(c.vault, c.id)}>
                Update {c.title}
                {c.username ? ` · ${c.username}` : ""}
              </option>
            ))}
          </select>
          {st.target === "" && <VaultPicker value={st.vault} vaults={vaults} onChange={(v) => update({ vault: v })} />}
        </div>
      );
      break;
    case "save_key": {
      const onEntry = !!r.keyEntry && st.vault === r.keyEntry.vault && !r.keyEntry.isNew;
      body = (
        <div className="flex flex-wrap items-center gap-2">
          <span>
            Onto {onEntry ? <b>{r.keyEntry!.title}</b> : `a new entry for ${domain}`}, as a named key. The value never leaves Telvar Vault.
          </span>
          <VaultPicker value={st.vault} vaults={vaults} onChange={(v) => update({ vault: v })} />
        </div>
      );
      break;
    }
    case "fill_card": {
      const cards = r.cards ?? [];
      body =
        cards.length === 0 ? (
          <div className="text-v-muted">No card is saved. Make one with Ramp, or add one by hand.</div>
        ) : (
          <select aria-label="Card" className="vinput min-w-0 max-w-full" value={st.target} onChange={(e) => update({ target: e.target.value })}>
            {cards.map((c) => (
              <option key={itemKey(c.vault, c.id)} value={itemKey(c.vault, c.id)}>
                {cardLabel(c)}
              </option>
            ))}
          </select>
        );
      break;
    }
    case "new_card":
      if (r.card)
        body = r.card.rampConnected ? (
          <div className="flex flex-col gap-2">
            <div className="flex flex-wrap items-center gap-1">
              A virtual card for {r.card.base}, limit $
              <input
                aria-label="Limit"
                inputMode="decimal"
                className="vinput"
                style={{ width: 80 }}
                value={st.limit}
                onChange={(e) => update({ limit: e.target.value })}
              />
              {(r.card.interval ?? "").toLowerCase()}
              {r.card.sandbox && <Badge tone="warn">Ramp Sandbox</Badge>}
            </div>
            {r.card.existing && (
              <label className="flex items-center gap-2 text-v-warn">
                <input type="checkbox" checked={st.again} onChange={(e) => update({ again: e.target.checked })} />
                {r.card.base} already has a card ({r.card.existing}). Make a second one anyway.
              </label>
            )}
          </div>
        ) : (
          <div className="text-v-warn">Connect Ramp in Settings first.</div>
        );
      break;
    case "session":
      body = (
        <div className="flex flex-col gap-2">
          <div className="rounded-md border border-v-edge p-2">
            <div className="mb-1 font-semibold">On these sites only</div>
            <div className="flex flex-wrap gap-1">
              {st.sites.map((site) => (
                <span key={site} className="inline-flex items-center gap-1 rounded-full border border-v-edge px-2 font-mono text-11">
                  {site}
                  <button
                    type="button"
                    title={`Remove ${site}`}
                    aria-label={`Remove ${site}`}
                    onClick={() => update({ sites: st.sites.filter((x) => x !== site) })}
                  >
                    <X size={10} />
                  </button>
                </span>
              ))}
            </div>
          </div>
          {SESSION_ACTIONS.map((a) => (
            <label key={a.key} className="flex items-center gap-2">
              <input
                type="checkbox"
                checked={st.actions.includes(a.key)}
                onChange={(e) => update({ actions: toggleAction(st.actions, a.key, e.target.checked) })}
              />
              {a.label}
              {a.spends && <span className="text-v-warn">spends money</span>}
            </label>
          ))}
          <select aria-label="How long" className="vinput min-w-0 max-w-full" value={st.hours} onChange={(e) => update({ hours: Number(e.target.value) })}>
            {sessionDurations(r.hours).map((d) => (
              <option key={d.hours} value={d.hours}>
                {d.label}
              </option>
            ))}
          </select>
          <div className="text-11 text-v-muted">Steps the chat marks sensitive still ask. Locking this Mac pauses the session.</div>
        </div>
      );
      break;
  }

  return (
    <div className="rounded-lg border border-v-edge bg-v-card p-3 text-12" data-request={r.requestId}>
      <div className="flex items-start gap-2">
        <Icon size={14} className="mt-0.5 shrink-0 text-v-brand" />
        <div className="min-w-0 flex-1">
          <b>{r.chatTitle}</b> asks to {wording}
          {r.action === "fill_card" && r.cardPart ? ` (${r.cardPart})` : ""}
          {r.action === "save_key" && r.keyName ? ` named “${r.keyName}”` : ""}
          <Quoted text={r.purpose} />
        </div>
        <SensitiveBadge on={r.sensitive} />
      </div>
      {r.page && (
        <div className="mt-2 rounded-md bg-v-sunken px-2 py-1">
          <AddressLine address={r.page.address} />
          {r.page.title && <div className="truncate text-11 text-v-muted">{r.page.title}</div>}
        </div>
      )}
      {r.pageError && (
        <div className="mt-1 flex items-center gap-1 text-v-warn">
          <AlertTriangle size={12} /> {r.pageError}
        </div>
      )}
      <div className="mt-2">{body}</div>
      <ErrorLine text={error} />
      <div className="mt-2 flex justify-end gap-2">
        <button type="button" className="vbtn" disabled={busy} onClick={decline}>
          {r.action === "session" ? "No" : "Don't"}
        </button>
        <button type="button" className="vbtn vbtn-primary" disabled={approveDisabled(r, st, busy)} onClick={approve}>
          {approveCaption(r.action)}
        </button>
      </div>
    </div>
  );
}

type AccessAnswer = {
  canFill?: boolean;
  allowed?: { chatId: string; chat: string; vault: string; item: string; until: number }[];
  recent?: { field: string; title: string; app: string; chat: string; at: number; device: string }[];
};

export function AgentAccessSection({ Section, Card }: SectionFrames) {
  const [a, setA] = useState<AccessAnswer | null>(null);
  const [failure, setFailure] = useState("");
  const load = () =>
    api
      .agentAccess()
      .then((x) => (setA((x ?? {}) as AccessAnswer), setFailure("")))
      .catch((e) => setFailure(errorText(e)));
  useEffect(() => {
    load();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const allowed = a?.allowed ?? [];
  const recent = a?.recent ?? [];
  return (
    <Section title="Agent access">
      <Card>
        <div>
          A chat's agent can ask to fill a login into an app on this Mac. You see each request here, pick the login and confirm with Touch ID; the
          chat never sees the value.
        </div>
        {a && a.canFill === false && (
          <div className="text-v-warn">
            Telvar Vault may not type into other apps yet. Allow it in System Settings &gt; Privacy &amp; Security &gt; Accessibility.
          </div>
        )}
        {allowed.map((g) => (
          <div key={`${g.chatId}/${g.vault}/${g.item}`} className="flex items-center gap-2">
            <div className="min-w-0 flex-1">
              <b>{g.chat}</b> may fill without asking until {new Date(g.until).toLocaleTimeString()}
            </div>
            <RevokeButton revoke={() => api.agentRevoke(g.chatId)} reload={load} onError={setFailure} />
          </div>
        ))}
        {recent.length > 0 && (
          <div>
            <div className="mb-1 font-semibold">Recent fills</div>
            <div className="scroll-thin max-h-[160px] overflow-y-auto">
              {recent.map((f, i) => (
                <div key={i}>
                  {f.field} of {f.title} into {f.app} for {f.chat}
                  <span className="text-v-subtle">
                    {" · "}
                    {relativeTime(f.at)}
                    {" · "}
                    {f.device}
                  </span>
                </div>
              ))}
            </div>
          </div>
        )}
        {a && allowed.length === 0 && recent.length === 0 && <div className="text-v-muted">No chat has filled anything yet.</div>}
        <ErrorLine text={failure} />
      </Card>
    </Section>
  );
}
