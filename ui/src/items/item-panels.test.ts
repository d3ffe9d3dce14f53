import { describe, expect, it } from "vitest";
import { fieldList, parseDraft } from "./item-panels";

describe("activity field lists", () => {
  it("names the title only when it is the only change and hides passkey internals", () => {
    expect(fieldList(["title"], false)).toBe("Title");
    expect(fieldList(["title", "password"], false)).toBe("Password");
    expect(fieldList(["custom:PIN hint", "section:ab:value"], false)).toBe("PIN hint, Key value");
    expect(fieldList(["lastUsed", "title"], true)).toBe("Title");
    expect(fieldList(["lastUsed"], true)).toBe("");
  });
});

describe("drafts", () => {
  it("reads the stored object, as an object or as JSON text", () => {
    const data = { vault: "v1", item: "i1", kind: "login", title: "Mail" };
    expect(parseDraft({ key: "v1/i1", at: 1, data })).toEqual(data);
    expect(parseDraft({ key: "v1/i1", at: 1, data: JSON.stringify(data) })).toEqual(data);
    expect(parseDraft({ key: "v1/i1", at: 1, data: "{not json" })).toBeNull();
    expect(parseDraft({ key: "v1/i1", at: 1 })).toBeNull();
  });
});
