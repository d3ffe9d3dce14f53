import { Braces, CircleHelp, CreditCard, Fingerprint, KeyRound, KeySquare, Landmark, LifeBuoy, MapPin, StickyNote, Terminal, type LucideIcon } from "lucide-react";

// The icon of each item kind, in the sidebar and the new-item menu.
export const KIND_ICONS: Record<string, LucideIcon> = {
  login: KeyRound,
  apiKey: KeySquare,
  recoveryCodes: LifeBuoy,
  note: StickyNote,
  passkey: Fingerprint,
  card: CreditCard,
  bankAccount: Landmark,
  identity: MapPin,
  sshKey: Terminal,
  env: Braces,
};

export function KindIcon({ kind, size = 14, className }: { kind: string; size?: number; className?: string }) {
  const Icon = KIND_ICONS[kind] ?? CircleHelp;
  return <Icon size={size} className={className} aria-hidden="true" data-kind-icon={kind} />;
}
