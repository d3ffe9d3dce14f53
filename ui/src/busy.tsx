import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "./errors";

export function ErrorLine({ text }: { text?: string | null }) {
  if (!text) return null;
  return <div className="text-12 text-v-danger">{text}</div>;
}

// Busy flag and error line state of one form or button.
export function useBusy() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const run = useCallback(async (action: () => Promise<unknown>) => {
    setBusy(true);
    setError("");
    try {
      await action();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  }, []);
  return { busy, error, setError, run };
}
