// Browser flows of the web UI in headless Chromium (playwright-core), against
// the UI test host, with a scripted backend for each flow so that each screen's
// own behaviour is checked. Every flow fails on a page error, a console error
// or a security-policy violation, and leaves screenshots in --shots DIR.
//
//   node flows.mjs [--dist ui/dist] [--shots DIR] [--chromium /usr/bin/chromium] [FILTER]
import { button, check, openPage, parseOptions, runFlows, sleep, startHost, visible, waitFor } from "./browser.mjs";
import { sheetFlows } from "./sheet-flows.mjs";

const opts = parseOptions(process.argv.slice(2));

const PHRASE = "abandon ability able about above absent absorb abstract absurd abuse access accident";
const WORDS = PHRASE.split(" ");

// A scripted backend: handlers by command name; a handler answers a value,
// or throws a text (the command's error) or {error, code} (an error with the
// code the window acts on). Every call is recorded.
function scripted(handlers) {
  const calls = [];
  const invoke = async (cmd, args) => {
    calls.push({ cmd, args, at: Date.now() });
    const h = handlers[cmd];
    if (h === undefined) return { error: `unexpected command ${cmd}` };
    try {
      return { ok: typeof h === "function" ? await h(args) : h };
    } catch (e) {
      if (typeof e?.error === "string") return { error: e.error, code: e.code };
      return { error: typeof e === "string" ? e : String(e?.message ?? e) };
    }
  };
  return { handlers, calls, invoke, count: (cmd) => calls.filter((c) => c.cmd === cmd).length };
}

const unlockedStatus = { phase: "unlocked", servers: [{ id: "dev", label: "Dev", connected: true }], server: "dev" };
const openVault = {
  vault_list: { items: [{ id: "i1", vault: "v1", kind: "login", title: "Example", url: "https://example.com" }] },
  vault_vaults: { vaults: [{ id: "v1", name: "Personal", kind: "personal" }] },
  vault_security: { findings: [] },
  vault_duplicates: { groups: [] },
  vault_refresh: { locked: false },
  vault_activity: null,
};

// The editor's calls around a save: drafts taken, no website problems, the
// item saved under its own id.
const editorSaves = {
  vault_draft_put: null,
  vault_url_check: { problems: [], fill: "none", alsoFillsOn: [] },
  vault_save: ({ args }) => ({ id: args.item }),
};

// A computer with no account yet: vault_setup answers the Emergency Kit of
// PHRASE (with `kit` added) and opens the vault; `more` adds handlers.
function newAccount(backend, kit = {}, more = {}) {
  let phase = "no-account";
  Object.assign(backend.handlers, {
    vault_status: () => (phase === "unlocked" ? unlockedStatus : { phase, touchIdAvailable: true, servers: [] }),
    vault_setup: () => {
      phase = "unlocked";
      return { recoveryPhrase: PHRASE, device: "devbox", createdAt: Date.now(), ...kit };
    },
    ...more,
    ...openVault,
  });
}

// A phrase that opens nothing, sent with the button ACTION: the refusal is
// shown (the screen kept as SHOT) and the typed text stays; then PHRASE, sent
// the same way.
async function wrongThenRight({ page, snap, shot }, field, action, wrong, refusal) {
  await field.fill(wrong);
  await button(page, action).click();
  await visible(page, refusal);
  check((await field.inputValue()) === wrong, `"${action}" refused keeps the typed text`);
  await snap(shot);
  await field.fill(PHRASE);
  await button(page, action).click();
}

function scriptedBridge(backend) {
  return async (page) => {
    await page.exposeFunction("__scriptedInvoke", backend.invoke);
    await page.addInitScript(() => {
      const invoke = (cmd, args) =>
        window
          .__scriptedInvoke(cmd, args ?? {})
          .then((a) =>
            "error" in a
              ? Promise.reject(typeof a.code === "string" ? Object.assign(new Error(a.error), { code: a.code }) : a.error)
              : a.ok ?? null,
          );
      Object.defineProperty(window, "__TELVAR__", { value: Object.freeze({ core: Object.freeze({ invoke }) }) });
    });
  };
}

