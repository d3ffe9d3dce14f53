import { describe, expect, it } from "vitest";
import {
  cardBrand,
  cardStyle,
  expiryCopyText,
  groupCardNumber,
  luhnValid,
  maskCardNumber,
  mixColour,
  parseLook,
  presetLook,
  relativeLuminance,
  withoutPreset,
  type Look,
} from "./cards";

describe("cardBrand", () => {
  it.each([
    ["371449635398431", "amex"],
    ["3400", "amex"],
    ["30569309025904", "diners"],
    ["36227206271667", "diners"],
    ["3530111333300000", "jcb"],
    ["3589", "jcb"],
    ["3590", "unknown"],
    ["4111 1111 1111 1111", "visa"],
    ["5555555555554444", "mastercard"],
    ["2221000000000009", "mastercard"],
    ["2720", "mastercard"],
    ["2721", "unknown"],
    ["6011111111111117", "discover"],
    ["6445", "discover"],
    ["6500", "discover"],
    ["6200000000000005", "unionpay"],
    ["6304000000000000", "maestro"],
    ["5018", "maestro"],
    ["6700", "maestro"],
    ["", "unknown"],
  ])("%s is %s", (number, brand) => {
    expect(cardBrand(number).brand).toBe(brand);
  });
});

describe("grouping, masking and the check digit", () => {
  it("groups by the brand's layout", () => {
    expect(groupCardNumber("371449635398431")).toBe("3714 496353 98431");
    expect(groupCardNumber("36227206271667")).toBe("3622 720627 1667");
    expect(groupCardNumber("4111111111111111222")).toBe("4111 1111 1111 1111 222");
    expect(groupCardNumber("41111")).toBe("4111 1");
  });
  it("masks with the brand's layout and the last four digits", () => {
    expect(maskCardNumber("4242424242424242")).toBe("•••• •••• •••• 4242");
    expect(maskCardNumber("378282246311005")).toBe("•••• •••••• •1005");
    expect(maskCardNumber("")).toBe("•••• •••• •••• ");
    expect(cardBrand("371449635398431")).toMatchObject({ codeName: "CID", codeLength: 4 });
  });
  it("checks the Luhn digit only from 12 digits", () => {
    expect(luhnValid("4242 4242 4242 4242")).toBe(true);
    expect(luhnValid("4242424242424241")).toBe(false);
    expect(luhnValid("378282246310005")).toBe(true);
    expect(luhnValid("00000000000")).toBe(false);
    expect(luhnValid("000000000000")).toBe(true);
  });
  it("copies the expiry as MM/YY when it splits", () => {
    expect(expiryCopyText(" 04 / 29 ")).toBe("04/29");
    expect(expiryCopyText("0429")).toBe("0429");
    expect(expiryCopyText("04/")).toBe("04/");
  });
});

