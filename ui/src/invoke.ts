// The one path to the backend: the window shell's global invoke function.
// The shell puts `window.__TELVAR__ = { core: { invoke(cmd, args) } }` into
// every page before the page's own script; it answers a promise of the
// command's JSON value, rejected with the command's error text, or with an
// Error whose `code` names a failure the window acts on (errors.ts).

export const OUTSIDE_APP = "This page must be opened by Telvar Vault.";

export type Args = Record<string, unknown>;

interface ShellCore {
  invoke(cmd: string, args: Args): Promise<unknown>;
}

declare global {
  interface Window {
    __TELVAR__?: { core?: ShellCore };
  }
}

export function shellBridge(): ShellCore | undefined {
  if (typeof window === "undefined") return undefined;
  const core = window.__TELVAR__?.core;
  return core && typeof core.invoke === "function" ? core : undefined;
}

export function inShell(): boolean {
  return shellBridge() !== undefined;
}

export function invokeCommand<T = any>(cmd: string, args?: Args): Promise<T> {
  const b = shellBridge();
  if (!b) return Promise.reject(new Error(OUTSIDE_APP));
  return b.invoke(cmd, args ?? {}) as Promise<T>;
}
