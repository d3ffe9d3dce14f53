// Browser flows of sharing between two people and of joining the main vault
// from a computer kept on its own, against the real dispatcher (see
// real-flows.mjs, which runs them with a fresh HOME and world each).
import { button, check, openPage, visible } from "./browser.mjs";

const SERVER = "https://sync.telvar.test";
const SERVER_LABEL = "Telvar development server";

const login = (title, password) => ({
  args: {
    item: null,
    kind: "login",
    fields: [
      { name: "title", value: title, kind: "text" },
      { name: "username", value: "ann", kind: "text" },
      { name: "password", value: password, kind: "secret" },
    ],
  },
});

const fieldOf = (item, name) => item.fields.find((f) => f.name === name)?.value;
const vaultRow = (page, name) => page.getByRole("navigation").locator("div.group", { hasText: name });

// The six safety words shown in the open sheet.
async function safetyWords(page) {
  const words = await page.locator(".grid-cols-3 > div.font-mono").allTextContents();
  check(words.length === 6 && words.every((w) => /^[a-z]+$/.test(w)), `six safety words, not ${JSON.stringify(words)}`);
  return words;
}

// The vault's "Sync & sharing" sheet from its row's menu in the sidebar.
async function openSyncSharing(page, vaultName) {
  await vaultRow(page, vaultName).hover();
  await vaultRow(page, vaultName).getByRole("button", { name: "Sync & sharing, settings" }).click();
  await page.getByRole("menuitem", { name: "Sync & sharing…" }).click();
  await visible(page, `Sync & sharing: ${vaultName}`);
}

