import { useEffect, useState } from "react";
import { FolderOpen, HardDriveDownload, Upload } from "lucide-react";
import { api } from "../api";
import { ErrorLine, ProgressLine, useBusy } from "../shared/busy";
import { askConfirm, showNotice } from "../shared/dialogs";
import { errorText } from "../errors";
import { formatDateTime } from "../items/kinds";
import { useStore } from "../store";
import { SettingsCard, SettingsSection } from "./settings-frame";
import {
  csvRowCount,
  fileToBase64,
  forgetText,
  healthLines,
  importNotice,
  importProgress,
  keepFromText,
  lastBackupText,
  restoreNotice,
  type Diagnostics,
} from "./settings-model";

type BackupSettings = {
  dir: string;
  intervalDays: number;
  keep: number;
  lastAt: number | null;
  lastPath: string | null;
  lastError: string | null;
};

const INTERVALS: [number, string][] = [
  [0, "Never"],
  [1, "Every day"],
  [7, "Every week"],
  [30, "Every month"],
];

// A passphrase box of the export and restore rows; `complete` tells the
// browser whether a new passphrase is being made.
function PassphraseBox({
  complete,
  placeholder,
  value,
  onChange,
}: {
  complete: "new-password" | "off";
  placeholder: string;
  value: string;
  onChange: (v: string) => void;
}) {
  return (
    <input
      type="password"
      autoComplete={complete}
      className="vinput min-w-0 flex-1"
      placeholder={placeholder}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

export function BackupsSection() {
  const { toast } = useStore();
  const [copy, setCopy] = useState<BackupSettings | null>(null);
  const [keepText, setKeepText] = useState("");
  const [loadError, setLoadError] = useState("");
  const [passphrase, setPassphrase] = useState<string | null>(null);
  const [one, setOne] = useState("");
  const [again, setAgain] = useState("");
  const { busy, error, setError, run } = useBusy();
  const [working, setWorking] = useState("");

  const take = (a: any) => {
    setCopy(a as BackupSettings);
    setKeepText(String(a?.keep ?? ""));
  };
  useEffect(() => {
    api
      .backupSettings(null)
      .then(take)
      .catch((e) => setLoadError(errorText(e)));
  }, []);

  if (!copy)
    return (
      <SettingsSection title="Backups">
        <SettingsCard>
          <ErrorLine text={loadError} />
        </SettingsCard>
      </SettingsSection>
    );

  const save = () =>
    run(async () => {
      take(await api.backupSettings({ dir: copy.dir, intervalDays: copy.intervalDays, keep: keepFromText(keepText) }));
      toast("Saved");
    });
  const backUpNow = () =>
    run(async () => {
      setWorking("Writing the backup…");
      try {
        await api.backupNow(null);
      } finally {
        setWorking("");
      }
      take(await api.backupSettings(null));
      toast("Backup saved");
    });
  const exportNow = () => {
    if (one !== again) {
      setError("The passphrases do not match.");
      return;
    }
    run(async () => {
      setWorking("Exporting every item…");
      const a = await api.backupNow(one).finally(() => setWorking(""));
      setOne("");
      setAgain("");
      toast(`Exported to ${a?.path ?? ""}`);
    });
  };
  const togglePassphrase = () => {
    if (passphrase !== null) {
      setPassphrase(null);
      return;
    }
    api
      .backupPassphrase()
      .then((a) => setPassphrase(String(a ?? "")))
      .catch((e) => setPassphrase(errorText(e)));
  };

  return (
    <SettingsSection title="Backups">
      <SettingsCard>
        <div className="text-11 text-v-muted">
          Automatic backups are standard age files, so they open even without Telvar (<span className="font-mono">age -d file.age</span>). Their
          passphrase comes from your account keys, so your Emergency Kit can always recreate it. Only the newest {keepFromText(keepText)} automatic
          backups are kept; manual ones are never deleted.
        </div>
        <label className="block">
          <span className="block text-v-muted">Folder</span>
          <input className="vinput w-full" value={copy.dir} onChange={(e) => setCopy({ ...copy, dir: e.target.value })} />
        </label>
        <div className="flex items-end gap-2">
          <label>
            <span className="block text-v-muted">Automatically</span>
            <select
              className="vinput"
              value={copy.intervalDays}
              onChange={(e) => setCopy({ ...copy, intervalDays: Number(e.target.value) })}
            >
              {INTERVALS.map(([n, label]) => (
                <option key={n} value={n}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <label>
            <span className="block text-v-muted">Keep</span>
            <input
              type="number"
              min={1}
              max={100}
              className="vinput"
              style={{ width: 80 }}
              value={keepText}
              onChange={(e) => setKeepText(e.target.value)}
            />
          </label>
          <div className="flex-1" />
          <button type="button" className="vbtn" disabled={busy} onClick={save}>
            Save
          </button>
        </div>
        <div className="flex gap-2">
          <button type="button" className="vbtn vbtn-primary" disabled={busy} onClick={backUpNow}>
            <HardDriveDownload size={13} /> Back up now
          </button>
          <button type="button" className="vbtn" onClick={() => api.revealBackups().catch((e) => toast(errorText(e)))}>
            <FolderOpen size={13} /> Show in Finder
          </button>
        </div>
        {copy.lastError ? (
          <div className="text-11 text-v-danger">Last automatic backup failed: {copy.lastError}</div>
        ) : (
          <div className="text-11 text-v-muted">{lastBackupText(copy.lastAt, copy.lastPath, formatDateTime)}</div>
        )}
        <div>
          <button type="button" className="text-11 text-v-brand hover:underline" onClick={togglePassphrase}>
            {passphrase === null ? "Show" : "Hide"} the automatic backup passphrase
          </button>
          {passphrase !== null && <div className="font-mono text-11 select-text">{passphrase}</div>}
        </div>
        <div className="flex flex-col gap-1.5 border-t border-v-edge pt-2.5">
          <div className="font-semibold text-v-strong">Export with your own passphrase</div>
          <div>For handing to someone you trust, or keeping offline. Anyone with the file and the passphrase can read every item.</div>
          <div className="flex gap-2">
            <PassphraseBox complete="new-password" placeholder="Passphrase (at least 10 characters)" value={one} onChange={setOne} />
            <PassphraseBox complete="new-password" placeholder="Again" value={again} onChange={setAgain} />
            <button type="button" className="vbtn" disabled={busy || one === ""} onClick={exportNow}>
              Export
            </button>
          </div>
        </div>
        {working && <ProgressLine text={working} />}
        <ErrorLine text={error} />
      </SettingsCard>
    </SettingsSection>
  );
}

export function ImportRestoreSection() {
  const { toast, loadItems } = useStore();
  const [csv, setCsv] = useState<File | null>(null);
  const [backup, setBackup] = useState<File | null>(null);
  const [passphrase, setPassphrase] = useState("");
  const { busy, error, run } = useBusy();
  const [working, setWorking] = useState("");

  const importCsv = () =>
    run(async () => {
      if (!csv) return;
      const text = await csv.text();
      setWorking(importProgress(csvRowCount(text)));
      const a = await api.importCsv(text).finally(() => setWorking(""));
      toast(importNotice(a));
      await loadItems();
    });
  const restore = () =>
    run(async () => {
      if (!backup) return;
      setWorking("Restoring the backup…");
      const a = await api
        .restore(await fileToBase64(backup), passphrase === "" ? null : passphrase)
        .finally(() => setWorking(""));
      setPassphrase("");
      toast(restoreNotice(a));
      await loadItems();
    });

  return (
    <SettingsSection title="Import and restore">
      <SettingsCard>
        <div className="text-11 text-v-muted">
          Export from Apple Passwords (File &gt; Export Passwords), Chrome (Password Manager &gt; Settings &gt; Export) or Bitwarden (Tools &gt;
          Export vault, .csv). Delete the CSV afterwards: it is not encrypted.
        </div>
        <div className="flex items-center gap-2">
          <input
            type="file"
            aria-label="CSV file"
            accept=".csv,text/csv"
            className="min-w-0 flex-1 text-11"
            onChange={(e) => setCsv(e.target.files?.[0] ?? null)}
          />
          <button type="button" className="vbtn" disabled={busy || !csv} onClick={importCsv}>
            <Upload size={13} /> Import CSV
          </button>
        </div>
        <div className="border-t border-v-edge pt-2.5 text-11 text-v-muted">
          Restore adds the items in a backup to this vault, and skips ones already here unchanged.
        </div>
        <input
          type="file"
          aria-label="Backup file"
          accept=".age"
          className="text-11"
          onChange={(e) => setBackup(e.target.files?.[0] ?? null)}
        />
        <div className="flex gap-2">
          <PassphraseBox complete="off" placeholder="Passphrase (empty for an automatic backup of this account)" value={passphrase} onChange={setPassphrase} />
          <button type="button" className="vbtn" disabled={busy || !backup} onClick={restore}>
            Restore backup
          </button>
        </div>
        {working && <ProgressLine text={working} />}
        <ErrorLine text={error} />
      </SettingsCard>
    </SettingsSection>
  );
}

const TONES = { plain: "", warn: "text-v-warn", danger: "text-v-danger", ok: "text-v-ok", mono: "font-mono text-11 text-v-muted select-text" };

export function SyncHealthSection() {
  const [answer, setAnswer] = useState<Diagnostics | null>(null);
  const [failure, setFailure] = useState("");
  useEffect(() => {
    api
      .diagnostics()
      .then((a) => setAnswer((a ?? {}) as Diagnostics))
      .catch((e) => setFailure(errorText(e)));
  }, []);
  return (
    <SettingsSection title="Sync health">
      <SettingsCard>
        <ErrorLine text={failure} />
        {answer &&
          healthLines(answer).map((l, i) => (
            <div key={i} className={TONES[l.tone]}>
              {l.text}
            </div>
          ))}
      </SettingsCard>
    </SettingsSection>
  );
}

export function ForgetMacSection() {
  const { s, loadStatus } = useStore();
  const { busy, error, run } = useBusy();
  const forget = async () => {
    const ok = await askConfirm({
      title: "Forget this Mac?",
      text: forgetText(!!s.status?.localOnly),
      ok: "Forget this Mac",
      danger: true,
    });
    if (!ok) return;
    await run(async () => {
      const a = await api.forgetDevice();
      if (a?.notRevoked)
        await showNotice("This Mac was forgotten", `The server could not be told (${a.notRevoked}). Remove it from Devices on another device.`);
      await loadStatus();
    });
  };
  return (
    <SettingsSection title="Remove">
      <SettingsCard>
        <div>
          <button type="button" className="vbtn vbtn-danger" disabled={busy} onClick={forget}>
            Forget this Mac
          </button>
        </div>
        <ErrorLine text={error} />
        <div className="text-11 text-v-muted">To delete your whole vault and start over, use the Vault page in Telvar.</div>
      </SettingsCard>
    </SettingsSection>
  );
}
