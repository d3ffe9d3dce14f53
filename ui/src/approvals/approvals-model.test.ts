import { describe, expect, it } from "vitest";
import {
  SESSION_DURATIONS,
  approveCaption,
  approveDisabled,
  browserChoice,
  captureChoice,
  captureHeading,
  captureSaveArgs,
  formatDollars,
  grantUntilText,
  initialCardState,
  isUnrelated,
  limitCentsFrom,
  needsSecondConfirm,
  pageEntry,
  pageEntryLabel,
  sessionDurations,
  splitRequests,
  toggleAction,
  type BrowserRequest,
} from "./approvals-model";

const req = (over: Partial<BrowserRequest>): BrowserRequest => ({ kind: "browser", requestId: "r1", action: "fill", chatTitle: "Chat", ...over });

describe("formatDollars", () => {
  it.each([
    [1250, "$12.50"],
    [0, "$0.00"],
    [5, "$0.05"],
    [100000, "$1000.00"],
  ])("%i cents", (cents, text) => expect(formatDollars(cents)).toBe(text));
});

describe("new card limit", () => {
  it.each([
    ["12.5", 1250],
    ["0.29", 29],
    ["50", 5000],
    [" 7 ", 700],
    ["abc", null],
    ["0", null],
    ["", null],
    ["0.001", null],
  ])("%j gives %j", (text, cents) => {
    const r = req({ action: "new_card", card: { rampConnected: true, limitCents: 5000 } });
    const st = { ...initialCardState(r), limit: text as string };
    expect(browserChoice(r, st)).toEqual({ again: false, limitCents: cents });
    expect(limitCentsFrom(text as string)).toBe(cents);
  });

  it("starts from the proposed limit in dollars, and is blocked without Ramp", () => {
    expect(initialCardState(req({ action: "new_card", card: { rampConnected: true, limitCents: 1250 } })).limit).toBe("12.5");
    const off = req({ action: "new_card", card: { rampConnected: false } });
    expect(approveDisabled(off, initialCardState(off), false)).toBe(true);
  });
});

describe("browser request choice", () => {
  const candidates = [
    { vault: "v1", id: "a", title: "A", match: 1 },
    { vault: "v2", id: "b/c", title: "B", match: 0 },
  ];

  it("fill prefers an exact match and splits the key at its first slash", () => {
    const r = req({ action: "fill", candidates });
    const st = initialCardState(r);
    expect(st.target).toBe("v2/b/c");
    expect(browserChoice(r, st)).toEqual({ vault: "v2", item: "b/c" });
  });

  it("fill_card prefers a linked card; nothing chosen means nothing to approve", () => {
    const r = req({ action: "fill_card", cards: [{ vault: "w", id: "1", title: "X", last4: "1", match: 2 }, { vault: "w", id: "2", title: "Y", last4: "2", match: 0 }] });
    expect(initialCardState(r).target).toBe("w/2");
    const none = req({ action: "fill_card", cards: [] });
    expect(approveDisabled(none, initialCardState(none), false)).toBe(true);
  });

  it("generate and save_login: an existing login, else a vault for a new one", () => {
    const r = req({ action: "generate", candidates, defaults: { logins: "v9" }, vaults: [{ id: "v1", name: "P" }] });
    const st = initialCardState(r);
    expect(st.target).toBe("");
    expect(browserChoice(r, st)).toEqual({ vault: "v9" });
    expect(browserChoice(r, { ...st, target: "v1/a" })).toEqual({ vault: "v1", item: "a" });
    const noDefault = req({ action: "save_login", vaults: [{ id: "v1", name: "P" }] });
    expect(browserChoice(noDefault, initialCardState(noDefault))).toEqual({ vault: "v1" });
  });

  it("save_key goes onto the entry only while its vault stays chosen", () => {
    const r = req({ action: "save_key", keyEntry: { vault: "v2", item: "e1", title: "OpenAI" }, defaults: { logins: "v1" } });
    const st = initialCardState(r);
    expect(st.vault).toBe("v2");
    expect(browserChoice(r, st)).toEqual({ vault: "v2", item: "e1" });
    expect(browserChoice(r, { ...st, vault: "v1" })).toEqual({ vault: "v1" });
  });

  it("a page that could not be inspected cannot be approved", () => {
    const r = req({ action: "fill", candidates, pageError: "The tab is gone." });
    expect(approveDisabled(r, initialCardState(r), false)).toBe(true);
    expect(approveDisabled(req({ action: "fill", candidates }), initialCardState(req({ action: "fill", candidates })), false)).toBe(false);
  });

  it("captions", () => {
    expect(approveCaption("save_login")).toBe("Save login");
    expect(approveCaption("session")).toBe("Approve with Touch ID");
    expect(approveCaption("new_card")).toBe("Make card with Touch ID");
  });
});

