// Text the app does not write itself (item fields, names of vaults, people,
// servers, captured pages) is shown as it is held: characters that reorder
// text or show nothing appear as their code point, ⟨U+202E⟩, and each value
// is isolated from the text around it.

// Direction controls, and characters with no look of their own.
const HIDDEN =
  /[\u00AD\u034F\u061C\u115F\u1160\u17B4\u17B5\u180E\u200B-\u200F\u2028-\u202E\u2060-\u2064\u2066-\u206F\u3164\uFEFF\uFFA0\uFFF9-\uFFFB\u{E0000}-\u{E007F}]/gu;
// Zero-width joiners belong between the letters of scripts that join and
// inside emoji sequences; anywhere else they are shown.
const JOINS_BEFORE = /[\p{Extended_Pictographic}\p{Emoji_Modifier}\uFE0F]|(?![\0-\x7F])[\p{L}\p{M}]/u;
const JOINS_AFTER = /\p{Extended_Pictographic}|(?![\0-\x7F])[\p{L}\p{M}]/u;

const mark = (c: string) => `⟨U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}⟩`;

// The text with every hidden character shown as its code point; for a value
// inside a sentence or an attribute, where no element can isolate it.
export function shownText(text: string): string {
  const chars = Array.from(text);
  let out = "";
  chars.forEach((c, i) => {
    if (c === "\u200C" || c === "\u200D") {
      const joined = JOINS_BEFORE.test(chars[i - 1] ?? "") && JOINS_AFTER.test(chars[i + 1] ?? "");
      out += joined ? c : mark(c);
    } else {
      out += c.replace(HIDDEN, mark);
    }
  });
  return out;
}

// A value in the page: isolated, its hidden characters shown.
export function Outside({ text, className }: { text: string | undefined; className?: string }) {
  return <bdi className={className}>{shownText(text ?? "")}</bdi>;
}
