import { describe, expect, it } from "vitest";
import {
  CREATABLE_KINDS,
  FIELD_LABELS,
  ITEM_KINDS,
  TEXT_PALETTE,
  colourForText,
  envVarPlaceholder,
  fieldLabel,
  formatDateTime,
  groupSections,
  hostOf,
  newSectionId,
  relativeTime,
  rotateState,
  ruleLink,
  rulePatterns,
  rulesFromText,
  rulesToText,
  splitSectionName,
} from "./kinds";

describe("item kinds", () => {
  it("lists the kinds in table order with their labels", () => {
    expect(Object.keys(ITEM_KINDS)).toEqual([
      "login", "apiKey", "recoveryCodes", "note", "passkey", "card", "bankAccount", "identity", "sshKey", "env",
      "prefs", "unknown",
    ]);
    expect(ITEM_KINDS.identity).toMatchObject({ label: "Address", plural: "Addresses" });
    expect(ITEM_KINDS.unknown).toEqual({ label: "Newer item", plural: "Newer items", fields: [] });
    expect(ITEM_KINDS.audit).toBeUndefined();
    for (const kind of CREATABLE_KINDS) expect(ITEM_KINDS[kind].fields[0].name).toBe("title");
  });

  it("marks exactly the secret fields", () => {
    const secrets = Object.fromEntries(
      Object.entries(ITEM_KINDS).map(([k, spec]) => [k, spec.fields.filter((f) => f.kind === "secret").map((f) => f.name)]),
    );
    expect(secrets).toEqual({
      login: ["password"],
      apiKey: ["apiKey"],
      recoveryCodes: ["codes"],
      note: [],
      passkey: [],
      card: ["number", "expiry", "cvv", "pin"],
      bankAccount: ["accountNumber", "iban", "pin"],
      identity: [],
      sshKey: ["privateKey", "passphrase"],
      env: [],
      prefs: [],
      unknown: [],
    });
    expect(ITEM_KINDS.login.fields.map((f) => [f.name, f.kind])).toEqual([
      ["title", "text"], ["username", "text"], ["password", "secret"], ["totp", "totp"], ["notes", "notes"],
    ]);
    expect(ITEM_KINDS.identity.fields).toHaveLength(15);
  });

  it("labels fields: later kinds win, fixed entries last", () => {
    expect(FIELD_LABELS.username).toBe("Username");
    expect(FIELD_LABELS.expires).toBe("Expires");
    expect(FIELD_LABELS.pin).toBe("PIN");
    expect(FIELD_LABELS.title).toBe("Title");
    expect(FIELD_LABELS.privateKey).toBe("Private key");
  });

  it.each([
    ["custom:Door code", "Door code"],
    ["env:OPENAI_API_KEY", "OPENAI_API_KEY"],
    ["section:ab12:value", "Key value"],
    ["codes", "Recovery codes"],
    ["urls", "Websites"],
    ["look", "Card look"],
    ["linkedTo", "Moved from"],
    ["notes", "Notes"],
    ["accountNumber", "Account number"],
    ["somethingNew", "somethingNew"],
    ["constructor", "constructor"],
  ])("fieldLabel(%j) = %j", (name, label) => {
    expect(fieldLabel(name)).toBe(label);
  });
});

describe("website rules", () => {
  it("reads rule lines", () => {
    expect(rulesFromText("regex ^https://a\\.com/.*$\n  Regex foo bar \nregex\n\nexample.com\nhost  login.example.com  ")).toEqual([
      { match: "regex", pattern: "^https://a\\.com/.*$" },
      { match: "domain", pattern: "Regex foo bar" },
      { match: "domain", pattern: "regex" },
      { match: "domain", pattern: "example.com" },
      { match: "host", pattern: "login.example.com" },
    ]);
    expect(rulesFromText(undefined)).toEqual([]);
    expect(rulesFromText("wildcard\t*.a.com/*")).toEqual([{ match: "wildcard", pattern: "*.a.com/*" }]);
    expect(rulePatterns("exact https://a.com/x\nb.com")).toEqual(["https://a.com/x", "b.com"]);
  });

  it("writes rules so that they read back the same", () => {
    expect(rulesToText([{ match: "domain", pattern: "  example.com " }, { match: "exact", pattern: "  " }])).toBe(
      "example.com",
    );
    const rules = [
      { match: "domain", pattern: "a.com" },
      { match: "starts", pattern: "https://b.com/x" },
      { match: "regex", pattern: "^.*$" },
    ];
    expect(rulesToText(rules)).toBe("a.com\nstarts https://b.com/x\nregex ^.*$");
    expect(rulesFromText(rulesToText(rules))).toEqual(rules);
  });

  it.each([
    ["*.example.com/*", "https://example.com"],
    ["example.com/login*", null],
    ["https://example.com/a", "https://example.com/a"],
    ["HTTP://Example.com", "HTTP://Example.com"],
    ["example.com", "https://example.com"],
    ["a.com/(x|y)", null],
  ])("ruleLink(%j) = %j", (pattern, link) => {
    expect(ruleLink(pattern)).toBe(link);
  });

  it.each([
    [undefined, ""],
    ["", ""],
    ["https://login.example.com/a?b#c", "login.example.com"],
    ["HTTP://a.com?x", "a.com"],
    ["b.org#top", "b.org"],
    ["plain", "plain"],
  ])("hostOf(%j) = %j", (address, host) => {
    expect(hostOf(address)).toBe(host);
  });
});

