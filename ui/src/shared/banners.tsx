import { useEffect, useRef, useState, type ReactNode } from "react";
import { ErrorLine } from "./busy";

// Calls `load` at once and then every `ms`; answers after unmount are dropped.
export function usePoll<T>(load: () => Promise<T>, ms: number, take: (v: T | null) => void) {
  const takeRef = useRef(take);
  takeRef.current = take;
  useEffect(() => {
    let alive = true;
    const tick = () =>
      load()
        .then((v) => alive && takeRef.current(v))
        .catch(() => alive && takeRef.current(null));
    tick();
    const timer = setInterval(tick, ms);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [ms]); // eslint-disable-line react-hooks/exhaustive-deps
}

// One card of a banner band.
export const bannerCard = "rounded-lg border border-v-edge bg-v-card p-3 text-12";

// The band above the list holding one card per pending request, with the last
// error below them.
export function BannerBand({ label, error, className = "", children }: { label: string; error?: string | null; className?: string; children: ReactNode }) {
  return (
    <div aria-label={label} className={`flex flex-col gap-2 border-b border-v-edge p-3 ${className}`}>
      {children}
      <ErrorLine text={error} />
    </div>
  );
}

// The rows a poll answers (none while it fails), and the dropping of one
// once it is handled.
export function usePolledRows<A, T>(load: () => Promise<A>, ms: number, pick: (answer: A | null) => T[] | undefined, idOf: (row: T) => string) {
  const [rows, setRows] = useState<T[]>([]);
  usePoll(load, ms, (a) => setRows(pick(a) ?? []));
  const drop = (id: string) => setRows((r) => r.filter((x) => idOf(x) !== id));
  return [rows, drop] as const;
}
