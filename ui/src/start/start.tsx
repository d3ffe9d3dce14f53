import { useState, type ReactNode } from "react";
import { Printer, RefreshCw, TriangleAlert } from "lucide-react";
import { api, type EmergencyKit } from "../api";
import { AppImage, NO_TYPING_AIDS } from "../shared/atoms";
import { BusyButton, ErrorLine, useBusy } from "../shared/busy";
import { askConfirm } from "../shared/dialogs";
import { JoinScreen } from "./join";
import { formatDateTime } from "../items/kinds";
import { checkPhrase } from "./phrase";
import { StartFrame } from "./start-frame";
import { useStore } from "../store";

export function WarningBox({ children }: { children: ReactNode }) {
  return (
    <div className="flex w-full items-start gap-2 rounded-lg border border-v-warn/40 bg-v-warn/10 px-3 py-2 text-left text-12 text-v-warn">
      <TriangleAlert size={14} className="mt-0.5 shrink-0" />
      <div>{children}</div>
    </div>
  );
}

export function StatusErrorScreen({ text }: { text: string }) {
  const { loadStatus } = useStore();
  return (
    <StartFrame>
      <AppImage size={88} />
      <div className="text-[18px] font-semibold text-v-strong">Telvar Vault</div>
      <div className="text-13 text-v-danger">{text}</div>
      <button type="button" className="vbtn" onClick={() => loadStatus()}>
        <RefreshCw size={13} /> Try again
      </button>
    </StartFrame>
  );
}

export function AgentMissingScreen() {
  const { s, loadStatus } = useStore();
  return (
    <StartFrame>
      <AppImage size={88} />
      <div className="text-[18px] font-semibold text-v-strong">Telvar Vault</div>
      <div className="text-13 text-v-danger">
        {s.status?.error || "The Telvar agent on this computer is not reachable."}
      </div>
      <div className="text-12 text-v-muted">
        Telvar Vault keeps its encrypted offline copy in the Telvar agent that runs with the menu bar app. Make sure
        Telvar is running, then try again.
      </div>
      <button type="button" className="vbtn" onClick={() => loadStatus()}>
        <RefreshCw size={13} /> Try again
      </button>
    </StartFrame>
  );
}

export function SetupScreen() {
  const { s } = useStore();
  const [kit, setKit] = useState<EmergencyKit | null>(null);
  const [checking, setChecking] = useState(false);
  const [joining, setJoining] = useState(false);
  const { busy, error, run } = useBusy();

  const create = async () => {
    setKit(await api.setup());
  };
  if (joining && s.status) return <JoinScreen status={s.status} onBack={() => setJoining(false)} />;
  if (kit && checking) return <CheckPhraseScreen kit={kit} onBack={() => setChecking(false)} />;
  if (kit) return <EmergencyKitScreen kit={kit} onNext={() => setChecking(true)} />;

  return (
    <StartFrame wide>
      <AppImage size={96} />
      <div className="text-[20px] font-semibold text-v-strong">Set up Telvar Vault</div>
      <div className="text-13 text-v-muted">
        A password manager that keeps your secrets encrypted on this Mac. Your vault starts on this Mac only.
      </div>
      <div className="flex w-full flex-col gap-3 rounded-xl border border-v-edge bg-v-card p-4 text-left text-13">
        <div>
          <span className="font-semibold text-v-strong">No password to remember.</span> You open your vault with Touch
          ID, or your Mac login password when Touch ID is not available.
        </div>
        <div>
          <span className="font-semibold text-v-strong">An Emergency Kit comes next.</span> It has a 12-word recovery
          phrase. You need it only to set up another Mac, or if this Mac is lost or erased.
        </div>
      </div>
      <div className="text-11 text-v-subtle">The Emergency Kit restores only vaults that are also kept on a Telvar server.</div>
      {s.status?.touchIdAvailable === false && (
        <WarningBox>
          This build of Telvar Vault cannot keep keys in the Secure Enclave, so Touch ID is not available. You will unlock
          with your recovery phrase until a signed build is installed.
        </WarningBox>
      )}
      <ErrorLine text={error} />
      <BusyButton busy={busy} run={run} tone="primary" work={create}>
        {busy ? "Creating…" : "Create my vault"}
      </BusyButton>
      <button type="button" className="text-12 text-v-brand hover:underline" onClick={() => setJoining(true)}>
        I already have a vault on another Mac
      </button>
    </StartFrame>
  );
}

