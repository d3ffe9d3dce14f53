// Browser flows of the settings, approvals, sharing and vault sheets, each
// against a scripted backend (see flows.mjs, which runs them).
import { button, check, visible } from "./browser.mjs";

// The line with `text` is in the window where a person looks, not scrolled
// away in its sheet or covered: the element at its middle is its own.
async function seen(page, text) {
  const where = await page
    .getByText(text, { exact: true })
    .first()
    .evaluate((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 40), r.top + r.height / 2);
      return { top: r.top, bottom: r.bottom, height: innerHeight, own: hit !== null && el.contains(hit) };
    });
  check(where.own && where.bottom <= where.height, `"${text}" is in view: ${JSON.stringify(where)}`);
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// Waits for a recorded call of `cmd` that `pred` accepts, and answers it.
async function called(backend, cmd, pred = () => true, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const hit = backend.calls.filter((c) => c.cmd === cmd && pred(c.args)).pop();
    if (hit) return hit.args;
    if (Date.now() > end) throw new Error(`no ${cmd} call`);
    await sleep(50);
  }
}

const settingsQuiet = {
  vault_agent_access: { canFill: true, allowed: [], recent: [] },
  vault_ext_browsers: { browsers: [] },
  vault_grants: { grants: [], screenLocked: false },
  vault_browser_settings: {
    loginsVault: null,
    keysVault: null,
    walletVault: null,
    resolved: { logins: "v1", keys: "v1", wallet: null },
    vaults: [{ id: "v1", name: "Personal" }],
  },
  vault_ramp_status: { connected: false },
  vault_devices: { devices: [], thisDevice: "d0" },
  vault_backup_settings: { dir: "/home/me/backups", intervalDays: 7, keep: 10, lastAt: null, lastPath: null, lastError: null },
  vault_diagnostics: { outbox: 0, gaps: [], rejected: [], refusedByServer: null, accountId: "acc1", deviceId: "d0" },
};

const dialog = (page, name) => page.getByRole("dialog", { name });

