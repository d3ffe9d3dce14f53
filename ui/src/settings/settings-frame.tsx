import type { ReactNode } from "react";

export function SettingsSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="mb-4" aria-label={title}>
      <div className="mb-1.5 text-11 font-semibold tracking-wider text-v-subtle uppercase">{title}</div>
      {children}
    </section>
  );
}

export function SettingsCard({ children }: { children: ReactNode }) {
  return <div className="flex flex-col gap-2.5 rounded-lg border border-v-edge bg-v-card p-3 text-12">{children}</div>;
}

export type SectionFrames = { Section: typeof SettingsSection; Card: typeof SettingsCard };