export function EmergencyKitScreen({ kit, onNext }: { kit: EmergencyKit; onNext: () => void }) {
  const words = kit.recoveryPhrase.split(" ");
  return (
    <div className="tb-pad scroll-thin h-full overflow-y-auto bg-v-side px-6 pb-6">
      <div className="mx-auto flex max-w-xl flex-col gap-4 pt-6">
        <div className="print-kit rounded-xl bg-white p-6 text-neutral-900 shadow-md print:shadow-none">
          <div className="flex items-center gap-3">
            <AppImage size={40} />
            <div className="text-[18px] font-semibold">Telvar Vault Emergency Kit</div>
          </div>
          <p className="mt-3 text-12 text-neutral-700">
            Keep this somewhere safe and private: a drawer at home, a safe, or a photo in a place only you can open.
            Anyone with these words can open your vault.
          </p>
          <div className="mt-4 text-12 font-semibold tracking-wide text-neutral-500 uppercase">Recovery phrase</div>
          <ol className="selectable mt-2 grid grid-cols-3 gap-x-4 gap-y-2 rounded-lg border border-dashed border-neutral-400 p-4">
            {words.map((w, i) => (
              <li key={i} className="flex items-baseline gap-2">
                <span className="w-5 text-right text-10 text-neutral-400">{i + 1}</span>
                <span className="font-mono text-[16px] font-semibold">{w}</span>
              </li>
            ))}
          </ol>
          <p className="mt-3 text-12 text-neutral-700">
            Set up on {kit.device}, {formatDateTime(kit.createdAt)}
          </p>
          <p className="mt-2 text-11 text-neutral-600">
            For daily use, you'll open Telvar Vault with Touch ID or your Mac login password. You need these words only to
            set up another Mac, or if this Mac is lost or erased. Type them only into the Telvar Vault window, never into
            a web page. If you lose this page and every Mac that has your vault, nobody can recover it.
          </p>
        </div>
        {kit.touchIdError && <WarningBox>Touch ID is not available yet: {kit.touchIdError}</WarningBox>}
        <div className="flex items-center gap-3 rounded-xl border border-v-edge bg-v-card p-4">
          <button type="button" className="vbtn" onClick={() => api.print().catch(() => {})}>
            <Printer size={13} /> Print
          </button>
          <div className="text-12 text-v-muted">A printer on a cable is safest. Network printers can keep a copy of the page.</div>
        </div>
        <div className="flex items-center justify-end gap-3">
          <div className="text-12 text-v-muted">Next, you type the 12 words to check you wrote them down correctly.</div>
          <button type="button" className="vbtn vbtn-primary" onClick={onNext}>
            I wrote them down
          </button>
        </div>
      </div>
    </div>
  );
}

const CELL_TONES = {
  empty: "border-dashed border-v-edge text-v-subtle",
  wrong: "border-v-danger/60 text-v-danger",
  ok: "border-v-ok/50 text-v-ok",
  plain: "border-v-edge text-v-fg",
} as const;

const LINE_TONES = { ok: "text-v-ok", danger: "text-v-danger", muted: "text-v-muted" } as const;

export function CheckPhraseScreen({ kit, onBack }: { kit: EmergencyKit; onBack: () => void }) {
  const { loadStatus } = useStore();
  const [typed, setTyped] = useState("");
  const check = checkPhrase(typed, kit.recoveryPhrase.split(" "));
  const skip = async () => {
    const ok = await askConfirm({
      title: "Skip checking your recovery phrase?",
      text: "This is not a good idea. If one word on your copy is wrong, and this Mac is lost, erased or replaced, everything in your vault is gone for good. Nobody, including Telvar, can get it back. Checking takes a minute.",
      ok: "Skip anyway",
      cancel: "Check the words",
      danger: true,
    });
    if (ok) await loadStatus();
  };
  return (
    <div className="tb-pad scroll-thin h-full overflow-y-auto bg-v-side px-6 pb-6">
      <div className="mx-auto flex max-w-xl flex-col gap-3 pt-6">
        <div className="text-[18px] font-semibold text-v-strong">Check your recovery phrase</div>
        <div className="text-13 text-v-muted">
          Type the 12 words from your copy, in order. You can also paste them, if you keep them somewhere else on this Mac.
        </div>
        <textarea
          aria-label="Recovery phrase"
          className="vinput h-20 resize-none font-mono"
          autoFocus
          {...NO_TYPING_AIDS}
          placeholder="word word word …"
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
        />
        <div className="grid grid-cols-4 gap-1.5" data-testid="phrase-grid">
          {check.cells.map((c) => (
            <div
              key={c.n}
              data-tone={c.tone}
              className={`flex items-baseline gap-1.5 rounded-md border px-2 py-1 font-mono text-12 ${CELL_TONES[c.tone]}`}
            >
              <span className="text-10 text-v-subtle">{c.n}</span>
              <span className="truncate">{c.word}</span>
            </div>
          ))}
        </div>
        <div className={`text-12 ${LINE_TONES[check.line.tone]}`}>{check.line.text}</div>
        <div className="flex items-center gap-2">
          <button type="button" className="text-12 text-v-brand hover:underline" onClick={onBack}>
            Show the words again
          </button>
          <div className="flex-1" />
          <button type="button" className="vbtn" onClick={skip}>
            Skip
          </button>
          <button
            type="button"
            className="vbtn vbtn-primary"
            disabled={!check.allMatch}
            onClick={() => loadStatus()}
          >
            Open my vault
          </button>
        </div>
      </div>
    </div>
  );
}
