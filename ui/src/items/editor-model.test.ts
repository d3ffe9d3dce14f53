import { describe, expect, it } from "vitest";
import {
  applyConflictChoices,
  assembleFields,
  cleanVarName,
  conflictShown,
  draftKey,
  draftValues,
  duplicateGroupTitle,
  editorRows,
  envRefsOfFields,
  minCount,
  rebaseDraft,
  changedSince,
  strengthLabel,
  uniqueVarName,
  variableNameProblem,
  type EditorRow,
} from "./editor-model";

function row(name: string, value: string, kind = "text", custom = false, label = name): EditorRow {
  return { key: name, name, label, kind, value, custom };
}

describe("editorRows", () => {
  it("lists the kind's fields first, then others, hiding structural and passkey-internal ones", () => {
    const rows = editorRows(
      [
        { name: "custom:PIN hint", value: "blue", kind: "text" },
        { name: "password", value: "pw", kind: "secret" },
        { name: "urls", value: "a.com", kind: "url" },
        { name: "section:ab:value", value: "k", kind: "secret" },
        { name: "privateKey", value: "pk", kind: "secret" },
      ],
      "passkey",
    );
    expect(rows.map((r) => [r.name, r.label, r.value, r.custom])).toEqual([
      ["title", "Title", "", false],
      ["username", "Account", "", false],
      ["rpId", "Site", "", false],
      ["custom:PIN hint", "PIN hint", "blue", true],
      ["password", "Password", "pw", false],
    ]);
    expect(editorRows([], "login")[1]).toMatchObject({ name: "username", placeholder: "Email or username" });
  });
});

describe("assembleFields", () => {
  it("trims, drops empty values and blank custom labels, keeps multi-line secrets", () => {
    const fields = assembleFields({
      rows: [
        row("title", "  Mail  "),
        row("username", "   "),
        row("notes", "  keep leading\n\n  ", "notes"),
        row("password", "  pw  ", "secret"),
        row("codes", " a\nb ", "secret"),
        row("new-1", "x", "text", true, "   "),
        row("new-2", " v ", "secret", true, " Door "),
      ],
      rules: [
        { match: "domain", pattern: "example.com" },
        { match: "exact", pattern: "" },
        { match: "starts", pattern: "https://a.io/x" },
      ],
      sections: [{ id: "s1", parts: { label: "Prod", value: "sk", notes: "n", scope: "", created: "2026-01-01" } }],
      env: [
        { var: "KEY", ref: { vault: "v", item: "i", field: "password" } },
        { var: "", ref: { vault: "v", item: "i", field: "x" } },
      ],
      isCard: true,
      look: '{"color":"#000000"}',
      passkeyInternal: [{ name: "credentialId", value: "c", kind: "secret" }],
    });
    expect(fields).toEqual([
      { name: "title", value: "Mail", kind: "text" },
      { name: "notes", value: "  keep leading", kind: "notes" },
      { name: "password", value: "pw", kind: "secret" },
      { name: "codes", value: " a\nb ", kind: "secret" },
      { name: "custom:Door", value: "v", kind: "secret" },
      { name: "urls", value: "example.com\nstarts https://a.io/x", kind: "url" },
      { name: "section:s1:label", value: "Prod", kind: "text" },
      { name: "section:s1:value", value: "sk", kind: "secret" },
      { name: "section:s1:notes", value: "n", kind: "notes" },
      { name: "section:s1:created", value: "2026-01-01", kind: "text" },
      { name: "env:KEY", value: '{"vault":"v","item":"i","field":"password"}', kind: "text" },
      { name: "look", value: '{"color":"#000000"}', kind: "text" },
      { name: "credentialId", value: "c", kind: "secret" },
    ]);
  });
  it("leaves out a blank title and the default card look", () => {
    expect(assembleFields({ rows: [row("title", "   ")], isCard: true, look: null })).toEqual([]);
  });
});

describe("changedSince", () => {
  const f = (name: string, value: string) => ({ name, value, kind: "text" });
  it("tells a stored item that moved on from the base of an edit", () => {
    const base = { title: "Mail", username: "ann" };
    expect(changedSince(base, [f("username", "ann"), f("title", "Mail")])).toBe(false);
    expect(changedSince(base, [f("title", "Mail"), f("username", "bob")])).toBe(true);
    expect(changedSince(base, [f("title", "Mail")])).toBe(true);
    expect(changedSince(base, [f("title", "Mail"), f("username", "ann"), f("notes", "n")])).toBe(true);
    expect(changedSince({ title: "Mail", notes: "" }, [f("title", "Mail")])).toBe(false);
  });
});

