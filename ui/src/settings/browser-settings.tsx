import { useEffect, useState } from "react";
import { CreditCard } from "lucide-react";
import { api, type BrowserSettingsAnswer as BrowserSettings, type ExtensionRow as Extension, type GrantRow as Grant } from "../api";
import { Badge, Switch } from "../shared/atoms";
import { BusyButton, ErrorLine, RevokeButton, useBusy } from "../shared/busy";
import { errorText } from "../errors";
import { relativeTime } from "../items/kinds";
import type { SectionFrames } from "./settings-frame";
import { formatDollars, grantUntilText, sessionActionLabels, type VaultOption } from "../approvals/approvals-model";

export const EXT_POLL_MS = 10000;
export const GRANTS_POLL_MS = 5000;


const TARGETS: { key: "loginsVault" | "keysVault" | "walletVault"; label: string; resolved: "logins" | "keys" | "wallet" }[] = [
  { key: "loginsVault", label: "New logins", resolved: "logins" },
  { key: "keysVault", label: "API keys", resolved: "keys" },
  { key: "walletVault", label: "Ramp cards", resolved: "wallet" },
];

const subHeading = "font-semibold text-v-strong";
const vaultLabel = (v: VaultOption) => v.name + (v.shared ? " (shared)" : "");

// One option a vault, for the pickers of where things are kept.
function VaultOptions({ vaults }: { vaults: VaultOption[] }) {
  return (
    <>
      {vaults.map((v) => (
        <option key={v.id} value={v.id}>
          {vaultLabel(v)}
        </option>
      ))}
    </>
  );
}