describe("sections and variables", () => {
  it("splits section names", () => {
    expect(splitSectionName("section:ab:value")).toEqual({ id: "ab", part: "value" });
    expect(splitSectionName("section:ab:notes:x")).toEqual({ id: "ab", part: "notes:x" });
    expect(splitSectionName("section::value")).toBeNull();
    expect(splitSectionName("section:ab:")).toBeNull();
    expect(splitSectionName("section:ab")).toBeNull();
    expect(splitSectionName("custom:x")).toBeNull();
  });

  it("groups sections, sorted by label, ignoring broken names", () => {
    const sections = groupSections([
      { name: "section:b:value", value: "v2" },
      { name: "section:a:label", value: "Zeta" },
      { name: "section:b:label", value: "alpha" },
      { name: "section::label", value: "broken" },
      { name: "section:c:", value: "broken" },
      { name: "title", value: "t" },
      { name: "section:a:value", value: "v1" },
      { name: "section:n:value", value: "no label" },
    ]);
    expect(sections).toEqual([
      { id: "n", parts: { value: "no label" } },
      { id: "b", parts: { value: "v2", label: "alpha" } },
      { id: "a", parts: { label: "Zeta", value: "v1" } },
    ]);
  });

  it.each([
    ["OpenAI key", "OPENAI_KEY"],
    ["  prod -- db/url ", "PROD_DB_URL"],
    ["2fa secret", "KEY_2FA_SECRET"],
    ["!!!", "KEY_"],
    ["", "KEY_"],
  ])("envVarPlaceholder(%j) = %j", (label, name) => {
    expect(envVarPlaceholder(label)).toBe(name);
  });

  it("makes 12 hex characters for a section id", () => {
    const a = newSectionId();
    expect(a).toMatch(/^[0-9a-f]{12}$/);
    expect(newSectionId()).not.toBe(a);
  });
});

describe("formatters", () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const day = 86_400_000;

  it("tells when a key must be rotated", () => {
    expect(rotateState("2026-06-28", now)).toBe("soon");
    expect(rotateState("2026-06-14", now)).toBe("late");
    expect(rotateState("2026-06-30", now)).toBeNull();
    expect(rotateState("not a date", now)).toBeNull();
    expect(rotateState("", now)).toBeNull();
    expect(rotateState(undefined, now)).toBeNull();
    expect(rotateState(new Date(now + 13 * day).toISOString(), now)).toBe("soon");
  });

  it("gives each text a fixed palette colour", () => {
    expect(colourForText("")).toBe("#3794ff");
    expect(colourForText("a")).toBe(TEXT_PALETTE[97 % 8]);
    const long = "x".repeat(200);
    expect(TEXT_PALETTE).toContain(colourForText(long));
    expect(colourForText("example.com")).toBe(colourForText("example.com"));
    // h overflows to a negative 32-bit value: |h| mod 8.
    let h = 0;
    for (const c of "github.com") h = (Math.imul(h, 31) + c.charCodeAt(0)) | 0;
    expect(colourForText("github.com")).toBe(TEXT_PALETTE[Math.abs(h) % 8]);
  });

  it.each([
    [0, "never"],
    [30_000, "just now"],
    [89_000, "1 min ago"],
    [90_000, "2 min ago"],
    [3 * 3600_000, "3 h ago"],
    [1 * day, "1 days ago"],
    [29 * day, "29 days ago"],
  ])("relativeTime(now - %d)", (ago, text) => {
    expect(relativeTime(ago === 0 ? 0 : now - ago, now)).toBe(text);
  });

  it("shows a local date past 30 days and a dash for no time", () => {
    const at = now - 31 * day;
    expect(relativeTime(at, now)).toBe(new Date(at).toLocaleDateString());
    expect(relativeTime(null, now)).toBe("never");
    expect(formatDateTime(0)).toBe("—");
    expect(formatDateTime(undefined)).toBe("—");
    expect(formatDateTime(now)).toBe(new Date(now).toLocaleString());
  });
});
