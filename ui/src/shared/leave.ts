// Work an open editor still has to write before the vault is locked or the
// window goes: each editor registers a writer of its pending draft.
const writers = new Set<() => Promise<unknown>>();

export function onLeave(write: () => Promise<unknown>): () => void {
  writers.add(write);
  return () => {
    writers.delete(write);
  };
}

// Writes every pending draft now; failures are not the caller's to handle.
export async function writePendingDrafts(): Promise<void> {
  await Promise.all([...writers].map((w) => w().catch(() => {})));
}
