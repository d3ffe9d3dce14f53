import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Fingerprint, TriangleAlert } from "lucide-react";
import { api, type Status, type ViewRect } from "../api";
import { AppImage } from "../shared/atoms";
import { ErrorLine, ProgressLine, useBusy, useSlow } from "../shared/busy";
import { Sheet, SheetButtons } from "../shared/dialogs";
import { CODE_CANCELLED, CODE_EMBEDDED_UNAVAILABLE, errorCode, errorText } from "../errors";
import { SecretKeyField, StartFrame } from "./start-frame";
import { useStore } from "../store";

export const INLINE_START_MS = 120;

export function ServerResetNotice({ status }: { status: Status }) {
  if (!status.serverAccountMismatch && !status.serverHasNoAccount) return null;
  return (
    <div className="flex w-full items-start gap-2 rounded-lg border border-v-warn/40 bg-v-warn/10 px-3 py-2 text-left text-12 text-v-warn">
      <TriangleAlert size={14} className="mt-0.5 shrink-0" />
      <div>
        Your vault on this server was reset or replaced from another device. This Mac still has the old one. Unlock it to
        make a backup, then use Forget this Mac in Settings.
      </div>
    </div>
  );
}

export function LockedScreen({ status }: { status: Status }) {
  const [recovery, setRecovery] = useState(false);
  if (status.unlockMode !== "owner") return <RecoveryUnlockScreen status={status} />;
  if (recovery) return <RecoveryUnlockScreen status={status} onBack={() => setRecovery(false)} />;
  return <DeviceUnlockScreen status={status} onRecovery={() => setRecovery(true)} />;
}

type Mode = "starting" | "inline" | "button";

