import { useEffect, useRef } from "react";

// Escape closes the innermost open thing only: each menu, sheet or editor
// adds a layer while it is shown, and one press reaches only the top one: the
// highest level (editor, then sheet, then menu), the newest within a level.
// The confirmation dialog and a focused search box take the key before it
// gets here.
export type EscapeLevel = "editor" | "sheet" | "menu";
const RANK: Record<EscapeLevel, number> = { editor: 0, sheet: 1, menu: 2 };
type Layer = { close: () => void; rank: number };
const layers: Layer[] = [];

function top(): Layer | undefined {
  let best: Layer | undefined;
  for (const l of layers) if (!best || l.rank >= best.rank) best = l;
  return best;
}

function onKey(e: KeyboardEvent) {
  if (e.key !== "Escape" || e.defaultPrevented) return;
  const layer = top();
  if (!layer) return;
  e.preventDefault();
  layer.close();
}

export function pushEscapeLayer(level: EscapeLevel, close: () => void): () => void {
  const layer = { close, rank: RANK[level] };
  if (layers.length === 0) window.addEventListener("keydown", onKey);
  layers.push(layer);
  return () => {
    const at = layers.indexOf(layer);
    if (at >= 0) layers.splice(at, 1);
    if (layers.length === 0) window.removeEventListener("keydown", onKey);
  };
}

// A layer for as long as the component is shown (and `active`).
export function useEscape(level: EscapeLevel, close: () => void, active = true) {
  const ref = useRef(close);
  ref.current = close;
  useEffect(() => {
    if (!active) return;
    return pushEscapeLayer(level, () => ref.current());
  }, [level, active]);
}