const flows = {
  async "outside the app shows the app's own sentence"({ page, snap, url }) {
    await page.goto(url);
    await visible(page, "This page must be opened by Telvar Vault.");
    await button(page, "Try again").waitFor();
    await snap("outside");
  },

  async "agent missing, then Try again"({ page, snap, url, backend }) {
    let phase = "agent-missing";
    Object.assign(backend.handlers, { vault_status: () => ({ phase, touchIdAvailable: false, servers: [] }) });
    await page.goto(url);
    await visible(page, "The Telvar agent on this computer is not reachable.");
    await snap("agent-missing");
    phase = "no-account";
    await button(page, "Try again").click();
    await visible(page, "Set up Telvar Vault");
    await visible(page, "This build of Telvar Vault cannot keep keys in the Secure Enclave, so Touch ID is not available. You will unlock with your recovery phrase until a signed build is installed.");
    await snap("setup");
  },

  async "set up, Emergency Kit, phrase check, open"({ page, snap, url, backend }) {
    newAccount(backend, { touchId: false }, { vault_print: null });
    await page.goto(url);
    await button(page, "Create my vault").click();
    await visible(page, "Telvar Vault Emergency Kit");
    for (const w of WORDS) await visible(page, w);
    await snap("kit");
    await button(page, "Print").click();
    await button(page, "I wrote them down").click();
    const box = page.getByRole("textbox", { name: "Recovery phrase" });
    await box.fill("abandn");
    await visible(page, "1 of 12 words");
    check((await page.locator('[data-tone="plain"]').count()) === 1, "the word being typed stays plain");
    await box.fill("abandn ");
    await visible(page, "A word does not match your phrase. Check its spelling and order.");
    check((await page.locator('[data-tone="wrong"]').count()) === 1, "a settled wrong word turns red");
    await snap("check-wrong");
    check(await button(page, "Open my vault").isDisabled(), "Open my vault waits for all words");
    await box.fill(WORDS.map((w, i) => `${i + 1}. ${w}`).join("\n") + " extra");
    await visible(page, "That is more than 12 words.");
    await box.fill(WORDS.map((w, i) => `${i + 1}) ${i === 0 ? w.toUpperCase() : w},`).join(" "));
    await visible(page, "All 12 words match.");
    await snap("check-right");
    check(backend.count("vault_status") === 1, "the status is not reloaded before the check");
    await button(page, "Open my vault").click();
    await visible(page, "No item selected");
    await visible(page, "Example");
    await snap("main");
  },

  async "skipping the check asks first"({ page, snap, url, backend }) {
    newAccount(backend);
    await page.goto(url);
    await button(page, "Create my vault").click();
    await button(page, "I wrote them down").click();
    await page.getByRole("textbox", { name: "Recovery phrase" }).fill("abandon ability");
    await button(page, "Skip").click();
    await visible(page, "Skip checking your recovery phrase?");
    await snap("confirm");
    check(await button(page, "Check the words").evaluate((b) => b === document.activeElement), "the safe answer has the focus");
    await page.keyboard.press("Escape");
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    check((await page.getByRole("textbox", { name: "Recovery phrase" }).inputValue()) === "abandon ability", "typed text kept");
    await button(page, "Skip").click();
    await button(page, "Check the words").click();
    await visible(page, "Check your recovery phrase");
    await button(page, "Skip").click();
    await button(page, "Skip anyway").click();
    await visible(page, "No item selected");
  },

  async "locked: no embedded view on Linux, button and recovery unlock"({ page, snap, url, backend }) {
    let phase = "locked";
    let attempts = 0;
    Object.assign(backend.handlers, {
      vault_status: () =>
        phase === "unlocked"
          ? unlockedStatus
          : { phase, unlockMode: "owner", secretKeyOnDevice: true, lockedBecause: null, fillsWaiting: 1, server: "dev" },
      vault_auth_view_show: null,
      vault_auth_view_remove: null,
      vault_auth_view_place: null,
      vault_unlock_device: () => {
        attempts += 1;
        throw attempts === 1 ? { error: "Touch ID was cancelled or failed.", code: "cancelled" } : "Touch ID is not turned on for this Mac.";
      },
      vault_unlock: ({ password }) => {
        if (password !== PHRASE) throw "That recovery phrase does not open this vault.";
        phase = "unlocked";
        return { canSwitchToOwner: true, repairedOwnerUnlock: true };
      },
      vault_switch_to_owner: null,
      ...openVault,
    });
    await page.goto(url);
    await button(page, "Unlock").waitFor();
    await visible(page, "A chat is waiting for you to fill a login. Unlock to see it.");
    const show = backend.calls.find((c) => c.cmd === "vault_auth_view_show");
    check(show && show.args.rect.w === 36 && show.args.rect.h === 36, "the slot is measured and offered");
    await snap("locked-button");
    await button(page, "Unlock").click();
    await button(page, "Unlock").waitFor();
    check(backend.count("vault_unlock_device") === 1, "button unlock calls the owner check");
    check((await page.getByText("Touch ID was cancelled or failed.").count()) === 0, "a cancel is not an error");
    await button(page, "Unlock").click();
    await visible(page, "Touch ID is not turned on for this Mac.");
    await button(page, "Use recovery phrase").click();
    await visible(page, "Recovery phrase");
    check(backend.count("vault_auth_view_remove") >= 1, "leaving the Touch ID screen removes the view");
    const field = page.getByLabel("Recovery phrase");
    await wrongThenRight({ page, snap, shot: "recovery-wrong" }, field, "Unlock", "wrong words", "That recovery phrase does not open this vault.");
    await visible(page, "Open Telvar Vault with Touch ID");
    await visible(page, "Touch ID works again on this Mac");
    const unlock = backend.calls.find((c) => c.cmd === "vault_unlock" && c.args.password === PHRASE);
    check(unlock.args.secretKey === null, "the Secret Key on this computer is not sent");
    await snap("touch-id-offer");
    await button(page, "Not now").click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await visible(page, "No item selected");
  },

  async "locked: embedded view follows the slot and falls back to the prompt"({ page, snap, url, backend }) {
    let phase = "locked";
    let release;
    const embedded = new Promise((_, reject) => (release = reject));
    Object.assign(backend.handlers, {
      vault_status: () =>
        phase === "unlocked" ? unlockedStatus : { phase, unlockMode: "owner", secretKeyOnDevice: true, server: "dev" },
      vault_auth_view_show: { shown: true },
      vault_auth_view_place: null,
      vault_auth_view_remove: null,
      vault_unlock_device: ({ mode }) => {
        if (mode === "embedded") return embedded;
        phase = "unlocked";
        return null;
      },
      ...openVault,
    });
    await page.goto(url);
    await visible(page, "Touch ID to unlock.");
    await button(page, "Use your Mac password").waitFor();
    await snap("inline");
    await page.setViewportSize({ width: 800, height: 600 });
    await visible(page, "Use your Mac password");
    const placed = () => backend.calls.filter((c) => c.cmd === "vault_auth_view_place");
    for (let i = 0; i < 50 && placed().length === 0; i++) await page.waitForTimeout(100);
    check(placed().length > 0 && placed().at(-1).args.rect.w === 36, "a resize places the view over the slot");
    release({ error: "EMBEDDED_UNAVAILABLE", code: "embedded-unavailable" });
    await visible(page, "No item selected");
    const order = backend.calls.map((c) => c.cmd + (c.args.mode ? ":" + c.args.mode : ""));
    const removeAt = order.indexOf("vault_auth_view_remove");
    const promptAt = order.lastIndexOf("vault_unlock_device");
    check(removeAt > 0 && promptAt > removeAt && order[promptAt] === "vault_unlock_device", `view removed, then the prompt: ${order}`);
  },

  async "joining by device link and by Emergency Kit"({ page, snap, url, backend }) {
    let phase = "no-account";
    let server = "s1";
    let polls = 0;
    let expire = false;
    Object.assign(backend.handlers, {
      vault_status: () =>
        phase === "unlocked"
          ? unlockedStatus
          : {
              phase,
              touchIdAvailable: true,
              servers: [
                { id: "s1", label: "Home server", connected: true },
                { id: "s2", label: "", connected: false },
              ],
              server,
            },
      vault_select_server: ({ serverId }) => {
        server = serverId;
        return null;
      },
      vault_link_start: () => ({
        qr: "telvar-link:v1:abcdef0123456789",
        words: ["amber", "bridge", "cedar", "delta", "ember", "fjord"],
        expiresAt: Date.now() + 10 * 60000,
      }),
      vault_link_poll: () => {
        polls += 1;
        if (expire) throw "The link expired. Start again.";
        return { done: false };
      },
      vault_link_cancel: null,
      vault_join: ({ password }) => {
        if (password !== PHRASE) throw "That recovery phrase does not open an account on this server.";
        phase = "unlocked";
        return { touchIdError: "No Secure Enclave here." };
      },
      ...openVault,
    });
    await page.clock.install();
    await page.goto(url);
    await page.getByText("I already have a vault on another Mac").click();
    await visible(page, "Add this Mac from another Mac where your vault is open and synced to Home server.");
    await button(page, "Use another Mac").click();
    await visible(page, "Waiting… (10 min left)");
    for (const w of ["amber", "fjord"]) await visible(page, w);
    check((await page.locator("svg path").count()) > 0, "the QR code is drawn");
    const shownAt = Date.now();
    await snap("link");
    await waitFor(() => polls === 1, "the first poll");
    check(backend.calls.find((c) => c.cmd === "vault_link_poll").at - shownAt >= 1500, "the first poll waits 2 s");
    // The minutes left count down while the link waits.
    await page.clock.fastForward(3 * 60000);
    await visible(page, "Waiting… (7 min left)");
    expire = true;
    await visible(page, "The link expired. Start again.");
    await button(page, "Use another Mac").waitFor();
    await snap("link-expired");
    await page.getByText("Use my Emergency Kit instead").click();
    const picker = page.getByRole("combobox", { name: "Server" });
    check((await picker.locator("option").allTextContents()).join("|") === "Home server|s2 (offline)", "server names");
    await picker.selectOption("s2");
    await page.waitForFunction(() => document.querySelector("select")?.value === "s2");
    check(backend.calls.some((c) => c.cmd === "vault_select_server" && c.args.serverId === "s2"), "server chosen");
    const phraseField = page.getByLabel("Recovery phrase (12 words), or an older recovery code");
    await wrongThenRight({ page, snap, shot: "kit-form" }, phraseField, "Set up this Mac", "not it", "That recovery phrase does not open an account on this server.");
    await visible(page, "Touch ID is not available yet: No Secure Enclave here.");
    await visible(page, "No item selected");
    const join = backend.calls.filter((c) => c.cmd === "vault_join").pop();
    check(join.args.secretKey === "", "an empty Secret Key is sent as typed");
  },

  async "main window: views, search, detail, conflict, editor, generator"({ page, snap, url, backend }) {
    const now = Date.now();
    const items = [
      { id: "gh", vault: "v1", kind: "login", title: "GitHub", username: "octo", url: "https://github.com", hasTotp: true, conflict: true, updated: 1 },
      { id: "ml", vault: "v1", kind: "login", title: "Mail", url: "https://mail.example.org/inbox", updated: 1 },
      { id: "ak", vault: "v1", kind: "apiKey", title: "OpenAI", updated: 1 },
      { id: "cd", vault: "w1", kind: "card", title: "Everyday card", subtitle: "Visa ·· 4242", brand: "visa", updated: 1 },
      { id: "old", vault: "v1", kind: "login", title: "Old forum", deleted: true, updated: 1 },
    ];
    let totpTicks = 0;
    const ghFields = [
      { name: "title", value: "GitHub", kind: "text" },
      { name: "username", value: "octo", kind: "text" },
      { name: "password", value: "hunter2-long-secret", kind: "secret" },
      { name: "totp", value: "JBSWY3DPEHPK3PXP", kind: "totp" },
      { name: "urls", value: "github.com", kind: "url" },
    ];
    Object.assign(backend.handlers, {
      ...openVault,
      vault_status: { ...unlockedStatus, connected: true, lastSyncAt: now - 120000, outbox: 0 },
      vault_list: () => ({ items }),
      vault_vaults: {
        vaults: [
          { id: "v1", name: "Personal", kind: "personal" },
          { id: "w1", name: "Cards", kind: "wallet", color: "#c19a45" },
        ],
      },
      vault_security: { findings: [{ id: "ml", vault: "v1", level: "weak" }] },
      vault_duplicates: { groups: [[{ id: "gh", vault: "v1", title: "GitHub" }, { id: "gh2", vault: "v1", title: "" }]] },
      vault_refresh: { locked: false, outbox: 2 },
      vault_item: ({ id }) => {
        if (id !== "gh") throw "That item is not in this vault.";
        return { id: "gh", vault: "v1", kind: "login", updated: now, updatedBy: "devbox", revisions: 3, conflict: ["password"], role: "owner", fields: ghFields, access: Array.from({ length: 60 }, (_, i) => ({ who: `Ann ${i}`, action: "copy", field: "Password", at: now, device: "laptop" })), history: [{ field: "password", value: "older", changed: now - 1000, changedBy: "laptop" }] };
      },
      vault_totp: () => ({ code: totpTicks++ < 2 ? "123456" : "654321", remaining: 20, period: 30 }),
      vault_save: ({ args }) => ({ id: args.item ?? "new1" }),
      vault_draft_put: null,
      vault_draft_discard: null,
      vault_url_check: { problems: [], fill: "none", alsoFillsOn: [] },
      vault_prefs: { defaultUsername: "", recent: [] },
      vault_prefs_set: null,
      vault_generate_with: ({ options }) => ({ value: options.kind === "passphrase" ? "Brisk-Otter-Lamp-Drum-Fig7" : "x".repeat(options.length), bits: options.kind === "passphrase" ? 70 : 140 }),
      vault_copy: null,
    });
    await page.goto(url);
    await visible(page, "3 items");
    await visible(page, "Synced with Dev");
    await visible(page, "2 changes waiting to sync");
    await visible(page, "Wallet");
    await snap("main-all");

    const search = page.getByRole("textbox", { name: "Search" });
    await search.fill("example.org");
    await visible(page, "Website: mail.example.org");
    await visible(page, "1 item");
    await search.fill("git");
    await visible(page, "1 item");
    check((await page.getByText("Mail", { exact: true }).count()) === 0, "search by title leaves the others out");
    await search.press("Escape");
    await visible(page, "3 items");

    await page.getByText("GitHub", { exact: true }).first().click();
    await visible(page, "Changed on two devices at the same time");
    await visible(page, "123 456");
    await visible(page, "654 321");
    const dots = "••••••••••••••";
    await page.getByText(dots, { exact: true }).click();
    await visible(page, "hunter2-long-secret");
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await page.getByText(dots, { exact: true }).waitFor();
    await button(page, "Access · 60").click();
    await page.getByText("Ann 49", { exact: true }).waitFor();
    check((await page.getByText(/^Ann \d+$/).count()) === 50, "at most 50 access events");
    await snap("main-detail");
    await button(page, "Keep the newer value").click();
    await page.waitForFunction(() => true);
    for (let i = 0; i < 50 && !backend.calls.some((c) => c.cmd === "vault_save"); i++) await page.waitForTimeout(100);
    const resolved = backend.calls.find((c) => c.cmd === "vault_save");
    check(resolved?.args.args.resolveConflict === true && resolved.args.args.fields.length === ghFields.length, "the conflict is resolved with every field");

    await page.keyboard.press("Control+n");
    await visible(page, "New login");
    await page.locator("#f-username").fill("someone");
    for (let i = 0; i < 50 && !backend.calls.some((c) => c.cmd === "vault_draft_put"); i++) await page.waitForTimeout(100);
    check(backend.count("vault_draft_put") >= 1, "typing keeps a draft");
    const discards = backend.count("vault_draft_discard");
    await button(page, "Cancel").click();
    await button(page, "Discard changes").click();
    await visible(page, "No item selected");
    check(backend.count("vault_draft_discard") > discards, "cancel discards the draft");
    // Shortcuts wait while a sheet is open.
    await page.keyboard.press("Control+g");
    await visible(page, "Generator");
    await page.keyboard.press("Control+n");
    await sleep(300);
    check((await page.getByText("New login", { exact: true }).count()) === 0, "no new item under the sheet");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    // Every kind has its icon in the "+" menu.
    await button(page, "New login").click();
    const entries = page.getByRole("menuitem");
    check((await entries.count()) === 9 && (await entries.locator("svg").count()) === 9, "one icon per kind in the menu");
    await snap("new-menu");
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    await page.keyboard.press("Control+n");
    await button(page, "Create").click();
    await visible(page, "Give the item a title.");
    await page.locator("#f-title").fill("  New site  ");
    await button(page, "Create").click();
    await visible(page, "Created");
    const created = backend.calls.filter((c) => c.cmd === "vault_save").pop().args.args;
    check(created.item === null && created.kind === "login" && created.fields[0].value === "New site", "the new item is saved trimmed");

    await page.keyboard.press("Control+g");
    await visible(page, "Generator");
    await page.getByText("x".repeat(24), { exact: true }).waitFor();
    await button(page, "Passphrase").click();
    await visible(page, "Brisk-Otter-Lamp-Drum-Fig7");
    await visible(page, "Good · 70 bits");
    for (let i = 0; i < 50 && !backend.calls.some((c) => c.cmd === "vault_prefs_set"); i++) await page.waitForTimeout(100);
    const saved = backend.calls.find((c) => c.cmd === "vault_prefs_set");
    check(saved?.args.prefs.gen.kind === "passphrase", "generator options are saved");
    await snap("generator");
    await page.keyboard.press("Escape");

    await page.getByRole("navigation").getByText("Security", { exact: true }).click();
    await visible(page, "1 weak password");
    await page.getByText("1 group of duplicate logins", { exact: true }).click();
    await visible(page, "GitHub · Untitled");
    await snap("duplicates");
    await page.keyboard.press("Escape");
    await page.getByRole("navigation").getByText("Recently deleted", { exact: true }).click();
    await visible(page, "Deleted items stay here for 30 days. Open one to see it or put it back.");
    await visible(page, "Deleted");
    await page.getByRole("button", { name: "Hide sidebar" }).click();
    await page.waitForFunction(() => document.querySelector("[aria-hidden=true][inert]")?.getBoundingClientRect().width === 0);
    await snap("sidebar-hidden");
    check((await page.evaluate(() => localStorage.getItem("telvar-vault.sidebar"))) === "hidden", "hiding is remembered");
  },

  async "keyboard: a sheet keeps the focus, Return acts in it, Escape gives the focus back"({ page, snap, url, backend }) {
    const fields = [
      { name: "title", value: "Deploy key", kind: "text" },
      { name: "privateKey", value: "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----", kind: "secret" },
      { name: "publicKey", value: "ssh-ed25519 AAAAC3 deploy", kind: "text" },
    ];
    let phase = "unlocked";
    Object.assign(backend.handlers, {
      ...openVault,
      vault_status: () =>
        phase === "unlocked"
          ? { ...unlockedStatus, connected: true, lastSyncAt: Date.now(), outbox: 0 }
          : { phase, unlockMode: "recovery", secretKeyOnDevice: true, lockedBecause: null, server: "dev" },
      vault_lock: null,
      vault_list: { items: [{ id: "k1", vault: "v1", kind: "sshKey", title: "Deploy key", updated: 1 }] },
      vault_item: { id: "k1", vault: "v1", kind: "sshKey", updated: Date.now(), updatedBy: "devbox", revisions: 1, role: "owner", fields, history: [] },
      vault_prefs: { defaultUsername: "", recent: [] },
      vault_prefs_set: null,
      vault_generate_with: ({ options }) => ({ value: "x".repeat(options.length ?? 20), bits: 120 }),
      vault_copy: null,
      vault_draft_put: null,
      vault_draft_discard: null,
    });
    await page.goto(url);
    await page.getByText("Deploy key", { exact: true }).first().click();
    await visible(page, "ssh-ed25519 AAAAC3 deploy");
    const inDialog = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"], [role="alertdialog"]'));
    const focusedName = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? "");

    // Opened by a shortcut: focus moves in, Tab and Shift+Tab stay in, Return acts in it.
    const before = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80));
    await page.keyboard.press("Control+g");
    await visible(page, "Generator");
    const dialog = page.getByRole("dialog", { name: "Generator" });
    check((await dialog.getAttribute("aria-modal")) === "true", "the sheet says it is modal");
    check(await inDialog(), "focus moves into the sheet when it opens");
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press("Tab");
      check(await inDialog(), `Tab ${i + 1} stays in the sheet (focus on ${await focusedName()})`);
    }
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press("Shift+Tab");
      check(await inDialog(), `Shift+Tab ${i + 1} stays in the sheet (focus on ${await focusedName()})`);
    }
    await page.keyboard.press("Enter");
    await sleep(300);
    check((await page.getByRole("button", { name: "Save", exact: true }).count()) === 0, "Return opened no editor behind the sheet");
    await snap("generator-focus");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    check((await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))) === before, "focus goes back to where it was");

    // Opened by a button: focus returns to the button; a confirmation over it keeps Tab too.
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const settings = page.getByRole("dialog").first();
    await settings.waitFor();
    check(await inDialog(), "focus moves into the settings sheet");
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "detached" });
    check((await focusedName()) === "Settings", "focus goes back to the Settings button");

    // Hints name the chord this build binds, and go with the view.
    await page.getByRole("button", { name: "Lock", exact: true }).hover();
    await page.getByRole("tooltip").filter({ hasText: "Lock (Shift+Ctrl+L)" }).waitFor();
    await snap("lock-hint");
    phase = "locked";
    await page.getByRole("button", { name: "Lock", exact: true }).click();
    await button(page, "Unlock").waitFor();
    check((await page.getByRole("tooltip").count()) === 0, "no hint stays over the locked screen");
  },

  async "drafts: a reviewed draft that is discarded leaves the banner and is not written again"({ page, snap, url, backend }) {
    const draft = { vault: "v1", item: "ml", kind: "login", title: "Mail", values: { title: ["Mail", "text"], password: ["typed-then-dropped", "secret"] }, base: { title: "Mail", password: "base" } };
    let drafts = [{ key: "v1/ml", at: Date.now() - 60000, data: JSON.stringify(draft) }];
    Object.assign(backend.handlers, {
      ...openVault,
      vault_status: { ...unlockedStatus, connected: true },
      vault_list: { items: [{ id: "ml", vault: "v1", kind: "login", title: "Mail", updated: 1 }] },
      vault_item: { id: "ml", vault: "v1", kind: "login", updated: 1, updatedBy: "devbox", revisions: 1, conflict: [], fields: [{ name: "title", value: "Mail", kind: "text" }, { name: "password", value: "base", kind: "secret" }], history: [] },
      vault_drafts: () => drafts,
      // The discard lands a moment after it is asked for.
      vault_draft_discard: async ({ key }) => {
        await sleep(400);
        drafts = drafts.filter((d) => d.key !== key);
        return null;
      },
      ...editorSaves,
    });
    await page.goto(url);
    await page.getByText(/Unsaved changes to Mail/).waitFor();
    await button(page, "Review and save").click();
    await visible(page, "Editing");
    await button(page, "Cancel").click();
    await button(page, "Discard changes").click();
    await sleep(800);
    check((await page.getByText(/Unsaved changes to Mail/).count()) === 0, "the banner no longer lists the discarded draft");
    check((await page.getByRole("button", { name: "Review and save", exact: true }).count()) === 0, "nothing left to review");
    check(backend.count("vault_save") === 0, "the discarded text is not saved");
    await snap("draft-discarded");
  },

  async "main window: card, environment, drafts"({ page, snap, url, backend }) {
    const now = Date.now();
    const items = [
      { id: "cd", vault: "v1", kind: "card", title: "Everyday card", brand: "amex", updated: 1 },
      { id: "env", vault: "v1", kind: "env", title: "Router prod", updated: 1 },
      { id: "ml", vault: "v1", kind: "login", title: "Mail", updated: 1 },
    ];
    const draft = { vault: "v1", item: "ml", kind: "login", title: "Mail", values: { title: ["Mail", "text"], password: ["mine", "secret"] }, base: { title: "Mail", password: "base" } };
    let drafts = [{ key: "v1/ml", at: now - 60000, data: JSON.stringify(draft) }];
    const fields = {
      cd: [
        { name: "title", value: "Everyday card", kind: "text" },
        { name: "number", value: "378282246310005", kind: "secret" },
        { name: "expiry", value: "04/29", kind: "secret" },
        { name: "cvv", value: "1234", kind: "secret" },
        { name: "pin", value: "9999", kind: "secret" },
      ],
      env: [{ name: "title", value: "Router prod", kind: "text" }],
      ml: [
        { name: "title", value: "Mail", kind: "text" },
        { name: "password", value: "theirs", kind: "secret" },
      ],
    };
    Object.assign(backend.handlers, {
      ...openVault,
      vault_status: { ...unlockedStatus, connected: true },
      vault_list: () => ({ items }),
      vault_item: ({ id }) => ({ id, vault: "v1", kind: items.find((i) => i.id === id).kind, updated: now, updatedBy: "devbox", revisions: 1, conflict: [], fields: fields[id], history: [] }),
      vault_env_rows: { rows: [{ var: "API_KEY", ok: true, label: "OpenAI · API key" }, { var: "DB_URL", ok: false, problem: "That field is gone." }] },
      vault_env_copy: { count: 1, problems: ["DB_URL: That field is gone."] },
      vault_drafts: () => drafts,
      vault_draft_discard: ({ key }) => {
        drafts = drafts.filter((d) => d.key !== key);
        return null;
      },
      ...editorSaves,
    });
    await page.goto(url);
    await page.getByText("Everyday card", { exact: true }).first().click();
    await visible(page, "American Express · Hidden until you click");
    await visible(page, "•••• •••••• •0005");
    await page.getByText("•••• •••••• •0005", { exact: true }).click();
    await visible(page, "3782 822463 10005");
    await snap("card");

    await page.getByText("Router prod", { exact: true }).first().click();
    await visible(page, "2 variables");
    await visible(page, "1 variable(s) point at something that is gone. Edit the environment to fix them.");
    await button(page, "Copy as .env").click();
    await visible(page, "Left out: DB_URL: That field is gone.");
    check(backend.count("vault_env_copy") === 1, "the copy goes through the backend");
    await snap("environment");

    await page.getByText(/Unsaved changes to Mail/).waitFor();
    await button(page, "Review and save").click();
    await visible(page, "Changed here and on another device");
    await page.getByRole("radio").nth(1).check();
    await button(page, "Continue to the editor").click();
    await visible(page, "Editing");
    check((await page.locator("#f-password").inputValue()) === "theirs", "Use theirs takes the other value");
    const passwordType = () => page.locator("#f-password").getAttribute("type");
    check((await passwordType()) === "password", "the password starts hidden");
    await button(page, "Show").first().click();
    check((await passwordType()) === "text", "Show reveals it");
    await button(page, "Hide").first().click();
    check((await passwordType()) === "password", "Hide masks it again");
    await button(page, "Save").click();
    await visible(page, "Saved");
    const saved = backend.calls.filter((c) => c.cmd === "vault_save").pop().args.args;
    check(saved.item === "ml" && saved.fields.find((f) => f.name === "password").value === "theirs", "the chosen value is saved");
  },

  async "main window: new environment, card and API key"({ page, snap, url, backend }) {
    Object.assign(backend.handlers, {
      ...openVault,
      vault_status: { ...unlockedStatus, connected: true },
      vault_drafts: [],
      vault_draft_put: null,
      vault_draft_discard: null,
      vault_url_check: { problems: [], fill: "none", alsoFillsOn: [] },
      vault_env_sources: [{ vault: "v1", item: "ak", field: "apiKey", label: "OpenAI · API key", var: "OPENAI_API_KEY" }],
      vault_save: () => ({ id: "n1" }),
    });
    await page.goto(url);
    await visible(page, "No item selected");
    const create = async (kind, fill) => {
      await button(page, "New login").click();
      await page.getByRole("menuitem", { name: `New ${kind}`, exact: true }).click();
      await fill();
      await button(page, "Create").click();
      await visible(page, "Created");
      return backend.calls.filter((c) => c.cmd === "vault_save").pop().args.args;
    };
    const env = await create("environment", async () => {
      await page.locator("#f-title").fill("Router prod");
      const pick = page.getByRole("combobox", { name: "Add a variable from…" });
      for (let i = 0; i < 2; i++) {
        await pick.selectOption({ label: "OpenAI · API key" });
        await button(page, "Add").click();
      }
      await page.getByRole("textbox", { name: "Variable name" }).nth(1).fill("open-ai.key");
      await snap("new-environment");
    });
    const names = env.fields.map((f) => f.name);
    check(env.kind === "env" && names.includes("env:OPENAI_API_KEY") && names.includes("env:OPEN_AI_KEY"), `variables ${names}`);
    check(JSON.parse(env.fields.find((f) => f.name === "env:OPENAI_API_KEY").value).field === "apiKey", "a variable holds a reference");

    const card = await create("card", async () => {
      await page.locator("#f-title").fill("Travel");
      await page.locator("#f-number").fill("4242 4242 4242 4241");
      await visible(page, "This number does not pass the card check digit. Check it for a typing mistake.");
      await page.getByText("Black metal", { exact: true }).click();
      await snap("new-card");
    });
    check(JSON.parse(card.fields.find((f) => f.name === "look").value).preset === "black", "the chosen look is saved");

    const key = await create("api key", async () => {
      await page.locator("#f-title").fill("Provider");
      await button(page, "Add an API key").click();
      await page.getByPlaceholder("Label, e.g. Production").fill("Production");
    });
    const label = key.fields.find((f) => /^section:[0-9a-f]{12}:label$/.test(f.name));
    check(label?.value === "Production" && key.fields.some((f) => f.name.endsWith(":created")), "the section is saved");
  },

  async "editor: Escape, drafts kept and resumed, changes elsewhere, failed reloads and saves"({ page, snap, url, backend }) {
    let updated = 1;
    const items = [
      { id: "ml", vault: "v1", kind: "login", title: "Mail", username: "ann", updated: 1 },
      { id: "wk", vault: "v1", kind: "note", title: "Wiki", updated: 1 },
    ];
    const stored = {
      ml: { title: "Mail", username: "ann", password: "pw1" },
      wk: { title: "Wiki", notes: "hello" },
    };
    const kinds = { title: "text", username: "text", password: "secret", notes: "notes" };
    const drafts = new Map();
    let itemFails = false;
    let listFails = false;
    // Another device changes an item: its row is newer, so the next refresh reloads it.
    const elsewhere = (id, change) => {
      Object.assign(stored[id], change);
      updated += 1;
      items.find((i) => i.id === id).updated = updated;
    };
    Object.assign(backend.handlers, {
      ...openVault,
      vault_status: unlockedStatus,
      vault_list: () => {
        if (listFails) throw "The list could not be read.";
        return { items };
      },
      vault_item: ({ id }) => {
        if (itemFails) throw "That item could not be read.";
        const row = items.find((i) => i.id === id);
        const fields = Object.entries(stored[id]).map(([name, value]) => ({ name, value, kind: kinds[name] }));
        return { id, vault: "v1", kind: row.kind, updated: row.updated, updatedBy: "devbox", revisions: 1, conflict: [], fields, history: [] };
      },
      vault_drafts: () => ({ drafts: [...drafts.values()] }),
      vault_draft_put: ({ key, data }) => (drafts.set(key, { key, at: Date.now(), data }), null),
      vault_draft_discard: ({ key }) => (drafts.delete(key), null),
      vault_url_check: { problems: [], fill: "none", alsoFillsOn: [] },
      vault_save: ({ args }) => {
        const id = args.item ?? `n${backend.count("vault_save")}`;
        if (!args.item) items.push({ id, vault: "v1", kind: args.kind, title: args.fields[0].value, updated });
        stored[id] = Object.fromEntries(args.fields.map((f) => [f.name, f.value]));
        return { id };
      },
    });
    const saves = () => backend.calls.filter((c) => c.cmd === "vault_save").map((c) => c.args.args);
    const itemLoads = () => backend.count("vault_item");
    const field = (name) => page.locator(`#f-${name}`);
    // The refresh poll is run at once after each change elsewhere.
    const poll = () => page.clock.fastForward(4000);
    await page.clock.install();
    await page.goto(url);
    const open = (title) => page.getByText(title, { exact: true }).first().click();

    // Escape acts on the innermost thing: the search box, then the vault menu; the editor stays.
    await open("Mail");
    await button(page, "Edit").click();
    await field("username").fill("ann-new");
    const search = page.getByRole("textbox", { name: "Search" });
    await search.fill("wi");
    await search.press("Escape");
    check((await search.inputValue()) === "", "Escape empties the search box");
    await page.getByRole("navigation").getByText("Personal", { exact: true }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Vault settings…" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    await sleep(300);
    check((await field("username").inputValue()) === "ann-new", "the editor survives both presses of Escape");
    // Escape on the editor itself asks before throwing the changes away.
    await field("username").press("Escape");
    await visible(page, "Discard your changes?");
    await snap("discard-asked");
    await page.keyboard.press("Escape");
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    check((await field("username").inputValue()) === "ann-new", "Keep editing keeps the typed work");

    // Leaving for another item keeps a draft, listed at once; Edit resumes it.
    await open("Wiki");
    await page.getByText(/Unsaved changes to Mail/).waitFor({ timeout: 3000 });
    check(JSON.parse(drafts.get("v1/ml").data).values.username[0] === "ann-new", "the last typing is in the draft");
    await snap("draft-listed");
    await open("Mail");
    await button(page, "Edit").click();
    await field("username").waitFor();
    check((await field("username").inputValue()) === "ann-new", "Edit resumes the kept draft");
    check(drafts.has("v1/ml"), "opening the editor keeps the draft");

    // The password changes on another device while the editor is open; leave, then Review and save.
    const loads = itemLoads();
    elsewhere("ml", { password: "pw2" });
    await poll();
    await waitFor(() => itemLoads() > loads, "the item to be reloaded", 15000);
    await field("username").fill("ann-newer");
    await sleep(800);
    await open("Wiki");
    await button(page, "Review and save").click();
    await field("username").waitFor();
    check((await page.getByText("Changed here and on another device").count()) === 0, "a change made only elsewhere is not asked about");
    check((await field("password").inputValue()) === "pw2", "the other device's password is in the form");
    await button(page, "Save").click();
    await visible(page, "Saved");
    let saved = saves().at(-1);
    const valueOf = (args, name) => args.fields.find((f) => f.name === name)?.value;
    check(valueOf(saved, "username") === "ann-newer" && valueOf(saved, "password") === "pw2", `mine and theirs both kept: ${JSON.stringify(saved.fields)}`);

    // Both sides change the password while the editor is open: Save asks first.
    await button(page, "Edit").click();
    await field("password").fill("mine3");
    const loads2 = itemLoads();
    elsewhere("ml", { password: "theirs3", username: "ann-elsewhere" });
    await poll();
    await waitFor(() => itemLoads() > loads2, "the item to be reloaded", 15000);
    check((await field("password").inputValue()) === "mine3", "a reload does not touch the open editor");
    const before = saves().length;
    await button(page, "Save").click();
    await visible(page, "Changed here and on another device");
    check(saves().length === before, "nothing is saved before the question is answered");
    await snap("conflict-at-save");
    await button(page, "Continue to the editor").click();
    check((await field("username").inputValue()) === "ann-elsewhere", "the field changed only elsewhere takes their value");
    await button(page, "Save").click();
    await visible(page, "Saved");
    saved = saves().at(-1);
    check(valueOf(saved, "password") === "mine3" && valueOf(saved, "username") === "ann-elsewhere", JSON.stringify(saved.fields));

    // A failed reload keeps the editor and shows the failure beside it; the next good one changes nothing.
    await button(page, "Edit").click();
    await field("notes").fill("typed before the failure");
    await sleep(800);
    itemFails = true;
    elsewhere("ml", {});
    await poll();
    await visible(page, "That item could not be read.", 15000);
    check((await field("notes").inputValue()) === "typed before the failure", "the editor stays with the failure");
    await snap("reload-failed");
    itemFails = false;
    const loads3 = itemLoads();
    elsewhere("ml", {});
    await poll();
    await waitFor(() => itemLoads() > loads3, "a good reload", 15000);
    await sleep(300);
    check((await field("notes").inputValue()) === "typed before the failure", "the good reload keeps the typed work");
    check(drafts.has("v1/ml"), "and its draft");
    await button(page, "Cancel").click();
    await button(page, "Discard changes").click();
    await button(page, "Edit").waitFor();
    await waitFor(() => !drafts.has("v1/ml"), "the discarded draft to go");

    // Saved, but the list cannot be reloaded: the editor closes all the same.
    await button(page, "New login").click();
    await page.getByRole("menuitem", { name: "New login", exact: true }).click();
    await field("title").fill("Fresh");
    listFails = true;
    const made = saves().length;
    await button(page, "Create").click();
    await visible(page, "Created");
    await field("title").waitFor({ state: "detached" });
    check(saves().length === made + 1, "one item is made");
    listFails = false;
    await visible(page, "Fresh");
  },

  async "detail and polls: odd card looks, a failing pane, delete and restore, who may edit, re-hiding, locked by the poll"({ page, snap, url, backend }) {
    const items = [
      { id: "c1", vault: "v1", kind: "card", title: "Odd colour", brand: "visa", look: JSON.stringify({ color: 123 }), updated: 1 },
      { id: "c2", vault: "v1", kind: "card", title: "Odd logo", brand: { not: "text" }, look: JSON.stringify({ color: "#1d5232", logo: { kind: "image" } }), updated: 1 },
      { id: "br", vault: "v1", kind: "login", title: "Broken", updated: 1 },
      { id: "ml", vault: "v1", kind: "login", title: "Mail", updated: 1 },
      { id: "pk", vault: "v1", kind: "passkey", title: "Shop passkey", updated: 1 },
      { id: "nw", vault: "v1", kind: "unknown", title: "Future thing", updated: 1 },
      { id: "td", vault: "t1", kind: "note", title: "Team doc", updated: 1 },
      { id: "old", vault: "v1", kind: "login", title: "Old forum", deleted: true, updated: 1 },
    ];
    const f = (name, value, kind = "text") => ({ name, value, kind });
    const fields = {
      c1: [f("title", "Odd colour"), f("number", "4242424242424242", "secret"), f("look", JSON.stringify({ color: 123 }))],
      c2: [f("title", "Odd logo"), f("number", "5555555555554444", "secret"), f("issuer", "Coast Bank"), f("look", items[1].look)],
      br: [f("title", "Broken"), { name: "password", value: 12345, kind: "secret" }],
      ml: [f("title", "Mail"), f("password", "hunter2-long-secret", "secret")],
      pk: [f("title", "Shop passkey"), f("rpId", "shop.example"), f("privateKey", "k", "secret")],
      nw: [f("title", "Future thing"), f("zeta", "z")],
      td: [f("title", "Team doc"), f("notes", "plans", "notes")],
      old: [f("title", "Old forum"), f("username", "ann")],
    };
    let phase = "unlocked";
    let listFails = false;
    Object.assign(backend.handlers, {
      ...openVault,
      vault_status: () =>
        phase === "unlocked" ? unlockedStatus : { phase, unlockMode: "owner", secretKeyOnDevice: true, lockedBecause: "Locked because this Mac was idle or asleep.", server: "dev" },
      vault_refresh: () => (phase === "locked" ? { locked: true } : { locked: false }),
      vault_list: () => {
        if (listFails) throw "The list could not be read.";
        return { items };
      },
      vault_vaults: { vaults: [{ id: "v1", name: "Personal", kind: "personal" }, { id: "t1", name: "Team", kind: "shared", sharing: { owner: false, role: "viewer" } }] },
      vault_item: ({ id }) => {
        const row = items.find((i) => i.id === id);
        return { id, vault: row.vault, kind: row.kind, deleted: !!row.deleted, updated: 1, updatedBy: "devbox", revisions: 1, conflict: [], role: id === "td" ? "viewer" : "owner", fields: fields[id], history: [] };
      },
      vault_save: ({ args }) => {
        const row = items.find((i) => i.id === args.item);
        row.deleted = !!args.delete;
        row.updated += 1;
        return { id: args.item };
      },
      vault_purge: ({ id }) => (items.splice(items.findIndex((i) => i.id === id), 1), null),
      vault_audit: null,
      vault_auth_view_show: null,
      vault_auth_view_place: null,
      vault_auth_view_remove: null,
      vault_unlock_device: () => ((phase = "unlocked"), null),
    });
    await page.clock.install();
    await page.goto(url);
    const open = (title) => page.getByText(title, { exact: true }).first().click();
    const heads = async () => ({
      edit: await button(page, "Edit").count(),
      move: await button(page, "Move to another vault").count(),
      del: await button(page, "Delete").count(),
    });
    // The pane's buttons are drawn after its title may already show: wait for them.
    const headsAre = async (want, what) => {
      let seen;
      try {
        await waitFor(async () => JSON.stringify((seen = await heads())) === JSON.stringify(want), what, 5000);
      } catch {
        check(false, `${what}: ${JSON.stringify(seen)}`);
      }
    };

    // Card looks from another device that this app cannot read draw the card's plain style.
    await visible(page, "7 items");
    const kindIcons = await page.getByRole("navigation").locator("[data-kind-icon]").evaluateAll((els) => els.map((e) => e.getAttribute("data-kind-icon")));
    check(kindIcons.join() === "login,passkey,note", `the kind rows have their icons: ${kindIcons}`);
    await open("Odd colour");
    await visible(page, "Visa · Hidden until you click");
    await open("Odd logo");
    await visible(page, "Coast Bank");
    await snap("odd-looks");

    // A pane that cannot be drawn says so; the rest of the window keeps working.
    await open("Broken");
    await page.getByRole("alert").getByText("This item could not be shown.", { exact: true }).waitFor();
    check(!/is not a function|TypeError/.test(await page.getByRole("alert").innerText()), "no internals in the failure text");
    await visible(page, "Personal");
    await snap("pane-failed");
    await open("Mail");
    await visible(page, "Mail", 5000);
    check((await page.getByRole("alert").count()) === 0, "another item draws afresh");

    // Who may edit, move and delete.
    await headsAre({ edit: 1, move: 1, del: 1 }, "owner");
    await open("Shop passkey");
    await visible(page, "Sites ask for this passkey through the browser. Telvar Vault asks for Touch ID or your Mac password each time, then signs in for you. The key itself is never shown and never leaves your vault.");
    await headsAre({ edit: 0, move: 1, del: 1 }, "passkey");
    await open("Future thing");
    await visible(page, "A newer Telvar Vault made this item. Update Telvar to change it.");
    await headsAre({ edit: 0, move: 0, del: 1 }, "newer item");
    await page.getByRole("navigation").getByText("Team", { exact: true }).click();
    await open("Team doc");
    await visible(page, "Secure note");
    await headsAre({ edit: 0, move: 0, del: 0 }, "viewer");

    // A revealed value hides again after a minute.
    await page.getByRole("navigation").getByText("All items", { exact: true }).click();
    await open("Mail");
    await page.getByText(/^•+$/).first().click();
    await visible(page, "hunter2-long-secret");
    await page.clock.fastForward(50000);
    await visible(page, "hunter2-long-secret");
    await page.clock.fastForward(11000);
    await page.getByText("hunter2-long-secret", { exact: true }).waitFor({ state: "detached" });

    // Delete, Restore and Delete now.
    await button(page, "Delete").click();
    await visible(page, "Delete “Mail”?");
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
    await visible(page, "Moved to Recently deleted");
    await visible(page, "No item selected");
    check(backend.calls.some((c) => c.cmd === "vault_save" && c.args.args.item === "ml" && c.args.args.delete === true), "deleted by a save");
    await page.getByRole("navigation").getByText("Recently deleted", { exact: true }).click();
    await open("Mail");
    await button(page, "Restore").waitFor();
    await headsAre({ edit: 0, move: 0, del: 0 }, "deleted");
    await button(page, "Restore").click();
    await visible(page, "Restored");
    const restore = backend.calls.filter((c) => c.cmd === "vault_save").pop().args.args;
    check(restore.item === "ml" && !restore.delete && restore.fields.length === 2, JSON.stringify(restore));
    await open("Old forum");
    await button(page, "Delete now").click();
    await visible(page, "Delete “Old forum” for good?");
    await button(page, "Delete for good").click();
    await visible(page, "Deleted for good");
    check(backend.calls.some((c) => c.cmd === "vault_purge" && c.args.id === "old"), "purged");
    await visible(page, "Nothing here yet.");

    // The refresh poll finds the vault locked: the locked screen follows, the lists are cleared.
    phase = "locked";
    await page.clock.fastForward(4100);
    await visible(page, "Telvar Vault is locked", 15000);
    await visible(page, "Locked because this Mac was idle or asleep.");
    // The list cannot be read right after unlocking: the error and Try again.
    listFails = true;
    await button(page, "Unlock").click();
    await visible(page, "The list could not be read.", 15000);
    await snap("list-failed");
    listFails = false;
    await button(page, "Try again").click();
    await visible(page, "7 items", 15000);
  },

  async "window details: drafts line at the default width, focus on a new website, light selection, a list that recovers"({ page, snap, url, backend }) {
    const good = [
      { id: "ml", vault: "v1", kind: "login", title: "Mail account at work", updated: 1 },
      { id: "nt", vault: "v1", kind: "note", title: "Door code", updated: 1 },
    ];
    let items = [...good, { id: "bad", vault: "v1", kind: "login", title: 42, updated: 1 }];
    const draft = { vault: "v1", item: "ml", kind: "login", title: "Mail account at work", values: { title: ["Mail account at work", "text"] }, base: { title: "Mail account at work" } };
    Object.assign(backend.handlers, {
      ...openVault,
      vault_status: { ...unlockedStatus, connected: true },
      vault_list: () => ({ items }),
      vault_item: ({ id }) => ({ id, vault: "v1", kind: "login", updated: 1, updatedBy: "devbox", revisions: 1, conflict: [], fields: [{ name: "title", value: "Mail account at work", kind: "text" }], history: [] }),
      vault_drafts: () => [{ key: "v1/ml", at: Date.now() - 120000, data: JSON.stringify(draft) }],
      vault_draft_put: null,
      vault_draft_discard: null,
      vault_url_check: { problems: [], fill: "none", alsoFillsOn: [] },
    });
    await page.goto(url);

    // A row the list cannot draw: the pane says so without internals, and
    // draws afresh once the next poll brings rows it can draw.
    const alert = page.getByRole("alert").getByText("The item list could not be shown.", { exact: true });
    await alert.waitFor();
    check(!/is not a function|TypeError/.test(await page.getByRole("alert").first().innerText()), "no internals in the failure text");
    await snap("list-failed");
    items = good;
    await alert.waitFor({ state: "detached", timeout: 15000 });
    await visible(page, "2 items");

    // The drafts line is read whole at 920 px.
    const line = page.getByText(/^Unsaved changes to/);
    await line.waitFor();
    const whole = await line.evaluate((el) => ({ text: el.textContent, cut: el.scrollWidth > el.clientWidth + 1 }));
    check(!whole.cut && /Mail account at work · .*ago/.test(whole.text), `the drafts line is not cut: ${JSON.stringify(whole)}`);
    await snap("drafts-line");

    // "Add a website" puts the focus in the new field.
    await button(page, "Discard").click();
    await page.getByText("Door code", { exact: true }).first().click();
    await page.getByText("Mail account at work", { exact: true }).first().click();
    await button(page, "Edit").click();
    await button(page, "Add a website").click();
    const focused = await page.evaluate(() => document.activeElement?.getAttribute("placeholder"));
    check(focused === "example.com", `the new website field has the focus (${focused})`);
    await page.keyboard.type("mail.example.org");
    check((await page.getByPlaceholder("example.com", { exact: true }).last().inputValue()) === "mail.example.org", "typing goes into it");
    await button(page, "Cancel").click();
    await button(page, "Discard changes").click();
    await button(page, "Edit").waitFor();

    // In the light look the selected "All items" row still shows its icon.
    await page.emulateMedia({ colorScheme: "light" });
    const colours = await page
      .getByRole("navigation")
      .getByRole("button", { name: /^All items/ })
      .evaluate((b) => ({ icon: getComputedStyle(b.querySelector("svg")).color, row: getComputedStyle(b.parentElement).backgroundColor }));
    check(colours.icon !== colours.row, `the icon differs from its selected row: ${JSON.stringify(colours)}`);
    await snap("light-selected");
  },

  async "a long list: only the rows in view are drawn, each in its own place; search narrows it; the last row opens"({ page, snap, url, backend }) {
    const items = Array.from({ length: 3000 }, (_, i) => ({
      id: `r${i}`,
      vault: "v1",
      kind: i % 7 ? "login" : "note",
      title: `Row ${String(i).padStart(4, "0")}`,
      username: i % 3 ? `person${i}@example.org` : null,
      url: i % 2 ? `https://h${i}.example.net/in` : null,
      updated: 1,
    }));
    Object.assign(backend.handlers, {
      ...openVault,
      vault_status: { ...unlockedStatus, connected: true },
      vault_list: () => ({ items }),
      vault_item: ({ id }) => {
        const row = items.find((r) => r.id === id);
        return { id, vault: "v1", kind: row.kind, updated: 1, updatedBy: "devbox", revisions: 1, conflict: [], fields: [{ name: "title", value: row.title, kind: "text" }], history: [] };
      },
      vault_drafts: [],
    });
    await page.goto(url);
    await visible(page, "3000 items");
    const list = page.getByRole("list", { name: "Items" });
    const boxes = async () =>
      list.getByRole("listitem").evaluateAll((rows) =>
        rows.map((r) => {
          const b = r.querySelector("button").getBoundingClientRect();
          return { top: b.top, bottom: b.bottom, title: r.querySelector(".text-13").textContent };
        }),
      );
    let rows = await boxes();
    check(rows.length > 5 && rows.length < 40, `only the rows in view and a few beyond are drawn: ${rows.length}`);
    rows.sort((a, b) => a.top - b.top);
    for (let i = 1; i < rows.length; i += 1) check(rows[i].top >= rows[i - 1].bottom - 0.5, `row ${rows[i].title} overlaps ${rows[i - 1].title}`);
    check(rows[0].title === "Row 0000", `the first row is first: ${rows[0].title}`);
    await snap("long-list");

    // Each keystroke narrows the list; clearing it gives every row back.
    const search = page.getByRole("textbox", { name: "Search" });
    await search.click();
    await page.keyboard.type("row 29");
    await visible(page, "100 items");
    await page.keyboard.type("99");
    await visible(page, "1 item");
    await page.keyboard.press("Backspace");
    await visible(page, "10 items");
    await search.fill("h2999.example");
    await visible(page, "1 item");
    await visible(page, "Website: h2999.example.net");
    await page.keyboard.press("Escape");
    await visible(page, "3000 items");

    // The last row, scrolled to, opens.
    await list.evaluate((el) => {
      const scroller = el.parentElement;
      scroller.scrollTop = scroller.scrollHeight;
    });
    await list.getByText("Row 2999", { exact: true }).click();
    await page.locator(".text-20").getByText("Row 2999", { exact: true }).waitFor();
    rows = (await boxes()).sort((a, b) => a.top - b.top);
    check(rows.length < 40, `scrolled, still only the rows in view: ${rows.length}`);
    await snap("last-row");
  },

  async "the host serves like the shell"({ url }) {
    const index = await fetch(url);
    const csp = index.headers.get("content-security-policy") ?? "";
    check(csp.startsWith("default-src 'self'; script-src 'self' 'sha256-"), `index policy: ${csp}`);
    const html = await index.text();
    const script = /src="\.\/(assets\/index-[^"]+\.js)"/.exec(html);
    check(script && /<link rel="stylesheet" crossorigin href="\.\/assets\/index-[^"]+\.css">/.test(html), "one script, one sheet");
    check(!/<script>|<style>/.test(html), "no inline script or style");
    const js = await fetch(url + script[1]);
    check(js.ok && !js.headers.has("content-security-policy"), "the script has no policy header");
    const other = await fetch(url + "some/where/");
    check((await other.text()) === html, "unknown paths answer the index page");
    const png = await fetch(url + "vault-door.png");
    check(png.headers.get("content-type") === "image/png" && (await png.arrayBuffer()).byteLength > 1000, "the image");
    const refused = await fetch(url + "__invoke", { method: "POST", body: JSON.stringify({ cmd: "shell_open", args: {} }) });
    check((await refused.json()).error === "Command shell_open not allowed by ACL", "commands outside the list are refused");
  },

  async "outside text is shown as text"({ page, url, backend }) {
    Object.assign(backend.handlers, {
      vault_status: { phase: "agent-missing", error: '<img src=x onerror="window.__owned=1">agent said <b>no</b>' },
    });
    await page.goto(url);
    await visible(page, '<img src=x onerror="window.__owned=1">agent said <b>no</b>');
    check((await page.locator("img[src=x]").count()) === 0, "no markup from outside");
    check(!(await page.evaluate(() => window.__owned)), "no script from outside");
  },
};

Object.assign(flows, sheetFlows({ unlockedStatus, openVault }));

const host = await startHost({ dist: opts.dist });
const code = await runFlows(flows, opts, async ({ browser, title, name, cleanups }) => {
  const plain = title.startsWith("outside the app") || title.startsWith("the host");
  const backend = plain ? null : scripted({});
  const opened = await openPage(browser, name, opts.shots, backend && scriptedBridge(backend));
  cleanups.push(() => opened.context.close());
  return { ...opened, url: host.url, backend, pages: [opened] };
});
await host.close();
process.exit(code);
