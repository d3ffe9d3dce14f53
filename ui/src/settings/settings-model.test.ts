import { describe, expect, it } from "vitest";
import {
  fileToBase64,
  healthLines,
  csvRowCount,
  importNotice,
  importProgress,
  oldDaysLabel,
  restoreNotice,
} from "./settings-model";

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
