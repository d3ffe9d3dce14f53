// Browser flows of the web UI against the real command dispatcher: each flow
// gets a HOME of its own, a private session bus with an unlocked keyring, the
// development agent with a fresh world, and the UI test host whose bridge runs
// the commands in `telvar-invoke`.
//
//   node real-flows.mjs --invoke PATH --agent PATH [--fill-app PATH] [--key-service PATH] [--shots DIR]
//                       [--chromium PATH] [FILTER]
//
// --fill-app names the GTK window with a password entry that app fills type into;
// --key-service the key service that the flow with it starts (as root) behind a
// private system bus with the real polkitd.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiRoot = path.join(here, "../../ui");
for (const [need, file] of [
  ["the built UI (scripts/build-ui.sh)", path.join(uiRoot, "dist/index.html")],
  ["playwright-core (npm ci in ui/)", path.join(uiRoot, "node_modules/playwright-core/package.json")],
  ["Chromium", "/usr/bin/chromium"],
]) {
  if (!existsSync(file)) {
    console.log(`skipped: no ${need}`);
    process.exit(77);
  }
}
const { button, check, openPage, parseOptions, runFlows, visible, waitFor } = await import("./browser.mjs");
const { computer, startPolkitBus, startSession, startSwtpm, worldControl } = await import("./real-world.mjs");
const opts = parseOptions(process.argv.slice(2), { invoke: "", agent: "", "fill-app": "", "key-service": "" });
if (!opts.invoke || !opts.agent) {
  console.error("real-flows: --invoke and --agent are needed");
  process.exit(2);
}

// The X clipboard's text, as another program on the display reads it.
function clipboardText(display) {
  return new Promise((ok) => {
    const child = spawn("xclip", ["-o", "-selection", "clipboard"], {
      stdio: ["ignore", "pipe", "ignore"],
      env: { ...process.env, DISPLAY: display },
    });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.on("error", () => ok(null));
    child.on("exit", () => ok(out));
  });
}

const bridgeFile = path.join(here, "bridge.js");
const withBridge = (page) => page.addInitScript({ path: bridgeFile });

async function kitWords(page) {
  await visible(page, "Telvar Vault Emergency Kit", 60000);
  const words = await page.locator(".print-kit ol li span.font-mono").allTextContents();
  check(words.length === 12, `12 words on the kit, not ${words.length}`);
  return words;
}

// Set up through the bridge and open the main screen; answers the phrase.
async function openNewVault(page, machine) {
  const made = await machine.call("vault_setup");
  await page.goto(machine.url);
  await visible(page, "No item selected", 30000);
  return made.recoveryPhrase;
}

// The main screen's "+" menu, then the kind's entry.
async function newItem(page, kind) {
  await page.getByRole("button", { name: /^New (?!vault)/ }).first().click();
  await page.getByRole("menuitem", { name: `New ${kind}`, exact: true }).click();
  await page.locator("#f-title").waitFor();
}

async function itemNamed(machine, title) {
  const { items } = await machine.call("vault_list");
  const row = items.find((i) => i.title === title && !i.deleted);
  check(row, `the item "${title}" is listed`);
  return { row, item: await machine.call("vault_item", { vault: row.vault, id: row.id }) };
}
// A new vault kept at the development server with one login made in the
// window, and a second computer joined to it that sees the login.
async function sharedLoginOnTwoComputers(page, machine, another, title, password) {
  const phrase = await openNewVault(page, machine);
  const { vaults } = await machine.call("vault_vaults");
  await machine.call("vault_place_add", { vault: vaults[0].id, place: "https://sync.telvar.test" });
  await machine.call("vault_places_sync");
  await newItem(page, "login");
  await page.locator("#f-title").fill(title);
  await page.locator("#f-password").fill(password);
  await button(page, "Create").click();
  await page.locator("#f-title").waitFor({ state: "detached" });
  await machine.call("vault_refresh");

  const two = await another("two");
  await two.call("vault_join", { password: phrase, secretKey: "" });
  await waitFor(async () => {
    await two.call("vault_refresh");
    return (await two.call("vault_list")).items.some((i) => i.title === title);
  }, "the second computer to see the login");
  return { two, phrase };
}
const draftOf = async (machine, title) => (await machine.call("vault_drafts")).drafts.find((d) => d.data?.title === title);
const fieldOf = (item, name) => item.fields.find((f) => f.name === name)?.value;

