export type FieldKind = "text" | "secret" | "url" | "totp" | "notes";
export type FieldSpec = { name: string; label: string; kind: FieldKind; placeholder?: string };
export type KindSpec = { label: string; plural: string; fields: FieldSpec[] };

function f(name: string, label: string, kind: FieldKind = "text", placeholder?: string): FieldSpec {
  return placeholder === undefined ? { name, label, kind } : { name, label, kind, placeholder };
}

const title = f("title", "Title");
const notes = f("notes", "Notes", "notes");

export const ITEM_KINDS: Record<string, KindSpec> = {
  login: {
    label: "Login",
    plural: "Logins",
    fields: [
      title,
      f("username", "Username", "text", "Email or username"),
      f("password", "Password", "secret"),
      f("totp", "One-time code", "totp", "Setup key or otpauth:// link"),
      notes,
    ],
  },
  apiKey: {
    label: "API key",
    plural: "API keys",
    fields: [
      title,
      f("apiKey", "API key", "secret"),
      f("var", "Variable name", "text", "OPENAI_API_KEY"),
      f("username", "Account"),
      f("scope", "Scope"),
      f("expires", "Expires", "text", "YYYY-MM-DD"),
      f("rotateBy", "Rotate by", "text", "YYYY-MM-DD"),
      notes,
    ],
  },
  recoveryCodes: {
    label: "Recovery codes",
    plural: "Recovery codes",
    fields: [title, f("codes", "Codes", "secret", "One per line"), notes],
  },
  note: { label: "Secure note", plural: "Secure notes", fields: [title, f("notes", "Note", "notes")] },
  passkey: { label: "Passkey", plural: "Passkeys", fields: [title, f("username", "Account"), f("rpId", "Site")] },
  card: {
    label: "Card",
    plural: "Cards",
    fields: [
      f("title", "Title", "text", "Sapphire Reserve"),
      f("name", "Cardholder"),
      f("number", "Number", "secret"),
      f("expiry", "Expires", "secret", "MM/YY"),
      f("cvv", "Security code", "secret"),
      f("pin", "PIN", "secret"),
      f("issuer", "Issuer", "text", "Chase"),
      notes,
    ],
  },
  bankAccount: {
    label: "Bank account",
    plural: "Bank accounts",
    fields: [
      title,
      f("bank", "Bank"),
      f("holder", "Account holder"),
      f("accountType", "Type", "text", "Checking"),
      f("accountNumber", "Account number", "secret"),
      f("routing", "Routing number"),
      f("iban", "IBAN", "secret"),
      f("swift", "SWIFT / BIC"),
      f("pin", "PIN", "secret"),
      notes,
    ],
  },
  identity: {
    label: "Address",
    plural: "Addresses",
    fields: [
      f("title", "Title", "text", "Home"),
      f("fullName", "Full name"),
      f("givenName", "First name"),
      f("familyName", "Last name"),
      f("email", "Email"),
      f("phone", "Phone"),
      f("company", "Company"),
      f("address1", "Address line 1"),
      f("address2", "Address line 2"),
      f("address3", "Address line 3"),
      f("city", "City"),
      f("region", "State or region"),
      f("postalCode", "Postal code"),
      f("country", "Country"),
      notes,
    ],
  },
  sshKey: {
    label: "SSH key",
    plural: "SSH keys",
    fields: [
      title,
      f("privateKey", "Private key", "secret"),
      f("publicKey", "Public key"),
      f("fingerprint", "Fingerprint"),
      f("passphrase", "Passphrase", "secret"),
      notes,
    ],
  },
  env: { label: "Environment", plural: "Environments", fields: [f("title", "Title", "text", "Router prod"), notes] },
  prefs: { label: "Settings", plural: "Settings", fields: [] },
  unknown: { label: "Newer item", plural: "Newer items", fields: [] },
};

export const CREATABLE_KINDS = [
  "login",
  "apiKey",
  "card",
  "bankAccount",
  "identity",
  "sshKey",
  "env",
  "recoveryCodes",
  "note",
] as const;
export const WALLET_KINDS = ["card", "bankAccount", "identity"] as const;
export const KEY_KINDS = ["apiKey", "env"] as const;
export const PASSKEY_INTERNAL_FIELDS = ["privateKey", "credentialId", "userHandle", "lastUsed"] as const;
export const CARD_FACE_FIELDS = ["number", "expiry", "cvv", "name", "issuer", "look"] as const;

export const FIELD_LABELS: Record<string, string> = (() => {
  const labels: Record<string, string> = {};
  for (const spec of Object.values(ITEM_KINDS)) for (const field of spec.fields) labels[field.name] = field.label;
  Object.assign(labels, {
    title: "Title",
    username: "Username",
    urls: "Websites",
    notes: "Notes",
    lastUsed: "Last used",
    linkedTo: "Moved from",
    look: "Card look",
    codes: "Recovery codes",
  });
  return labels;
})();

export function splitSectionName(name: string): { id: string; part: string } | null {
  if (!name.startsWith("section:")) return null;
  const rest = name.slice("section:".length);
  const colon = rest.indexOf(":");
  if (colon <= 0) return null;
  const id = rest.slice(0, colon);
  const part = rest.slice(colon + 1);
  if (!part) return null;
  return { id, part };
}

