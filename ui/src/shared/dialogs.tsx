import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { X } from "lucide-react";
import { buttonClass } from "./busy";
import { useEscape } from "./escape";
import { useModalFocus } from "./modal";

export type ConfirmRequest = {
  title: string;
  text: string;
  ok: string;
  cancel?: string | null;
  danger?: boolean;
};

type Pending = ConfirmRequest & { id: number; answer: (v: boolean) => void };
let nextId = 0;
let receiver: ((p: Pending) => void) | null = null;
let confirmShown = false;

// Whether a confirmation is on screen (the window's shortcuts wait for it).
export function confirmOpen(): boolean {
  return confirmShown;
}

export function askConfirm(request: ConfirmRequest): Promise<boolean> {
  const show = receiver;
  if (!show) return Promise.resolve(false);
  return new Promise((resolve) => {
    let done = false;
    show({
      ...request,
      id: ++nextId,
      answer: (v) => {
        if (done) return;
        done = true;
        resolve(v);
      },
    });
  });
}

export async function showNotice(title: string, text: string): Promise<void> {
  await askConfirm({ title, text, ok: "OK", cancel: null });
}

export function ConfirmHost() {
  const [queue, setQueue] = useState<Pending[]>([]);
  const current = queue[0];

  useEffect(() => {
    const mine = (p: Pending) => setQueue((q) => [...q, p]);
    receiver = mine;
    return () => {
      if (receiver === mine) receiver = null;
    };
  }, []);

  const answer = (v: boolean) => {
    if (!current) return;
    current.answer(v);
    setQueue((q) => q.slice(1));
  };

  useEffect(() => {
    confirmShown = !!current;
    return () => {
      confirmShown = false;
    };
  }, [current]);

  useEffect(() => {
    if (!current) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      current.answer(false);
      setQueue((q) => q.slice(1));
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [current]);

  if (!current) return null;
  return <ConfirmBox key={current.id} current={current} answer={answer} />;
}

function ConfirmBox({ current, answer }: { current: Pending; answer: (v: boolean) => void }) {
  const box = useRef<HTMLDivElement>(null);
  const okRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const cancel = current.cancel === undefined ? "Cancel" : current.cancel;
  useModalFocus(box, () => (current.danger && cancel !== null ? cancelRef.current : okRef.current));
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-6"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) answer(false);
      }}
    >
      <div
        ref={box}
        role="alertdialog"
        aria-modal="true"
        aria-label={current.title}
        tabIndex={-1}
        className="w-full max-w-sm rounded-xl border border-v-edge bg-v-bg p-4 shadow-2xl outline-none"
      >
        <div className="text-14 font-semibold text-v-strong">{current.title}</div>
        <div className="mt-2 text-12 whitespace-pre-wrap">{current.text}</div>
        <div className="mt-4 flex justify-end gap-2">
          {cancel !== null && (
            <button ref={cancelRef} type="button" className="vbtn" onClick={() => answer(false)}>
              {cancel}
            </button>
          )}
          <button
            ref={okRef}
            type="button"
            className={buttonClass(current.danger ? "danger" : "primary")}
            onClick={() => answer(true)}
          >
            {current.ok}
          </button>
        </div>
      </div>
    </div>
  );
}

export function Sheet({
  title,
  subtitle,
  onClose,
  children,
  footer,
  wide,
}: {
  title: string;
  subtitle?: ReactNode;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
}) {
  useEscape("sheet", onClose);
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box);
  return (
    <div
      className="fixed inset-0 z-40 flex items-start justify-center bg-black/40 p-6 pt-10"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        className={`flex max-h-full outline-none w-full flex-col rounded-xl border border-v-edge bg-v-bg shadow-2xl ${
          wide ? "max-w-3xl" : "max-w-xl"
        }`}
      >
        <div className="flex items-start gap-2 border-b border-v-edge px-4 py-3">
          <div className="min-w-0 flex-1">
            <div className="text-14 font-semibold text-v-strong">{title}</div>
            {subtitle && <div className="text-12 text-v-muted">{subtitle}</div>}
          </div>
          <button
            type="button"
            title="Close"
            aria-label="Close"
            data-modal-close=""
            onClick={onClose}
            className="rounded-md p-1 text-v-muted hover:bg-v-hover"
          >
            <X size={14} />
          </button>
        </div>
        <div className="scroll-thin min-h-0 flex-1 overflow-y-auto px-4 py-3">{children}</div>
        {footer && <div className="flex justify-end gap-2 border-t border-v-edge px-4 py-3">{footer}</div>}
      </div>
    </div>
  );
}

