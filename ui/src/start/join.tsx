import { useEffect, useRef, useState } from "react";
import { Laptop } from "lucide-react";
import { QRCodeSVG } from "qrcode.react";
import { api, type DeviceLink, type LinkAccount, type Status } from "../api";
import { AppImage } from "../shared/atoms";
import { BusyButton, ErrorLine, useBusy } from "../shared/busy";
import { errorText } from "../errors";
import { SecretKeyField, StartFrame } from "./start-frame";
import { useStore } from "../store";
import { minutesLeft } from "../shared/timing";

export const LINK_POLL_MS = 2000;
export const COUNTDOWN_MS = 1000;

export function serverName(row: { id: string; label?: string | null; connected?: boolean }): string {
  return (row.label || row.id) + (row.connected ? "" : " (offline)");
}

export function WordGrid({ words }: { words: string[] }) {
  return (
    <div className="grid grid-cols-3 gap-1.5">
      {words.map((w, i) => (
        <div key={i} className="rounded-md border border-v-edge bg-v-sunken px-2 py-1 text-center font-mono text-13">
          {w}
        </div>
      ))}
    </div>
  );
}

export function ServerPicker({ status }: { status: Status }) {
  const { loadStatus } = useStore();
  const servers = status.servers ?? [];
  if (servers.length < 2) return null;
  return (
    <select
      aria-label="Server"
      className="vinput w-full"
      value={status.server ?? ""}
      onChange={async (e) => {
        try {
          await api.selectServer(e.target.value);
        } catch {
          // the reload below shows the server still selected
        }
        await loadStatus();
      }}
    >
      {servers.map((row) => (
        <option key={row.id} value={row.id}>
          {serverName(row)}
        </option>
      ))}
    </select>
  );
}

function BackToSetup({ onBack }: { onBack?: () => void }) {
  if (!onBack) return null;
  return (
    <button type="button" className="text-12 text-v-brand hover:underline" onClick={onBack}>
      Make a new vault on this Mac instead
    </button>
  );
}

// What each screen of joining gets: the status, and the way back to set-up.
type JoinStep = { status: Status; onBack?: () => void };

export function JoinScreen({ status, onBack }: JoinStep) {
  const [withKit, setWithKit] = useState(false);
  return withKit ? (
    <KitJoinForm status={status} onBack={onBack} onOtherMac={() => setWithKit(false)} />
  ) : (
    <DeviceLinkScreen status={status} onBack={onBack} onKit={() => setWithKit(true)} />
  );
}