export function sectionFieldName(id: string, part: string): string {
  return `section:${id}:${part}`;
}

export function fieldLabel(name: string): string {
  if (name.startsWith("custom:")) return name.slice("custom:".length);
  if (name.startsWith("env:")) return name.slice("env:".length);
  const section = splitSectionName(name);
  if (section) return `Key ${section.part}`;
  return Object.prototype.hasOwnProperty.call(FIELD_LABELS, name) ? FIELD_LABELS[name] : name;
}

export type WebsiteRule = { match: string; pattern: string };

export const RULE_KINDS = ["domain", "host", "starts", "exact", "wildcard", "regex"] as const;
export const RULE_KIND_LABELS: Record<string, string> = {
  domain: "Whole site",
  host: "This host",
  starts: "Starts with",
  exact: "Exact URL",
  wildcard: "Wildcard",
  regex: "Regex",
};
export const RULE_KIND_HELP: Record<string, string> = {
  domain: "The site and every subdomain and path: example.com fills on login.example.com/signin…",
  host: "This host only, any path.",
  starts: "Any URL that starts with this.",
  exact: "This URL only.",
  wildcard: "* stands for anything: example.com/* or *.example.com/login*",
  regex: "A regular expression over the whole URL. Check it with Test a URL.",
};

export function rulesFromText(text: string | null | undefined): WebsiteRule[] {
  const rules: WebsiteRule[] = [];
  for (const raw of (text ?? "").split("\n")) {
    const line = raw.trim();
    if (!line) continue;
    const m = /^(\S+)\s+(\S.*)$/s.exec(line);
    if (m && (RULE_KINDS as readonly string[]).includes(m[1])) {
      rules.push({ match: m[1], pattern: m[2].trim() });
    } else {
      rules.push({ match: "domain", pattern: line });
    }
  }
  return rules;
}

export function rulesToText(rules: WebsiteRule[]): string {
  return rules
    .filter((r) => r.pattern.trim() !== "")
    .map((r) => (r.match === "domain" ? r.pattern.trim() : `${r.match} ${r.pattern.trim()}`))
    .join("\n");
}

export function rulePatterns(text: string | null | undefined): string[] {
  return rulesFromText(text).map((r) => r.pattern);
}

export function ruleLink(pattern: string): string | null {
  let p = pattern;
  if (p.startsWith("*.")) p = p.slice(2);
  const wild = p.indexOf("/*");
  if (wild >= 0) p = p.slice(0, wild);
  if (/[*\\^$()[\]|]/.test(p)) return null;
  if (/^https?:\/\//i.test(p)) return p;
  return `https://${p}`;
}

export function hostOf(address: string | null | undefined): string {
  if (typeof address !== "string" || !address) return "";
  const rest = address.replace(/^https?:\/\//i, "");
  const end = rest.search(/[/?#]/);
  return end < 0 ? rest : rest.slice(0, end);
}

export type KeySection = { id: string; parts: Record<string, string> };

export function groupSections(fields: { name: string; value: string }[]): KeySection[] {
  const sections: KeySection[] = [];
  const byId = new Map<string, KeySection>();
  for (const field of fields) {
    const split = splitSectionName(field.name);
    if (!split) continue;
    let section = byId.get(split.id);
    if (!section) {
      section = { id: split.id, parts: {} };
      byId.set(split.id, section);
      sections.push(section);
    }
    section.parts[split.part] = field.value;
  }
  return sections.sort((a, b) => (a.parts.label ?? "").localeCompare(b.parts.label ?? ""));
}

export function envVarPlaceholder(label: string): string {
  const name = label
    .toUpperCase()
    .replace(/[^A-Z0-9]+/g, "_")
    .replace(/^_+|_+$/g, "");
  return name === "" || /^[0-9]/.test(name) ? `KEY_${name}` : name;
}

const DAY_MS = 86_400_000;

function parseDate(text: string): number {
  const plain = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  if (plain) return Date.UTC(Number(plain[1]), Number(plain[2]) - 1, Number(plain[3]));
  return Date.parse(text);
}

export function rotateState(date: string | null | undefined, now = Date.now()): "late" | "soon" | null {
  if (!date) return null;
  const at = parseDate(date);
  if (Number.isNaN(at)) return null;
  const days = (at - now) / DAY_MS;
  if (days < 0) return "late";
  if (days < 14) return "soon";
  return null;
}

export function newSectionId(): string {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export const TEXT_PALETTE = ["#3794ff", "#2bb5a0", "#5fb85f", "#d6b53c", "#e08a3c", "#e06c6c", "#a77bdc", "#8e8e93"];

export function colourForText(text: string): string {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return TEXT_PALETTE[Math.abs(h) % 8];
}

export function formatDateTime(ms: number | null | undefined): string {
  if (!ms) return "—";
  return new Date(ms).toLocaleString();
}

export function relativeTime(ms: number | null | undefined, now = Date.now()): string {
  if (!ms) return "never";
  const s = Math.round((now - ms) / 1000);
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  if (s < 2_592_000) return `${Math.round(s / 86400)} days ago`;
  return new Date(ms).toLocaleDateString();
}