describe("session approval", () => {
  it("always sends the chosen hours, 8 when the chat proposed none", () => {
    const r = req({ action: "session", sites: ["a.com", "b.com"], actions: ["fill"] });
    const st = initialCardState(r);
    expect(st.hours).toBe(8);
    expect(browserChoice(r, st)).toEqual({ hours: 8, actions: ["fill"], sites: ["a.com", "b.com"] });
    const proposed = req({ action: "session", hours: 24, sites: ["a.com"], actions: ["fill"] });
    expect(browserChoice(proposed, { ...initialCardState(proposed), hours: 0 })).toMatchObject({ hours: 0 });
  });

  it("needs at least one site and one action", () => {
    const r = req({ action: "session", sites: ["a.com"], actions: ["fill", "cards"] });
    const st = initialCardState(r);
    expect(approveDisabled(r, st, false)).toBe(false);
    expect(approveDisabled(r, { ...st, sites: [] }, false)).toBe(true);
    const none = toggleAction(toggleAction(st.actions, "fill", false), "cards", false);
    expect(none).toEqual([]);
    expect(approveDisabled(r, { ...st, actions: none }, false)).toBe(true);
    expect(toggleAction(["fill"], "keys", true)).toEqual(["fill", "keys"]);
    expect(toggleAction(["fill"], "fill", true)).toEqual(["fill"]);
  });

  it("durations offer until-revoked as 0", () => {
    expect(SESSION_DURATIONS.map((d) => d.hours)).toEqual([1, 8, 24, 0]);
  });

  it("a proposal outside the list is offered as its own choice", () => {
    for (const [proposed, hours] of [
      [undefined, [1, 8, 24, 0]],
      [8, [1, 8, 24, 0]],
      [0, [1, 8, 24, 0]],
      [3, [1, 3, 8, 24, 0]],
      [0.5, [0.5, 1, 8, 24, 0]],
    ] as const) {
      expect(sessionDurations(proposed).map((d) => d.hours)).toEqual(hours);
    }
    expect(sessionDurations(3).find((d) => d.hours === 3)?.label).toBe("3 hours");
  });

  it("a chat's session length is offered and sent only within 0.25..24 hours", () => {
    for (const [proposed, hours] of [
      [undefined, 8],
      [-5, 8],
      [0, 8],
      [Number.NaN, 8],
      [Number.POSITIVE_INFINITY, 8],
      ["12", 8],
      [0.1, 0.25],
      [0.25, 0.25],
      [3, 3],
      [24, 24],
      [1000, 24],
    ] as const) {
      const r = req({ action: "session", hours: proposed as number, sites: ["a.com"], actions: ["fill"] });
      const st = initialCardState(r);
      expect(st.hours).toBe(hours);
      expect(sessionDurations(r.hours).some((d) => d.hours === hours)).toBe(true);
      expect(sessionDurations(r.hours).every((d) => d.hours === 0 || (d.hours >= 0.25 && d.hours <= 24))).toBe(true);
      expect(browserChoice(r, st)).toMatchObject({ hours });
    }
  });

  it("grant lines", () => {
    const at = (ms: number) => `T${ms}`;
    expect(grantUntilText({ until: null, uses: 0 }, at)).toBe("Until revoked or Telvar Vault quits · used 0 times");
    expect(grantUntilText({ until: 5, uses: 1, last: "filled a.com" }, at)).toBe("Until T5 · used 1 time · last: filled a.com");
  });
});

describe("app fill requests", () => {
  it("browser requests come first whatever the order", () => {
    const rows = [{ requestId: "app" }, { requestId: "b", kind: "browser" }];
    const { browser, app } = splitRequests(rows);
    expect(browser.map((r) => r.requestId)).toEqual(["b"]);
    expect(app.map((r) => r.requestId)).toEqual(["app"]);
  });

  it("a sensitive step in a shared vault needs a second confirmation", () => {
    const r = { requestId: "x", chatTitle: "c", app: "a", site: "s", field: "password", sensitive: true, candidates: [{ vault: "p", id: "1", title: "P" }, { vault: "s", id: "2", title: "S", shared: true }] };
    expect(needsSecondConfirm(r, "p/1")).toBe(false);
    expect(needsSecondConfirm(r, "s/2")).toBe(true);
    expect(needsSecondConfirm({ ...r, sensitive: false }, "s/2")).toBe(false);
  });
});

describe("captured logins", () => {
  const vaults = [{ id: "v1", name: "Personal" }, { id: "v2", name: "Work" }];
  it.each([
    ["same user and writable", { matches: [{ vault: "v2", id: "m", title: "M", sameUser: true, writable: true }] }, "v2/m", "Update the password for ann?"],
    ["read-only match", { matches: [{ vault: "v2", id: "m", title: "M", sameUser: true, writable: false }], defaultVault: "v2" }, "new:v2", "Save this login for ann?"],
    ["no default vault", {}, "new:v1", "Save this login for ann?"],
  ])("%s", (_, over, choice, heading) => {
    const c = { id: "c", username: "ann", vaults, ...over };
    expect(captureChoice(c, undefined)).toBe(choice);
    expect(captureHeading(c)).toBe(heading);
  });

  it("empty username, and save arguments", () => {
    expect(captureHeading({ id: "c", username: "" })).toBe("Save this login?");
    expect(captureSaveArgs("new:v1")).toEqual({ vault: "v1", item: null });
    expect(captureSaveArgs("v1/i")).toEqual({ vault: "v1", item: "i" });
  });
});

describe("added pages", () => {
  const page = {
    id: "p",
    url: "https://login.example.net/",
    title: "Example",
    entries: [
      { vault: "v", id: "ro", title: "Read only", writable: false, matches: true },
      { vault: "v", id: "far", title: "Bank", username: "ann", sites: ["bank.com", "bank.co.uk", "third.com"], matches: false, writable: true },
      { vault: "v", id: "near", title: "Example", sites: ["example.net"], matches: true, already: true, writable: true },
    ],
  };
  it("the first writable entry is chosen; an unrelated one is flagged and labelled", () => {
    const e = pageEntry(page, undefined)!;
    expect(e.id).toBe("far");
    expect(isUnrelated(e)).toBe(true);
    expect(pageEntryLabel(e)).toBe("Bank · ann · for bank.com, bank.co.uk");
    const near = pageEntry(page, "v/near")!;
    expect(isUnrelated(near)).toBe(false);
    expect(pageEntryLabel(near)).toBe("Example · already has it");
    expect(pageEntry(page, "v/ro")!.id).toBe("far");
    expect(pageEntry({ ...page, entries: [page.entries[0]] }, undefined)).toBeNull();
  });
});
