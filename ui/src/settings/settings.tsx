import { useEffect, useState, type ReactNode } from "react";
import { Fingerprint, Laptop } from "lucide-react";
import { api, type DeviceRow as Device } from "../api";
import { Switch } from "../shared/atoms";
import { ErrorLine, useBusy } from "../shared/busy";
import { askConfirm, Sheet } from "../shared/dialogs";
import { errorText } from "../errors";
import { formatDateTime } from "../items/kinds";
import { useStore } from "../store";
import { CLIPBOARD_CHOICES, OLD_DAY_CHOICES, oldDaysLabel } from "./settings-model";
import { AgentAccessSection } from "../approvals/approval-views";
import { BrowserSection } from "./browser-settings";
import { SettingsCard, SettingsSection } from "./settings-frame";
import { BackupsSection, ForgetMacSection, ImportRestoreSection, SyncHealthSection } from "./settings-data";
import { Outside, shownText } from "../shared/outside-text";

export function SettingsSheet({ onClose }: { onClose: () => void }) {
  return (
    <Sheet title="Settings" onClose={onClose} wide>
      <UnlockSection />
      <PrivacySection />
      <DevicesSection />
      <AgentAccessSection Section={SettingsSection} Card={SettingsCard} />
      <BrowserSection Section={SettingsSection} Card={SettingsCard} />
      <BackupsSection />
      <ImportRestoreSection />
      <SyncHealthSection />
      <ForgetMacSection />
    </Sheet>
  );
}

function UnlockOption({ on, title, text, soon, onPick }: { on: boolean; title: string; text: string; soon?: boolean; onPick?: () => void }) {
  return (
    <label
      className={`flex items-start gap-2 rounded-md p-1 ${soon ? "opacity-55" : ""} ${onPick && !soon ? "cursor-pointer hover:bg-v-hover" : ""}`}
    >
      <input type="radio" className="mt-0.5" checked={on} disabled={soon || !onPick} onChange={() => onPick?.()} />
      <span>
        <span className="text-v-strong">
          {title}
          {soon && <span className="ml-1.5 rounded bg-v-edge px-1 text-10 text-v-muted">Coming soon</span>}
        </span>
        <span className="block text-11 text-v-muted">{text}</span>
      </span>
    </label>
  );
}

function UnlockSection() {
  const { s, loadStatus, toast } = useStore();
  const { error, run } = useBusy();
  const st = s.status;
  if (!st) return null;
  const owner = st.unlockMode === "owner";
  const touchText = st.touchIdAvailable
    ? "Like Apple Passwords. Your recovery phrase is needed only on a new Mac."
    : st.secureEnclave
      ? "Needs a signed build of Telvar Vault that may keep Secure Enclave keys."
      : "This computer has no Secure Enclave available to Telvar.";
  const pick =
    !owner && st.touchIdAvailable
      ? () =>
          run(async () => {
            await api.switchToOwner();
            await loadStatus();
            toast("Touch ID is on");
          })
      : undefined;
  return (
    <SettingsSection title="Unlock">
      <SettingsCard>
        <UnlockOption on={owner} title="Touch ID or Mac login password" text={touchText} onPick={pick} />
        {!owner && <UnlockOption on title="Type your password each time" text="How this vault opens today." />}
        <UnlockOption
          on={false}
          soon
          title="Master password, then Touch ID"
          text="A password only you know, asked after a restart and every few days."
        />
        <UnlockOption on={false} soon title="Ask for the password again after some days" text="Touch ID works in between." />
        <ErrorLine text={error} />
        <div className="flex items-center gap-1.5 text-11 text-v-muted">
          <Fingerprint size={12} />
          <span>
            Device key: {st.deviceKey === "secure-enclave" ? "in the Secure Enclave" : "software, sealed under your account key"}. The vault locks
            after 15 minutes without use, when this Mac sleeps or its screen locks, and when this window closes.
          </span>
        </div>
      </SettingsCard>
    </SettingsSection>
  );
}

function PrefRow({ title, line, children }: { title: string; line: string; children: ReactNode }) {
  return (
    <label className="flex items-center gap-3">
      <span className="min-w-0 flex-1">
        <span className="block text-v-strong">{title}</span>
        <span className="block text-11 text-v-muted">{line}</span>
      </span>
      {children}
    </label>
  );
}

