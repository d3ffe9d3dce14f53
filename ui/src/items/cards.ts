export type CardBrand =
  | "visa"
  | "mastercard"
  | "amex"
  | "discover"
  | "diners"
  | "jcb"
  | "unionpay"
  | "maestro"
  | "unknown";
export type CardBrandInfo = { brand: CardBrand; name: string; groups: number[]; codeName: string; codeLength: number };

export const CARD_BRANDS: Record<CardBrand, Omit<CardBrandInfo, "brand">> = {
  visa: { name: "Visa", groups: [4, 4, 4, 4], codeName: "CVV", codeLength: 3 },
  mastercard: { name: "Mastercard", groups: [4, 4, 4, 4], codeName: "CVC", codeLength: 3 },
  amex: { name: "American Express", groups: [4, 6, 5], codeName: "CID", codeLength: 4 },
  discover: { name: "Discover", groups: [4, 4, 4, 4], codeName: "CID", codeLength: 3 },
  diners: { name: "Diners Club", groups: [4, 6, 4], codeName: "CVV", codeLength: 3 },
  jcb: { name: "JCB", groups: [4, 4, 4, 4], codeName: "CAV", codeLength: 3 },
  unionpay: { name: "UnionPay", groups: [4, 4, 4, 4], codeName: "CVN", codeLength: 3 },
  maestro: { name: "Maestro", groups: [4, 4, 4, 4], codeName: "CVC", codeLength: 3 },
  unknown: { name: "Card", groups: [4, 4, 4, 4], codeName: "CVC", codeLength: 3 },
};

export type Logo =
  | { kind: "none" }
  | { kind: "text"; text: string; font: "sans" | "serif" | "mono" }
  | { kind: "image"; dataUrl: string };
export type Look = {
  color: string;
  color2?: string;
  finish: "matte" | "metal";
  pattern: "none" | "lines" | "waves" | "dots";
  logo: Logo;
  preset?: string;
};
export type CardStyle = { background: string[]; ink: string; muted: string; dark: boolean; logo: Logo | null };

export const CARD_FACE = {
  width: 288,
  height: 288 / 1.586,
  padding: 16,
  radius: 14,
  numberType: 14,
  smallType: 11,
  codeGap: 22,
  chipW: 34,
  chipH: 25,
  markHeight: 23,
  logoSize: 12,
};

const none: Logo = { kind: "none" };
function preset(id: string, name: string, color: string, color2: string, finish: Look["finish"], pattern: Look["pattern"], logo: Logo) {
  return { id, name, look: { color, color2, finish, pattern, logo } as Look };
}
export const LOOK_PRESETS = [
  preset("plain", "Plain white", "#ffffff", "#eef0f3", "matte", "none", none),
  preset("black", "Black metal", "#18181b", "#3f3f46", "metal", "none", none),
  preset("sapphire", "Sapphire style", "#0b1f3a", "#23497a", "metal", "none", { kind: "text", text: "Sapphire", font: "serif" }),
  preset("robinhood-gold", "Robinhood Gold style", "#9c7a2b", "#e9cf7d", "metal", "lines", { kind: "text", text: "Robinhood", font: "sans" }),
  preset("schwab", "Schwab style", "#aeb5bd", "#eef1f4", "metal", "none", { kind: "text", text: "Schwab", font: "serif" }),
  preset("fidelity", "Fidelity style", "#1d5232", "#4b9462", "matte", "waves", { kind: "text", text: "Fidelity", font: "sans" }),
  preset("amex-gold", "Gold style", "#a98443", "#e2c78b", "metal", "none", none),
  preset("platinum", "Platinum style", "#9ba3ab", "#dde1e5", "metal", "dots", none),
];
export const LOOK_SWATCHES = ["#ffffff", "#18181b", "#b4bbc2", "#c19a45", "#d9a69e", "#1d5232", "#1d4ed8", "#0b1f3a", "#6d28d9", "#b91c1c"];
export const DEFAULT_LOOK: Look = { color: "#ffffff", color2: "#eef0f3", finish: "matte", pattern: "none", logo: none };
export const LOGO_MAX_BYTES = 300_000;

export function cardDigits(text: string | null | undefined): string {
  return (text ?? "").replace(/\D/g, "");
}

function starts(d: string, from: number, to: number, len: number): boolean {
  if (d.length < len) return false;
  const n = Number(d.slice(0, len));
  return n >= from && n <= to;
}

export function cardBrand(number: string | null | undefined): CardBrandInfo {
  const d = cardDigits(number);
  const pick = (): CardBrand => {
    if (/^3[47]/.test(d)) return "amex";
    if (starts(d, 300, 305, 3) || /^3[689]/.test(d)) return "diners";
    if (starts(d, 3528, 3589, 4)) return "jcb";
    if (d.startsWith("4")) return "visa";
    if (starts(d, 51, 55, 2) || starts(d, 2221, 2720, 4)) return "mastercard";
    if (d.startsWith("6011") || starts(d, 644, 649, 3) || d.startsWith("65")) return "discover";
    if (d.startsWith("62")) return "unionpay";
    if (/^(50|56|57|58|6304|67)/.test(d)) return "maestro";
    return "unknown";
  };
  const brand = pick();
  return { brand, ...CARD_BRANDS[brand] };
}

export function groupCardNumber(number: string | null | undefined): string {
  const d = cardDigits(number);
  const pieces: string[] = [];
  let at = 0;
  for (const g of cardBrand(d).groups) {
    if (at >= d.length) break;
    pieces.push(d.slice(at, at + g));
    at += g;
  }
  if (at < d.length) pieces.push(d.slice(at));
  return pieces.join(" ");
}

