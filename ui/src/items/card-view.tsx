import { CreditCard, EyeOff } from "lucide-react";
import { useState } from "react";
import {
  CARD_FACE,
  cardBrand,
  cardDigits,
  cardStyle,
  expiryCopyText,
  groupCardNumber,
  maskCardNumber,
  type Logo,
  type Look,
} from "./cards";
import { Tooltip } from "../shared/dialogs";
import { ClickToCopy, useAudit, useReveal } from "./secrets";

export function BrandMark({ brand, size = "md", height, dark }: { brand: string; size?: "md" | "sm"; height?: number; dark?: boolean }) {
  const h = height ?? (size === "sm" ? 10 : 30);
  const small = size === "sm" && height === undefined;
  if (brand === "mastercard") {
    return (
      <svg width={(h * 48) / 30} height={h} viewBox="0 0 48 30" role="img" aria-label="Mastercard">
        <circle cx="15" cy="15" r="15" fill="#EB001B" />
        <circle cx="33" cy="15" r="15" fill="#F79E1B" />
        <path d="M24 3.0a15 15 0 0 1 0 24a15 15 0 0 1 0-24z" fill="#FF5F00" />
      </svg>
    );
  }
  if (brand === "visa")
    return (
      <span style={{ color: dark ? "#fff" : "#1A1F71", fontSize: small ? 8 : 0.8 * h, fontWeight: 900, fontStyle: "italic", letterSpacing: "-0.04em" }}>
        VISA
      </span>
    );
  if (brand === "amex")
    return (
      <span className="rounded-[2px] px-0.5 font-bold text-white" style={{ background: "#2E77BC", fontSize: small ? 6 : 0.43 * h }}>
        {small ? "AX" : "AMERICAN EXPRESS"}
      </span>
    );
  if (brand === "discover")
    return (
      <span className="inline-flex items-center font-bold" style={{ color: dark ? "#fff" : "#231F20", fontSize: small ? 6 : 0.47 * h }}>
        DISC
        <span className="inline-block rounded-full" style={{ background: "#F48120", width: small ? 5 : 0.4 * h, height: small ? 5 : 0.4 * h }} />
        VER
      </span>
    );
  if (brand === "unknown" || !brand || typeof brand !== "string") return <CreditCard size={small ? 10 : h} color={dark ? "#ddd" : "#777"} aria-label="Card" />;
  const text: Record<string, string> = { diners: "Diners Club", jcb: "JCB", unionpay: "UnionPay", maestro: "maestro" };
  return (
    <span className="font-bold" style={{ color: dark ? "#fff" : "#444", fontSize: small ? 6 : 0.43 * h }}>
      {text[brand] ?? brand}
    </span>
  );
}

export function MiniCard({ brand, look, width = 40 }: { brand: string; look: Look | null; width?: number }) {
  const st = cardStyle(look, brand);
  return (
    <div
      className="relative shrink-0 rounded-[4px] border border-black/10 shadow-sm"
      style={{ width, height: Math.round(width / 1.55), background: st.background.join(", ") }}
    >
      <div className="absolute rounded-[1px] border" style={{ top: 7, left: 5, width: 7, height: 5, borderColor: "#b8b8c0", background: "#e6e6ea" }} />
      <div className="absolute top-0.5 right-1 leading-none">
        <BrandMark brand={brand} size="sm" dark={st.dark} />
      </div>
    </div>
  );
}

export function CardLogo({ logo, issuer, size, ink, muted }: { logo: Logo | null; issuer: string; size: number; ink: string; muted: string }) {
  if (logo?.kind === "text" && typeof logo.text === "string") {
    const family = logo.font === "serif" ? "Georgia, 'Times New Roman', serif" : logo.font === "mono" ? "var(--font-mono, monospace)" : undefined;
    return <span style={{ fontWeight: 700, fontSize: 1.2 * size, fontFamily: family, color: ink }}>{logo.text}</span>;
  }
  if (logo?.kind === "image" && typeof logo.dataUrl === "string" && logo.dataUrl.startsWith("data:image/")) {
    return <img src={logo.dataUrl} alt="" style={{ maxHeight: 2.2 * size, maxWidth: "55%" }} />;
  }
  if (!issuer) return null;
  return <span style={{ fontWeight: 600, letterSpacing: "0.12em", fontSize: 0.8 * size, color: muted }}>{issuer}</span>;
}

