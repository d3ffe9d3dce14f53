import { describe, expect, it } from "vitest";
import {
  differingFields,
  joinConfirmText,
  joinedRules,
  maskedSecret,
  mergeChoiceDetail,
  mergePicks,
  movedToast,
  moveSum,
  previewWarnings,
  type MergeItem,
} from "./merge-model";

describe("merging duplicates", () => {
  const item = (id: string, fields: [string, string, string?][]): MergeItem => ({
    id,
    fields: fields.map(([name, value, kind]) => ({ name, value, kind: kind ?? "text" })),
  });
  const items = [
    item("a", [["title", "Site"], ["username", "ann"], ["password", "same", "secret"], ["urls", "a.com"]]),
    item("b", [["title", "Site"], ["username", "bob"], ["password", "same", "secret"], ["urls", "host b.com\na.com"]]),
    item("c", [["title", "Site"], ["username", "ann"], ["password", "same", "secret"], ["notes", "x"]]),
  ];

  it("lists only fields whose values differ, never urls, missing counting as empty", () => {
    expect(differingFields(items)).toEqual(["notes", "username"]);
  });

  it("joins website rules without repeats, in item order", () => {
    expect(joinedRules(items)).toEqual([{ match: "domain", pattern: "a.com" }, { match: "host", pattern: "b.com" }]);
  });

  it("masks secrets with 8 to 12 dots", () => {
    expect(maskedSecret("abc")).toBe("•".repeat(8));
    expect(maskedSecret("x".repeat(10))).toBe("•".repeat(10));
    expect(maskedSecret("x".repeat(30))).toBe("•".repeat(12));
  });

  it("fields without a pick follow the kept entry", () => {
    expect(mergePicks(["notes", "username"], { username: "b" }, "c")).toEqual({ notes: "c", username: "b" });
  });
});

describe("joining the main vault", () => {
  it("confirm text and toast count items and deleted ones", () => {
    const one = { moves: [{ name: "Personal", items: 1, deleted: 0 }] };
    expect(moveSum(one)).toBe(1);
    expect(joinConfirmText(1)).toMatch(/^1 item moves into your main vault/);
    expect(joinConfirmText(moveSum({ moves: [{ name: "a", items: 2, deleted: 1 }, { name: "b", items: 0, deleted: 0 }] }))).toMatch(/^3 items move /);
    expect(movedToast({ copied: 1 })).toBe("Moved 1 item into your main vault");
    expect(movedToast({ copied: 4, touchIdError: "no enclave" })).toBe("Touch ID is not available yet: no enclave");
  });

  it("warnings in order", () => {
    expect(previewWarnings({ unmovable: 1, drafts: true, sharedWithMe: ["Team", "Ops"] })).toEqual([
      "Shared with you, and not moved: Team, Ops. Ask the owner to share it with your main vault.",
      "1 item was made by a newer Telvar Vault and cannot move. Update Telvar first to keep them.",
      "Unsaved edits waiting on this Mac are dropped.",
    ]);
    expect(previewWarnings({})).toEqual([]);
  });
});

describe("merge choices", () => {
  it("name what tells two same-titled logins apart", () => {
    const when = (ms: number) => `t${ms}`;
    const f = (name: string, value: string) => ({ name, value, kind: "text" });
    expect(mergeChoiceDetail({ id: "a", fields: [f("title", "Forum"), f("username", "ann")], updated: 5, updatedBy: "laptop" }, when)).toBe(
      "ann · changed t5 · on laptop",
    );
    expect(mergeChoiceDetail({ id: "b", fields: [f("title", "Forum")], updated: 7 }, when)).toBe("changed t7");
    expect(mergeChoiceDetail({ id: "c", fields: [] }, when)).toBe("");
  });
});