async function waitForValue(get, want, what, ms = 20000) {
  let last;
  await waitFor(async () => (last = await get()) === want, `${what} (last: ${JSON.stringify(last)})`, ms);
}

const flows = {
  async "set up, Emergency Kit, phrase check, lock and recovery unlock"({ page, snap, url }) {
    await page.goto(url);
    // No TPM here: the recovery phrase is the way in.
    await visible(
      page,
      "This build of Telvar Vault cannot keep keys in the Secure Enclave, so Touch ID is not available. You will unlock with your recovery phrase until a signed build is installed.",
    );
    await button(page, "Create my vault").click();
    const words = await kitWords(page);
    await snap("kit");
    await button(page, "I wrote them down").click();
    const box = page.getByRole("textbox", { name: "Recovery phrase" });
    await box.fill(words.slice(0, 11).join(" ") + " wrong ");
    await visible(page, "A word does not match your phrase. Check its spelling and order.");
    await box.fill(words.join(" "));
    await visible(page, "All 12 words match.");
    await snap("check");
    await button(page, "Open my vault").click();
    await visible(page, "No item selected");
    await snap("main");
    await page.getByRole("button", { name: "Lock" }).click();
    await visible(page, "Telvar Vault is locked");
    const recovery = page.getByRole("button", { name: "Use recovery phrase", exact: true });
    if (await recovery.isVisible()) await recovery.click();
    await snap("locked");
    const field = page.getByLabel(/Recovery phrase|Master password or recovery phrase/);
    await field.fill([...words].reverse().join(" "));
    await button(page, "Unlock").click();
    await page.locator(".text-v-danger").first().waitFor({ timeout: 60000 });
    await snap("wrong-phrase");
    await field.fill(words.join(" "));
    await button(page, "Unlock").click();
    await visible(page, "No item selected", 60000);
  },

  // The key service behind a private system bus with the real polkitd; the
  // test rule answers for the person ($dir/answer). The app runs as root here,
  // whom polkit confirms without asking; the key service's own tests run it
  // as an ordinary user, where "no" keeps the vault locked.
  async "with a TPM and the key service: set up without the key warning, and the locked screen's owner unlock"({ page, snap, url, machine, keys }) {
    await page.goto(url);
    await visible(page, "Set up Telvar Vault");
    check((await page.getByText("cannot keep keys in the Secure Enclave").count()) === 0, "no warning about keeping keys");
    await snap("setup");
    const words = await createVault(page, kitWords);
    const status = await machine.call("vault_status");
    // Only owner unlock lives in the TPM, behind the service; the device key is sealed in device.json.
    check(status.unlockMode === "owner" && status.deviceKey === "software", `owner unlock on, device key sealed (${JSON.stringify([status.unlockMode, status.deviceKey])})`);
    check(readdirSync(path.join(keys.dir, "keys")).length > 0, "the key service keeps the owner key");

    await page.getByRole("button", { name: "Lock" }).click();
    await visible(page, "Telvar Vault is locked");
    await visible(page, "Touch ID or your Mac login password opens it.");
    // There is no prompt inside the window here: the key service asks polkit.
    await button(page, "Unlock").waitFor();
    await snap("locked");
    await button(page, "Unlock").click();
    await visible(page, "No item selected", 60000);
    // The app itself asked nobody: the check was the key service's.
    check(!existsSync(path.join(machine.home, "run", "owner-checks")), "no in-app owner check");
    await snap("unlocked");

    await button(page, "Settings").click();
    await visible(page, "Touch ID or Mac login password", 30000);
    await visible(page, "Like Apple Passwords. Your recovery phrase is needed only on a new Mac.");
    await page.getByText(/Device key: software, sealed under your account key\./).waitFor();
    await snap("settings");
  },

  // A TPM without the key service: owner keys would be usable by any process of the user, so owner unlock is
  // not offered and the recovery phrase opens the vault.
  async "with a TPM but no key service: no owner unlock, the device key sealed, the recovery phrase opens"({ page, snap, url, machine }) {
    await page.goto(url);
    await visible(page, "Set up Telvar Vault");
    await visible(
      page,
      "This build of Telvar Vault cannot keep keys in the Secure Enclave, so Touch ID is not available. You will unlock with your recovery phrase until a signed build is installed.",
    );
    await snap("setup");
    const words = await createVault(page, kitWords);
    const status = await machine.call("vault_status");
    check(
      status.unlockMode === "password" && status.deviceKey === "software" && status.touchIdAvailable === false,
      `no owner unlock, device key sealed (${JSON.stringify([status.unlockMode, status.deviceKey, status.touchIdAvailable])})`,
    );

    await page.getByRole("button", { name: "Lock" }).click();
    await visible(page, "Telvar Vault is locked");
    check((await page.getByText("Touch ID or your Mac login password opens it.").count()) === 0, "no owner unlock offered");
    await snap("locked");
    await page.getByLabel(/Recovery phrase|Master password or recovery phrase/).fill(words.join(" "));
    await button(page, "Unlock").click();
    await visible(page, "No item selected", 60000);
    check(!existsSync(path.join(machine.home, "run", "owner-checks")), "nobody was asked for an owner check");
    await snap("unlocked");

    await button(page, "Settings").click();
    await visible(page, "This computer has no Secure Enclave available to Telvar.", 30000);
    await page.getByText(/Device key: software, sealed under your account key\./).waitFor();
    await snap("settings");
  },

  async "agent missing, then Try again"({ page, snap, url, machine }) {
    await page.goto(url);
    await visible(
      page,
      "Telvar Vault keeps its encrypted offline copy in the Telvar agent that runs with the menu bar app. Make sure Telvar is running, then try again.",
    );
    check((await page.locator(".text-v-danger").count()) === 1, "the agent's failure is shown");
    await snap("agent-missing");
    await machine.startAgent();
    await button(page, "Try again").click();
    await visible(page, "Set up Telvar Vault");
    await snap("setup");
  },

  async "items: create each kind, search, reveal, one-time code, drafts, generator, .env"({ page, snap, machine, session }) {
    await openNewVault(page, machine);
    const made = [];
    const create = async (kind, title, fill = async () => {}) => {
      await newItem(page, kind);
      await page.locator("#f-title").fill(title);
      await fill();
      await button(page, "Create").click();
      await page.locator("#f-title").waitFor({ state: "detached" });
      made.push(title);
    };
    await create("login", "Mail account", async () => {
      await page.locator("#f-username").fill("ann@example.org");
      await page.locator("#f-password").fill("correct-horse-battery-1");
      await page.locator("#f-totp").fill("JBSWY3DPEHPK3PXP");
      await button(page, "Add a website").click();
      await page.getByPlaceholder("example.com", { exact: true }).last().fill("mail.example.org");
    });
    await create("api key", "Model provider", async () => {
      await page.locator("#f-apiKey").fill("sk-test-0123456789");
      await page.locator("#f-var").fill("MODEL_API_KEY");
    });
    await create("card", "Travel card", async () => {
      await page.locator("#f-number").fill("4242 4242 4242 4242");
      await page.locator("#f-expiry").fill("04/30");
    });
    await create("bank account", "Savings", async () => page.locator("#f-bank").fill("Coast Bank"));
    await create("address", "Home", async () => page.locator("#f-city").fill("Lisbon"));
    await create("ssh key", "Build box", async () => page.locator("#f-publicKey").fill("ssh-ed25519 AAAA test"));
    await create("recovery codes", "Mail backup codes", async () => page.locator("#f-codes").fill("1111-2222\n3333-4444"));
    await create("secure note", "Door code", async () => page.locator("#f-notes").fill("4711"));
    await create("environment", "Model prod", async () => {
      await page.getByRole("combobox", { name: "Add a variable from…" }).selectOption({ index: 1 });
      await button(page, "Add").click();
      await page.getByRole("textbox", { name: "Variable name" }).first().waitFor();
    });
    await snap("created");
    check((await machine.call("vault_drafts")).drafts.length === 0, "creating leaves no draft behind");
    const { items } = await machine.call("vault_list");
    for (const title of made) check(items.some((i) => i.title === title), `"${title}" was saved`);

    const search = page.getByRole("textbox", { name: "Search" });
    await search.fill("travel");
    await visible(page, "1 item");
    await visible(page, "Travel card");
    await search.fill("mail.example");
    await visible(page, "Website: mail.example.org");
    await visible(page, "1 item");
    await snap("search-website");
    await search.press("Escape");
    await visible(page, `${made.length} items`);

    await page.getByText("Mail account", { exact: true }).first().click();
    const secret = page.getByText("correct-horse-battery-1", { exact: true });
    await page.getByText(/^•+$/).first().click();
    await secret.waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await secret.waitFor({ state: "detached" });
    const seconds = page.getByText(/^\d+s$/).first();
    await seconds.waitFor();
    const first = await seconds.textContent();
    await waitFor(async () => (await seconds.textContent()) !== first, "the one-time code's seconds to tick");
    await snap("detail");

    await button(page, "Edit").click();
    await page.locator("#f-username").fill("ann@example.net");
    await waitFor(async () => await draftOf(machine, "Mail account"), "the draft to be kept");
    await button(page, "Cancel").click();
    await button(page, "Discard changes").click();
    await button(page, "Edit").waitFor();
    await waitFor(async () => !(await draftOf(machine, "Mail account")), "cancel to discard the draft");
    check(fieldOf((await itemNamed(machine, "Mail account")).item, "username") === "ann@example.org", "cancel changes nothing");

    await button(page, "Edit").click();
    await page.locator("#f-username").fill("ann@example.net");
    await waitFor(async () => await draftOf(machine, "Mail account"), "the draft to be kept");
    await page.reload();
    await page.getByText(/Unsaved changes to/).waitFor({ timeout: 30000 });
    await snap("draft");
    await button(page, "Review and save").click();
    check((await page.locator("#f-username").inputValue()) === "ann@example.net", "the draft is back in the editor");
    await button(page, "Save").click();
    await page.locator("#f-title").waitFor({ state: "detached" });
    await waitForValue(async () => fieldOf((await itemNamed(machine, "Mail account")).item, "username"), "ann@example.net", "the draft's value saved");
    await waitFor(async () => !(await draftOf(machine, "Mail account")), "saving to drop the draft");
    // The activity names the changed field, as the dispatcher reports it.
    await button(page, "Activity").click();
    await page.locator("b", { hasText: /^Username$/ }).waitFor({ timeout: 15000 });
    await snap("activity");
    await button(page, "Activity").click();

    // Leaving the editor for another item keeps the draft, listed at once; a
    // change saved elsewhere meanwhile is kept when the draft is saved.
    await button(page, "Edit").click();
    await page.locator("#f-username").fill("ann@example.com");
    const mail = await itemNamed(machine, "Mail account");
    const otherFields = mail.item.fields.map((f) => ({ name: f.name, value: f.name === "password" ? "changed-on-another-mac" : f.value, kind: f.kind }));
    await machine.call("vault_save", { args: { vault: mail.row.vault, item: mail.row.id, kind: "login", fields: otherFields } });
    await page.getByText("Door code", { exact: true }).first().click();
    await page.getByText(/Unsaved changes to Mail account/).waitFor({ timeout: 5000 });
    await button(page, "Review and save").click();
    check((await page.getByText("Changed here and on another device").count()) === 0, "a change made only elsewhere is not asked about");
    await button(page, "Save").click();
    await page.locator("#f-title").waitFor({ state: "detached" });
    const merged = (await itemNamed(machine, "Mail account")).item;
    check(fieldOf(merged, "username") === "ann@example.com" && fieldOf(merged, "password") === "changed-on-another-mac", "both changes are kept");

    await page.keyboard.press("Control+g");
    await visible(page, "Generator");
    await button(page, "Passphrase").click();
    await waitForValue(async () => (await machine.call("vault_prefs"))?.gen?.kind, "passphrase", "the generator's options saved");
    await snap("generator");
    await page.keyboard.press("Escape");
    await page.reload();
    await visible(page, "No item selected", 30000);
    await page.keyboard.press("Control+g");
    await button(page, "Passphrase").and(page.locator("[aria-pressed=true]")).waitFor();
    await page.keyboard.press("Escape");

    await page.getByText("Model prod", { exact: true }).first().click();
    await visible(page, "1 variable");
    await button(page, "Copy as .env").click();
    await page.getByText(/^\.env copied: 1 variable/).waitFor();
    await waitForValue(() => clipboardText(session.DISPLAY), "MODEL_API_KEY='sk-test-0123456789'\n", "the .env lines on the X clipboard");
    await snap("env-copied");
  },

  async "typed changes locked within the autosave wait are kept as a draft"({ page, snap, machine }) {
    const phrase = await openNewVault(page, machine);
    await machine.call("vault_save", {
      args: { item: null, kind: "login", fields: [{ name: "title", value: "Bank", kind: "text" }, { name: "username", value: "ann", kind: "text" }] },
    });
    await page.reload();
    await page.getByText("Bank", { exact: true }).first().click();
    await button(page, "Edit").click();
    await page.locator("#f-username").fill("ann.smith");
    // The lock chord at once, well within the autosave wait.
    await page.keyboard.press("Control+Shift+L");
    await visible(page, "Telvar Vault is locked", 30000);
    await snap("locked");
    await machine.call("vault_unlock", { password: phrase, secretKey: null });
    const draft = await draftOf(machine, "Bank");
    check(draft && JSON.stringify(draft.data.values).includes("ann.smith"), "the typed username is in a draft after unlocking");
  },

  async "a conflict made on a second computer, kept with the newer value"({ page, snap, machine, another, world }) {
    const { two, phrase } = await sharedLoginOnTwoComputers(page, machine, another, "Shared login", "first value");

    // Both change the password while the server is away.
    await world({ op: "server_put", id: "dev", connected: false });
    const theirs = await itemNamed(two, "Shared login");
    const fields = theirs.item.fields.map((f) => (f.name === "password" ? { ...f, value: "second value" } : f));
    await two.call("vault_save", { args: { vault: theirs.row.vault, item: theirs.row.id, kind: "login", fields } });
    await page.getByText("Shared login", { exact: true }).first().click();
    await button(page, "Edit").click();
    await page.locator("#f-password").fill("first computer's value");
    await button(page, "Save").click();
    await page.locator("#f-title").waitFor({ state: "detached" });
    // The development agent sends a computer's held changes when it unlocks.
    await world({ op: "server_put", id: "dev", connected: true });
    await two.call("vault_lock");
    await two.call("vault_unlock", { password: phrase, secretKey: null });

    await visible(page, "Changed on two devices at the same time", 60000);
    await snap("conflict");
    await button(page, "Keep the newer value").click();
    await page.getByText("Changed on two devices at the same time").waitFor({ state: "detached", timeout: 30000 });
    const mine = await itemNamed(machine, "Shared login");
    check((mine.item.conflict ?? []).length === 0, "the conflict is resolved");
    await waitFor(async () => {
      await two.call("vault_refresh");
      const now = await itemNamed(two, "Shared login");
      return (now.item.conflict ?? []).length === 0 && fieldOf(now.item, "password") === fieldOf(mine.item, "password");
    }, "the second computer to take the resolved value");
    await snap("resolved");
  },

  async "an item deleted on a second computer while it is edited here: said as it arrives, kept, then chosen"({ page, snap, machine, another }) {
    const { two } = await sharedLoginOnTwoComputers(page, machine, another, "Wifi at home", "old wifi password");
    const { devices, thisDevice } = await two.call("vault_devices");
    const twoLabel = devices.find((d) => d.deviceId === thisDevice)?.label;
    check(twoLabel, `the second computer has a label: ${JSON.stringify(devices)}`);

    await page.getByText("Wifi at home", { exact: true }).first().click();
    await button(page, "Edit").click();
    await page.locator("#f-password").fill("typed while it was deleted");
    const theirs = await itemNamed(two, "Wifi at home");
    await two.call("vault_save", { args: { vault: theirs.row.vault, item: theirs.row.id, kind: "login", fields: theirs.item.fields, delete: true } });

    // The open editor says so once the deletion arrives, and keeps what was typed.
    await visible(page, `Deleted on ${twoLabel} while you were editing. Save to keep the item with your changes, or Cancel to leave it deleted.`, 60000);
    check((await page.locator("#f-password").inputValue()) === "typed while it was deleted", "the typed text stays");
    await snap("deleted-while-editing");
    await button(page, "Save").click();
    await page.locator("#f-title").waitFor({ state: "detached" });

    // Saved: the item stays with the typed text, and the banner says what happened.
    await visible(page, `Deleted on ${twoLabel} while you were editing; your changes are kept`, 30000);
    check((await page.getByText("Changed on two devices at the same time").count()) === 0, "no field conflict is claimed");
    check((await page.getByText(/The other value is in History/).count()) === 0, "no history is promised");
    const mine = await itemNamed(machine, "Wifi at home");
    check(fieldOf(mine.item, "password") === "typed while it was deleted" && mine.item.conflict.includes("deleted"), "kept live with the typed text");
    await snap("deleted-conflict");
    await button(page, "Keep the item").click();
    await page.getByText(/while you were editing; your changes are kept/).waitFor({ state: "detached", timeout: 30000 });
    const kept = await itemNamed(machine, "Wifi at home");
    check(kept.item.conflict.length === 0 && !kept.item.deleted, "the item is kept, the conflict resolved");
    await waitFor(async () => {
      await two.call("vault_refresh");
      const there = (await two.call("vault_list")).items.find((i) => i.title === "Wifi at home" && !i.deleted);
      return !!there;
    }, "the second computer to see the item kept");
  },

  async "duplicate logins merged"({ page, snap, machine }) {
    await machine.call("vault_setup");
    const login = (password, notes) => ({
      args: {
        item: null,
        kind: "login",
        fields: [
          { name: "title", value: "Forum", kind: "text" },
          { name: "username", value: "ann", kind: "text" },
          { name: "password", value: password, kind: "secret" },
          { name: "notes", value: notes, kind: "notes" },
          { name: "urls", value: "forum.example.org", kind: "url" },
        ],
      },
    });
    await machine.call("vault_save", login("older password", "kept here"));
    await machine.call("vault_save", login("newer password", "and here"));
    await page.goto(machine.url);
    await visible(page, "No item selected", 30000);
    await page.getByRole("navigation").getByText("Security", { exact: true }).click();
    await page.getByText("1 group of duplicate logins", { exact: true }).click();
    await visible(page, "Duplicate logins");
    await visible(page, "Forum · Forum");
    await button(page, "Merge…").click();
    await visible(page, "Merge logins");
    // Two logins of one title: each choice names its user, its last change and its device.
    const keeps = await page.locator("label", { has: page.locator('input[name="merge-keep"]') }).allInnerTexts();
    check(keeps.length === 2 && keeps.every((t) => /^Forum\s+ann · changed .+ · on \S/.test(t)), `the choices tell the logins apart: ${JSON.stringify(keeps)}`);
    check((await page.getByText("kept here").count()) === 0, "notes stay hidden until asked for");
    await page.getByRole("switch").click();
    await page.locator("label", { hasText: "kept here" }).getByRole("radio").check();
    await snap("merge");
    await button(page, "Merge").click();
    await visible(page, "Merged 2 logins");
    await waitFor(async () => (await machine.call("vault_duplicates")).groups.length === 0, "no duplicates left");
    const { items } = await machine.call("vault_list");
    check(items.filter((i) => i.title === "Forum" && !i.deleted).length === 1, "one login stays");
    check(fieldOf((await itemNamed(machine, "Forum")).item, "notes") === "kept here", "the chosen value is kept");
    check(items.filter((i) => i.title === "Forum" && i.deleted).length === 1, "the other is in Recently deleted");
    await snap("merged");
  },

  async "a new computer joins with the link words shown on the first"({ page, snap, machine, another, browser, name, pages }) {
    await openNewVault(page, machine);
    const { vaults } = await machine.call("vault_vaults");
    await machine.call("vault_place_add", { vault: vaults[0].id, place: "https://sync.telvar.test" });
    await machine.call("vault_places_sync");
    await machine.call("vault_save", { args: { item: null, kind: "note", fields: [{ name: "title", value: "Door code", kind: "text" }] } });
    await machine.call("vault_refresh");

    const two = await another("two");
    const other = await openPage(browser, `${name}-two`, opts.shots, withBridge);
    pages.push(other);
    const p2 = other.page;
    await p2.goto(two.url);
    await p2.getByText("I already have a vault on another Mac").click();
    await button(p2, "Use another Mac").click();
    await p2.getByText(/^Waiting… \(\d+ min left\)$/).waitFor({ timeout: 30000 });
    const shown = await p2.locator(".grid-cols-3 > div.font-mono").allTextContents();
    check(shown.length === 6, `six link words on the new computer, not ${shown.length}`);
    await other.snap("link-words");

    await page.getByRole("button", { name: "Add a new Mac…" }).waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: "Add a new Mac…" }).click();
    for (const w of shown) await visible(page, w);
    await snap("words-match");
    await button(page, "The words match").click();
    await page.getByText(/ is being set up$/).waitFor();
    // The new computer shows who answered and takes the four words the first one shows.
    const confirm = (await page.getByTestId("link-confirm").textContent()).trim();
    check(confirm.split(" ").length === 4, `four confirmation words, not "${confirm}"`);
    await p2.getByLabel("Words from your other Mac").waitFor({ timeout: 30000 });
    await other.snap("link-confirm");
    await p2.getByLabel("Words from your other Mac").fill(confirm);
    await button(p2, "Set up this Mac").click();

    await visible(p2, "No item selected", 60000);
    await visible(p2, "Door code", 30000);
    await other.snap("joined");
  },
};