export function BrowserSection({ Section, Card }: SectionFrames) {
  const [exts, setExts] = useState<Extension[] | null>(null);
  const [grants, setGrants] = useState<Grant[]>([]);
  const [screenLocked, setScreenLocked] = useState(false);
  const [settings, setSettings] = useState<BrowserSettings | null>(null);
  const [failure, setFailure] = useState("");

  const fullLoad = async () => {
    try {
      const [g, b] = await Promise.all([api.grants(), api.browserSettings()]);
      setGrants(g?.grants ?? []);
      setScreenLocked(!!g?.screenLocked);
      setSettings(b);
      setFailure("");
    } catch (e) {
      setFailure(errorText(e));
    }
  };

  useEffect(() => {
    let alive = true;
    const ext = () =>
      api
        .extBrowsers()
        .then((a) => alive && setExts(a?.browsers ?? []))
        .catch(() => alive && setExts([]));
    ext();
    fullLoad();
    const t1 = setInterval(ext, EXT_POLL_MS);
    const t2 = setInterval(
      () =>
        api
          .grants()
          .then((a) => alive && setGrants(a?.grants ?? []))
          .catch(() => {}),
      GRANTS_POLL_MS,
    );
    return () => {
      alive = false;
      clearInterval(t1);
      clearInterval(t2);
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const vaults = settings?.vaults ?? [];
  const nameOf = (id: string | null | undefined) => vaults.find((v) => v.id === id)?.name ?? "none";
  const choose = async (key: (typeof TARGETS)[number]["key"], value: string) => {
    if (!settings) return;
    const before = settings;
    const next = { ...settings, [key]: value === "" ? null : value };
    setSettings(next);
    try {
      await api.browserSettingsSet(next.loginsVault, next.keysVault, next.walletVault);
    } catch (e) {
      // The choice was not saved: show the saved one again.
      setSettings(before);
      setFailure(errorText(e));
      return;
    }
    fullLoad();
  };

  return (
    <Section title="Telvar Vault in the browser">
      <Card>
        <div className={subHeading}>Telvar Vault for Chrome</div>
        {exts &&
          (exts.length === 0 ? (
            <div className="text-v-muted">Not connected. Install the Telvar Vault extension in Chrome to fill logins from here.</div>
          ) : (
            exts.map((x, i) => (
              <div key={i}>
                <b>{x.browser || "Chrome"}</b>
                <div className="text-11 text-v-muted">
                  Version {x.version} · connected {relativeTime(x.since)}
                </div>
                {x.verified === false && <div className="text-v-warn">Not verified: it can only see whether Telvar Vault is locked.</div>}
              </div>
            ))
          ))}
        <div className={subHeading}>Session approvals</div>
        {grants.length === 0 ? (
          <div className="text-v-muted">None. A chat asks for one before a long piece of work.</div>
        ) : (
          grants.map((g) => (
            <div key={g.id} className="flex items-center gap-2">
              <div className="min-w-0 flex-1">
                <b>{g.chat}</b>
                <div>{sessionActionLabels(g.actions ?? [])}</div>
                <div className="truncate font-mono text-11">{(g.sites ?? []).join(", ")}</div>
                <div className="text-11 text-v-muted">{grantUntilText(g, (ms) => new Date(ms).toLocaleString())}</div>
              </div>
              <RevokeButton revoke={() => api.grantRevoke(g.id)} reload={fullLoad} onError={setFailure} />
            </div>
          ))
        )}
        {screenLocked && grants.length > 0 && <div className="text-v-warn">This Mac is locked: sessions are paused.</div>}
        {settings && (
          <>
            <div className={subHeading}>Where new things are saved</div>
            {TARGETS.map((t) => (
              <label key={t.key} className="flex items-center gap-2">
                <span className="w-[96px] shrink-0">{t.label}</span>
                <select className="vinput min-w-0 flex-1" value={settings[t.key] ?? ""} onChange={(e) => choose(t.key, e.target.value)}>
                  <option value="">Default ({nameOf(settings.resolved?.[t.resolved])})</option>
                  <VaultOptions vaults={vaults} />
                </select>
              </label>
            ))}
          </>
        )}
        <RampSection vaults={vaults} defaultVault={settings?.resolved?.logins ?? ""} />
        <ErrorLine text={failure} />
      </Card>
    </Section>
  );
}

type RampStatus = {
  connected: boolean;
  sandbox?: boolean;
  userEmail?: string;
  defaultLimitCents?: number;
  maxLimitCents?: number;
};

// Dollars typed into a limit field as cents; not a number gives null, which the command refuses.
const centsOf = (text: string) => {
  const n = Math.round(Number(text) * 100);
  return Number.isFinite(n) ? n : (null as unknown as number);
};

export function RampSection({ vaults, defaultVault }: { vaults: VaultOption[]; defaultVault: string }) {
  const [status, setStatus] = useState<RampStatus | null>(null);
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState({ clientId: "", clientSecret: "", userEmail: "", sandbox: true, def: "50", max: "100", vault: "" });
  const { busy, error, run } = useBusy();
  const load = () =>
    api
      .rampStatus()
      .then((a) => setStatus((a ?? { connected: false }) as RampStatus))
      .catch(() => setStatus({ connected: false }));
  useEffect(() => {
    load();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  if (!status) return null;
  const change = (c: Partial<typeof form>) => setForm((f) => ({ ...f, ...c }));

  const connect = async () => {
    await api.rampConnect({
      clientId: form.clientId,
      clientSecret: form.clientSecret,
      sandbox: form.sandbox,
      userEmail: form.userEmail,
      defaultLimitCents: centsOf(form.def),
      maxLimitCents: centsOf(form.max),
      vault: chosenVault,
    });
    change({ clientSecret: "" });
    setOpen(false);
    await load();
  };
  if (status.connected)
    return (
      <div className="flex flex-col gap-1.5">
        <div className="font-semibold text-v-strong">Ramp</div>
        <div>
          <span>
            Connected{status.sandbox ? " to the Sandbox" : ""}. Cards are for {status.userEmail}, {formatDollars(status.defaultLimitCents ?? 0)} by
            default, at most {formatDollars(status.maxLimitCents ?? 0)} in a session.
          </span>
          {status.sandbox && (
            <span className="ml-1.5">
              <Badge tone="warn">Sandbox</Badge>
            </span>
          )}
        </div>
        <div>
          <BusyButton busy={busy} run={run} work={async () => (await api.rampDisconnect(), await load())}>
            Disconnect
          </BusyButton>
        </div>
        <ErrorLine text={error} />
      </div>
    );

  const chosenVault = form.vault || defaultVault;
  return (
    <div className="flex flex-col gap-1.5">
      <div className="flex items-center gap-2">
        <span className="font-semibold text-v-strong">Ramp</span>
        {!open && (
          <button type="button" className="vbtn" onClick={() => setOpen(true)}>
            Connect Ramp
          </button>
        )}
      </div>
      {open && (
        <div className="flex flex-col gap-1.5">
          <div className="text-11 text-v-muted">
            Use a Ramp developer app with the scopes cards:read_vault, limits:write, funds:read, funds:write and users:read. Card numbers in
            production need Ramp's approval for card details; the Sandbox works without it.
          </div>
          <input className="vinput" placeholder="Client id" value={form.clientId} onChange={(e) => change({ clientId: e.target.value })} />
          <input
            className="vinput"
            type="password"
            autoComplete="off"
            placeholder="Client secret"
            value={form.clientSecret}
            onChange={(e) => change({ clientSecret: e.target.value })}
          />
          <input
            className="vinput"
            placeholder="Ramp user email (cards are issued to this user)"
            value={form.userEmail}
            onChange={(e) => change({ userEmail: e.target.value })}
          />
          <div className="flex flex-wrap items-center gap-2">
            <label className="flex items-center gap-1">
              Default limit $
              <input className="vinput" inputMode="decimal" style={{ width: 80 }} value={form.def} onChange={(e) => change({ def: e.target.value })} />
            </label>
            <label className="flex items-center gap-1">
              Largest in a session $
              <input className="vinput" inputMode="decimal" style={{ width: 80 }} value={form.max} onChange={(e) => change({ max: e.target.value })} />
            </label>
            <label className="flex items-center gap-1.5">
              <Switch on={form.sandbox} onChange={(v) => change({ sandbox: v })} label="Sandbox" />
              Sandbox
            </label>
          </div>
          <label className="flex items-center gap-2">
            Keep the client secret in
            <select className="vinput" value={chosenVault} onChange={(e) => change({ vault: e.target.value })}>
              <VaultOptions vaults={vaults} />
            </select>
          </label>
          <div className="flex justify-end gap-2">
            <button type="button" className="vbtn" onClick={() => setOpen(false)}>
              Cancel
            </button>
            <BusyButton busy={busy} run={run} tone="primary" disabled={!form.clientId || !form.clientSecret || !form.userEmail} work={connect}>
              Connect with Touch ID
            </BusyButton>
          </div>
        </div>
      )}
      <ErrorLine text={error} />
    </div>
  );
}

type RampCard = { state?: string; limitCents?: number | null; spentCents?: number; interval?: string };

export function RampCardPanel({ vault, item }: { vault: string; item: string }) {
  const [card, setCard] = useState<RampCard | null>(null);
  const [closing, setClosing] = useState(false);
  const { busy, error, run } = useBusy();
  useEffect(() => {
    setClosing(false);
    run(async () => setCard((await api.rampCard(vault, item)) as RampCard));
  }, [vault, item, run]);
  const act = (action: string) => run(async () => setCard((await api.rampCardAction(vault, item, action)) as RampCard));
  const state = card?.state;
  const closed = state === "TERMINATED";
  const frozen = state === "SUSPENDED";
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-v-edge bg-v-card p-3 text-12" aria-label="Ramp">
      <div className="flex items-center gap-2">
        <CreditCard size={14} />
        <span className="font-semibold">Ramp</span>
        {state &&
          (closed ? <Badge tone="danger">Closed</Badge> : frozen ? <Badge tone="warn">Frozen</Badge> : <Badge tone="ok">Active</Badge>)}
      </div>
      {card && card.limitCents != null && (
        <div>
          Spent {formatDollars(card.spentCents ?? 0)} of {formatDollars(card.limitCents)} {(card.interval ?? "").toLowerCase()}
        </div>
      )}
      {card && !closed && (
        <div className="flex gap-2">
          <button type="button" className="vbtn" disabled={busy} onClick={() => act(frozen ? "unfreeze" : "freeze")}>
            {frozen ? "Unfreeze" : "Freeze"}
          </button>
          {closing ? (
            <button type="button" className="vbtn vbtn-danger" disabled={busy} onClick={() => act("close")}>
              Close for good with Touch ID
            </button>
          ) : (
            <button type="button" className="vbtn" disabled={busy} onClick={() => setClosing(true)}>
              Close card
            </button>
          )}
        </div>
      )}
      <ErrorLine text={error} />
    </div>
  );
}
