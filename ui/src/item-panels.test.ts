import { describe, expect, it } from "vitest";
import { fieldList } from "./item-panels";

describe("activity field lists", () => {
  it("names the title only when it is the only change and hides passkey internals", () => {
    expect(fieldList(["title"], false)).toBe("Title");
    expect(fieldList(["title", "password"], false)).toBe("Password");
    expect(fieldList(["custom:PIN hint", "section:ab:value"], false)).toBe("PIN hint, Key value");
    expect(fieldList(["lastUsed", "title"], true)).toBe("Title");
    expect(fieldList(["lastUsed"], true)).toBe("");
  });
});