const { createVault, realSheetFlows } = await import("./real-sheet-flows.mjs");
Object.assign(flows, realSheetFlows({ kitWords }));
Object.assign(flows, (await import("./real-ai-flows.mjs")).realAiFlows({ kitWords, fillApp: opts["fill-app"] }));
Object.assign(flows, (await import("./real-card-flows.mjs")).realCardFlows({ invoke: opts.invoke }));
Object.assign(flows, (await import("./real-share-flows.mjs")).realShareFlows({ withBridge, shots: opts.shots }));
Object.assign(flows, (await import("./real-text-flows.mjs")).realTextFlows());

const withService = "with a TPM and the key service";
if (!opts["key-service"] || process.getuid() !== 0) {
  for (const title of Object.keys(flows).filter((t) => t.startsWith(withService))) {
    console.log(`skipped: ${title} (${opts["key-service"] ? "the private polkitd needs root" : "no --key-service"})`);
    delete flows[title];
  }
}

const tools = { invoke: opts.invoke, agent: opts.agent, dist: opts.dist };
const code = await runFlows(flows, opts, async ({ browser, title, name, cleanups }) => {
  const root = mkdtempSync(path.join(os.tmpdir(), "telvar-ui-flow-"));
  cleanups.push(async () => rmSync(root, { recursive: true, force: true }));
  const session = await startSession(cleanups);
  const db = path.join(root, "world.sqlite");
  const tpm = title.startsWith("with a TPM") ? await startSwtpm(root, cleanups) : undefined;
  // With the key service the TPM is behind it; the app does not reach the TPM itself.
  const keys = tpm && title.startsWith(withService) ? await startPolkitBus(opts["key-service"], tpm, cleanups) : undefined;
  if (keys) writeFileSync(path.join(keys.dir, "answer"), "yes\n");
  const machine = await computer(tools, root, "one", session, db, cleanups, {
    agent: !title.startsWith("agent missing"),
    tcti: keys ? undefined : tpm,
    systemBus: keys?.bus,
  });
  const opened = await openPage(browser, name, opts.shots, withBridge);
  cleanups.push(() => opened.context.close());
  const another = (n, o) => computer(tools, root, n, session, db, cleanups, o);
  return { ...opened, browser, name, url: machine.url, machine, session, keys, another, world: (c) => worldControl(opts.agent, db, c), pages: [opened] };
});
process.exit(code);
