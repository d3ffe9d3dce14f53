// Answers true for the first call and then at most once per interval.
export function activityGate(intervalMs: number): (now: number) => boolean {
  let last: number | null = null;
  return (now) => {
    if (last !== null && now - last < intervalMs) return false;
    last = now;
    return true;
  };
}

// Whole minutes until a time, never below 0.
export function minutesLeft(expiresAt: number, now: number): number {
  return Math.max(0, Math.round((expiresAt - now) / 60000));
}
