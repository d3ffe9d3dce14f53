import type { ReactNode } from "react";
import { NO_TYPING_AIDS } from "../shared/atoms";

// The centred frame of the start screens (setting up, joining, unlocking).
export function StartFrame({ children, wide }: { children: ReactNode; wide?: boolean }) {
  return (
    <div className="scroll-thin flex h-full flex-col overflow-y-auto bg-v-side p-6">
      <div className={`m-auto flex w-full flex-col items-center gap-3 text-center ${wide ? "max-w-xl" : "max-w-sm"}`}>
        {children}
      </div>
    </div>
  );
}

// The Secret Key box of the unlock and join forms, for an older Emergency Kit.
export function SecretKeyField({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  return (
    <label className="flex flex-col gap-1 text-12 text-v-muted">
      Secret Key (only for an older Emergency Kit)
      <input
        type="text"
        className="vinput font-mono"
        {...NO_TYPING_AIDS}
        placeholder="KM1-XXXX-XXXX-…"
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
    </label>
  );
}
