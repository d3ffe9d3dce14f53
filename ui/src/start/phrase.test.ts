import { describe, expect, it } from "vitest";
import { checkPhrase, parsePhraseWords } from "./phrase";

const EXPECTED = "abandon ability able about above absent absorb abstract absurd abuse access accident".split(" ");

describe("parsePhraseWords", () => {
  it("drops numbering, quotes and case from a pasted list", () => {
    expect(parsePhraseWords('1. Apple, 2) "banana";(3) cherry')).toEqual(["apple", "banana", "cherry"]);
    expect(parsePhraseWords("  one\ttwo\n\nthree  ")).toEqual(["one", "two", "three"]);
    expect(parsePhraseWords("(((word)))...")).toEqual(["word"]);
    expect(parsePhraseWords("12 13 ,;")).toEqual([]);
    expect(parsePhraseWords("")).toEqual([]);
  });
});

describe("checkPhrase", () => {
  it("keeps the word being typed plain until a blank follows", () => {
    let c = checkPhrase("abandn", EXPECTED);
    expect(c.cells[0]).toEqual({ n: 1, word: "abandn", tone: "plain" });
    expect(c.cells[1].tone).toBe("empty");
    expect(c.line).toEqual({ text: "1 of 12 words", tone: "muted" });
    c = checkPhrase("abandn ", EXPECTED);
    expect(c.cells[0].tone).toBe("wrong");
    expect(c.line).toEqual({ text: "A word does not match your phrase. Check its spelling and order.", tone: "danger" });
    c = checkPhrase("abandon abil", EXPECTED);
    expect(c.cells.slice(0, 3).map((x) => x.tone)).toEqual(["ok", "plain", "empty"]);
    expect(checkPhrase("abandon;", EXPECTED).cells[0].tone).toBe("ok");
  });

  it("matches the whole phrase however it was pasted", () => {
    const pasted = EXPECTED.map((w, i) => `${i + 1}. ${i === 3 ? w.toUpperCase() : w}`).join("\n");
    const c = checkPhrase(pasted, EXPECTED);
    expect(c.allMatch).toBe(true);
    expect(c.cells.every((x) => x.tone === "ok")).toBe(true);
    expect(c.line).toEqual({ text: "All 12 words match.", tone: "ok" });
  });

  it("refuses thirteen words and words out of order", () => {
    const thirteen = checkPhrase(EXPECTED.join(" ") + " extra ", EXPECTED);
    expect(thirteen.allMatch).toBe(false);
    expect(thirteen.line).toEqual({ text: "That is more than 12 words.", tone: "danger" });
    const swapped = [...EXPECTED];
    [swapped[0], swapped[1]] = [swapped[1], swapped[0]];
    const c = checkPhrase(swapped.join(" "), EXPECTED);
    expect(c.allMatch).toBe(false);
    expect(c.cells[0].tone).toBe("wrong");
    expect(c.cells[11].tone).toBe("plain");
  });
});
