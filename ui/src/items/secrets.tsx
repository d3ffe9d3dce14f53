import { createContext, useCallback, useContext, useEffect, useRef, useState, type MouseEvent } from "react";
import { Check, Copy, EyeOff } from "lucide-react";
import { api, type TotpAnswer } from "../api";
import { errorText } from "../errors";
import { useStore } from "../store";
import { Tooltip } from "../shared/dialogs";
import { Outside } from "../shared/outside-text";
import { copyNotice, maskDots, maskNotes, ringDash, spacedCode } from "./secret-format";

export type AuditTarget = { vault: string; item: string } | null;
export const AuditContext = createContext<AuditTarget>(null);

export const REVEAL_MS = 60000;
export const CHECK_MS = 1200;
export const TOTP_MS = 1000;

export function useAudit() {
  const target = useContext(AuditContext);
  return useCallback(
    (action: string, field: string) => {
      if (!target) return;
      api.audit(target.vault, target.item, action, field).catch(() => {});
    },
    [target],
  );
}

// Copies go only through the backend's concealed clipboard with a clear-after
// time; a failure is reported, never retried on the page's own clipboard.
export function useCopy() {
  const { s, toast } = useStore();
  const record = useAudit();
  const seconds = s.prefs.clipboardSeconds;
  return useCallback(
    async (label: string, text: string) => {
      record("copy", label);
      try {
        await api.copy(text, seconds);
        toast(copyNotice(label, seconds));
      } catch (e) {
        toast(`Could not copy: ${errorText(e)}`);
      }
    },
    [record, seconds, toast],
  );
}

export function CopyButton({ label, text, title }: { label: string; text: string; title?: string }) {
  const copy = useCopy();
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const t = setTimeout(() => setDone(false), CHECK_MS);
    return () => clearTimeout(t);
  }, [done]);
  const caption = title ?? `Copy ${label}`;
  return (
    <button
      type="button"
      title={caption}
      aria-label={caption}
      className="inline-flex shrink-0 items-center justify-center rounded-md p-1 text-v-muted hover:bg-v-hover"
      onClick={(e: MouseEvent) => {
        e.stopPropagation();
        copy(label, text);
        setDone(true);
      }}
    >
      {done ? <Check size={13} className="text-v-ok" /> : <Copy size={13} />}
    </button>
  );
}

export function ClickToCopy({
  label,
  shown,
  text,
  side = "above",
  className = "",
}: {
  label: string;
  shown: string;
  text: string;
  side?: "above" | "below";
  className?: string;
}) {
  const copy = useCopy();
  const [hover, setHover] = useState(false);
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      className={`relative max-w-full min-w-0 cursor-copy truncate text-left ${className}`}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => {
        setHover(false);
        setCopied(false);
      }}
      onClick={(e) => {
        e.stopPropagation();
        copy(label, text);
        setCopied(true);
      }}
    >
      <Outside className="truncate" text={shown} />
      <Tooltip text={copied ? "Copied" : "Click to copy"} side={side} shown={hover} />
    </button>
  );
}

// A revealed flag that hides again after a minute or when the window loses focus.
export function useReveal(value: unknown, initially = false) {
  const [revealed, setRevealed] = useState(initially);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setRevealed(initially);
  }, [value, initially]);
  useEffect(() => {
    if (!revealed) return;
    const t = setTimeout(() => setRevealed(false), REVEAL_MS);
    const onBlur = () => setRevealed(false);
    window.addEventListener("blur", onBlur);
    return () => {
      clearTimeout(t);
      window.removeEventListener("blur", onBlur);
    };
  }, [revealed]);
  return [revealed, setRevealed] as const;
}

