// Texts and small rules of the vault and sharing sheets.
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export const VAULT_COLOURS = ["#3794ff", "#2bb5a0", "#5fb85f", "#d6b53c", "#e08a3c", "#e06c6c", "#a77bdc", "#8e8e93"];
export const VAULT_KINDS = [
  { id: "personal", label: "Personal", text: "Logins, keys and notes for you." },
  { id: "wallet", label: "Wallet", text: "Cards and bank accounts. Kept out of All items." },
  { id: "shared", label: "Shared", text: "For people you share it with, in Sync & sharing." },
];

export const itemsText = (n: number) => plural(n, "item", "items");

export function deleteStepText(n: number): string {
  return `This deletes the vault and its ${n} ${n === 1 ? "item" : "items"} on every device. A backup of all your vaults is saved first. Type `;
}

// The typed name must equal the vault's name exactly, after trimming.
export function canDeleteWith(typed: string, name: string): boolean {
  return typed.trim() === name;
}

export function lastPathPart(path: string | null | undefined): string {
  const parts = (path ?? "").split("/");
  return parts[parts.length - 1];
}

export function moveKindLabel(kind: string | undefined): string {
  if (kind === "wallet") return "Wallet";
  if (kind === "shared") return "Shared";
  return "Only you";
}

export type PlacesAnswer = {
  owner?: boolean;
  shared?: boolean;
  localAvailable?: boolean;
  places?: { place: string; kind: string; label: string; home?: boolean; connected?: boolean; reachable?: boolean }[];
  servers?: { place: string; id: string; label?: string; connected?: boolean }[];
};

export function placeOptions(p: PlacesAnswer): { value: string; label: string }[] {
  const opts = (p.servers ?? []).map((s) => ({
    value: s.place,
    label: (s.label || s.place) + (s.connected === false ? " (offline)" : ""),
  }));
  if (p.localAvailable) opts.push({ value: "local", label: "This Mac only (no server)" });
  return opts;
}

export function placesNote(p: PlacesAnswer): string {
  if (p.shared) return "A shared vault stays on the server it is shared from.";
  const places = p.places ?? [];
  if ((p.servers ?? []).length === 0 && places.every((x) => x.kind === "local"))
    return "Kept on this Mac only. To sync it, connect this Mac to a Telvar server in the Telvar app first.";
  return "Every place holds the whole vault, encrypted. Edits go to every place this Mac can reach; the others catch up later. No server learns where else the vault is kept.";
}

export const copiedText = (n: number) => `Copied ${n} ${n === 1 ? "change" : "changes"} there`;

// Sharing.
export const ROLE_LABELS: Record<string, string> = { viewer: "Can view", editor: "Can edit", owner: "Owner" };

export function invitationSubtitle(people: number, role: string): string {
  return `${people}${people === 1 ? " person in it." : " people in it."}${role === "viewer" ? " You can view it." : " You can edit it."}`;
}

export function roleChangedText(name: string, role: string): string {
  return role === "viewer" ? `${name} can now only view` : `${name} can now edit`;
}

// Share is allowed unless words are required and not compared, or the keys changed and the box is not ticked.
export function canShare(o: { busy: boolean; required: boolean; contact?: string; ticked: boolean }): boolean {
  if (o.busy) return false;
  if (o.required && o.contact !== "verified" && !o.ticked) return false;
  if (o.contact === "changed" && !o.ticked) return false;
  return true;
}