export function DeviceLinkScreen({ status, onBack, onKit }: JoinStep & { onKit: () => void }) {
  const { loadStatus, toast } = useStore();
  const [link, setLink] = useState<DeviceLink | null>(null);
  // The account that answered, shown until the person types the words the other Mac shows.
  const [answered, setAnswered] = useState<LinkAccount | null>(null);
  const [typed, setTyped] = useState("");
  const { busy, error, setError, run } = useBusy();
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  useEffect(() => {
    if (!link) return;
    let stopped = false;
    const timer = setInterval(async () => {
      try {
        const progress = await api.linkPoll();
        if (stopped) return;
        if (progress?.answered && progress.account) {
          stopped = true;
          clearInterval(timer);
          if (live.current) setAnswered(progress.account);
          return;
        }
        if (!progress?.done) return;
        stopped = true;
        clearInterval(timer);
        if (progress.touchIdError) toast(`Touch ID is not available yet: ${progress.touchIdError}`);
        await loadStatus();
      } catch (e) {
        if (stopped) return;
        stopped = true;
        clearInterval(timer);
        if (!live.current) return;
        setLink(null);
        setError(errorText(e));
      }
    }, LINK_POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [link, loadStatus, toast, setError]);

  const sendWords = async () => {
    const progress = await api.linkPoll(typed);
    if (!progress?.done) return;
    if (progress.touchIdError) toast(`Touch ID is not available yet: ${progress.touchIdError}`);
    await loadStatus();
  };
  const startLink = async () => {
    const answer = await api.linkStart();
    if (live.current) setLink(answer);
  };
  const cancelLink = async () => {
    try {
      await api.linkCancel();
    } catch {
      // the link is dropped all the same
    }
    setAnswered(null);
    setLink(null);
  };

  // The minutes left count down while the link waits.
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!link) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), COUNTDOWN_MS);
    return () => clearInterval(timer);
  }, [link]);

  const serverLabel = (status.servers ?? []).find((r) => r.id === status.server)?.label || "a Telvar server";

  if (link && answered) {
    return (
      <StartFrame wide>
        <AppImage size={72} />
        <div className="text-[18px] font-semibold text-v-strong">Set up this Mac</div>
        <div className="text-13 text-v-muted">
          Your other Mac answered for <b className="text-v-strong">{answered.name || answered.accountId}</b>, identity{" "}
          <span className="font-mono">{answered.fingerprint}</span>. It now shows four words: type them here.
        </div>
        <label className="flex w-[320px] flex-col gap-1 text-12">
          Words from your other Mac
          <input
            className="vinput font-mono"
            aria-label="Words from your other Mac"
            value={typed}
            autoFocus
            onChange={(e) => setTyped(e.target.value)}
          />
        </label>
        <ErrorLine text={error} />
        <div className="flex gap-2">
          <button type="button" className="vbtn" onClick={cancelLink}>
            Cancel
          </button>
          <BusyButton busy={busy} run={run} tone="primary" disabled={typed.trim() === ""} work={sendWords}>
            Set up this Mac
          </BusyButton>
        </div>
      </StartFrame>
    );
  }

  if (link) {
    return (
      <StartFrame wide>
        <AppImage size={72} />
        <div className="text-[18px] font-semibold text-v-strong">Set up this Mac</div>
        <div className="text-13 text-v-muted">
          On a Mac where your vault is open, open Telvar Vault. It shows <b className="text-v-strong">Add a new Mac</b>{" "}
          with six words. Check that they are the same as these, then confirm there with Touch ID.
        </div>
        <div className="flex items-center gap-4">
          <div className="rounded-lg bg-white p-3">
            <QRCodeSVG value={link.qr} title="Link code for your other computer" size={132} level="M" boostLevel marginSize={0} fgColor="#000000" bgColor="#ffffff" />
          </div>
          <div className="w-[288px]" data-testid="link-words">
            <WordGrid words={link.words} />
          </div>
        </div>
        <div className="text-12 text-v-muted">Waiting… ({minutesLeft(link.expiresAt, now)} min left)</div>
        <button type="button" className="vbtn" onClick={cancelLink}>
          Cancel
        </button>
      </StartFrame>
    );
  }

  return (
    <StartFrame>
      <AppImage size={72} />
      <div className="text-[18px] font-semibold text-v-strong">Set up this Mac</div>
      <div className="text-13 text-v-muted">
        Add this Mac from another Mac where your vault is open and synced to {serverLabel}.
      </div>
      <BusyButton busy={busy} run={run} tone="primary" work={startLink}>
        <Laptop size={13} /> Use another Mac
      </BusyButton>
      <ErrorLine text={error} />
      <button type="button" className="text-12 text-v-brand hover:underline" onClick={onKit}>
        Use my Emergency Kit instead
      </button>
      <BackToSetup onBack={onBack} />
    </StartFrame>
  );
}

export function KitJoinForm({ status, onBack, onOtherMac }: JoinStep & { onOtherMac: () => void }) {
  const { loadStatus, toast } = useStore();
  const [phrase, setPhrase] = useState("");
  const [secretKey, setSecretKey] = useState("");
  const { busy, error, run } = useBusy();
  const submit = () =>
    run(async () => {
      const answer = await api.join(phrase, secretKey);
      setPhrase("");
      setSecretKey("");
      if (answer?.touchIdError) toast(`Touch ID is not available yet: ${answer.touchIdError}`);
      await loadStatus();
    });
  return (
    <StartFrame wide>
      <AppImage size={80} />
      <div className="text-[18px] font-semibold text-v-strong">Set up this Mac</div>
      <div className="text-13 text-v-muted">
        Add this Mac to a vault you keep on a Telvar server, with the recovery phrase from your Emergency Kit.
      </div>
      <ServerPicker status={status} />
      <form
        className="flex w-full flex-col gap-3 text-left"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy && phrase) submit();
        }}
      >
        <label className="flex flex-col gap-1 text-12 text-v-muted">
          Recovery phrase (12 words), or an older recovery code
          <input
            type="password"
            className="vinput font-mono"
            autoFocus
            placeholder="12 words"
            value={phrase}
            onChange={(e) => setPhrase(e.target.value)}
          />
        </label>
        <SecretKeyField value={secretKey} onChange={setSecretKey} />
        <ErrorLine text={error} />
        <div className="flex justify-end">
          <button type="submit" className="vbtn vbtn-primary" disabled={busy || !phrase}>
            {busy ? "Setting up…" : "Set up this Mac"}
          </button>
        </div>
      </form>
      <button type="button" className="text-12 text-v-brand hover:underline" onClick={onOtherMac}>
        Use another Mac instead
      </button>
      <div className="text-11 text-v-subtle">
        After this, the vault opens on this Mac with Touch ID or your Mac login password. Lost your Emergency Kit? You can
        delete your vault and start over from the Vault page in Telvar; everything in it is lost.
      </div>
      <BackToSetup onBack={onBack} />
    </StartFrame>
  );
}
