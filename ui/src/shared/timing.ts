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

// Runs `work` when the window is idle (soon after, where the engine has no
// idle callbacks); gives the call that cancels it.
export function whenIdle(work: () => void): () => void {
  if (typeof requestIdleCallback === "function") {
    const id = requestIdleCallback(work, { timeout: 2000 });
    return () => cancelIdleCallback(id);
  }
  const id = setTimeout(work, 50);
  return () => clearTimeout(id);
}

// Resolves in a later task, so that what follows does not lengthen this one.
export function nextTask(): Promise<void> {
  return new Promise((done) => setTimeout(done, 0));
}
