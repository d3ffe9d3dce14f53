// Words of a typed or pasted recovery phrase: numbering, quotes and case dropped.
export function parsePhraseWords(text: string): string[] {
  return text
    .split(/[\s,;]+/)
    .map((piece) => piece.replace(/^[("]+/, "").replace(/[.)"]+$/, "").toLowerCase())
    .filter((piece) => piece !== "" && !/^[0-9]+$/.test(piece));
}

export type CellTone = "empty" | "wrong" | "ok" | "plain";

export type PhraseCheck = {
  words: string[];
  allMatch: boolean;
  cells: { n: number; word: string; tone: CellTone }[];
  line: { text: string; tone: "ok" | "danger" | "muted" };
};

export function checkPhrase(typed: string, expected: string[]): PhraseCheck {
  const words = parsePhraseWords(typed);
  const allMatch = words.length === expected.length && words.every((w, i) => w === expected[i]);
  const settled = /[\s,;]$/.test(typed) ? words.length : Math.max(0, words.length - 1);
  const wrongAt = (i: number) => i < settled && words[i] !== expected[i];
  let anyWrong = false;
  const cells = expected.map((_, i) => {
    const word = words[i] ?? "";
    let tone: CellTone;
    if (i >= words.length) tone = "empty";
    else if (wrongAt(i)) tone = "wrong";
    else if (i < settled || allMatch) tone = "ok";
    else tone = "plain";
    if (tone === "wrong") anyWrong = true;
    return { n: i + 1, word, tone };
  });
  let line: PhraseCheck["line"];
  if (allMatch) line = { text: `All ${expected.length} words match.`, tone: "ok" };
  else if (anyWrong) line = { text: "A word does not match your phrase. Check its spelling and order.", tone: "danger" };
  else if (words.length > expected.length) line = { text: `That is more than ${expected.length} words.`, tone: "danger" };
  else line = { text: `${words.length} of ${expected.length} words`, tone: "muted" };
  return { words, allMatch, cells, line };
}
