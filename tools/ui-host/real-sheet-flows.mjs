// Browser flows of the vault sheet and the backup settings against the real
// dispatcher (see real-flows.mjs, which runs them with a fresh HOME each).
import { existsSync, readFileSync } from "node:fs";
import { button, check, visible } from "./browser.mjs";

// From the set-up screen: create the vault, check the kit's words and open
// the main screen (within `timeout` ms); answers the words.
export async function createVault(page, kitWords, timeout) {
  await button(page, "Create my vault").click();
  const words = await kitWords(page);
  await button(page, "I wrote them down").click();
  await page.getByRole("textbox", { name: "Recovery phrase" }).fill(words.join(" "));
  await button(page, "Open my vault").click();
  await visible(page, "No item selected", timeout);
  return words;
}

export async function setUp(page, url, kitWords) {
  await page.goto(url);
  return createVault(page, kitWords, 60000);
}

const vaultRow = (page, name) => page.getByRole("navigation").locator("div.group", { hasText: name });

export function realSheetFlows({ kitWords }) {
  return {
    async "vault sheet: make, rename and delete with the typed name"({ page, snap, url }) {
      await setUp(page, url, kitWords);
      await button(page, "New vault").click();
      await page.getByPlaceholder("Work, Router keys, Wallet…").fill("  Router keys ");
      await button(page, "Make vault").click();
      await visible(page, 'Made "Router keys"', 30000);
      await vaultRow(page, "Router keys").waitFor();
      await snap("made");

      const openSettings = async (name) => {
        await vaultRow(page, name).hover();
        await vaultRow(page, name).getByRole("button", { name: "Sync & sharing, settings" }).click();
        await page.getByRole("menuitem", { name: "Vault settings…" }).click();
        await visible(page, "Vault settings");
      };
      await openSettings("Router keys");
      await page.getByPlaceholder("Work, Router keys, Wallet…").fill("Work network");
      await button(page, "Save").click();
      await visible(page, "Vault saved", 30000);
      await vaultRow(page, "Work network").waitFor();

      await openSettings("Work network");
      await visible(page, "0 items");
      await button(page, "Delete vault…").click();
      const typed = page.getByRole("textbox", { name: "Vault name" });
      await typed.fill("work network");
      check(await button(page, "Delete for good").isDisabled(), "letter case must match");
      await typed.fill("Work network");
      await snap("delete");
      await button(page, "Delete for good").click();
      await page.getByText(/^Deleted\. Backup: .+\.age$/).waitFor({ timeout: 60000 });
      await vaultRow(page, "Work network").waitFor({ state: "detached" });
    },

    async "backups: import a CSV, back up now, export with a passphrase, restore it"({ page, snap, url }) {
      await setUp(page, url, kitWords);
      await button(page, "Settings").click();
      await visible(page, "Changes waiting to sync: 0", 30000);
      await visible(page, "Everything checks out.");

      await page.getByLabel("CSV file").setInputFiles({
        name: "export.csv",
        mimeType: "text/csv",
        buffer: Buffer.from("name,url,username,password,note\nExample,https://example.com/login,ann,pw-one-1,\nMail,https://mail.example.org,bob,pw-two-2,\n"),
      });
      await button(page, "Import CSV").click();
      await page.getByText(/^Imported 2 from /).waitFor({ timeout: 60000 });

      await button(page, "Back up now").click();
      await visible(page, "Backup saved", 60000);
      const line = await page.getByText(/^Last automatic backup: .* — \/.+\.age$/).textContent();
      const auto = line.slice(line.indexOf(" — ") + 3);
      check(existsSync(auto), `the backup is written: ${auto}`);
      check(readFileSync(auto, "latin1").startsWith("age-encryption.org/v1"), "an age file");

      const one = page.getByPlaceholder("Passphrase (at least 10 characters)");
      const again = page.getByPlaceholder("Again", { exact: true });
      await one.fill("short pw");
      await again.fill("short pw");
      await button(page, "Export").click();
      await page.getByText(/^Backup: /).waitFor({ timeout: 30000 });
      await one.fill("a long export passphrase");
      await again.fill("a long export passphrase");
      await button(page, "Export").click();
      const exported = (await page.getByText(/^Exported to \//).textContent({ timeout: 60000 })).slice("Exported to ".length);
      check(existsSync(exported), "the export is written");

      await page.getByLabel("Backup file").setInputFiles(exported);
      await button(page, "Restore backup").click();
      await page.getByText(/^Backup: /).waitFor({ timeout: 60000 });
      await page.getByPlaceholder("Passphrase (empty for an automatic backup of this account)").fill("a long export passphrase");
      await button(page, "Restore backup").click();
      await visible(page, "Restored 0 items, 2 already here", 60000);
      await snap("restored");
      await page.keyboard.press("Escape");
      await visible(page, "Example");
      await visible(page, "Mail");
    },
  };
}
