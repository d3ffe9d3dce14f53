import { describe, expect, it } from "vitest";
import {
  canDeleteWith,
  canShare,
  invitationSubtitle,
  placeOptions,
  placesNote,
} from "./sharing-model";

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