export function sheetFlows({ unlockedStatus, openVault }) {
  return {
    async "settings: unlock, privacy, devices"({ page, snap, url, backend }) {
      let owner = false;
      let devices = [
        { deviceId: "d0", label: "This laptop", platform: "linux", createdAt: 1, revokedAt: null, verified: true, problem: null },
        { deviceId: "d1", label: "Old desk", platform: "linux", createdAt: 2, revokedAt: null, verified: true, problem: null },
        { deviceId: "d2", label: "Gone", platform: "linux", createdAt: 3, revokedAt: 4, verified: true, problem: null },
        { deviceId: "d3", label: "Odd", platform: "linux", createdAt: 5, revokedAt: null, verified: false, problem: null },
      ];
      Object.assign(backend.handlers, {
        ...openVault,
        ...settingsQuiet,
        vault_status: () => ({ ...unlockedStatus, unlockMode: owner ? "owner" : "password", touchIdAvailable: true, secureEnclave: true, deviceKey: "software", localOnly: true }),
        vault_switch_to_owner: () => {
          owner = true;
          return null;
        },
        vault_devices: () => ({ devices, thisDevice: "d0" }),
        vault_revoke_device: ({ deviceId }) => {
          devices = devices.map((d) => (d.deviceId === deviceId ? { ...d, revokedAt: Date.now() } : d));
          return null;
        },
      });
      await page.goto(url);
      await button(page, "Settings").click();
      const sheet = dialog(page, "Settings");
      await visible(page, "Type your password each time");
      check((await sheet.getByRole("radio").count()) === 4, "four unlock options before owner mode");
      await visible(page, "Not trusted: its certificate does not verify");
      check((await sheet.getByRole("button", { name: "Remove", exact: true }).count()) === 1, "only the other, live, trusted device has Remove");
      await snap("settings-top");

      await sheet.getByRole("radio").first().click();
      await visible(page, "Touch ID is on");
      await page.getByText("Type your password each time").waitFor({ state: "detached" });
      check((await sheet.getByRole("radio").count()) === 3, "three options in owner mode");

      await sheet.getByRole("button", { name: "Remove", exact: true }).click();
      await visible(page, 'Remove "Old desk"?');
      await button(page, "Remove").last().click();
      await visible(page, "Removed");
      await page.getByText(/^Removed \d/).first().waitFor();
      check((await called(backend, "vault_revoke_device")).deviceId === "d1", "the chosen device is removed");

      const switches = sheet.getByRole("switch");
      await sheet.getByRole("combobox").first().selectOption("90");
      check(JSON.parse(await page.evaluate(() => localStorage.getItem("telvar-vault:prefs:v1"))).clipboardSeconds === 90, "clear-after saved");
      check((await sheet.getByRole("combobox", { name: "Older than" }).count()) === 0, "no age choice while the warning is off");
      await switches.nth(2).click();
      const age = sheet.getByRole("combobox", { name: "Older than" });
      check((await age.locator("option").allTextContents()).join("|") === "180 days|1 year|2 years|3 years", "age choices");
      await age.selectOption("365");
      await called(backend, "vault_security", (a) => a.args.oldAfterDays === 365);
      await switches.nth(2).click();
      await called(backend, "vault_security", (a) => a.args.oldAfterDays === null);

      await button(page, "Join my main vault…").click();
      await visible(page, "Join my main vault");
      await visible(page, "For a vault you keep on a Telvar server and made on another device. This Mac's vaults move into it.");
    },

    async "settings: backups, export, import, restore, health, forget"({ page, snap, url, backend }) {
      let phase = "unlocked";
      // Import and restore answer once this is settled.
      let held = Promise.resolve();
      let settings = { ...settingsQuiet.vault_backup_settings };
      Object.assign(backend.handlers, {
        ...openVault,
        ...settingsQuiet,
        vault_status: () => (phase === "unlocked" ? { ...unlockedStatus, localOnly: true } : { phase, touchIdAvailable: false, servers: [] }),
        vault_backup_settings: ({ update }) => {
          if (update) {
            if (!update.dir.startsWith("/")) throw "Choose a full folder path, starting with /.";
            settings = { ...settings, ...update, keep: Math.min(100, Math.max(1, update.keep)) };
          }
          return settings;
        },
        vault_backup_now: ({ passphrase }) => {
          if (passphrase !== null && passphrase.length < 10) throw "Backup: the backup passphrase must be at least 10 characters";
          const path = passphrase ? "/home/me/backups/export-1.age" : "/home/me/backups/auto-1.age";
          if (!passphrase) settings = { ...settings, lastAt: Date.now(), lastPath: path };
          return { path };
        },
        vault_backup_passphrase: "tulip-orbit-candle-mirror",
        vault_reveal_backups: () => {
          throw "No file manager here.";
        },
        vault_import_csv: async ({ text }) => {
          if (!text.includes("password")) throw "The CSV has no password column.";
          await held;
          return { imported: 2, skipped: 1, source: "Bitwarden" };
        },
        vault_restore: async () => {
          await held;
          return { imported: 1, skipped: 0 };
        },
        vault_diagnostics: { outbox: 3, gaps: [{ device: "x" }], rejected: [], refusedByServer: [{ error: "too big" }], accountId: "acc1", deviceId: "d0" },
        vault_forget_device: () => {
          phase = "no-account";
          return { notRevoked: "the server is offline" };
        },
      });
      await page.goto(url);
      await button(page, "Settings").click();
      const keep = page.getByRole("spinbutton");
      await keep.fill("500");
      await button(page, "Save").click();
      await visible(page, "Saved");
      check((await keep.inputValue()) === "100", "the backend's correction shows");
      const folder = page.locator("label", { hasText: "Folder" }).locator("input");
      await folder.fill("relative/path");
      await button(page, "Save").click();
      await visible(page, "Choose a full folder path, starting with /.");
      check((await folder.inputValue()) === "relative/path", "a failed save keeps the form");
      await folder.fill("/home/me/backups");

      await button(page, "Back up now").click();
      await visible(page, "Backup saved");
      await page.getByText(/^Last automatic backup: .* — \/home\/me\/backups\/auto-1\.age$/).waitFor();
      await button(page, "Show in Finder").click();
      await visible(page, "No file manager here.");
      await button(page, "Show the automatic backup passphrase").click();
      await visible(page, "tulip-orbit-candle-mirror");
      const calls = backend.count("vault_backup_passphrase");
      await button(page, "Hide the automatic backup passphrase").click();
      await page.getByText("tulip-orbit-candle-mirror").waitFor({ state: "detached" });
      check(backend.count("vault_backup_passphrase") === calls, "hiding makes no call");

      const one = page.getByPlaceholder("Passphrase (at least 10 characters)");
      const again = page.getByPlaceholder("Again", { exact: true });
      const exports = () => backend.calls.filter((c) => c.cmd === "vault_backup_now" && c.args.passphrase !== null).length;
      await one.fill("123456789");
      await again.fill("12345678X");
      await button(page, "Export").click();
      await visible(page, "The passphrases do not match.");
      check(exports() === 0, "no call before the fields match");
      await again.fill("123456789");
      await button(page, "Export").click();
      await visible(page, "Backup: the backup passphrase must be at least 10 characters");
      check((await one.inputValue()) === "123456789", "a failed export keeps the fields");
      await one.fill("long enough pass");
      await again.fill("long enough pass");
      await button(page, "Export").click();
      await visible(page, "Exported to /home/me/backups/export-1.age");
      check((await one.inputValue()) === "" && (await again.inputValue()) === "", "export empties the fields");

      check(await button(page, "Import CSV").isDisabled(), "import waits for a file");
      // While an import or a restore runs, a line says what is happening.
      let release;
      const hold = () => (held = new Promise((ok) => (release = ok)));
      await page.getByLabel("CSV file").setInputFiles({ name: "p.csv", mimeType: "text/csv", buffer: Buffer.from("name,url,username,password\nA,https://a.com,ann,pw\nB,,bob,\"two\nlines\"\n") });
      hold();
      // Scrolled just far enough to see the button, as a person does: the
      // line below it comes into view by itself.
      await button(page, "Import CSV").evaluate((el) => el.scrollIntoView({ block: "end" }));
      await button(page, "Import CSV").click();
      await visible(page, "Importing 2 rows…");
      await seen(page, "Importing 2 rows…");
      await snap("importing");
      release();
      await visible(page, "Imported 2 from Bitwarden, skipped 1");
      await page.getByText("Importing 2 rows…").waitFor({ state: "detached" });
      await page.getByLabel("CSV file").setInputFiles({ name: "q.csv", mimeType: "text/csv", buffer: Buffer.from("name,url\nA,https://a.com\n") });
      await button(page, "Import CSV").click();
      await visible(page, "The CSV has no password column.");

      const age = Buffer.from(Array.from({ length: 40000 }, (_, i) => (i * 13) & 255));
      await page.getByLabel("Backup file").setInputFiles({ name: "b.age", mimeType: "application/octet-stream", buffer: age });
      hold();
      await button(page, "Restore backup").evaluate((el) => el.scrollIntoView({ block: "end" }));
      await button(page, "Restore backup").click();
      await visible(page, "Restoring the backup…");
      await seen(page, "Restoring the backup…");
      release();
      await visible(page, "Restored 1 item");
      const restore = await called(backend, "vault_restore");
      check(restore.passphrase === null && restore.data === age.toString("base64"), "the backup's bytes, no passphrase");

      await visible(page, "Changes waiting to sync: 3");
      await visible(page, "The server refused 1 change(s): too big");
      check((await page.getByText("Everything checks out.").count()) === 0, "problems listed");
      await visible(page, "account acc1 · device d0");
      await snap("backups");

      await button(page, "Forget this Mac").click();
      await visible(page, "Your vault is on this Mac only, so everything in it is lost for good, and the Emergency Kit cannot bring it back. Make a backup first.");
      await page.getByRole("alertdialog").getByRole("button", { name: "Forget this Mac" }).click();
      await visible(page, "The server could not be told (the server is offline). Remove it from Devices on another device.");
      await button(page, "OK").click();
      await visible(page, "Set up Telvar Vault");
    },

    async "approvals: AI-chat fill approved and declined, session, new card"({ page, snap, url, backend }) {
      const evil = '<img src=x onerror="window.__owned=1">Chat';
      let requests = [
        {
          requestId: "app1",
          chatTitle: "Billing chat",
          app: "Ledger",
          site: "bank.com",
          purpose: "pay the bill",
          field: "password",
          sensitive: true,
          allowed: false,
          candidates: [
            { vault: "v1", id: "p1", title: "Bank", username: "ann", shared: false },
            { vault: "t1", id: "s1", title: "Team bank", username: "ops", shared: true },
            { vault: "t1", id: "s2", title: "Team bank for the quarterly supplier payments and the payroll run of every subsidiary", username: "payroll", shared: true },
          ],
        },
        { requestId: "app2", chatTitle: "Docs chat", app: "Editor", site: "wiki.org", purpose: "", field: "totp", allowed: true, candidates: [{ vault: "v1", id: "w", title: "Wiki" }] },
        {
          kind: "browser",
          requestId: "ses",
          action: "session",
          chatTitle: evil,
          purpose: "book travel",
          site: "air.com",
          page: { title: "Air", address: { scheme: "https://", sub: "www.", domain: "air.com", path: "/book" } },
          sites: ["air.com", "hotel.com"],
          actions: ["fill", "cards"],
          hours: -5,
        },
        {
          kind: "browser",
          requestId: "fill",
          action: "fill",
          chatTitle: "Ops chat",
          site: "payroll.example.com",
          page: { title: "Sign in", address: { scheme: "https://", sub: "", domain: "payroll.example.com", port: ":8443", path: "/login" } },
          candidates: [{ vault: "t1", id: "s2", title: "Team bank for the quarterly supplier payments and the payroll run of every subsidiary", username: "payroll", match: 0 }],
        },
        {
          kind: "browser",
          requestId: "card",
          action: "new_card",
          chatTitle: "Shop chat",
          site: "shop.com",
          card: { rampConnected: true, base: "shop.com", limitCents: 2500, interval: "MONTHLY", sandbox: true, existing: "Shop card" },
        },
      ];
      const answered = (id) => (requests = requests.filter((r) => r.requestId !== id));
      Object.assign(backend.handlers, {
        ...openVault,
        vault_status: unlockedStatus,
        vault_fill_requests: () => ({ requests }),
        vault_fill_approve: ({ requestId }) => (answered(requestId), null),
        vault_fill_decline: ({ requestId }) => (answered(requestId), null),
        vault_browser_approve: ({ requestId, choice }) => {
          if (requestId === "card" && choice.limitCents == null) throw "Give the card a limit.";
          answered(requestId);
          return null;
        },
        vault_browser_decline: ({ requestId }) => (answered(requestId), null),
      });
      await page.goto(url);
      const cards = page.locator("[data-request]");
      await cards.first().waitFor();
      const order = await cards.evaluateAll((els) => els.map((e) => e.getAttribute("data-request")));
      check(order.join(",") === "ses,fill,card,app1,app2", `browser requests first: ${order}`);
      // A long login title stays inside its card.
      const insideCard = (id) =>
        page.locator(`[data-request="${id}"]`).evaluate((card) => {
          const box = card.getBoundingClientRect();
          const pick = card.querySelector("select").getBoundingClientRect();
          return pick.left >= box.left && pick.right <= box.right;
        });
      check(await insideCard("fill"), "the browser fill's drop-down stays inside its card");
      const fillAddress = await page.locator('[data-request="fill"] .font-mono').first().textContent();
      check(fillAddress === "https://payroll.example.com:8443/login", `the address line keeps the port: ${fillAddress}`);
      await page.locator('[data-request="fill"]').scrollIntoViewIfNeeded();
      await snap("long-title-browser");
      await page.locator('[data-request="fill"]').getByRole("button", { name: "Don't" }).click();
      await page.locator('[data-request="fill"]').waitFor({ state: "detached" });
      await visible(page, evil);
      check((await page.locator("img[src=x]").count()) === 0 && !(await page.evaluate(() => window.__owned)), "outside text stays text");
      await visible(page, "Fill with Touch ID");
      await visible(page, "Fill");
      await snap("requests");

      const app1 = page.locator('[data-request="app1"]');
      check((await app1.getByRole("switch").count()) === 0, "a sensitive request offers no standing approval");
      check((await app1.getByRole("checkbox").count()) === 0, "personal vault: no second confirmation");
      await app1.getByRole("combobox").selectOption("t1/s1");
      const fill = app1.getByRole("button", { name: "Fill with Touch ID" });
      check(await fill.isDisabled(), "shared vault waits for the second tick");
      await app1.getByRole("checkbox").check();
      // The tick was for that login: another shared login asks for it again.
      await app1.getByRole("combobox").selectOption("t1/s2");
      check(!(await app1.getByRole("checkbox").isChecked()) && (await fill.isDisabled()), "switching logins clears the second tick");
      check(await insideCard("app1"), "a long login title stays inside the card");
      await snap("long-title");
      await app1.getByRole("checkbox").check();
      await fill.click();
      await visible(page, "Filled password for Billing chat");
      const approve = await called(backend, "vault_fill_approve");
      check(approve.vault === "t1" && approve.item === "s2" && approve.confirmedTwice === true && approve.allow === false, JSON.stringify(approve));
      await app1.waitFor({ state: "detached" });

      const app2 = page.locator('[data-request="app2"]');
      await app2.getByRole("button", { name: "Don't fill" }).click();
      await app2.waitFor({ state: "detached" });
      check((await called(backend, "vault_fill_decline")).requestId === "app2", "declined");

      const ses = page.locator('[data-request="ses"]');
      const ok = ses.getByRole("button", { name: "Approve with Touch ID" });
      await ses.getByRole("button", { name: "Remove hotel.com" }).click();
      check(!(await ok.isDisabled()), "one site left");
      await ses.getByRole("checkbox", { name: "Fill saved logins" }).uncheck();
      await ses.getByRole("checkbox", { name: /Fill cards/ }).uncheck();
      check(await ok.isDisabled(), "no action left");
      await ses.getByRole("checkbox", { name: "Make and save new logins" }).check();
      check((await ses.getByRole("combobox").inputValue()) === "8", "a proposal of -5 hours is offered as 8 hours");
      const lengths = await ses.getByRole("combobox").locator("option").evaluateAll((os) => os.map((o) => Number(o.value)));
      check(lengths.every((h) => h === 0 || (h >= 0.25 && h <= 24)), `only 0.25 to 24 hours: ${lengths}`);
      await ses.getByRole("combobox").selectOption("24");
      await snap("session");
      await ok.click();
      await visible(page, `Session approved for ${evil}`);
      const choice = (await called(backend, "vault_browser_approve", (a) => a.requestId === "ses")).choice;
      check(JSON.stringify(choice) === JSON.stringify({ hours: 24, actions: ["create"], sites: ["air.com"] }), JSON.stringify(choice));

      const card = page.locator('[data-request="card"]');
      await visible(page, "shop.com already has a card (Shop card). Make a second one anyway.");
      await card.getByRole("textbox", { name: "Limit" }).fill("abc");
      await card.getByRole("button", { name: "Make card with Touch ID" }).click();
      await visible(page, "Give the card a limit.");
      check((await called(backend, "vault_browser_approve", (a) => a.requestId === "card")).choice.limitCents === null, "no number, no limit");
      await card.getByRole("textbox", { name: "Limit" }).fill("12.5");
      await card.getByRole("checkbox").check();
      await card.getByRole("button", { name: "Make card with Touch ID" }).click();
      await visible(page, "Done for Shop chat");
      const made = (await called(backend, "vault_browser_approve", (a) => a.requestId === "card" && a.choice.limitCents !== null)).choice;
      check(made.limitCents === 1250 && made.again === true, JSON.stringify(made));
      await page.locator("[data-request]").first().waitFor({ state: "detached" });
    },

    async "approvals: a session revoked in the browser settings"({ page, url, backend }) {
      let grants = [
        { id: "g1", chat: "Travel chat", actions: ["fill", "new_cards"], sites: ["air.com", "hotel.com"], until: null, uses: 0 },
        { id: "g2", chat: "Shop chat", actions: ["cards"], sites: ["shop.com"], until: Date.now() + 3600000, uses: 1, last: "filled shop.com" },
      ];
      let settings = { ...settingsQuiet.vault_browser_settings, vaults: [{ id: "v1", name: "Personal" }, { id: "t1", name: "Team", shared: true }] };
      Object.assign(backend.handlers, {
        ...openVault,
        ...settingsQuiet,
        vault_status: unlockedStatus,
        vault_ext_browsers: { browsers: [{ browser: "", version: "1.2", since: Date.now(), verified: false }] },
        vault_grants: () => ({ grants, screenLocked: true }),
        vault_grant_revoke: ({ id }) => ((grants = grants.filter((g) => g.id !== id)), null),
        vault_browser_settings: () => settings,
        vault_browser_settings_set: (a) => {
          if (a.walletVault) throw "Ramp cards cannot be saved in a shared vault.";
          settings = { ...settings, ...a, resolved: { ...settings.resolved, keys: a.keysVault ?? "v1" } };
          return null;
        },
        vault_ramp_status: { connected: true, sandbox: true, userEmail: "ann@x.com", defaultLimitCents: 5000, maxLimitCents: 25050, vault: "v1", item: "r" },
      });
      await page.goto(url);
      await button(page, "Settings").click();
      await visible(page, "Until revoked or Telvar Vault quits · used 0 times");
      await page.getByText(/ · used 1 time · last: filled shop\.com$/).waitFor();
      await visible(page, "Fill saved logins, Make Ramp cards");
      await visible(page, "This Mac is locked: sessions are paused.");
      await visible(page, "Not verified: it can only see whether Telvar Vault is locked.");
      await visible(page, "Connected to the Sandbox. Cards are for ann@x.com, $50.00 by default, at most $250.50 in a session.");
      await page.getByRole("button", { name: "Revoke" }).first().click();
      await page.getByText("Travel chat", { exact: true }).waitFor({ state: "detached" });
      check((await called(backend, "vault_grant_revoke")).id === "g1", "revoked by id");

      const keys = page.locator("label", { hasText: "API keys" }).getByRole("combobox");
      check((await keys.locator("option").first().textContent()) === "Default (Personal)", "default names the resolved vault");
      check((await keys.locator("option").allTextContents()).includes("Team (shared)"), "shared vaults marked");
      await keys.selectOption("t1");
      const set = await called(backend, "vault_browser_settings_set");
      check(set.keysVault === "t1" && set.loginsVault === null && set.walletVault === null, JSON.stringify(set));
      const wallet = page.locator("label", { hasText: "Ramp cards" }).getByRole("combobox");
      check((await wallet.locator("option").first().textContent()) === "Default (none)", "no resolved vault reads none");
      // A change that is not saved does not stay on screen.
      await wallet.selectOption("t1");
      await visible(page, "Ramp cards cannot be saved in a shared vault.");
      check((await wallet.inputValue()) === "", "the saved choice shows again");
    },

    async "captures and pages: save a capture, the look-alike two-press"({ page, snap, url, backend }) {
      let captures = [
        {
          id: "c1",
          username: "ann",
          address: { scheme: "https://", sub: "", domain: "mail.com", path: "/login" },
          newPassword: true,
          at: Date.now() - 60000,
          matches: [{ vault: "v1", id: "m1", title: "Mail", username: "ann", sameUser: true, writable: true }],
          vaults: [{ id: "v1", name: "Personal" }, { id: "v2", name: "Work" }],
          defaultVault: "v2",
        },
      ];
      let pages = [
        {
          id: "p1",
          url: "http://login.bank-secure.net/",
          title: "Bank",
          browser: "",
          address: { scheme: "http://", sub: "login.", domain: "bank-secure.net", path: "/", insecure: true },
          entries: [
            { vault: "v1", id: "b1", title: "Bank", username: "ann", sites: ["bank.com"], matches: false, already: false, writable: true },
            { vault: "v1", id: "b2", title: "Bank old", sites: ["bank-secure.net"], matches: true, already: true, writable: true },
          ],
        },
      ];
      Object.assign(backend.handlers, {
        ...openVault,
        vault_status: unlockedStatus,
        vault_captures: () => ({ captures }),
        vault_capture_save: ({ id }) => ((captures = captures.filter((c) => c.id !== id)), { saved: "Mail", updated: false }),
        vault_pages: () => ({ pages }),
        vault_page_add: ({ page: id }) => ((pages = pages.filter((p) => p.id !== id)), { added: true }),
      });
      await page.goto(url);
      await visible(page, "Update the password for ann?");
      await visible(page, "New password");
      const saveTo = page.getByRole("combobox", { name: "Save to" });
      check((await saveTo.inputValue()) === "v1/m1", "the same-user login is preselected");
      await saveTo.selectOption("new:v2");
      await visible(page, "Update the password for ann?");
      await visible(page, "Add this page from your browser");
      await visible(page, "This page is not encrypted (http). Do not type a password into it.");
      const scope = page.getByRole("combobox", { name: "Scope" });
      check((await scope.locator("option").allTextContents()).join("|") === "The whole site (bank-secure.net)|Only login.bank-secure.net|Only this address", "three scopes");
      await snap("banners");
      await button(page, "Save").click();
      await visible(page, "Saved Mail");
      const saved = await called(backend, "vault_capture_save");
      check(saved.vault === "v2" && saved.item === null, JSON.stringify(saved));

      await button(page, "Add to entry").click();
      await visible(page, "“Bank” is for bank.com, not bank-secure.net. A look-alike site can steal a password. Add it only if you are sure this page belongs to the same account.");
      check(backend.count("vault_page_add") === 0, "the first press sends nothing");
      await page.getByRole("combobox", { name: "Entry" }).selectOption("v1/b2");
      await button(page, "Add to entry").waitFor();
      await page.getByRole("combobox", { name: "Entry" }).selectOption("v1/b1");
      await button(page, "Add to entry").click();
      await snap("look-alike");
      await button(page, "Add it anyway").click();
      await visible(page, "Added to Bank");
      const add = await called(backend, "vault_page_add");
      check(add.unrelated === true && add.vault === "v1" && add.item === "b1" && add.scope === "domain", JSON.stringify(add));
    },

    async "new computer request approved with matching words"({ page, snap, url, backend }) {
      let requests = [
        { linkId: "l1", label: "", words: ["amber", "bridge", "cedar", "delta", "ember", "fjord"], check: "telvar-link:v1:one" },
        { linkId: "l2", label: "Studio", words: ["gale", "harbor", "iris", "jade", "kelp", "lumen"], check: "telvar-link:v1:two" },
      ];
      Object.assign(backend.handlers, {
        ...openVault,
        vault_status: unlockedStatus,
        vault_link_requests: () => ({ requests }),
        vault_link_approve: ({ linkId }) => ((requests = requests.filter((r) => r.linkId !== linkId)), null),
        vault_link_decline: ({ linkId }) => ((requests = requests.filter((r) => r.linkId !== linkId)), null),
      });
      await page.goto(url);
      await page.getByText("wants to open your vault").first().waitFor();
      await visible(page, "A new Mac");
      const adds = page.getByRole("button", { name: "Add a new Mac…" });
      await adds.first().click();
      await visible(page, "amber");
      await adds.first().click();
      await visible(page, "gale");
      check((await page.getByText("amber", { exact: true }).count()) === 0 && (await adds.count()) === 1, "one check view at a time");
      await button(page, "Back").click();
      check((await adds.count()) === 2 && backend.count("vault_link_approve") === 0, "Back sends nothing");
      // A request replaced under the same link id closes the view with a notice.
      await adds.first().click();
      await visible(page, "amber");
      requests = requests.map((r) => (r.linkId === "l1" ? { ...r, words: ["nova", "orbit", "pine", "quartz", "river", "stone"], check: "telvar-link:v1:other" } : r));
      await visible(page, "The new Mac's request changed while you compared its words. Compare them again.", 15000);
      check((await page.getByText("nova", { exact: true }).count()) === 0 && (await adds.count()) === 2, "the new words are not shown in the open view");
      await adds.first().click();
      await visible(page, "nova");
      await snap("words");
      await button(page, "The words match").click();
      await visible(page, "The new Mac is being set up");
      check((await called(backend, "vault_link_approve")).check === "telvar-link:v1:other", "the check of the words compared is sent back");
      await button(page, "Not me").click();
      await page.getByText("Studio", { exact: true }).waitFor({ state: "detached" });
    },

    async "vault create, rename and delete with the typed name; move an item"({ page, snap, url, backend }) {
      let vaults = [{ id: "v1", name: "Personal", kind: "personal" }];
      let items = [{ id: "i1", vault: "v1", kind: "login", title: "Example" }];
      Object.assign(backend.handlers, {
        ...openVault,
        vault_status: unlockedStatus,
        vault_vaults: () => ({ vaults }),
        vault_list: () => ({ items }),
        vault_item: ({ id }) => ({ id, vault: items.find((i) => i.id === id).vault, kind: "login", updated: 1, updatedBy: "me", revisions: 1, conflict: [], fields: [{ name: "title", value: "Example", kind: "text" }], history: [] }),
        vault_vault_create: ({ args }) => {
          vaults = [...vaults, { id: "v2", name: args.name, kind: args.kind, color: args.color ?? "" }];
          return { id: "v2" };
        },
        vault_vault_update: ({ vault, args }) => ((vaults = vaults.map((v) => (v.id === vault ? { ...v, ...args } : v))), null),
        vault_vault_delete: ({ vault, typedName }) => {
          if (typedName !== vaults.find((v) => v.id === vault).name) throw "Type the vault's name to delete it.";
          vaults = vaults.filter((v) => v.id !== vault);
          items = items.filter((i) => i.vault !== vault);
          return { backup: "/home/me/backups/before-delete-1.age" };
        },
        vault_move_item: ({ id, target }) => {
          items = items.map((i) => (i.id === id ? { ...i, id: "i2", vault: target } : i));
          return { id: "i2" };
        },
      });
      await page.goto(url);
      await button(page, "New vault").click();
      await page.getByPlaceholder("Work, Router keys, Wallet…").fill("   ");
      await button(page, "Make vault").click();
      await visible(page, "Give the vault a name.");
      check(backend.count("vault_vault_create") === 0, "a blank name sends nothing");
      await page.getByPlaceholder("Work, Router keys, Wallet…").fill("  Work  ");
      await page.getByRole("button", { name: "#e08a3c" }).click();
      await page.getByRole("radio", { name: /^Wallet/ }).check();
      await snap("new-vault");
      await button(page, "Make vault").click();
      await visible(page, 'Made "Work"');
      const made = await called(backend, "vault_vault_create");
      check(made.args.name === "Work" && made.args.kind === "wallet" && made.args.color === "#e08a3c", JSON.stringify(made));

      await page.getByText("Example", { exact: true }).first().click().catch(() => {});
      await page.getByRole("navigation").getByText("All items", { exact: true }).click();
      await page.getByText("Example", { exact: true }).first().click();
      await button(page, "Move to another vault").click();
      await visible(page, 'Move "Example"');
      await visible(page, "Wallet");
      await button(page, "Move").click();
      await visible(page, "Moved to Work");
      const moved = await called(backend, "vault_move_item");
      check(moved.vault === "v1" && moved.target === "v2", JSON.stringify(moved));

      const openSettings = async (name) => {
        const row = page.getByRole("navigation").locator("div.group", { hasText: name });
        await row.hover();
        await row.getByRole("button", { name: "Sync & sharing, settings" }).click();
        await page.getByRole("menuitem", { name: "Vault settings…" }).click();
        await visible(page, "Vault settings");
      };
      await openSettings("Personal");
      await visible(page, "The vault made at setup cannot be deleted.");
      await button(page, "Cancel").click();
      await openSettings("Work");
      await visible(page, "1 item");
      await page.getByPlaceholder("Work, Router keys, Wallet…").fill("Work stuff");
      await button(page, "Save").click();
      await visible(page, "Vault saved");
      check((await called(backend, "vault_vault_update")).args.name === "Work stuff", "renamed");
      await openSettings("Work stuff");
      await button(page, "Delete vault…").click();
      await visible(page, "Keep it");
      const typed = page.getByRole("textbox", { name: "Vault name" });
      const del = button(page, "Delete for good");
      await typed.fill("work stuff");
      check(await del.isDisabled(), "letter case must match");
      await typed.fill(" Work stuff ");
      await snap("delete");
      await del.click();
      await visible(page, "Deleted. Backup: before-delete-1.age");
      check((await called(backend, "vault_vault_delete")).typedName === "Work stuff", "the trimmed name is sent");

      // Renaming keeps a kind the sheet does not offer.
      vaults = [...vaults, { id: "o1", name: "Odds", kind: "other" }];
      await page.getByRole("navigation").getByText("Odds", { exact: true }).waitFor();
      // Renaming keeps a kind the sheet does not offer.
      await openSettings("Odds");
      await page.getByPlaceholder("Work, Router keys, Wallet…").fill("Odds and ends");
      await button(page, "Save").click();
      await visible(page, "Vault saved");
      const odd = await called(backend, "vault_vault_update", (a) => a.vault === "o1");
      check(odd.args.name === "Odds and ends" && odd.args.kind === "other", JSON.stringify(odd));

    },

    async "sync and sharing: places, join offer, people, invitation"({ page, snap, url, backend }) {
      let places = [{ place: "local", kind: "local", label: "This Mac", home: false, connected: true, reachable: true }];
      let members = [
        { account: "me", name: "Ann", me: true, role: "owner", fingerprint: "aaaa bbbb cccc dddd", verified: true },
        { account: "b", name: "Bob", role: "editor", fingerprint: "1111 2222 3333 4444", verified: false },
      ];
      let invitations = [{ vault: "sv", vaultName: "Family", owner: { name: "Cleo", fingerprint: "9999 8888 7777 6666" }, role: "viewer", people: 1, requireVerified: true, words: ["one", "two", "three", "four", "five", "six"] }];
      Object.assign(backend.handlers, {
        ...openVault,
        vault_status: unlockedStatus,
        vault_places: () => ({ owner: true, shared: false, localAvailable: false, places, servers: [{ place: "srv-a", id: "a", label: "Home", connected: true }, { place: "srv-b", id: "b", label: "Work", connected: false }] }),
        vault_place_add: ({ place }) => {
          if (place === "srv-b")
            throw {
              error: "That server already has a different Telvar Vault account for you, made on another device. To use it here, choose Join that vault instead: this Mac's vaults move into it. Or keep this vault on this Mac only.",
              code: "different-account",
            };
          places = [...places, { place, kind: "server", label: "Home", connected: true, reachable: true }];
          return { copied: 1 };
        },
        vault_members: () => ({ role: "owner", requireVerified: false, orgRequires: false, members, removed: [{ account: "z", name: "" }] }),
        vault_directory: ({ query }) => ({
          people: [
            { account: { accountId: "b" }, name: "Bob", email: "bob@x", contact: "verified", words: [] },
            { account: { accountId: "d" }, name: "Dana", email: "dana@x", contact: "changed", words: ["red", "green", "blue", "cyan", "gold", "gray"] },
          ].filter((p) => p.name.toLowerCase().includes(query.toLowerCase())),
        }),
        vault_contact_pin: null,
        vault_share: ({ people }) => ((members = [...members, { account: "d", name: people[0].name, role: people[0].role, fingerprint: "", verified: true }]), null),
        vault_member_role: null,
        vault_invitations: () => ({ invitations }),
        vault_accept: ({ vault }) => ((invitations = invitations.filter((i) => i.vault !== vault)), null),
      });
      await page.goto(url);
      await button(page, "Review").waitFor();
      await page.getByText(" shared ", { exact: false }).first().waitFor();
      await page.getByRole("navigation").getByText("Personal", { exact: true }).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Sync & sharing…" }).click();
      await visible(page, "Sync & sharing: Personal");
      await visible(page, "Sync this vault to a Telvar server first. Then you can share it with people on that server.");
      check((await page.getByRole("button", { name: "Stop keeping it here" }).count()) === 0, "one place: no remove");
      const add = page.getByRole("combobox", { name: "Also sync it to" });
      await add.selectOption("srv-b");
      await button(page, "Add").click();
      await button(page, "Join that vault instead…").waitFor();
      await add.selectOption("srv-a");
      await button(page, "Add").click();
      await visible(page, "Copied 1 change there");
      check((await button(page, "Join that vault instead…").count()) === 0, "a new add withdraws the offer");
      await visible(page, "People in this vault");
      check((await page.getByRole("button", { name: "Stop keeping it here" }).count()) === 2, "two places: remove buttons");
      await visible(page, "Removed: someone");
      await visible(page, "Words not compared");

      await page.getByRole("textbox", { name: "Name or email" }).fill("a");
      await page.getByRole("button", { name: /^Dana/ }).click();
      check((await page.getByRole("button", { name: /^Bob/ }).count()) === 0, "members are not offered again");
      await visible(page, "red");
      const share = button(page, "Share");
      check(await share.isDisabled(), "changed keys wait for the tick");
      await page.getByRole("checkbox", { name: "The words match" }).check();
      await snap("people");
      await share.click();
      await visible(page, "Shared with Dana");
      const order = backend.calls.map((c) => c.cmd).filter((c) => c === "vault_contact_pin" || c === "vault_share");
      check(order.join(",") === "vault_contact_pin,vault_share", `pinned first: ${order}`);
      await page.keyboard.press("Escape");

      await button(page, "Review").click();
      await visible(page, 'Cleo shared "Family"');
      await visible(page, "1 person in it. You can view it.");
      const accept = button(page, "Accept");
      check(await accept.isDisabled(), "required words wait for the tick");
      await page.getByRole("checkbox", { name: "The words match" }).check();
      await accept.click();
      await visible(page, "Added to your vaults");
      check((await called(backend, "vault_accept")).verified === true, "accepted as compared");
    },

    async "merge duplicates and join the main vault"({ page, snap, url, backend }) {
      const fields = {
        a: [["title", "Site"], ["username", "ann"], ["password", "abc", "secret"], ["totp", "JBSWY3DPEHPK3PXP", "totp"], ["notes", "door 4711", "notes"], ["urls", "a.com"]],
        b: [["title", "Site 2"], ["username", "bob"], ["password", "abc", "secret"], ["totp", "KRSXG5CTMVRXEZLU", "totp"], ["notes", "", "notes"], ["urls", "b.com"]],
      };
      let releaseApply = null;
      Object.assign(backend.handlers, {
        ...openVault,
        vault_status: { ...unlockedStatus, localOnly: true },
        vault_duplicates: { groups: [[{ id: "a", vault: "v1", title: "Site" }, { id: "b", vault: "v1", title: "Site 2" }]] },
        vault_item: ({ id }) => ({ id, vault: "v1", kind: "login", fields: fields[id].map(([name, value, kind]) => ({ name, value, kind: kind ?? "text" })) }),
        vault_assist_preview: { prompt: "entries: Site (ann), Site 2 (bob)" },
        vault_assist_send: ({ shown }) => {
          if (shown !== "entries: Site (ann), Site 2 (bob)") throw "The entries changed since the request was shown. Look at it again.";
          return { keep: "b", picks: { username: "a" }, reason: "" };
        },
        vault_merge: null,
        vault_merge_preview: ({ password, secretKey }) => {
          if (password.trim().split(/\s+/).length < 12 && !secretKey) throw "That Emergency Kit is an older one: type its Secret Key too.";
          return { moves: [{ name: "Personal", items: 1, deleted: 0 }], mainVaults: [], serverLabel: "Dev", unmovable: 1, drafts: false };
        },
        vault_merge_apply: () => {
          if (releaseApply) return { copied: 1 };
          return new Promise((_, fail) => (releaseApply = () => fail("That took too long. Type your main vault's Emergency Kit again.")));
        },
        vault_merge_cancel: null,
      });
      await page.goto(url);
      await page.getByRole("navigation").getByText("Security", { exact: true }).click();
      await page.getByText("1 group of duplicate logins", { exact: true }).click();
      await button(page, "Merge…").click();
      await visible(page, "Merge logins");
      await visible(page, "Fields that differ");
      check((await page.getByText("Websites, joined").count()) === 1, "websites joined");
      check((await page.getByText("••••••••••••", { exact: true }).count()) === 2, "the one-time codes' setup keys are hidden");
      check((await page.getByText("•••••••••", { exact: true }).count()) === 1, "the notes are hidden");
      check((await page.getByText("JBSWY3DPEHPK3PXP").count()) === 0 && (await page.getByText("door 4711").count()) === 0, "nothing hidden in clear");
      await page.getByRole("switch").click();
      await visible(page, "JBSWY3DPEHPK3PXP");
      await visible(page, "door 4711");
      await page.getByRole("switch").click();
      check((await page.getByText("••••••••", { exact: true }).count()) === 0, "equal passwords are not listed");
      await button(page, "Suggest…").click();
      await visible(page, "This is everything the model gets");
      await button(page, "Send").click();
      await visible(page, "The model picked these values.");
      await snap("merge");
      await button(page, "Merge").click();
      await visible(page, "Merged 2 logins");
      const merge = (await called(backend, "vault_merge")).args;
      check(merge.keep === "b" && merge.picks.username === "a" && merge.picks.title === "b" && merge.ids.join() === "a,b", JSON.stringify(merge));

      await button(page, "Settings").click();
      await button(page, "Join my main vault…").click();
      const phrase = page.locator("textarea");
      await phrase.fill("oldcode");
      const cont = button(page, "Continue");
      await page.getByPlaceholder("KM1-XXXX-XXXX-…").waitFor();
      check(await cont.isDisabled(), "a recovery code waits for its Secret Key");
      await phrase.fill("a b c d e f g h i j k l");
      check((await page.getByPlaceholder("KM1-XXXX-XXXX-…").count()) === 0, "12 words hide the Secret Key");
      await cont.click();
      await visible(page, "From this Mac");
      await visible(page, "1 item was made by a newer Telvar Vault and cannot move. Update Telvar first to keep them.");
      check((await called(backend, "vault_merge_preview")).secretKey === null, "no Secret Key with a phrase");
      await snap("join-preview");
      await button(page, "Join my main vault").click();
      await page.getByText(/^1 item moves into your main vault/).waitFor();
      await page.getByRole("alertdialog").getByRole("button", { name: "Join" }).click();
      // While the move runs the sheet cannot be closed; its failure is shown.
      await visible(page, "Moving…");
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").getByRole("button", { name: "Close" }).click();
      await sleep(200);
      check(await dialog(page, "Join my main vault").isVisible(), "the sheet stays open while moving");
      check(backend.count("vault_merge_cancel") === 0, "nothing is cancelled while moving");
      releaseApply();
      await visible(page, "That took too long. Type your main vault's Emergency Kit again.");
      await snap("join-failed");
      await button(page, "Join my main vault").click();
      await page.getByRole("alertdialog").getByRole("button", { name: "Join" }).click();
      await visible(page, "Moved 1 item into your main vault");
      check(backend.count("vault_merge_cancel") === 0, "a finished join does not cancel");
    },
  };
}
