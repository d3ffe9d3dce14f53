import { describe, expect, it } from "vitest";
import { shownText } from "./outside-text";

describe("shownText", () => {
  it.each([
    // Direction overrides, embeddings, isolates and marks are shown.
    ["\u202Emoc.knabruoy@nna", "⟨U+202E⟩moc.knabruoy@nna"],
    ["Invoice \u202Efdp.exe", "Invoice ⟨U+202E⟩fdp.exe"],
    ["a\u202Ab\u202Cc\u2067d\u2069\u200Fe\u061C", "a⟨U+202A⟩b⟨U+202C⟩c⟨U+2067⟩d⟨U+2069⟩⟨U+200F⟩e⟨U+061C⟩"],
    // Characters that show nothing.
    ["pay\u200Bpal", "pay⟨U+200B⟩pal"],
    ["\uFEFFadmin\u2060", "⟨U+FEFF⟩admin⟨U+2060⟩"],
    ["soft\u00ADhyphen", "soft⟨U+00AD⟩hyphen"],
    ["tag\u{E0041}", "tag⟨U+E0041⟩"],
    ["line\u2028break", "line⟨U+2028⟩break"],
    // A joiner between Latin letters is shown; inside an emoji sequence or a
    // joining script it stays.
    ["ann\u200D@bank", "ann⟨U+200D⟩@bank"],
    ["\u200Cstart", "⟨U+200C⟩start"],
    ["👩\u200D💻", "👩\u200D💻"],
    ["❤\uFE0F\u200D🔥", "❤\uFE0F\u200D🔥"],
    ["می\u200Cخواهم", "می\u200Cخواهم"],
    // Text of any script, and plain spaces, are left as they are.
    ["שלום עולם", "שלום עולם"],
    ["مرحبا", "مرحبا"],
    ["Team manuals", "Team manuals"],
    ["", ""],
  ])("%j", (text, shown) => {
    expect(shownText(text)).toBe(shown);
  });
});