export function SecretValue({
  value,
  label,
  mono = true,
  side = "above",
  multiline = false,
}: {
  value: string;
  label: string;
  mono?: boolean;
  side?: "above" | "below";
  multiline?: boolean;
}) {
  const { s } = useStore();
  const record = useAudit();
  const [revealed, setRevealed] = useReveal(value);
  const [hover, setHover] = useState(false);
  const shown = revealed || (s.prefs.hoverReveal && hover);
  const font = mono ? "font-mono" : "";
  return (
    <div
      className="flex min-w-0 items-start gap-1"
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
    >
      {shown ? (
        multiline ? (
          <div className={`selectable min-w-0 flex-1 text-12 break-all whitespace-pre-wrap ${font}`}>{value}</div>
        ) : (
          <ClickToCopy label={label} shown={value} text={value} side={side} className={`text-12 ${font}`} />
        )
      ) : (
        <HiddenDots
          value={value}
          side={side}
          onReveal={() => {
            record("reveal", label);
            setRevealed(true);
          }}
        />
      )}
      {revealed && (
        <button
          type="button"
          title="Hide"
          aria-label="Hide"
          className="inline-flex shrink-0 rounded-md p-1 text-v-muted hover:bg-v-hover"
          onClick={(e) => {
            e.stopPropagation();
            setRevealed(false);
          }}
        >
          <EyeOff size={13} />
        </button>
      )}
      {(!shown || multiline) && (
        <CopyButton label={label} text={value} title={shown ? `Copy ${label}` : `Copy ${label} without showing it`} />
      )}
    </div>
  );
}

function HiddenDots({ value, side, onReveal }: { value: string; side: "above" | "below"; onReveal: () => void }) {
  const [hover, setHover] = useState(false);
  return (
    <button
      type="button"
      className="relative font-mono text-12 tracking-wide text-v-muted"
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onClick={(e) => {
        e.stopPropagation();
        onReveal();
      }}
    >
      {maskDots(value)}
      <Tooltip text="Click to reveal" side={side} shown={hover} />
    </button>
  );
}

export function NotesValue({ value }: { value: string }) {
  const { s } = useStore();
  const [revealed, setRevealed] = useReveal(value);
  const [hover, setHover] = useState(false);
  if (!s.prefs.hideNotes) {
    return <div className="selectable text-12 whitespace-pre-wrap">{value}</div>;
  }
  const shown = revealed || (s.prefs.hoverReveal && hover);
  return (
    <div onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)}>
      {shown ? (
        <div className="selectable text-12 whitespace-pre-wrap">{value}</div>
      ) : (
        <HiddenNotes value={value} onReveal={() => setRevealed(true)} />
      )}
      <div className="mt-1 flex items-center gap-2">
        {revealed && (
          <button
            type="button"
            className="inline-flex items-center text-11 text-v-brand"
            onClick={() => setRevealed(false)}
          >
            <EyeOff size={11} /> Hide notes
          </button>
        )}
        <CopyButton label="Notes" text={value} title={shown ? "Copy notes" : "Copy notes without showing them"} />
      </div>
    </div>
  );
}

function HiddenNotes({ value, onReveal }: { value: string; onReveal: () => void }) {
  const [hover, setHover] = useState(false);
  return (
    <button
      type="button"
      className="relative block w-full text-left"
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onClick={onReveal}
    >
      <span className="block text-12 whitespace-pre-wrap select-none" style={{ filter: "blur(5px)" }}>
        {maskNotes(value)}
      </span>
      <Tooltip text="Click to reveal" side="above" shown={hover} />
    </button>
  );
}

export function OneTimeCode({ secret }: { secret: string }) {
  const [answer, setAnswer] = useState<TotpAnswer | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setAnswer(null);
    setFailure(null);
    const tick = () =>
      api.totp(secret).then(
        (a) => {
          if (!live) return;
          setAnswer(a);
          setFailure(null);
        },
        (e) => {
          if (live) setFailure(errorText(e));
        },
      );
    tick();
    const t = setInterval(tick, TOTP_MS);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, [secret]);
  if (failure !== null)
    return <div className="text-12 text-v-danger">This one-time code setup does not work: {failure}</div>;
  if (!answer) return <div className="font-mono text-12 text-v-subtle">··· ···</div>;
  const ring = ringDash(answer.remaining, answer.period);
  return (
    <div className="flex items-center gap-2">
      <ClickToCopy label="One-time code" shown={spacedCode(answer.code)} text={answer.code} className="font-mono text-13" />
      <svg width="18" height="18" viewBox="0 0 18 18" aria-hidden="true">
        <circle cx="9" cy="9" r="7" fill="none" stroke="var(--v-edge)" strokeWidth="2" />
        <circle
          cx="9"
          cy="9"
          r="7"
          fill="none"
          stroke={ring.danger ? "var(--v-danger)" : "var(--v-brand)"}
          strokeWidth="2"
          strokeDasharray={`${ring.dash} ${ring.circumference}`}
          transform="rotate(-90 9 9)"
        />
      </svg>
      <span className="text-11 text-v-muted">{answer.remaining}s</span>
    </div>
  );
}