export function maskCardNumber(number: string | null | undefined): string {
  const d = cardDigits(number);
  const groups = cardBrand(d).groups;
  const runs = groups.map((g) => "•".repeat(g));
  const last = groups[groups.length - 1];
  runs[runs.length - 1] = "•".repeat(Math.max(0, last - 4)) + d.slice(-4);
  return runs.join(" ");
}

export function luhnValid(number: string | null | undefined): boolean {
  const d = cardDigits(number);
  if (d.length < 12) return false;
  let sum = 0;
  for (let i = 0; i < d.length; i++) {
    let v = d.charCodeAt(d.length - 1 - i) - 48;
    if (i % 2 === 1) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    sum += v;
  }
  return sum % 10 === 0;
}

const HEX_COLOUR = /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i;
const FINISHES: readonly Look["finish"][] = ["matte", "metal"];
const PATTERNS: readonly Look["pattern"][] = ["none", "lines", "waves", "dots"];
const FONTS = ["sans", "serif", "mono"] as const;

const isColour = (v: unknown): v is string => typeof v === "string" && HEX_COLOUR.test(v);

// A logo from outside data: anything that is not a well-formed text or image
// logo counts as none.
function readLogo(v: any): Logo {
  if (!v || typeof v !== "object") return { kind: "none" };
  if (v.kind === "text" && typeof v.text === "string") {
    return { kind: "text", text: v.text, font: FONTS.includes(v.font) ? v.font : "sans" };
  }
  if (v.kind === "image" && typeof v.dataUrl === "string") return { kind: "image", dataUrl: v.dataUrl };
  return { kind: "none" };
}

// The look of a "look" field, which another device may have written: a look
// without a "#rgb" or "#rrggbb" colour is none; other unreadable parts take
// their defaults.
export function parseLook(text: string | null | undefined): Look | null {
  if (!text || typeof text !== "string") return null;
  let j: any;
  try {
    j = JSON.parse(text);
  } catch {
    return null;
  }
  if (!j || typeof j !== "object" || !isColour(j.color)) return null;
  const look: Look = {
    color: j.color,
    finish: FINISHES.includes(j.finish) ? j.finish : "matte",
    pattern: PATTERNS.includes(j.pattern) ? j.pattern : "none",
    logo: readLogo(j.logo),
  };
  if (isColour(j.color2)) look.color2 = j.color2;
  if (typeof j.preset === "string") look.preset = j.preset;
  return look;
}

export function lookToText(look: Look | null | undefined): string {
  return look ? JSON.stringify(look) : "";
}

export function presetLook(id: string): Look {
  const p = LOOK_PRESETS.find((x) => x.id === id) ?? LOOK_PRESETS[0];
  return { ...p.look, preset: p.id };
}

function channels(colour: string): [number, number, number] {
  let hex = colour.replace(/^#/, "");
  if (hex.length === 3) hex = hex.replace(/./g, (c) => c + c);
  const n = parseInt(hex.slice(0, 6), 16) || 0;
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function relativeLuminance(colour: string): number {
  const [r, g, b] = channels(colour).map((c) => {
    const x = c / 255;
    return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function mixColour(colour: string, towards: "white" | "black", fraction: number): string {
  const t = towards === "white" ? 255 : 0;
  return (
    "#" +
    channels(colour)
      .map((c) => Math.min(255, Math.max(0, Math.round(c + (t - c) * fraction))).toString(16).padStart(2, "0"))
      .join("")
  );
}

export function cardStyle(look: Look | null | undefined, brand: string): CardStyle {
  if (!look) {
    if (brand === "amex") {
      return { background: ["linear-gradient(135deg, #5b6b7c, #2f3b48)"], ink: "#f3f3f3", muted: "#c9d1da", dark: true, logo: null };
    }
    return { background: ["linear-gradient(135deg, #ffffff, #f1f1f4)"], ink: "#1d1d1f", muted: "#8e8e93", dark: false, logo: null };
  }
  const dark = (relativeLuminance(look.color) + relativeLuminance(look.color2 ?? look.color)) / 2 < 0.4;
  const second = look.color2 ?? (dark ? mixColour(look.color, "white", 0.18) : mixColour(look.color, "black", 0.07));
  const c = dark ? "255,255,255" : "0,0,0";
  const layers: string[] = [];
  if (look.finish === "metal") {
    const a = dark ? 0.22 : 0.55;
    layers.push(`linear-gradient(115deg, rgba(255,255,255,0) 28%, rgba(255,255,255,${a}) 45%, rgba(255,255,255,0) 62%)`);
  }
  if (look.pattern === "lines") layers.push(`repeating-linear-gradient(135deg, rgba(${c},0.07) 0 2px, rgba(${c},0) 2px 9px)`);
  if (look.pattern === "waves") layers.push(`repeating-radial-gradient(circle at 110% 130%, rgba(${c},0.10) 0 5px, rgba(${c},0) 5px 13px)`);
  if (look.pattern === "dots") layers.push(`radial-gradient(rgba(${c},0.16) 1px, transparent 1.6px) 0 0 / 9px 9px`);
  layers.push(`linear-gradient(135deg, ${look.color}, ${second})`);
  return dark
    ? { background: layers, ink: "#f5f5f7", muted: "rgba(245,245,247,0.7)", dark, logo: look.logo }
    : { background: layers, ink: "#1d1d1f", muted: "#6e6e73", dark, logo: look.logo };
}

// "MM/YY" with both parts trimmed when the expiry splits at "/", else as it is.
export function expiryCopyText(expiry: string): string {
  const parts = expiry.split("/");
  if (parts.length === 2 && parts[0].trim() && parts[1].trim()) return `${parts[0].trim()}/${parts[1].trim()}`;
  return expiry;
}

export function withoutPreset(look: Look, change: Partial<Look>): Look {
  const next: Look = { ...look, ...change };
  delete next.preset;
  return next;
}