describe("looks", () => {
  it("parses looks with defaults and rejects non-looks", () => {
    expect(parseLook(null)).toBeNull();
    expect(parseLook("nope")).toBeNull();
    expect(parseLook('{"finish":"metal"}')).toBeNull();
    expect(parseLook('{"color":"#123456"}')).toEqual({
      color: "#123456",
      finish: "matte",
      pattern: "none",
      logo: { kind: "none" },
    });
    expect(presetLook("sapphire")).toMatchObject({ preset: "sapphire", color: "#0b1f3a", logo: { text: "Sapphire" } });
    expect(presetLook("zzz")).toMatchObject({ preset: "plain", color: "#ffffff" });
    const picked = withoutPreset(presetLook("black"), { color: "#1d4ed8", color2: undefined });
    expect(picked.preset).toBeUndefined();
  });
  it("reads a look from another device defensively", () => {
    // A colour that is not "#rgb"/"#rrggbb" text is no look: the card keeps its brand's style.
    for (const color of [123, { r: 1 }, ["#fff"], null, true, "red", "#12345", "#123456; background:url(x)"]) {
      expect(parseLook(JSON.stringify({ color }))).toBeNull();
    }
    expect(parseLook(5 as unknown as string)).toBeNull();
    // Unreadable parts take their defaults; the style can always be drawn.
    const odd = parseLook(JSON.stringify({ color: "#ABC", color2: 7, finish: "chrome", pattern: {}, preset: 3, logo: { kind: "image" } }));
    expect(odd).toEqual({ color: "#ABC", finish: "matte", pattern: "none", logo: { kind: "none" } });
    expect(() => cardStyle(odd, "visa")).not.toThrow();
    const logos: [unknown, unknown][] = [
      [{ kind: "image", dataUrl: 5 }, { kind: "none" }],
      [{ kind: "image", dataUrl: "data:image/png;base64,AA" }, { kind: "image", dataUrl: "data:image/png;base64,AA" }],
      [{ kind: "text", text: ["x"] }, { kind: "none" }],
      [{ kind: "text", text: "Bank", font: "comic" }, { kind: "text", text: "Bank", font: "sans" }],
      [{ kind: "text", text: "Bank", font: "serif" }, { kind: "text", text: "Bank", font: "serif" }],
      ["image", { kind: "none" }],
    ];
    for (const [logo, want] of logos) expect(parseLook(JSON.stringify({ color: "#000000", logo }))?.logo).toEqual(want);
    expect(parseLook(JSON.stringify({ color: "#000000", color2: "#111", preset: "black" }))).toMatchObject({ color2: "#111", preset: "black" });
  });
  it("computes luminance and mixes colours", () => {
    expect(relativeLuminance("#ffffff")).toBeCloseTo(1);
    expect(relativeLuminance("#000")).toBe(0);
    expect(relativeLuminance("#fff")).toBeCloseTo(1);
    expect(mixColour("#000000", "white", 0.5)).toBe("#808080");
    expect(mixColour("#FF0000", "black", 0.07)).toBe("#ed0000");
  });
  it("writes the card style strings", () => {
    expect(cardStyle(null, "amex")).toEqual({
      background: ["linear-gradient(135deg, #5b6b7c, #2f3b48)"],
      ink: "#f3f3f3",
      muted: "#c9d1da",
      dark: true,
      logo: null,
    });
    expect(cardStyle(null, "visa").background).toEqual(["linear-gradient(135deg, #ffffff, #f1f1f4)"]);
    const dark: Look = { color: "#18181b", finish: "metal", pattern: "lines", logo: { kind: "none" } };
    expect(cardStyle(dark, "visa")).toEqual({
      background: [
        "linear-gradient(115deg, rgba(255,255,255,0) 28%, rgba(255,255,255,0.22) 45%, rgba(255,255,255,0) 62%)",
        "repeating-linear-gradient(135deg, rgba(255,255,255,0.07) 0 2px, rgba(255,255,255,0) 2px 9px)",
        `linear-gradient(135deg, #18181b, ${mixColour("#18181b", "white", 0.18)})`,
      ],
      ink: "#f5f5f7",
      muted: "rgba(245,245,247,0.7)",
      dark: true,
      logo: { kind: "none" },
    });
    const light: Look = { color: "#ffffff", finish: "metal", pattern: "dots", logo: { kind: "none" } };
    expect(cardStyle(light, "visa").background).toEqual([
      "linear-gradient(115deg, rgba(255,255,255,0) 28%, rgba(255,255,255,0.55) 45%, rgba(255,255,255,0) 62%)",
      "radial-gradient(rgba(0,0,0,0.16) 1px, transparent 1.6px) 0 0 / 9px 9px",
      "linear-gradient(135deg, #ffffff, #ededed)",
    ]);
    const waves = cardStyle({ ...light, finish: "matte", pattern: "waves", color2: "#eeeeee" }, "visa");
    expect(waves.background).toEqual([
      "repeating-radial-gradient(circle at 110% 130%, rgba(0,0,0,0.10) 0 5px, rgba(0,0,0,0) 5px 13px)",
      "linear-gradient(135deg, #ffffff, #eeeeee)",
    ]);
    expect(waves).toMatchObject({ ink: "#1d1d1f", muted: "#6e6e73", dark: false });
  });
});
