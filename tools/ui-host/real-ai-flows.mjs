// Browser flows of AI-chat approvals, captured logins and added pages against
// the real dispatcher (see real-flows.mjs, which runs them with a fresh HOME,
// agent world and owner-check stand-in each). Requests are queued at the
// development agent; their answers are read back from its log and queues.
import { spawn, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { button, check, visible, waitFor } from "./browser.mjs";
import { setUp } from "./real-sheet-flows.mjs";


const HOUR_MS = 3_600_000;

async function saveLogin(machine, title, username, password, site) {
  await machine.call("vault_save", {
    args: {
      item: null,
      kind: "login",
      fields: [
        { name: "title", value: title, kind: "text" },
        { name: "username", value: username, kind: "text" },
        { name: "password", value: password, kind: "secret" },
        { name: "urls", value: site, kind: "url" },
      ],
    },
  });
}

async function itemNamed(machine, title) {
  const { items } = await machine.call("vault_list");
  const row = items.find((i) => i.title === title && !i.deleted);
  check(row, `the item "${title}" is listed`);
  return machine.call("vault_item", { vault: row.vault, id: row.id });
}
const fieldOf = (item, name) => item.fields.find((f) => f.name === name)?.value;

// The bodies the agent received on `path`, oldest first.
const logged = async (world, where) => (await world({ op: "log", path: where })).entries.map((e) => e.body);
const answerTo = async (world, requestId) =>
  (await logged(world, "/api/vault/fill-result")).find((b) => b.requestId === requestId);
const queueState = async (world, kind, id) => (await world({ op: "queue", kind })).items.find((i) => i.id === id)?.state;

// The reasons the owner was asked to confirm, as the stand-in noted them.
function ownerChecks(machine) {
  try {
    return readFileSync(path.join(machine.home, "run", "owner-checks"), "utf8").split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

// The open page's tab, as the browser extension would report it to the agent.
async function browserTab(world, url, title, tabId) {
  await world({ op: "browser_answer", browserOp: "inspect", answer: { ok: true, result: { url, title, tabId } } });
  await world({ op: "browser_answer", browserOp: "fill", answer: { ok: true, result: { filled: 2 } } });
}

const chatRequest = (fields) => ({
  chatId: "chat-trip",
  chatTitle: "Trip planner",
  person: "",
  expiresAt: Date.now() + 10 * 60_000,
  sensitive: false,
  ...fields,
});

// A window manager and a GTK window with a focused password entry on the
// session's display; the entry logs "ready" and its length after each change.
async function fillTarget(session, home, fillApp, stops) {
  check(fillApp, "app fills need --fill-app (the GTK entry window)");
  const env = { ...process.env, DISPLAY: session.DISPLAY, HOME: home, NO_AT_BRIDGE: "1" };
  const start = (cmd, args) => {
    const child = spawn(cmd, args, { stdio: "ignore", env });
    stops.push(() => child.exitCode === null && child.kill("SIGTERM"));
  };
  start("openbox", ["--sm-disable"]);
  const managed = () => spawnSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env, encoding: "utf8" }).stdout?.includes("window id");
  await waitFor(async () => managed(), "the window manager");
  const log = path.join(home, "entry.log");
  start(fillApp, ["--focus", "password", "--log", log]);
  const read = () => {
    try {
      return readFileSync(log, "utf8");
    } catch {
      return "";
    }
  };
  await waitFor(async () => read().includes("ready"), "the password entry window");
  return read;
}

async function openSettings(page) {
  await button(page, "Settings").click();
  await visible(page, "Agent access", 30000);
}

export function realAiFlows({ kitWords, fillApp }) {
  return {
    async "AI chat: a browser fill approved; an app fill and a blocked browser fill declined"({ page, snap, url, machine, world }) {
      await setUp(page, url, kitWords);
      await saveLogin(machine, "Example", "ann@example.com", "pw-Example-42", "example.com");
      await browserTab(world, "https://www.example.com/login", "Sign in · Example", 7);
      await world({
        op: "fill_add",
        fill: chatRequest({
          requestId: "app-1",
          chatId: "chat-mail",
          chatTitle: "Mail helper",
          site: "example.com",
          field: "password",
          app: "Mail",
          purpose: "Check the inbox",
        }),
      });
      await world({
        op: "fill_add",
        fill: chatRequest({
          requestId: "web-1",
          action: "fill",
          target: "browser",
          site: "example.com",
          field: "password",
          runtimeId: "rt-1",
          tabId: 7,
          usernameRef: "e12",
          passwordRef: "e13",
          purpose: "Sign in to book the flight",
        }),
      });

      // A request whose page cannot be inspected can only be declined.
      await world({
        op: "fill_add",
        fill: chatRequest({ requestId: "web-0", action: "fill", target: "browser", site: "example.com", field: "password", passwordRef: "e13" }),
      });

      const banner = page.getByLabel("Requests from AI chats");
      const blocked = banner.locator("[data-request=web-0]");
      await blocked.getByText("This request names no browser.").waitFor({ timeout: 30000 });
      check(await button(blocked, "Fill with Touch ID").isDisabled(), "a page that cannot be inspected cannot be filled");
      await button(blocked, "Don't").click();
      await blocked.waitFor({ state: "detached" });
      await waitFor(async () => (await answerTo(world, "web-0"))?.ok === false, "the browser decline to reach the agent");
      check((await answerTo(world, "web-0")).error === "The person said no in Telvar Vault. Do not ask again in this turn.", "the browser decline's text");

      const web = banner.locator("[data-request=web-1]");
      const app = banner.locator("[data-request=app-1]");
      await web.getByText("asks to fill a login").waitFor({ timeout: 30000 });
      await app.getByText("asks to fill the password for").waitFor();
      const order = await banner.locator("[data-request]").evaluateAll((els) => els.map((e) => e.dataset.request));
      check(order.join() === "web-1,app-1", `the browser card stands above the app row, not ${order}`);
      check((await web.getByRole("combobox", { name: "Login" }).inputValue()).length > 0, "the matching login is chosen");
      await web.getByText("www.").first().waitFor();
      await snap("requests");

      await app.getByRole("button", { name: "Don't fill" }).click();
      await app.waitFor({ state: "detached" });
      await waitFor(async () => await answerTo(world, "app-1"), "the decline to reach the agent");
      const declined = await answerTo(world, "app-1");
      check(declined.ok === false, "a decline answers not ok");
      check(declined.error === "The person said no in Telvar Vault. Do not ask again in this turn.", `decline text: ${declined.error}`);
      check(ownerChecks(machine).length === 0, "declining asks no owner check");

      await button(web, "Fill with Touch ID").click();
      await visible(page, "Done for Trip planner", 30000);
      await web.waitFor({ state: "detached" });
      const fills = (await logged(world, "/api/vault/browser")).filter((b) => b.op?.op === "fill");
      check(fills.length === 1, `one fill reached the browser, not ${fills.length}`);
      const sent = Object.fromEntries(fills[0].op.items.map((i) => [i.ref, i.value]));
      check(sent.e12 === "ann@example.com" && sent.e13 === "pw-Example-42", "the login's username and password are filled");
      check(fills[0].op.host === "www.example.com" && fills[0].op.tabId === 7 && fills[0].runtimeId === "rt-1", "into the inspected tab");
      const answered = await answerTo(world, "web-1");
      check(answered?.ok === true && answered.result?.filled === 2 && answered.result?.item === "Example", "the chat hears it was filled");
      check(!JSON.stringify(answered).includes("pw-Example-42"), "the chat never sees the password");
      check(ownerChecks(machine).join() === 'fill for "Trip planner" on www.example.com', `the owner confirmed the fill: ${ownerChecks(machine)}`);
      check((await queueState(world, "fill", "web-1")) === "done", "the request is answered");
      await snap("filled");

      await openSettings(page);
      const access = page.getByRole("region", { name: "Agent access" });
      await access.getByText(/ of Example .*for Trip planner/).waitFor();
      await access.getByText("Recent fills", { exact: true }).scrollIntoViewIfNeeded();
      await snap("recent-fills");
    },

    async "AI chat: an app fill approved for 15 minutes, filled again without asking, then revoked"({ page, snap, url, machine, world, session }) {
      await setUp(page, url, kitWords);
      await saveLogin(machine, "Shop", "ann", "s3cret-pw!", "shop.example");
      const stops = [];
      try {
        const entryLog = await fillTarget(session, machine.home, fillApp, stops);
        const ask = (requestId) =>
          world({
            op: "fill_add",
            fill: chatRequest({ requestId, chatId: "chat-mail", chatTitle: "Mail helper", site: "shop.example", field: "password", app: "EntryTest" }),
          });
        const banner = page.getByLabel("Requests from AI chats");
        await ask("app-1");
        const row = banner.locator("[data-request=app-1]");
        await row.getByText("asks to fill the password for").waitFor({ timeout: 30000 });
        await row.getByRole("switch").click();
        check((await row.getByRole("switch").getAttribute("aria-checked")) === "true", "the 15-minute approval is switched on");
        await snap("app-fill");
        await button(row, "Fill with Touch ID").click();
        await visible(page, "Filled password for Mail helper", 30000);
        await waitFor(async () => entryLog().includes("changed 10"), "the password to be typed into the app");
        await waitFor(async () => await answerTo(world, "app-1"), "the first fill's answer");
        const first = await answerTo(world, "app-1");
        check(first?.ok === true && first.result?.app === "entrytest" && first.result?.item === "Shop", `the chat hears it was filled: ${JSON.stringify(first)}`);
        check(!JSON.stringify(first).includes("s3cret-pw!"), "the chat never sees the password");
        check(ownerChecks(machine).join() === 'fill password for "Mail helper"', `the owner confirmed the fill: ${ownerChecks(machine)}`);

        await ask("app-2");
        const again = banner.locator("[data-request=app-2]");
        await button(again, "Fill").waitFor({ timeout: 30000 });
        await snap("allowed");
        await button(again, "Fill").click();
        await waitFor(async () => entryLog().includes("changed 20"), "the second fill to be typed");
        await waitFor(async () => (await answerTo(world, "app-2"))?.ok === true, "the second fill's answer");
        check(ownerChecks(machine).length === 1, "the standing approval asks no second owner check");

        await openSettings(page);
        const access = page.getByRole("region", { name: "Agent access" });
        await access.getByText(/may fill without asking until/).waitFor();
        await access.scrollIntoViewIfNeeded();
        await snap("agent-access");
        await button(access, "Revoke").click();
        await access.getByText(/may fill without asking until/).waitFor({ state: "detached" });
        check((await machine.call("vault_agent_access")).allowed.length === 0, "the approval is gone");
        await page.keyboard.press("Escape");
        await ask("app-3");
        await button(banner.locator("[data-request=app-3]"), "Fill with Touch ID").waitFor({ timeout: 30000 });
      } finally {
        for (const stop of stops.reverse()) stop();
      }
    },

    async "AI chat: a session granted for the chosen hours, then revoked"({ page, snap, url, machine, world }) {
      await setUp(page, url, kitWords);
      await world({
        op: "fill_add",
        fill: chatRequest({
          requestId: "session-1",
          action: "session",
          target: "browser",
          site: "www.example.com",
          sites: ["www.example.com", "travel-example.org"],
          actions: ["fill", "create", "keys"],
          hours: 3,
          purpose: "Book the whole trip",
        }),
      });
      const card = page.getByLabel("Requests from AI chats").locator("[data-request=session-1]");
      await card.getByText("asks to approve a session").waitFor({ timeout: 30000 });
      const hours = card.getByRole("combobox", { name: "How long" });
      // The chat proposes a duration the list lacks: it is shown, not a blank choice.
      check((await hours.locator("option:checked").textContent()) === "3 hours", "the chat's proposal is shown first");
      await card.getByRole("checkbox", { name: "Save API keys" }).uncheck();
      await card.getByRole("button", { name: "Remove travel-example.org" }).click();
      await hours.selectOption({ label: "1 hour" });
      await snap("session");
      const approvedAt = Date.now();
      await button(card, "Approve with Touch ID").click();
      await visible(page, "Session approved for Trip planner", 30000);

      const answered = await answerTo(world, "session-1");
      check(answered?.ok === true, "the chat hears the session was approved");
      // A session covers the exact host the chat named, not the other hosts of its base domain.
      check(answered.result.sites.join() === "www.example.com", `only the kept site: ${answered.result.sites}`);
      check(answered.result.actions.join() === "fill,create", `only the ticked actions: ${answered.result.actions}`);
      const until = answered.result.until;
      check(Math.abs(until - (approvedAt + HOUR_MS)) < 10 * 60_000, `the session ends after the chosen hour, not at ${new Date(until).toISOString()}`);
      check(ownerChecks(machine).join() === 'session for "Trip planner"', `the owner confirmed the session: ${ownerChecks(machine)}`);
      const { grants } = await machine.call("vault_grants");
      check(grants.length === 1 && grants[0].chat === "Trip planner" && grants[0].until === until, "the grant is held");

      await openSettings(page);
      const section = page.getByRole("region", { name: "Telvar Vault in the browser" });
      await section.getByText("www.example.com", { exact: true }).waitFor();
      check((await section.getByText("travel-example.org").count()) === 0, "the removed site is not granted");
      await section.getByText("Trip planner", { exact: true }).scrollIntoViewIfNeeded();
      await snap("granted");
      await button(section, "Revoke").click();
      await visible(page, "None. A chat asks for one before a long piece of work.", 30000);
      check((await machine.call("vault_grants")).grants.length === 0, "the grant is gone");
      await snap("revoked");
    },

    async "captured logins: a new login saved, then its new password updated"({ page, snap, url, machine, world }) {
      await setUp(page, url, kitWords);
      const banner = page.getByLabel("Captured logins");
      await world({
        op: "capture_add",
        capture: {
          id: "cap-1",
          url: "https://shop.example.net/account/login",
          title: "Shop login",
          username: "ann",
          password: "Captured-pw-7",
          browser: "Chrome",
          at: Date.now(),
        },
      });
      await banner.getByText("Save this login for ann?").waitFor({ timeout: 30000 });
      check((await banner.getByRole("combobox", { name: "Save to" }).locator("option:checked").textContent()).startsWith("New login in "), "a new login is offered");
      check(!(await page.content()).includes("Captured-pw-7"), "the captured password is not shown");
      await snap("capture");
      await button(banner, "Save").click();
      await page.getByText(/^Saved /).first().waitFor({ timeout: 30000 });
      await banner.waitFor({ state: "detached" });
      const { items } = await machine.call("vault_list");
      const saved = items.filter((i) => !i.deleted);
      check(saved.length === 1, `one login saved, not ${saved.length}`);
      const item = await machine.call("vault_item", { vault: saved[0].vault, id: saved[0].id });
      check(fieldOf(item, "username") === "ann" && fieldOf(item, "password") === "Captured-pw-7", "the captured values are saved");
      check(String(fieldOf(item, "urls")).includes("example.net"), `the page's site is saved: ${fieldOf(item, "urls")}`);
      await waitFor(async () => (await queueState(world, "capture", "cap-1")) === "done", "the agent to hear the capture is handled");
      await visible(page, saved[0].title);

      await world({
        op: "capture_add",
        capture: {
          id: "cap-2",
          url: "https://shop.example.net/account/password",
          title: "Change password",
          username: "ANN",
          password: "Changed-pw-8",
          newPassword: true,
          browser: "Chrome",
          at: Date.now(),
        },
      });
      await banner.getByText("Update the password for ANN?").waitFor({ timeout: 30000 });
      await banner.getByText("New password", { exact: true }).waitFor();
      await snap("update");
      await button(banner, "Update").click();
      await page.getByText(`Updated ${saved[0].title}`).waitFor({ timeout: 30000 });
      const updated = await itemNamed(machine, saved[0].title);
      check(fieldOf(updated, "password") === "Changed-pw-8", "the new password replaces the old");
      check((await machine.call("vault_list")).items.filter((i) => !i.deleted).length === 1, "no second login is made");
      await waitFor(async () => (await queueState(world, "capture", "cap-2")) === "done", "the agent to hear the update is handled");
    },

    async "added page: a look-alike entry needs a second press"({ page, snap, url, machine, world }) {
      await setUp(page, url, kitWords);
      await saveLogin(machine, "Bank", "ann", "pw-Bank-1", "bank.example.com");
      await world({
        op: "page_add",
        page: { id: "page-1", url: "https://secure-bank-example.net/signin", title: "Sign in", browser: "Chrome" },
      });
      const banner = page.getByLabel("Pages to add");
      await banner.getByText("Add this page from Chrome").waitFor({ timeout: 30000 });
      const entry = banner.getByRole("combobox", { name: "Entry" });
      check((await entry.locator("option:checked").textContent()) === "Bank · ann · for example.com", "the unrelated entry is offered with its site");
      // The scope's long label must not squeeze the entry's choice out of sight.
      check((await entry.boundingBox()).width >= 150, `the entry drop-down is readable (${(await entry.boundingBox()).width}px wide)`);

      await button(banner, "Add to entry").click();
      await banner
        .getByText("“Bank” is for example.com, not secure-bank-example.net. A look-alike site can steal a password. Add it only if you are sure this page belongs to the same account.")
        .waitFor();
      await snap("look-alike");
      check((await logged(world, "/api/vault/page-done")).length === 0, "the first press adds nothing");
      check(fieldOf(await itemNamed(machine, "Bank"), "urls") === "bank.example.com", "the entry is unchanged after the first press");

      await button(banner, "Add it anyway").click();
      await visible(page, "Added to Bank", 30000);
      await banner.waitFor({ state: "detached" });
      const urls = String(fieldOf(await itemNamed(machine, "Bank"), "urls"));
      check(urls.includes("bank.example.com") && urls.includes("secure-bank-example.net"), `the page is added to the entry: ${urls}`);
      check((await queueState(world, "page", "page-1")) === "done", "the agent hears the page is handled");
      await snap("added");

      // A page for a new login opens the new entry in the editor.
      await world({ op: "page_add", page: { id: "page-2", url: "https://news.example.org/login", title: "Daily News", browser: "" } });
      await banner.getByText("Add this page from your browser").waitFor({ timeout: 30000 });
      await button(banner, "New login").click();
      await page.locator("#f-title").waitFor({ timeout: 30000 });
      check((await page.locator("#f-title").inputValue()) === "Daily News", "the new entry is open in the editor");
      // At this width the password row's buttons still fit inside the editor's card.
      const card = await page.locator("#f-password").locator("xpath=../..").boundingBox();
      const show = await button(page, "Show").first().boundingBox();
      check(show.x + show.width <= card.x + card.width, `the Show button fits in the card (${show.x + show.width} > ${card.x + card.width})`);
      check(fieldOf(await itemNamed(machine, "Daily News"), "urls") === "example.org", "the new login is for the page's site");
      check((await queueState(world, "page", "page-2")) === "done", "the agent hears the second page is handled");
      await snap("new-login");
    },
  };
}
