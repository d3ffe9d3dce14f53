// Browser flow of the card provider settings and a card made from a chat,
// against the real dispatcher and the card-API double (see real-flows.mjs,
// which runs it with a fresh HOME, keyring session and agent). The flow starts
// its own telvar-invoke, pointed at the double and at the stand-in pkcheck,
// owner-check.sh, which answers the owner checks as the flow tells it.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { bridgeCall, button, check, startHost, visible } from "./browser.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const ownerCheck = path.join(here, "owner-check.sh");
const holder = "holder+cards@example.com";

// The double as a program beside telvar-invoke in the build tree; answers its port.
async function startCardDouble(program, cert, cleanups) {
  const child = spawn(program, [cert, "0", "client-a", "secret-a"], { stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((ok) => child.on("exit", ok));
  cleanups.push(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      await exited;
    }
  });
  const lines = readline.createInterface({ input: child.stdout });
  for await (const line of lines) {
    if (/^\d+$/.test(line)) return Number(line);
  }
  throw new Error("the card-API double did not start");
}

export function realCardFlows({ invoke }) {
  return {
    async "cards: connect Ramp with the owner's confirmation, make a card from a chat, freeze and close it"({
      page,
      snap,
      machine,
      session,
      world,
    }) {
      const program = path.resolve(path.dirname(invoke), "../card-api-double/card-api-double");
      check(existsSync(program), `the card-API double is built: ${program}`);
      const cleanups = [];
      const dir = mkdtempSync(path.join(os.tmpdir(), "telvar-card-flow-"));
      cleanups.push(async () => rmSync(dir, { recursive: true, force: true }));
      try {
        const cert = path.join(dir, "cert.pem");
        const run = path.join(dir, "run");
        mkdirSync(run, { mode: 0o700 });
        const port = await startCardDouble(program, cert, cleanups);
        const host = await startHost({
          backend: [invoke, "--card-api", `127.0.0.1:${port}`, "--pkcheck", ownerCheck],
          env: {
            PATH: process.env.PATH,
            XDG_RUNTIME_DIR: run,
            AGENT_SOCKET: machine.socket,
            CURL_CA_BUNDLE: cert,
            NO_PROXY: "*",
            ...session,
          },
        });
        cleanups.push(() => host.close());
        const call = bridgeCall(host.url);
        const owner = (answer) => writeFileSync(path.join(run, "owner-answer"), `${answer}\n`);
        const reasons = () => {
          const file = path.join(run, "owner-checks");
          return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
        };

        await call("vault_setup");
        // telvar-invoke's temporary HOME, which it removes when its input ends.
        const { dir: backups } = await call("vault_backup_settings", { update: null });
        const invokeHome = backups.slice(0, backups.indexOf("/Documents/"));
        check(/\/telvar-invoke-[^/]+$/.test(invokeHome), `a temporary HOME: ${backups}`);
        await page.goto(host.url);
        await visible(page, "No item selected", 30000);
        await button(page, "Settings").click();
        await button(page, "Connect Ramp").click();
        await visible(page, "Use a Ramp developer app with the scopes cards:read_vault, limits:write, funds:read, funds:write and users:read. Card numbers in production need Ramp's approval for card details; the Sandbox works without it.");
        const connect = button(page, "Connect with Touch ID");
        const secret = page.getByPlaceholder("Client secret", { exact: true });
        await page.getByPlaceholder("Client id", { exact: true }).fill(" client-a ");
        await page.getByPlaceholder("Ramp user email (cards are issued to this user)").fill(holder);
        check(await connect.isDisabled(), "connecting needs the client secret");

        // A wrong secret: the owner confirms, the provider refuses.
        await secret.fill("not-the-secret");
        await connect.click();
        await visible(page, "Ramp answered 401: Client authentication failed. Check the client id and secret in the Ramp API item.", 60000);
        // The owner dismisses the prompt: nothing is connected.
        await secret.fill("secret-a");
        owner(3);
        await connect.click();
        await visible(page, "Touch ID was cancelled or failed.", 60000);
        await page.getByText("Touch ID was cancelled or failed.", { exact: true }).scrollIntoViewIfNeeded();
        check((await call("vault_ramp_status")).connected === false, "a dismissed prompt connects nothing");
        await snap("connect-dismissed");

        owner(0);
        await connect.click();
        await visible(
          page,
          `Connected to the Sandbox. Cards are for ${holder}, $50.00 by default, at most $100.00 in a session.`,
          60000,
        );
        await visible(page, "Sandbox");
        await snap("connected");
        check(
          JSON.stringify(reasons()) === JSON.stringify(Array(3).fill("connect Ramp so it can make cards")),
          `each connect asked the owner: ${JSON.stringify(reasons())}`,
        );
        const status = await call("vault_ramp_status");
        check(status.userEmail === holder && status.defaultLimitCents === 5000 && status.maxLimitCents === 10000, JSON.stringify(status));
        await page.keyboard.press("Escape");
        await visible(page, "No item selected");

        // A chat asks for a card; the person lowers the limit and approves.
        await world({
          op: "fill_add",
          fill: {
            requestId: "card-1",
            chatId: "c1",
            chatTitle: "Shop chat",
            site: "shop.example",
            runtimeId: "rt-1",
            target: "browser",
            action: "new_card",
            limitCents: 2500,
            interval: "MONTHLY",
          },
        });
        const request = page.locator("[data-request]").first();
        await request.waitFor({ timeout: 30000 });
        await request.getByText("A virtual card for shop.example, limit $", { exact: false }).waitFor();
        await request.getByText("Ramp Sandbox", { exact: true }).waitFor();
        await request.getByRole("textbox", { name: "Limit" }).fill("12.50");
        await snap("card-request");
        await request.getByRole("button", { name: "Make card with Touch ID" }).click();
        await request.waitFor({ state: "detached", timeout: 60000 });
        check(reasons().at(-1) === 'new card for "Shop chat"', `the card asked the owner: ${reasons().at(-1)}`);

        // The card's number and its fund come from the double.
        const title = "shop.example (Ramp)";
        await page.getByText(title, { exact: true }).first().waitFor({ timeout: 30000 });
        const { items } = await call("vault_list");
        const row = items.find((i) => i.title === title && !i.deleted);
        check(row, `"${title}" is listed`);
        const item = await call("vault_item", { vault: row.vault, id: row.id });
        const field = (name) => item.fields.find((f) => f.name === name)?.value;
        check(field("number") === "4111111111111111", `the double's card number: ${field("number")}`);
        check(field("custom:Ramp fund") === "fund-1", `the double's fund: ${field("custom:Ramp fund")}`);

        await page.getByText(title, { exact: true }).first().click();
        const panel = page.getByLabel("Ramp", { exact: true });
        await panel.getByText("Active", { exact: true }).waitFor({ timeout: 30000 });
        await panel.getByText("Spent $1.25 of $25.00 monthly", { exact: true }).waitFor();
        await visible(page, "$12.50 a month");
        await snap("card-active");
        await panel.getByRole("button", { name: "Freeze", exact: true }).click();
        await panel.getByText("Frozen", { exact: true }).waitFor({ timeout: 30000 });
        await panel.getByRole("button", { name: "Unfreeze", exact: true }).click();
        await panel.getByText("Active", { exact: true }).waitFor({ timeout: 30000 });

        // Closing asks the owner; a dismissed prompt leaves the card open.
        await panel.getByRole("button", { name: "Close card", exact: true }).click();
        const closeForGood = panel.getByRole("button", { name: "Close for good with Touch ID", exact: true });
        owner(3);
        await closeForGood.click();
        await panel.getByText("Touch ID was cancelled or failed.", { exact: true }).waitFor({ timeout: 30000 });
        check((await panel.getByText("Active", { exact: true }).count()) === 1, "the card stays active");
        owner(0);
        await closeForGood.click();
        await panel.getByText("Closed", { exact: true }).waitFor({ timeout: 30000 });
        check((await panel.getByRole("button").count()) === 0, "a closed card offers no actions");
        check(reasons().slice(-2).every((r) => r === "close a Ramp card for good"), `closing asked the owner: ${reasons().slice(-2)}`);
        await snap("card-closed");

        await button(page, "Settings").click();
        await button(page, "Disconnect").click();
        await button(page, "Connect Ramp").waitFor({ timeout: 30000 });
        check((await call("vault_ramp_status")).connected === false, "disconnected");
        await snap("disconnected");
        await page.goto("about:blank");
        await host.close();
        check(!existsSync(invokeHome), `telvar-invoke removed its temporary HOME ${invokeHome}`);
      } catch (e) {
        await snap("failed").catch(() => {});
        throw e;
      } finally {
        // Off the page first, so its polls do not fail against the stopped host.
        await page.goto("about:blank").catch(() => {});
        for (const c of cleanups.reverse()) await c().catch(() => {});
      }
    },
  };
}
