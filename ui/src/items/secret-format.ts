// Dots standing for a hidden value: one per character, 8 to 14 of them.
export function maskDots(value: string): string {
  return "•".repeat(Math.min(14, Math.max(8, [...value].length)));
}

// Hidden notes keep their shape: every non-blank character becomes "x".
export function maskNotes(text: string): string {
  return text.replace(/\S/gu, "x");
}

// A six-digit code reads "123 456"; others as they are.
export function spacedCode(code: string): string {
  return code.length === 6 ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

export function copyNotice(label: string, seconds: number): string {
  return `${label} copied (clears in ${seconds} s)`;
}

// The coloured part of the one-time code ring: dash length on a circle of radius r.
export function ringDash(remaining: number, period: number, r = 7): { dash: number; circumference: number; danger: boolean } {
  const circumference = 2 * Math.PI * r;
  const share = period > 0 ? Math.min(1, Math.max(0, remaining / period)) : 0;
  return { dash: circumference * share, circumference, danger: remaining <= 5 };
}