export function realShareFlows({ withBridge, shots }) {
  // A second browser page, checked for errors like the first.
  const secondPage = async ({ browser, name, pages }, label) => {
    const other = await openPage(browser, `${name}-${label}`, shots, withBridge);
    pages.push(other);
    return other;
  };

  return {
    async "sharing: invite a second person, compare safety words, accept and see the shared item"(ctx) {
      const { page, snap, another, world } = ctx;
      const ann = await another("ann", { user: "ann" });
      const bob = await another("bob", { user: "bob" });
      await world({ op: "profile", server: "dev", user: "ann", name: "Ann", email: "ann@example.org" });
      await world({ op: "profile", server: "dev", user: "bob", name: "Bob", email: "bob@example.org" });

      // Bob has an account on the server; Ann keeps hers on this computer so far.
      await bob.call("vault_setup");
      const bobVault = (await bob.call("vault_vaults")).vaults[0].id;
      await bob.call("vault_place_add", { vault: bobVault, place: SERVER });
      await ann.call("vault_setup");
      const household = (await ann.call("vault_vault_create", { args: { name: "Household", kind: "shared", color: null } })).id;
      await ann.call("vault_save", { args: { ...login("Router", "router-secret-1").args, vault: household } });

      const other = await secondPage(ctx, "bob");
      const p2 = other.page;
      await p2.goto(bob.url);
      await visible(p2, "No item selected", 30000);

      await page.goto(ann.url);
      await visible(page, "No item selected", 30000);
      await openSyncSharing(page, "Household");
      await visible(page, "Sync this vault to a Telvar server first. Then you can share it with people on that server.");
      await page.getByRole("combobox", { name: "Also sync it to" }).selectOption({ label: SERVER_LABEL });
      await button(page, "Add").click();
      await page.getByText(/^Copied \d+ changes? there$/).waitFor({ timeout: 60000 });
      await visible(page, "People in this vault", 30000);
      // The next refresh tells this computer its name on the server, which the member list carries.
      await page.keyboard.press("Escape");
      await page.getByText(/^Synced with /).waitFor({ timeout: 30000 });
      await openSyncSharing(page, "Household");
      await visible(page, "Ann (you)", 30000);

      const search = page.getByRole("textbox", { name: "Name or email" });
      await search.fill("bo");
      const bobRow = page.getByRole("button", { name: /^Bob bob@example\.org/ });
      await bobRow.click();
      const annSaw = await safetyWords(page);
      const share = button(page, "Share");
      check(await share.isDisabled(), "sharing waits for the compared words");
      await snap("safety-words");
      await page.getByLabel("The words match").check();
      await share.click();
      await visible(page, "Shared with Bob", 60000);
      const bobMember = page
        .locator("div.flex.items-center.gap-2")
        .filter({ has: page.getByText("Bob", { exact: true }) })
        .filter({ has: page.getByRole("combobox", { name: "Role" }) })
        .last();
      await bobMember.getByText("Verified", { exact: true }).waitFor({ timeout: 30000 });
      check((await bobMember.getByRole("combobox", { name: "Role" }).inputValue()) === "editor", "Bob joins as an editor");
      await snap("shared");

      // Bob's window, open since before the share, shows the invitation.
      const banner = p2.locator('[aria-label="Invitations"]');
      // The vault's name is sealed with its key, which Bob opens only once he accepts.
      await banner.getByText("Ann", { exact: true }).waitFor({ timeout: 30000 });
      await banner.getByText("a vault", { exact: true }).waitFor();
      await banner.getByText("· can edit").waitFor();
      await other.snap("invitation");
      await button(p2, "Review").click();
      await visible(p2, 'Ann shared "a vault"');
      await visible(p2, "2 people in it. You can edit it.");
      const bobSaw = await safetyWords(p2);
      check(JSON.stringify(bobSaw) === JSON.stringify(annSaw), `both see the same words: ${annSaw} / ${bobSaw}`);
      const accept = button(p2, "Accept");
      check(await accept.isDisabled(), "accepting waits for the compared words");
      await p2.getByLabel("The words match").check();
      await other.snap("words-match");
      await accept.click();
      await visible(p2, "Added to your vaults", 60000);
      await vaultRow(p2, "Household").waitFor({ timeout: 30000 });
      await p2.getByText("Router", { exact: true }).first().click();
      await p2.getByText(/^•+$/).first().click();
      await visible(p2, "router-secret-1", 30000);
      await banner.waitFor({ state: "detached" });
      await other.snap("shared-item");

      // Ann's side lists Bob in the vault's people with their rights.
      const { members } = await ann.call("vault_members", { vault: household });
      check(members.some((m) => m.name === "Bob" && m.verified && m.role === "editor"), "Ann's vault has Bob, verified");
    },

    async "joining the main vault from a computer kept on its own"(ctx) {
      const { page, snap, machine, another } = ctx;
      const main = await machine.call("vault_setup");
      const { vaults } = await machine.call("vault_vaults");
      await machine.call("vault_place_add", { vault: vaults[0].id, place: SERVER });
      await machine.call("vault_save", login("Main login", "main-secret-1"));

      const two = await another("two");
      const own = await two.call("vault_setup");
      await two.call("vault_save", login("Bank", "bank-secret-1"));
      const other = await secondPage(ctx, "two");
      const p2 = other.page;
      await p2.goto(two.url);
      await visible(p2, "No item selected", 30000);
      await visible(p2, "On this Mac only");

      // Keeping the vault on the server fails: the server has another account for this person.
      await openSyncSharing(p2, "Personal");
      await p2.getByRole("combobox", { name: "Also sync it to" }).selectOption({ label: SERVER_LABEL });
      await button(p2, "Add").click();
      await p2.getByText(/^That server already has a different Telvar Vault account for you/).waitFor({ timeout: 60000 });
      await other.snap("different-account");
      await button(p2, "Join that vault instead…").click();

      await visible(p2, "Join my main vault");
      const continueButton = button(p2, "Continue");
      const words = p2.locator("textarea");
      await words.fill("one-old-recovery-code");
      await p2.getByPlaceholder("KM1-XXXX-XXXX-…").waitFor();
      check(await continueButton.isDisabled(), "an older code waits for its Secret Key");
      // This computer's own phrase does not open the main vault.
      await words.fill(own.recoveryPhrase);
      await p2.getByPlaceholder("KM1-XXXX-XXXX-…").waitFor({ state: "detached" });
      await continueButton.click();
      await visible(p2, "Those words do not open the vault on that server. Check them against its Emergency Kit.", 60000);
      check((await words.inputValue()) === own.recoveryPhrase, "a failed check keeps the words");

      await words.fill(main.recoveryPhrase);
      await continueButton.click();
      await visible(p2, "From this Mac", 60000);
      const move = p2.locator("div.flex.gap-2", { has: p2.getByText("Personal", { exact: true }) });
      await move.getByText("1 item", { exact: true }).waitFor();
      await visible(p2, `Your main vault on ${SERVER_LABEL}`);
      await visible(p2, "This Mac's current Emergency Kit stops working.");
      await other.snap("preview");
      await button(p2, "Join my main vault").click();
      await visible(p2, "Join your main vault?");
      await visible(
        p2,
        "1 item moves into your main vault, and this Mac then uses it. This Mac's current Emergency Kit stops working: keep the one for your main vault.",
      );
      await button(p2, "Join").click();
      // Builds that cannot keep enclave keys say so in place of the count.
      await p2.getByText(/^(Moved 1 item into your main vault|Touch ID is not available yet: .+)$/).waitFor({ timeout: 60000 });
      await visible(p2, "Main login", 30000);
      await visible(p2, "Bank");
      await p2.getByText(/^Synced with /).waitFor({ timeout: 30000 });
      await other.snap("joined");

      // The computer now opens with the main vault's phrase, its own item kept.
      await p2.getByRole("button", { name: "Lock" }).click();
      await visible(p2, "Telvar Vault is locked");
      const recovery = p2.getByRole("button", { name: "Use recovery phrase", exact: true });
      if (await recovery.isVisible()) await recovery.click();
      await p2.getByLabel(/Recovery phrase|Master password or recovery phrase/).fill(main.recoveryPhrase);
      await button(p2, "Unlock").click();
      await visible(p2, "Bank", 60000);
      const { items } = await two.call("vault_list");
      const bank = items.find((i) => i.title === "Bank" && !i.deleted);
      check(bank, "the moved item is listed");
      check(fieldOf(await two.call("vault_item", { vault: bank.vault, id: bank.id }), "password") === "bank-secret-1", "its secret came along");

      // The moved vault is kept on the second computer only.
      await page.goto(machine.url);
      await visible(page, "Main login", 30000);
      await machine.call("vault_refresh");
      check(!(await machine.call("vault_list")).items.some((i) => i.title === "Bank"), "the first computer has no copy of it");
      await snap("first-computer");
    },
  };
}
