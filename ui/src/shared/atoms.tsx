import type { ReactNode } from "react";

// The browser's typing aids (spelling, completion, correction, capitals), off
// in the boxes for keys and recovery phrases.
export const NO_TYPING_AIDS = { spellCheck: false, autoComplete: "off", autoCorrect: "off", autoCapitalize: "off" } as const;

export function AppImage({ size = 96, className = "" }: { size?: number; className?: string }) {
  return (
    <img
      src="vault-door.png"
      alt=""
      draggable={false}
      width={size}
      height={size}
      className={className}
      style={{ width: size, height: size, borderRadius: size * 0.22 }}
    />
  );
}

export function LetterAvatar({ text, colour, size = 32 }: { text: string; colour: string; size?: number }) {
  const first = text.trim().charAt(0).toUpperCase() || "?";
  return (
    <div
      className="flex shrink-0 items-center justify-center rounded-md font-semibold text-white"
      style={{ width: size, height: size, background: colour, fontSize: size * 0.45 }}
    >
      {first}
    </div>
  );
}

export function ColourDot({ colour, size = 8 }: { colour: string; size?: number }) {
  return <span className="inline-block shrink-0 rounded-full" style={{ width: size, height: size, background: colour }} />;
}

// A round colour to pick; `pressed`, where given, tells assistive tools
// whether it is the chosen one.
export function ColourSwatch({ colour, className, pressed, onPick }: { colour: string; className: string; pressed?: boolean; onPick: () => void }) {
  return <button type="button" title={colour} aria-label={colour} aria-pressed={pressed} className={className} style={{ background: colour }} onClick={onPick} />;
}

export type Tone = "plain" | "ok" | "warn" | "danger" | "brand";

const BADGE_TONES: Record<Tone, string> = {
  plain: "border-v-edge text-v-muted",
  ok: "border-v-ok/40 text-v-ok",
  warn: "border-v-warn/40 text-v-warn",
  danger: "border-v-danger/40 text-v-danger",
  brand: "border-v-brand/40 text-v-brand",
};

export function Badge({ children, tone = "plain", icon }: { children: ReactNode; tone?: Tone; icon?: ReactNode }) {
  return (
    <span
      className={`inline-flex items-center gap-1 rounded-full border px-1.5 text-10 font-medium whitespace-nowrap ${BADGE_TONES[tone]}`}
    >
      {icon}
      {children}
    </span>
  );
}

// `label` is the name a screen reader reads for the switch.
export function Switch({ on, onChange, disabled, label }: { on: boolean; onChange: (on: boolean) => void; disabled?: boolean; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!on)}
      className={`relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition-colors disabled:opacity-40 ${
        on ? "bg-v-sel" : "bg-v-edge"
      }`}
    >
      <span
        className={`absolute top-0.5 h-4 w-4 rounded-full bg-white shadow-sm transition-all ${on ? "left-[18px]" : "left-0.5"}`}
      />
    </button>
  );
}

// A row of buttons, the chosen one pressed; `small` for the tighter card-look editor.
export function Segmented({ value, options, onChange, small = false }: { value: string; options: { value: string; caption: string }[]; onChange: (v: string) => void; small?: boolean }) {
  const size = small ? "px-2 py-0.5 text-11" : "px-2.5 py-1 text-12";
  return (
    <div className="inline-flex overflow-hidden rounded-md border border-v-edge">
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          aria-pressed={o.value === value}
          className={`${size} ${o.value === value ? "bg-v-sel text-white" : "hover:bg-v-hover"}`}
          onClick={() => onChange(o.value)}
        >
          {o.caption}
        </button>
      ))}
    </div>
  );
}