function PrivacySection() {
  const { s, setPrefs } = useStore();
  const p = s.prefs;
  return (
    <>
      <SettingsSection title="Privacy">
        <SettingsCard>
          <PrefRow title="Hide notes until revealed" line="Notes stay blurred until you click them, so a screen share does not show them.">
            <Switch on={!!p.hideNotes} onChange={(v) => setPrefs({ hideNotes: v })} label="Hide notes until revealed" />
          </PrefRow>
          <PrefRow
            title="Reveal on hover"
            line="Hidden values show while the pointer is over them, as in Apple Passwords. Off: click to reveal."
          >
            <Switch on={!!p.hoverReveal} onChange={(v) => setPrefs({ hoverReveal: v })} label="Reveal on hover" />
          </PrefRow>
          <PrefRow
            title="Clear copied values after"
            line="Copied values are hidden from clipboard managers, and cleared after this many seconds unless you copy something else."
          >
            <select
              className="vinput"
              style={{ paddingTop: 4, paddingBottom: 4 }}
              value={p.clipboardSeconds}
              onChange={(e) => setPrefs({ clipboardSeconds: Number(e.target.value) })}
            >
              {CLIPBOARD_CHOICES.map((n) => (
                <option key={n} value={n}>
                  {n} s
                </option>
              ))}
            </select>
          </PrefRow>
        </SettingsCard>
      </SettingsSection>
      <SettingsSection title="Security report">
        <SettingsCard>
          <PrefRow title="Warn about old passwords" line="Off by default: a long, unique password does not get weaker with age.">
            {p.oldWarning && (
              <select
                aria-label="Older than"
                className="vinput"
                style={{ paddingTop: 4, paddingBottom: 4 }}
                value={p.oldDays}
                onChange={(e) => setPrefs({ oldDays: Number(e.target.value) })}
              >
                {OLD_DAY_CHOICES.map((d) => (
                  <option key={d} value={d}>
                    {oldDaysLabel(d)}
                  </option>
                ))}
              </select>
            )}
            <Switch on={!!p.oldWarning} onChange={(v) => setPrefs({ oldWarning: v })} label="Warn about old passwords" />
          </PrefRow>
          <PrefRow title="Flag logins without a one-time code" line="Lists every login that has no one-time code set up.">
            <Switch on={!!p.noTotpWarning} onChange={(v) => setPrefs({ noTotpWarning: v })} label="Flag logins without a one-time code" />
          </PrefRow>
        </SettingsCard>
      </SettingsSection>
    </>
  );
}


function DevicesSection() {
  const { s, set, toast } = useStore();
  const [list, setList] = useState<{ devices: Device[]; thisDevice: string } | null>(null);
  const [failure, setFailure] = useState("");
  const load = () =>
    api
      .devices()
      .then((a) => (setList({ devices: a?.devices ?? [], thisDevice: a?.thisDevice ?? "" }), setFailure("")))
      .catch((e) => setFailure(errorText(e)));
  useEffect(() => {
    load();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const remove = async (d: Device) => {
    const ok = await askConfirm({
      title: `Remove "${shownText(d.label)}"?`,
      text: "It will no longer be able to change your vault. It keeps whatever it already has, so change passwords it has seen if it was lost or stolen.",
      ok: "Remove",
      danger: true,
    });
    if (!ok) return;
    try {
      await api.revokeDevice(d.deviceId);
      toast("Removed");
      load();
    } catch (e) {
      toast(errorText(e));
    }
  };

  return (
    <SettingsSection title="Devices">
      <SettingsCard>
        <ErrorLine text={failure} />
        {list?.devices.map((d) => {
          const mine = d.deviceId === list.thisDevice;
          return (
            <div key={d.deviceId} className="flex items-center gap-2">
              <Laptop size={16} className="shrink-0 text-v-muted" />
              <div className="min-w-0 flex-1">
                <div>
                  <Outside className="text-v-strong" text={d.label} /> <span className="text-11 text-v-muted">({d.platform})</span>
                  {mine && <span className="ml-1.5 text-11 text-v-ok">this Mac</span>}
                </div>
                {!d.verified && <div className="text-v-danger">Not trusted: {d.problem || "its certificate does not verify"}</div>}
                <div className="text-11 text-v-muted">
                  {d.revokedAt ? `Removed ${formatDateTime(d.revokedAt)}` : `Added ${formatDateTime(d.createdAt)}`}
                </div>
              </div>
              {!mine && !d.revokedAt && d.verified && (
                <button type="button" className="vbtn vbtn-danger" onClick={() => remove(d)}>
                  Remove
                </button>
              )}
            </div>
          );
        })}
        <div className="text-11 text-v-muted">
          To add another Mac, open Telvar Vault there (Telvar menu bar, Open Vault) and choose Use another Mac. This Mac then shows six words to
          check. Your Emergency Kit works too.
        </div>
        {s.status?.localOnly && (
          <div className="flex items-center gap-2 border-t border-v-edge pt-2.5">
            <div className="min-w-0 flex-1">
              Have a vault you made on another device and keep on a Telvar server? Move this Mac's vault into it.
            </div>
            <button type="button" className="vbtn" onClick={() => set((o) => ({ ...o, sheet: { kind: "join-main", server: null } }))}>
              Join my main vault…
            </button>
          </div>
        )}
      </SettingsCard>
    </SettingsSection>
  );
}
