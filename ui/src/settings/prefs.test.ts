import { describe, expect, it } from "vitest";
import { DEFAULT_PREFS, PREFS_KEY, SIDEBAR_KEY, parsePrefs, readPrefs, readSidebarHidden, writePrefs, writeSidebarHidden } from "./prefs";
import { copyNotice, maskDots, maskNotes, ringDash, spacedCode } from "../items/secret-format";
import { activityGate, minutesLeft } from "../shared/timing";
import { serverName } from "../start/join";

function memory(init: Record<string, string> = {}) {
  const data = { ...init };
  return {
    data,
    getItem: (k: string) => (k in data ? data[k] : null),
    setItem: (k: string, v: string) => {
      data[k] = v;
    },
  };
}

describe("local preferences", () => {
  it("merges stored keys over the defaults", () => {
    expect(parsePrefs('{"clipboardSeconds": 10}')).toEqual({ ...DEFAULT_PREFS, clipboardSeconds: 10 });
    expect(parsePrefs('{"later": "kept"}')).toEqual({ ...DEFAULT_PREFS, later: "kept" });
    expect(parsePrefs("{")).toEqual(DEFAULT_PREFS);
    expect(parsePrefs("[1]")).toEqual(DEFAULT_PREFS);
    expect(parsePrefs("null")).toEqual(DEFAULT_PREFS);
    expect(parsePrefs(null)).toEqual(DEFAULT_PREFS);
    expect(DEFAULT_PREFS).toEqual({
      hideNotes: true,
      hoverReveal: false,
      clipboardSeconds: 30,
      oldWarning: false,
      oldDays: 730,
      noTotpWarning: false,
    });
  });

  it("writes the whole record and survives a failing storage", () => {
    const store = memory();
    writePrefs({ ...DEFAULT_PREFS, oldWarning: true }, store);
    expect(JSON.parse(store.data[PREFS_KEY])).toEqual({ ...DEFAULT_PREFS, oldWarning: true });
    expect(readPrefs(store).oldWarning).toBe(true);
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
    };
    expect(readPrefs(broken)).toEqual(DEFAULT_PREFS);
    expect(() => writePrefs(DEFAULT_PREFS, broken)).not.toThrow();
    expect(readSidebarHidden(broken)).toBe(false);
    expect(() => writeSidebarHidden(true, broken)).not.toThrow();
  });

  it("keeps the sidebar shown unless stored as hidden", () => {
    expect(readSidebarHidden(memory())).toBe(false);
    expect(readSidebarHidden(memory({ [SIDEBAR_KEY]: "other" }))).toBe(false);
    const store = memory();
    writeSidebarHidden(true, store);
    expect(store.data[SIDEBAR_KEY]).toBe("hidden");
    expect(readSidebarHidden(store)).toBe(true);
    writeSidebarHidden(false, store);
    expect(store.data[SIDEBAR_KEY]).toBe("shown");
  });
});

describe("secret widgets' text", () => {
  it("masks with 8 to 14 dots", () => {
    expect(maskDots("abc")).toBe("•".repeat(8));
    expect(maskDots("x".repeat(11))).toBe("•".repeat(11));
    expect(maskDots("x".repeat(40))).toBe("•".repeat(14));
  });

  it("keeps the shape of hidden notes", () => {
    expect(maskNotes("Door: 42\n  ok")).toBe("xxxxx xx\n  xx");
  });

  it("spaces only six-digit codes", () => {
    expect(spacedCode("123456")).toBe("123 456");
    expect(spacedCode("12345678")).toBe("12345678");
  });

  it("names the clear time of a copy", () => {
    expect(copyNotice("Password", 45)).toBe("Password copied (clears in 45 s)");
  });

  it("colours the code ring by the seconds left", () => {
    const full = ringDash(30, 30);
    expect(full.dash).toBeCloseTo(full.circumference);
    expect(full.danger).toBe(false);
    const low = ringDash(5, 30);
    expect(low.danger).toBe(true);
    expect(low.dash).toBeCloseTo(full.circumference / 6);
    expect(ringDash(6, 30).danger).toBe(false);
  });
});

describe("timers and small texts", () => {
  it("reports activity at once, then at most every 30 s", () => {
    const due = activityGate(30000);
    expect(due(1000)).toBe(true);
    expect(due(11000)).toBe(false);
    expect(due(30999)).toBe(false);
    expect(due(32000)).toBe(true);
  });

  it("counts whole minutes left, never below 0", () => {
    expect(minutesLeft(10 * 60000, 0)).toBe(10);
    expect(minutesLeft(90000, 0)).toBe(2);
    expect(minutesLeft(0, 5000)).toBe(0);
  });

  it("names servers by label or id, marking offline ones", () => {
    expect(serverName({ id: "s1", label: "Home", connected: true })).toBe("Home");
    expect(serverName({ id: "s2", label: "", connected: false })).toBe("s2 (offline)");
  });
});