describe("rebaseDraft", () => {
  const base = { title: "Mail", password: "old", username: "ann", notes: "n" };
  const draft = {
    values: draftValues([
      { name: "title", value: "Mail", kind: "text" }, // unchanged here
      { name: "password", value: "mine", kind: "secret" }, // changed both sides differently
      { name: "username", value: "bob", kind: "text" }, // changed both sides the same
      { name: "url2", value: "x", kind: "text" }, // added here
    ]),
    base,
  };
  it("merges field by field and asks only about real conflicts", () => {
    const now = {
      fields: [
        { name: "title", value: "Mail (work)", kind: "text" },
        { name: "password", value: "theirs", kind: "secret" },
        { name: "username", value: "bob", kind: "text" },
        { name: "notes", value: "n", kind: "notes" },
      ],
    };
    const r = rebaseDraft(draft, now);
    // notes was removed in the draft while unchanged elsewhere: it stays removed.
    expect(r.fields).toEqual([
      { name: "title", value: "Mail (work)", kind: "text" },
      { name: "password", value: "mine", kind: "secret" },
      { name: "username", value: "bob", kind: "text" },
      { name: "url2", value: "x", kind: "text" },
    ]);
    expect(r.conflicts).toEqual([{ name: "password", mine: "mine", theirs: "theirs", kind: "secret" }]);
    const chosen = applyConflictChoices(r.fields, r.conflicts, new Set(["password"]));
    expect(chosen.find((f) => f.name === "password")?.value).toBe("theirs");
  });
  it("takes a field added elsewhere and flags one removed elsewhere that was changed here", () => {
    const r = rebaseDraft(draft, {
      fields: [
        { name: "title", value: "Mail", kind: "text" },
        { name: "username", value: "ann", kind: "text" },
        { name: "totp", value: "JBSW", kind: "totp" },
      ],
    });
    expect(r.fields.map((f) => [f.name, f.value])).toEqual([
      ["title", "Mail"],
      ["password", "mine"],
      ["username", "bob"],
      ["url2", "x"],
      ["totp", "JBSW"],
    ]);
    expect(r.conflicts).toEqual([{ name: "password", mine: "mine", theirs: "", kind: "secret" }]);
    expect(applyConflictChoices(r.fields, r.conflicts, new Set(["password"])).some((f) => f.name === "password")).toBe(false);
  });
  it("uses the draft as it is for a new item", () => {
    expect(rebaseDraft({ values: { title: ["T", "text"] }, base: {} }, null)).toEqual({
      fields: [{ name: "title", value: "T", kind: "text" }],
      conflicts: [],
    });
  });
  it("keys drafts and masks conflict values", () => {
    expect(draftKey("v", "i", "login")).toBe("v/i");
    expect(draftKey("v", null, "card")).toBe("new:card");
    expect(draftKey(null, null, "note")).toBe("new:note");
    expect(conflictShown("abc", "secret")).toBe("••••••••");
    expect(conflictShown("a".repeat(40), "secret")).toBe("•".repeat(12));
    expect(conflictShown("", "text")).toBe("(empty)");
  });
});

describe("variables and duplicates", () => {
  it("cleans typed names, makes added names unique and checks the backend rule", () => {
    expect(cleanVarName("api-key.prod")).toBe("API_KEY_PROD");
    expect(uniqueVarName("OPENAI_API_KEY", ["OPENAI_API_KEY"])).toBe("OPENAI_API_KEY_2");
    expect(uniqueVarName("K", ["K", "K_2"])).toBe("K_3");
    expect(uniqueVarName("K", [])).toBe("K");
    for (const bad of ["", "1ABC", "a", "A-B", "X".repeat(101)])
      expect(variableNameProblem(bad)).toBe(`"${bad}" is not a variable name: use A-Z, 0-9 and _.`);
    for (const good of ["A", "_X", "A1_B", "X".repeat(100)]) expect(variableNameProblem(good)).toBeNull();
  });
  it("reads env references sorted and skips broken ones", () => {
    expect(
      envRefsOfFields([
        { name: "env:ZED", value: '{"vault":"v","item":"i","field":"f"}', kind: "text" },
        { name: "env:BAD", value: "not json", kind: "text" },
        { name: "env:NUM", value: "1", kind: "text" },
        { name: "env:NUL", value: "null", kind: "text" },
        { name: "env:LIST", value: '["v","i"]', kind: "text" },
        { name: "env:ARR", value: '["v","i","f"]', kind: "text" },
        { name: "env:OBJ", value: '{"vault":1,"item":"i","field":"f"}', kind: "text" },
        { name: "env:ALPHA", value: '{"vault":"v","item":"j","field":"g"}', kind: "text" },
        { name: "title", value: "x", kind: "text" },
      ]).map((v) => v.var),
    ).toEqual(["ALPHA", "ARR", "ZED"]);
  });
  it("titles duplicate groups and grades strength", () => {
    expect(duplicateGroupTitle([{ title: "Mail" }, { title: "" }, { title: "Mail 2" }])).toBe("Mail · Untitled · Mail 2");
    expect([strengthLabel(49.9).word, strengthLabel(50).word, strengthLabel(75).word]).toEqual(["Weak", "Good", "Strong"]);
    expect([minCount("0"), minCount("x"), minCount("3")]).toEqual([1, 1, 3]);
  });
});
