import { describe, expect, it } from "vitest";
import {
  canDeleteWith,
  canShare,
  differingFields,
  fileToBase64,
  healthLines,
  csvRowCount,
  importNotice,
  importProgress,
  invitationSubtitle,
  joinConfirmText,
  joinedRules,
  maskedSecret,
  mergeChoiceDetail,
  mergePicks,
  movedToast,
  moveSum,
  oldDaysLabel,
  placeOptions,
  placesNote,
  previewWarnings,
  restoreNotice,
  type MergeItem,
} from "./sheets-model";

describe("settings texts", () => {
  it("age choices", () => {
    expect([180, 365, 730, 1095].map(oldDaysLabel)).toEqual(["180 days", "1 year", "2 years", "3 years"]);
  });

  it("import and restore notices", () => {
    expect(importNotice({ imported: 3, skipped: 0, source: "Chrome" })).toBe("Imported 3 from Chrome");
    expect(importNotice({ imported: 3, skipped: 2, source: "Chrome" })).toBe("Imported 3 from Chrome, skipped 2");
    expect(restoreNotice({ imported: 1, skipped: 0 })).toBe("Restored 1 item");
    expect(restoreNotice({ imported: 0, skipped: 4 })).toBe("Restored 0 items, 4 already here");
  });

  it("sync health lines", () => {
    const clean = healthLines({ outbox: 0, gaps: [], rejected: [], refusedByServer: null, accountId: "a1", deviceId: "d1" });
    expect(clean.map((l) => l.text)).toEqual(["Changes waiting to sync: 0", "Everything checks out.", "account a1 · device d1"]);
    const bad = healthLines({ outbox: 2, gaps: [{}], rejected: [{ reason: "bad sig" }, { reason: "old key" }], refusedByServer: [{ error: "quota" }] });
    expect(bad.map((l) => l.tone)).toEqual(["plain", "warn", "danger", "danger", "mono"]);
    expect(bad[2].text).toBe("2 change(s) failed their signature check and are ignored: bad sig; old key");
    expect(bad[3].text).toBe("The server refused 1 change(s): quota");
  });

  it("fileToBase64 is the plain base64 of the bytes, across chunk edges", async () => {
    const bytes = new Uint8Array(70000).map((_, i) => (i * 7) & 255);
    expect(await fileToBase64(new Blob([bytes]))).toBe(Buffer.from(bytes).toString("base64"));
    expect(await fileToBase64(new Blob([]))).toBe("");
  });
});

describe("vault sheets", () => {
  it("the typed name must match exactly, letter case included", () => {
    expect(canDeleteWith("  Work ", "Work")).toBe(true);
    expect(canDeleteWith("work", "Work")).toBe(false);
  });

  it("place options and notes", () => {
    const p = { localAvailable: true, servers: [{ place: "s1", id: "srv", label: "", connected: false }], places: [{ place: "local", kind: "local", label: "This Mac" }] };
    expect(placeOptions(p).map((o) => o.label)).toEqual(["s1 (offline)", "This Mac only (no server)"]);
    expect(placesNote({ places: [{ place: "local", kind: "local", label: "This Mac" }], servers: [] })).toMatch(/^Kept on this Mac only/);
    expect(placesNote({ shared: true })).toBe("A shared vault stays on the server it is shared from.");
    expect(placesNote(p)).toMatch(/^Every place holds the whole vault/);
  });
});

describe("sharing", () => {
  it.each([
    [{ required: false, contact: "none", ticked: false }, true],
    [{ required: false, contact: "changed", ticked: false }, false],
    [{ required: false, contact: "changed", ticked: true }, true],
    [{ required: true, contact: "verified", ticked: false }, true],
    [{ required: true, contact: "none", ticked: false }, false],
    [{ required: true, contact: "none", ticked: true }, true],
  ])("share allowed for %j: %s", (o, ok) => expect(canShare({ busy: false, ...o })).toBe(ok));

  it("invitation subtitle", () => {
    expect(invitationSubtitle(1, "viewer")).toBe("1 person in it. You can view it.");
    expect(invitationSubtitle(3, "editor")).toBe("3 people in it. You can edit it.");
  });
});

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

describe("import progress", () => {
  it("counts the rows below the header", () => {
    const table: [string, number][] = [
      ["", 0],
      ["name,url,username,password,note\n", 0],
      ["name,password\na,1\nb,2\n", 2],
      ["name,password\r\na,1\r\nb,2", 2],
      ['name,note\na,"two\nlines"\nb,"quoted ""x"", y"\n', 2],
      ["name,password\n\na,1\n\n", 1],
    ];
    for (const [text, n] of table) expect(csvRowCount(text), JSON.stringify(text)).toBe(n);
    expect(importProgress(10000)).toBe("Importing 10,000 rows…");
    expect(importProgress(1)).toBe("Importing 1 row…");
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
