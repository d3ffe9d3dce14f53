// The one path to the backend: the window shell's global invoke function.
// The shell puts `window.__TELVAR_SHELL__ = { invoke(cmd, args) }` into every
// page before the page's own script; it answers a promise of the command's
// JSON value, rejected with the command's error text.

export const OUTSIDE_APP = "This page must be opened by Telvar Vault.";

export type Args = Record<string, unknown>;

interface ShellBridge {
  invoke(cmd: string, args: Args): Promise<unknown>;
}

declare global {
  interface Window {
    __TELVAR_SHELL__?: ShellBridge;
  }
}

export function shellBridge(): ShellBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const b = window.__TELVAR_SHELL__;
  return b && typeof b.invoke === "function" ? b : undefined;
}

export function inShell(): boolean {
  return shellBridge() !== undefined;
}

export function invokeCommand<T = any>(cmd: string, args?: Args): Promise<T> {
  const b = shellBridge();
  if (!b) return Promise.reject(new Error(OUTSIDE_APP));
  return b.invoke(cmd, args ?? {}) as Promise<T>;
}
