import { LoaderCircle } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../errors";

export function ErrorLine({ text }: { text?: string | null }) {
  if (!text) return null;
  return <div className="text-12 text-v-danger">{text}</div>;
}

// Busy flag and error line state of one form or button.
export function useBusy() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const run = useCallback(async (action: () => Promise<unknown>) => {
    setBusy(true);
    setError("");
    try {
      await action();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  }, []);
  return { busy, error, setError, run };
}

// What a longer piece of work is doing, while it runs; scrolled into view
// when it appears, so that it is seen beside the button that started it.
export function ProgressLine({ text, className = "" }: { text: string; className?: string }) {
  const line = useRef<HTMLDivElement>(null);
  useEffect(() => {
    line.current?.scrollIntoView?.({ block: "nearest" });
  }, []);
  return (
    <div ref={line} role="status" className={`flex items-center gap-1.5 text-12 text-v-muted ${className}`}>
      <LoaderCircle size={13} className="shrink-0 animate-spin motion-reduce:animate-none" />
      {text}
    </div>
  );
}

// True once `busy` has held for `ms`: work that takes more than a moment.
export function useSlow(busy: boolean, ms = 700): boolean {
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    if (!busy) {
      setSlow(false);
      return;
    }
    const timer = setTimeout(() => setSlow(true), ms);
    return () => clearTimeout(timer);
  }, [busy, ms]);
  return slow;
}

// The colour of a button: the way out or a side action, the one action, or
// an action that destroys something.
export type ButtonTone = "plain" | "primary" | "danger";

export function buttonClass(tone: ButtonTone = "plain"): string {
  return tone === "primary" ? "vbtn vbtn-primary" : tone === "danger" ? "vbtn vbtn-danger" : "vbtn";
}

// A button whose work runs through its form's `useBusy().run`, off while that
// form is busy (or while `disabled`).
export function BusyButton({
  busy,
  run,
  work,
  tone,
  disabled,
  children,
}: {
  busy: boolean;
  run: (work: () => Promise<unknown>) => Promise<void>;
  work: () => Promise<unknown>;
  tone?: ButtonTone;
  disabled?: boolean;
  children: ReactNode;
}) {
  return (
    <button type="button" className={buttonClass(tone)} disabled={busy || disabled} onClick={() => run(work)}>
      {children}
    </button>
  );
}

// The "Revoke" button of a row in a list of grants: `revoke`, then `reload`
// the list; a failure goes to the list's error line.
export function RevokeButton({
  revoke,
  reload,
  onError,
}: {
  revoke: () => Promise<unknown>;
  reload: () => unknown;
  onError: (text: string) => void;
}) {
  return (
    <button
      type="button"
      className="vbtn"
      onClick={() =>
        revoke()
          .then(reload)
          .catch((e) => onError(errorText(e)))
      }
    >
      Revoke
    </button>
  );
}