export function CardView({ id, number, expiry, code, issuer, look }: { id: string; number: string; expiry: string; code: string; issuer: string; look: Look | null }) {
  const info = cardBrand(number);
  const st = cardStyle(look, info.brand);
  const [revealed, setRevealed] = useReveal(id);
  const [hover, setHover] = useState(false);
  const record = useAudit();
  const hi = st.dark ? "hover:bg-white/10" : "hover:bg-black/5";
  return (
    <div className="flex flex-col items-center gap-1.5">
      <div
        className="relative rounded-[14px] border border-black/10 shadow-xl select-none"
        style={{ width: CARD_FACE.width, height: CARD_FACE.height, padding: CARD_FACE.padding, background: st.background.join(", "), color: st.ink }}
      >
        <div className="flex items-start justify-between">
          <CardLogo logo={st.logo} issuer={issuer} size={CARD_FACE.logoSize} ink={st.ink} muted={st.muted} />
          <BrandMark brand={info.brand} height={CARD_FACE.markHeight} dark={st.dark} />
        </div>
        <div
          className="relative mt-2 rounded"
          style={{
            width: CARD_FACE.chipW,
            height: CARD_FACE.chipH,
            border: `1px solid ${st.dark ? "#9aa4ae" : "#c8ccd4"}`,
            background: st.dark ? "#7d8894" : "#eceef2",
          }}
        >
          <div className="absolute left-1/2 -translate-x-1/2 rounded-sm" style={{ top: "20%", width: "55%", height: "50%", border: `1px solid ${st.dark ? "#aab3bd" : "#d4d7de"}` }} />
        </div>
        <div
          className={`absolute font-mono ${revealed ? "" : "cursor-pointer"}`}
          style={{ left: 16, right: 16, bottom: 16 }}
          onMouseEnter={() => setHover(true)}
          onMouseLeave={() => setHover(false)}
          onClick={() => {
            if (revealed) return;
            record("reveal", "Card number");
            setRevealed(true);
          }}
        >
          {!revealed && <Tooltip text="Click to reveal" side="above" shown={hover} />}
          <div style={{ fontSize: CARD_FACE.numberType, letterSpacing: "0.12em" }}>
            {revealed ? <ClickToCopy label="Card number" shown={groupCardNumber(number)} text={cardDigits(number)} className={`rounded ${hi}`} /> : maskCardNumber(number)}
          </div>
          <div className="flex items-center" style={{ fontSize: CARD_FACE.smallType, gap: CARD_FACE.codeGap, marginTop: 3.85 }}>
            <span>
              <span style={{ color: st.muted }}>Exp </span>
              {revealed ? (
                <ClickToCopy label="Expiration" shown={expiry || "—"} text={expiryCopyText(expiry)} side="below" className={`rounded ${hi}`} />
              ) : (
                "••/••"
              )}
            </span>
            <span>
              <span style={{ color: st.muted }}>{info.codeName} </span>
              {revealed ? (
                <ClickToCopy label={info.codeName} shown={code || "—"} text={code} side="below" className={`rounded ${hi}`} />
              ) : (
                "•".repeat(info.codeLength)
              )}
            </span>
          </div>
        </div>
      </div>
      <div className="w-[288px] text-center text-11 text-v-muted">
        {revealed ? (
          <>
            Click a value to copy it.{" "}
            <button type="button" className="inline-flex items-center gap-0.5 text-v-brand" onClick={() => setRevealed(false)}>
              <EyeOff size={11} /> Hide
            </button>
          </>
        ) : (
          `${info.name} · Hidden until you click`
        )}
      </div>
    </div>
  );
}