// The buttons of a sheet's footer: the way out, then the one action, the
// action's colour telling whether it destroys something.
export function SheetButtons({
  cancel = "Cancel",
  onCancel,
  cancelDisabled,
  action,
  onAction,
  disabled,
  danger,
}: {
  cancel?: ReactNode;
  onCancel: () => void;
  cancelDisabled?: boolean;
  action: ReactNode;
  onAction: () => void;
  disabled?: boolean;
  danger?: boolean;
}) {
  return (
    <>
      <button type="button" className="vbtn" disabled={cancelDisabled} onClick={onCancel}>
        {cancel}
      </button>
      <button type="button" className={buttonClass(danger ? "danger" : "primary")} disabled={disabled} onClick={onAction}>
        {action}
      </button>
    </>
  );
}

export function EmptyState({
  icon,
  title,
  text,
  action,
}: {
  icon: ReactNode;
  title: string;
  text: string;
  action?: ReactNode;
}) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center">
      <div className="text-v-subtle [&_svg]:h-10 [&_svg]:w-10">{icon}</div>
      <div className="text-14 font-semibold text-v-strong">{title}</div>
      <div className="max-w-[320px] text-12 text-v-muted">{text}</div>
      {action}
    </div>
  );
}

// `align` "end" lines the hint up with its anchor's right edge, for anchors
// at the right of a narrow pane.
export function Tooltip({
  text,
  side = "above",
  shown,
  align = "center",
}: {
  text: string;
  side?: "above" | "below";
  shown: boolean;
  align?: "center" | "end";
}) {
  if (!shown) return null;
  return (
    <span
      role="tooltip"
      className={`pointer-events-none absolute z-30 ${align === "end" ? "right-0" : "left-1/2 -translate-x-1/2"} rounded-md bg-neutral-900 px-2 py-1 text-11 whitespace-nowrap text-white shadow-md ${
        side === "above" ? "bottom-full mb-1.5" : "top-full mt-1.5"
      }`}
    >
      {text}
      <span
        className={`absolute h-2 w-2 rotate-45 bg-neutral-900 ${align === "end" ? "right-2" : "left-1/2 -translate-x-1/2"} ${
          side === "above" ? "-bottom-1" : "-top-1"
        }`}
      />
    </span>
  );
}

// An icon button with its hint drawn by the page: the hint goes with the
// button when the view changes (a native title tooltip stays on screen until
// the pointer moves), and it shows on keyboard focus too.
export function HintButton({
  hint,
  label,
  onClick,
  className,
  side = "below",
  align = "center",
  children,
}: {
  hint: string;
  label: string;
  onClick: (e: ReactMouseEvent<HTMLButtonElement>) => void;
  className: string;
  side?: "above" | "below";
  align?: "center" | "end";
  children: ReactNode;
}) {
  const [shown, setShown] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  const hide = () => {
    window.clearTimeout(timer.current);
    setShown(false);
  };
  useEffect(() => () => window.clearTimeout(timer.current), []);
  return (
    <span className="relative inline-flex">
      <button
        type="button"
        aria-label={label}
        className={className}
        onMouseEnter={() => {
          window.clearTimeout(timer.current);
          timer.current = window.setTimeout(() => setShown(true), 500);
        }}
        onMouseLeave={hide}
        onMouseDown={hide}
        onFocus={(e) => setShown(e.currentTarget.matches(":focus-visible"))}
        onBlur={hide}
        onClick={onClick}
      >
        {children}
      </button>
      <Tooltip text={hint} side={side} align={align} shown={shown} />
    </span>
  );
}
