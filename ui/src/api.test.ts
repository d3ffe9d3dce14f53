import { existsSync, readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { api } from "./api";
import { errorText } from "./errors";
import { OUTSIDE_APP } from "./invoke";
import COMMANDS from "./commands.json";

type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[] = [];

function install() {
  calls = [];
  (globalThis as any).window = {
    __TELVAR__: {
      core: {
        invoke: (cmd: string, args: Record<string, unknown>) => {
          calls.push({ cmd, args });
          return Promise.resolve(null);
        },
      },
    },
  };
}

const person = { account: { id: 1 }, name: "n", email: "e" };
const SPECIAL_ARGS: Record<string, unknown[]> = {
  share: ["v", [{ person, role: "viewer" }]],
  contactPin: [person, false],
  vaultUpdate: ["v", { name: "n", kind: "k" }],
};

function snake(method: string): string {
  return "vault_" + method.replace(/TouchId/g, "Touchid").replace(/^touchId/, "touchid").replace(/[A-Z]/g, (c) => "_" + c.toLowerCase());
}

describe("command client", () => {
  beforeEach(install);
  afterEach(() => {
    delete (globalThis as any).window;
  });

  it("has one method for each command of the list, named by the naming rule", async () => {
    const methods = Object.keys(api);
    expect(methods).toHaveLength(COMMANDS.length);
    const called = new Set<string>();
    for (const m of methods) {
      calls = [];
      const args = SPECIAL_ARGS[m] ?? ["a", "b", "c", "d", "e", "f"];
      await (api as any)[m](...args);
      expect(calls).toHaveLength(1);
      expect(calls[0].cmd).toBe(snake(m));
      called.add(calls[0].cmd);
    }
    expect([...called].sort()).toEqual([...COMMANDS].sort());
  });

  it("names the two TouchId methods as one word", async () => {
    await api.unlockTouchId();
    await api.touchIdSet(true);
    expect(calls.map((c) => c.cmd)).toEqual(["vault_unlock_touchid", "vault_touchid_set"]);
    expect(calls[1].args).toEqual({ enabled: true });
  });

  it("calls commands without arguments with an empty object", async () => {
    await api.status();
    await api.lock();
    expect(calls.map((c) => c.args)).toEqual([{}, {}]);
  });

  it("nests records under their keys", async () => {
    const save = { vault: "v", item: null, kind: "login", fields: [{ name: "title", value: "t", kind: "text" }] };
    await api.save(save);
    await api.security({ oldAfterDays: null, noTotp: false });
    await api.merge({ vault: "v", keep: "k", ids: ["a"], picks: {} });
    await api.vaultCreate({ name: "n", kind: "personal", color: null });
    await api.vaultUpdate("v1", { name: "n", kind: "personal" });
    await api.rampConnect({
      clientId: "c",
      clientSecret: "s",
      sandbox: true,
      userEmail: "e",
      defaultLimitCents: 1,
      maxLimitCents: 2,
      vault: "v",
    });
    await api.backupSettings(null);
    await api.prefsSet({ a: 1 });
    await api.generateWith({ length: 10 }, null);
    await api.authViewShow({ x: 1, y: 2, w: 3, h: 4 });
    await api.authViewPlace({ x: 1, y: 2, w: 3, h: 4 });
    expect(calls.map((c) => [c.cmd, Object.keys(c.args)])).toEqual([
      ["vault_save", ["args"]],
      ["vault_security", ["args"]],
      ["vault_merge", ["args"]],
      ["vault_vault_create", ["args"]],
      ["vault_vault_update", ["vault", "args"]],
      ["vault_ramp_connect", ["args"]],
      ["vault_backup_settings", ["update"]],
      ["vault_prefs_set", ["prefs"]],
      ["vault_generate_with", ["options", "site"]],
      ["vault_auth_view_show", ["rect"]],
      ["vault_auth_view_place", ["rect"]],
    ]);
    expect(calls[0].args.args).toBe(save);
    expect(calls[1].args).toEqual({ args: { oldAfterDays: null, noTotp: false } });
    expect(calls[4].args).toEqual({ vault: "v1", args: { name: "n", kind: "personal", color: "" } });
    expect(calls[6].args).toEqual({ update: null });
  });

  it("applies the client's own value rules", async () => {
    await api.copy("secret");
    await api.envCopy("v", "i");
    await api.unlockDevice();
    await api.unlockDevice("embedded");
    await api.draftPut("k", { a: [1, "x"] });
    await api.contactPin({ account: { id: 7 }, name: "Ann", email: "a@x" }, true);
    await api.share("v", [{ person: { account: { id: 7 }, name: "Ann", email: "a@x" }, role: "editor" }]);
    await api.generate();
    await api.join("phrase", "");
    await api.unlock("phrase", null);
    expect(calls.map((c) => c.args)).toEqual([
      { text: "secret", clearAfter: null },
      { vault: "v", id: "i", clearAfter: null },
      { mode: null },
      { mode: "embedded" },
      { key: "k", data: '{"a":[1,"x"]}' },
      { account: { id: 7 }, name: "Ann", email: "a@x", verified: true },
      { vault: "v", people: [{ account: { id: 7 }, name: "Ann", email: "a@x", role: "editor" }] },
      { length: 24, digits: true, symbols: true },
      { password: "phrase", secretKey: "" },
      { password: "phrase", secretKey: null },
    ]);
    expect(Object.prototype.hasOwnProperty.call(calls[0].args, "clearAfter")).toBe(true);
  });

  it("passes the shell's answer and rejection through unchanged", async () => {
    (globalThis as any).window.__TELVAR__.core.invoke = (cmd: string) =>
      cmd === "vault_status" ? Promise.resolve({ phase: "locked" }) : Promise.reject("The vault is locked.");
    await expect(api.status()).resolves.toEqual({ phase: "locked" });
    await expect(api.list()).rejects.toBe("The vault is locked.");
  });
});

describe("outside the app", () => {
  it("rejects every call with the app's own sentence", async () => {
    delete (globalThis as any).window;
    for (const m of ["status", "setup", "copy", "unlock"] as const) {
      const failure = await (api as any)[m]("x").catch((e: unknown) => e);
      expect(errorText(failure)).toBe(OUTSIDE_APP);
    }
    (globalThis as any).window = { __TELVAR__: {} };
    await expect(api.status()).rejects.toThrow("This page must be opened by Telvar Vault.");
    delete (globalThis as any).window;
  });
});

describe("errorText", () => {
  it.each([
    [new Error("Backup: wrong passphrase"), "Backup: wrong passphrase"],
    ["The link expired. Start again.", "The link expired. Start again."],
    ["<b>not html</b>", "<b>not html</b>"],
    [null, "Something went wrong."],
    [undefined, "Something went wrong."],
    [{ message: "plain object" }, "Something went wrong."],
    [42, "Something went wrong."],
  ])("%j → %j", (reason, text) => {
    expect(errorText(reason)).toBe(text);
  });
});

describe("the dispatcher's command table", () => {
  const source = new URL("../../src/commands/dispatch.cpp", import.meta.url);
  const present = existsSync(source);
  it.skipIf(!present)("names exactly the commands the client calls", () => {
    const table = [...readFileSync(source, "utf8").matchAll(/\{\s*"(vault_[a-z_]+)"\s*,/g)].map((m) => m[1]);
    expect(table).toHaveLength(COMMANDS.length);
    expect([...table].sort()).toEqual([...COMMANDS].sort());
  });
});
