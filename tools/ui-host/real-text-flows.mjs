// Browser flows of how outside text is shown, against the real dispatcher (see
// real-flows.mjs, which runs them with a fresh HOME and world each): names and
// fields that hold direction overrides or invisible characters read as what
// the vault holds.
import { button, check, visible } from "./browser.mjs";

const SERVER_LABEL = "Telvar development server";
const RLO = "\u202E";
const ZWSP = "\u200B";

// The rendered text of the first element matching `locator`, and whether its
// characters are drawn left to right in the order they are held.
async function rendered(locator) {
  await locator.first().waitFor({ timeout: 30000 });
  return locator.first().evaluate((el) => {
    const lefts = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i += 1) {
        if (node.data[i] === " ") continue;
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const box = range.getBoundingClientRect();
        if (box.width > 0) lefts.push(box.left);
      }
    }
    return { text: el.textContent, inOrder: lefts.every((x, i) => i === 0 || x >= lefts[i - 1] - 0.5) };
  });
}

async function readsAsHeld(locator, want, where) {
  const got = await rendered(locator);
  check(got.inOrder, `${where} is drawn in the order it is held: ${JSON.stringify(got.text)}`);
  check(got.text.includes(want), `${where} shows ${JSON.stringify(want)} (it shows ${JSON.stringify(got.text)})`);
}

export function realTextFlows() {
  return {
    async "outside text: direction overrides and invisible characters are shown as held"(ctx) {
      const { page, snap, another, world } = ctx;
      const ann = await another("ann", { user: "ann" });
      const bob = await another("bob", { user: "bob" });
      await world({ op: "profile", server: "dev", user: "ann", name: "Ann", email: "ann@example.org" });
      await world({ op: "profile", server: "dev", user: "bob", name: `Mallory ${RLO}trebor`, email: `bob${ZWSP}@example.org` });
      await bob.call("vault_setup");
      const bobVault = (await bob.call("vault_vaults")).vaults[0].id;
      await bob.call("vault_place_add", { vault: bobVault, place: "https://sync.telvar.test" });

      await ann.call("vault_setup");
      const team = (await ann.call("vault_vault_create", { args: { name: `Team ${RLO}slaunam`, kind: "shared", color: null } })).id;
      await ann.call("vault_save", {
        args: {
          item: null,
          vault: team,
          kind: "login",
          fields: [
            { name: "title", value: `Invoice ${RLO}fdp.exe`, kind: "text" },
            { name: "username", value: `${RLO}moc.knabruoy@nna`, kind: "text" },
            { name: "password", value: "invoice-secret-1", kind: "secret" },
            { name: `custom:PIN${ZWSP}`, value: `12${ZWSP}34`, kind: "text" },
          ],
        },
      });

      await page.goto(ann.url);
      await visible(page, "No item selected", 30000);
      const nav = page.getByRole("navigation");
      const vaultRow = nav.locator("div.group", { hasText: "Team" });
      await readsAsHeld(vaultRow.locator(".truncate"), "Team ⟨U+202E⟩slaunam", "the sidebar");
      await vaultRow.getByRole("button").first().click();

      const row = page.getByRole("button", { name: /Invoice/ });
      await readsAsHeld(row.locator(".text-13"), "Invoice ⟨U+202E⟩fdp.exe", "the list row's title");
      await readsAsHeld(row.locator(".text-11"), "⟨U+202E⟩moc.knabruoy@nna", "the list row's username");
      await row.click();
      await readsAsHeld(page.locator(".text-20"), "Invoice ⟨U+202E⟩fdp.exe", "the detail's title");
      await readsAsHeld(page.locator("button.cursor-copy", { hasText: "moc.knabruoy" }).locator(".truncate"), "⟨U+202E⟩moc.knabruoy@nna", "the detail's username");
      await readsAsHeld(page.locator("button.cursor-copy", { hasText: "34" }).locator(".truncate"), "12⟨U+200B⟩34", "a custom field");
      await visible(page, "PIN⟨U+200B⟩");
      await snap("item");

      // The share picker lists a person whose name and address came from the server.
      await vaultRow.hover();
      await vaultRow.getByRole("button", { name: "Sync & sharing, settings" }).click();
      await page.getByRole("menuitem", { name: "Sync & sharing…" }).click();
      await visible(page, "Sync & sharing: Team ⟨U+202E⟩slaunam");
      await page.getByRole("combobox", { name: "Also sync it to" }).selectOption({ label: SERVER_LABEL });
      await button(page, "Add").click();
      await visible(page, "People in this vault", 60000);
      await page.getByRole("textbox", { name: "Name or email" }).fill("mal");
      const person = page.getByRole("button", { name: /example\.org/ });
      await readsAsHeld(person.locator(":scope > *").nth(0), "Mallory ⟨U+202E⟩trebor", "the share picker's name");
      await readsAsHeld(person.locator(":scope > *").nth(1), "bob⟨U+200B⟩@example.org", "the share picker's address");
      await snap("share-picker");

      // Nowhere in the window is a hidden character left to act.
      const left = await page.evaluate(() => /[\u200B\u202A-\u202E\u2066-\u2069]/u.test(document.body.innerText));
      check(!left, "no direction control or zero-width space is left in the window's text");
    },
  };
}
