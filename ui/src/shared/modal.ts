import { useEffect, type RefObject } from "react";

// A modal box takes the keyboard while it is shown: focus moves into it when it
// opens, Tab and Shift+Tab go round its own controls, and focus goes back to
// what had it when the box closes. Boxes stack: only the newest one keeps Tab.
const stack: HTMLElement[] = [];

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

export function focusables(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.closest("[inert]") && el.getClientRects().length > 0,
  );
}

function onTab(e: KeyboardEvent) {
  if (e.key !== "Tab" || e.defaultPrevented) return;
  const box = stack[stack.length - 1];
  if (!box) return;
  const list = focusables(box);
  if (list.length === 0) {
    e.preventDefault();
    box.focus();
    return;
  }
  const at = list.indexOf(document.activeElement as HTMLElement);
  const inside = box.contains(document.activeElement);
  let next: HTMLElement | null = null;
  if (!inside) next = e.shiftKey ? list[list.length - 1] : list[0];
  else if (e.shiftKey && at <= 0) next = list[list.length - 1];
  else if (!e.shiftKey && at === list.length - 1) next = list[0];
  if (next) {
    e.preventDefault();
    next.focus();
  }
}

// `initial` picks the control that gets focus first (else the first field or
// control of the box, else the box itself).
export function useModalFocus(ref: RefObject<HTMLElement | null>, initial?: () => HTMLElement | null) {
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (stack.length === 0) document.addEventListener("keydown", onTab, true);
    stack.push(box);
    if (!box.contains(document.activeElement)) {
      const list = focusables(box);
      const field = list.find((el) => el.matches("input, textarea, select"));
      (initial?.() ?? field ?? list.find((el) => el.dataset.modalClose === undefined) ?? box).focus();
    }
    return () => {
      const at = stack.indexOf(box);
      if (at >= 0) stack.splice(at, 1);
      if (stack.length === 0) document.removeEventListener("keydown", onTab, true);
      if (opener && opener.isConnected && !opener.closest("[inert]")) opener.focus();
    };
    // Runs once per box: `initial` is read when the box opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ref]);
}