export function DeviceUnlockScreen({ status, onRecovery }: { status: Status; onRecovery: () => void }) {
  const { loadStatus } = useStore();
  const [mode, setMode] = useState<Mode>("starting");
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState("");
  const slot = useRef<HTMLDivElement>(null);
  const shown = useRef(true);
  const usePassword = useRef(false);
  const retryOnFocus = useRef(false);
  const modeRef = useRef<Mode>("starting");
  modeRef.current = mode;

  const measure = useCallback((): ViewRect | null => {
    const el = slot.current;
    if (!el || !el.isConnected) return null;
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  }, []);

  const buttonUnlock = useCallback(async () => {
    setWaiting(true);
    setError("");
    try {
      await api.unlockDevice();
      if (shown.current) await loadStatus();
    } catch (e) {
      if (shown.current && errorCode(e) !== CODE_CANCELLED) setError(errorText(e));
    } finally {
      if (shown.current) setWaiting(false);
    }
  }, [loadStatus]);

  const inlineUnlock = useCallback(async () => {
    const rect = measure();
    if (!rect || status.unlockMode !== "owner") {
      setMode("button");
      return;
    }
    let view: unknown = null;
    try {
      view = await api.authViewShow(rect);
    } catch {
      view = null;
    }
    if (!shown.current) return;
    if (view == null) {
      setMode("button");
      return;
    }
    setMode("inline");
    try {
      await api.unlockDevice("embedded");
      if (shown.current) await loadStatus();
    } catch (e) {
      if (!shown.current) return;
      await api.authViewRemove().catch(() => {});
      setMode("button");
      const code = errorCode(e);
      if (code === CODE_EMBEDDED_UNAVAILABLE) buttonUnlock();
      else if (code === CODE_CANCELLED) retryOnFocus.current = !usePassword.current;
      else setError(errorText(e));
    }
  }, [measure, status.unlockMode, loadStatus, buttonUnlock]);

  useEffect(() => {
    shown.current = true;
    const start = setTimeout(() => inlineUnlock(), INLINE_START_MS);
    const onResize = () => {
      const rect = measure();
      if (rect) api.authViewPlace(rect).catch(() => {});
    };
    const onFocus = () => {
      if (retryOnFocus.current && !usePassword.current) {
        retryOnFocus.current = false;
        inlineUnlock();
      }
    };
    window.addEventListener("resize", onResize);
    window.addEventListener("focus", onFocus);
    return () => {
      shown.current = false;
      clearTimeout(start);
      window.removeEventListener("resize", onResize);
      window.removeEventListener("focus", onFocus);
      api.authViewRemove().catch(() => {});
    };
    // Runs once per screen; later status changes come with a new screen.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The embedded view follows the slot when text above it changes.
  useLayoutEffect(() => {
    if (modeRef.current !== "inline") return;
    const rect = measure();
    if (rect) api.authViewPlace(rect).catch(() => {});
  });

  const choosePassword = async () => {
    usePassword.current = true;
    retryOnFocus.current = false;
    await api.authViewRemove().catch(() => {});
    setMode("button");
    buttonUnlock();
  };

  const line = status.lockedBecause
    ? status.lockedBecause
    : mode === "inline"
      ? "Touch ID to unlock."
      : "Touch ID or your Mac login password opens it.";

  return (
    <StartFrame>
      <div className="relative">
        <AppImage size={112} />
        <div
          aria-hidden={mode !== "inline"}
          className={`absolute -right-3 -bottom-3 flex h-12 w-12 items-center justify-center rounded-full border border-black/10 bg-white shadow-md ${
            mode === "button" ? "invisible" : ""
          }`}
        >
          <div ref={slot} className="h-9 w-9" data-testid="unlock-slot" />
        </div>
      </div>
      <div className="text-[18px] font-semibold text-v-strong">Telvar Vault is locked</div>
      <div className="text-13 text-v-muted">{line}</div>
      {(status.fillsWaiting ?? 0) > 0 && (
        <div className="text-12 text-v-brand">A chat is waiting for you to fill a login. Unlock to see it.</div>
      )}
      <ServerResetNotice status={status} />
      {mode === "button" && (
        <button type="button" className="vbtn vbtn-primary w-full" disabled={waiting} onClick={buttonUnlock}>
          <Fingerprint size={14} /> {waiting ? "Waiting for Touch ID…" : "Unlock"}
        </button>
      )}
      {mode === "inline" && (
        <button type="button" className="text-12 text-v-brand hover:underline" onClick={choosePassword}>
          Use your Mac password
        </button>
      )}
      <ErrorLine text={error} />
      <button type="button" className="text-12 text-v-brand hover:underline" onClick={onRecovery}>
        Use recovery phrase
      </button>
    </StartFrame>
  );
}

export function RecoveryUnlockScreen({ status, onBack }: { status: Status; onBack?: () => void }) {
  const { set, loadStatus, toast } = useStore();
  const [password, setPassword] = useState("");
  const [secretKey, setSecretKey] = useState("");
  const { busy, error, run } = useBusy();
  const slow = useSlow(busy);
  const touch = useBusy();
  const passwordMode = status.unlockMode === "password";
  const keyOnDevice = !!status.secretKeyOnDevice;

  const submit = () =>
    run(async () => {
      const answer = await api.unlock(password, keyOnDevice ? null : secretKey);
      setPassword("");
      if (answer?.repairedOwnerUnlock) toast("Touch ID works again on this Mac");
      await loadStatus();
      if (answer?.canSwitchToOwner) set((o) => ({ ...o, offerTouchId: true }));
    });

  return (
    <StartFrame>
      <AppImage size={96} />
      <div className="text-[18px] font-semibold text-v-strong">Telvar Vault is locked</div>
      {status.lockedBecause && <div className="text-13 text-v-muted">{status.lockedBecause}</div>}
      <ServerResetNotice status={status} />
      {passwordMode && status.touchIdOn && (
        <>
          <button
            type="button"
            className="vbtn w-full"
            disabled={touch.busy}
            onClick={() =>
              touch.run(async () => {
                await api.unlockTouchId();
                await loadStatus();
              })
            }
          >
            <Fingerprint size={14} /> Unlock with Touch ID
          </button>
          <ErrorLine text={touch.error} />
        </>
      )}
      <form
        className="flex w-full flex-col gap-3 text-left"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy && password) submit();
        }}
      >
        <label className="flex flex-col gap-1 text-12 text-v-muted">
          {passwordMode ? "Master password or recovery phrase" : "Recovery phrase"}
          <input
            type="password"
            className="vinput font-mono"
            autoFocus
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {!keyOnDevice && (
          <SecretKeyField value={secretKey} onChange={setSecretKey} />
        )}
        <ErrorLine text={error} />
        {slow && <ProgressLine text="Checking your phrase and opening your vault…" />}
        <div className="flex items-center">
          {onBack && (
            <button type="button" className="text-12 text-v-brand hover:underline" onClick={onBack}>
              Back
            </button>
          )}
          <div className="flex-1" />
          <button type="submit" className="vbtn vbtn-primary" disabled={busy || !password}>
            {busy ? "Unlocking…" : "Unlock"}
          </button>
        </div>
      </form>
      <div className="text-11 text-v-subtle">
        Type it only here, in the Telvar Vault window. Telvar never asks for it in a web page or a chat.
      </div>
    </StartFrame>
  );
}

export function TouchIdOffer() {
  const { set, loadStatus, toast } = useStore();
  const { busy, error, run } = useBusy();
  const close = () => set((o) => ({ ...o, offerTouchId: false }));
  return (
    <Sheet
      title="Open Telvar Vault with Touch ID"
      onClose={close}
      footer={
        <SheetButtons
          cancel="Not now"
          onCancel={close}
          action="Use Touch ID"
          disabled={busy}
          onAction={() =>
            run(async () => {
              await api.switchToOwner();
              await loadStatus();
              close();
              toast("Touch ID is on");
            })
          }
        />
      }
    >
      <div className="flex flex-col items-center gap-3 text-center">
        <AppImage size={56} />
        <div className="text-13">
          From now on, Touch ID opens your vault, or your Mac login password when Touch ID is not available.
        </div>
        <div className="text-12 text-v-muted">
          Your master password and Secret Key stay your way back in on a new Mac, so keep your Emergency Kit. Telvar Vault
          keeps a copy of this Mac's settings before it changes them.
        </div>
        <ErrorLine text={error} />
      </div>
    </Sheet>
  );
}
