// Browser flows of the web UI against the real command dispatcher: each flow
// gets a HOME of its own, a private session bus with an unlocked keyring, the
// development agent with a fresh world, and the UI test host whose bridge runs
// the commands in `telvar-invoke`.
//
//   node real-flows.mjs --invoke PATH --agent PATH [--shots DIR] [--chromium PATH] [FILTER]
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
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
const { button, check, openPage, parseOptions, runFlows, startHost, visible } = await import("./browser.mjs");
const opts = parseOptions(process.argv.slice(2), { invoke: "", agent: "" });
if (!opts.invoke || !opts.agent) {
  console.error("real-flows: --invoke and --agent are needed");
  process.exit(2);
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

async function waitFor(test, what, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await test()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The keyring session of vault-native's tests: prints its addresses, then READY.
async function startSession(cleanups) {
  const child = spawn("bash", [path.join(here, "../../vault-native/tests/session.sh")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  cleanups.push(async () => {
    child.stdin.end();
    await new Promise((ok) => (child.exitCode !== null ? ok() : child.on("exit", ok)));
  });
  const env = {};
  const lines = readline.createInterface({ input: child.stdout });
  for await (const line of lines) {
    const eq = line.indexOf("=");
    if (line === "READY") break;
    if (line.startsWith("ERROR=")) throw new Error(line);
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  if (!env.DBUS_SESSION_BUS_ADDRESS) throw new Error("the keyring session did not start");
  return env;
}

function startAgent(dir, db, socket, cleanups) {
  const child = spawn(opts.agent, ["--socket", socket, "--db", db], {
    stdio: ["ignore", "ignore", "inherit"],
    env: { ...process.env, HOME: dir },
  });
  cleanups.push(async () => {
    if (child.exitCode === null) {
      child.kill("SIGTERM");
      await new Promise((ok) => child.on("exit", ok));
    }
  });
  return waitFor(() => existsSync(socket), "the development agent's socket");
}

// One computer: a HOME, its agent socket and a host whose backend is telvar-invoke.
async function computer(root, name, session, db, cleanups, { agent = true } = {}) {
  const home = path.join(root, name);
  mkdirSync(path.join(home, "run"), { recursive: true, mode: 0o700 });
  const socket = path.join(home, "agent.sock");
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_RUNTIME_DIR: path.join(home, "run"),
    AGENT_SOCKET: socket,
    ...session,
  };
  if (agent) await startAgent(home, db, socket, cleanups);
  const host = await startHost({ backend: [opts.invoke], env });
  cleanups.push(() => host.close());
  return { home, socket, url: host.url, startAgent: () => startAgent(home, db, socket, cleanups) };
}

const bridgeFile = path.join(here, "bridge.js");
const withBridge = (page) => page.addInitScript({ path: bridgeFile });

async function kitWords(page) {
  await visible(page, "Telvar Vault Emergency Kit");
  const words = await page.locator(".print-kit ol li span.font-mono").allTextContents();
  check(words.length === 12, `12 words on the kit, not ${words.length}`);
  return words;
}

const flows = {
  async "set up, Emergency Kit, phrase check, lock and recovery unlock"({ page, snap, url }) {
    await page.goto(url);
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
};

const { realSheetFlows } = await import("./real-sheet-flows.mjs");
Object.assign(flows, realSheetFlows({ kitWords }));

const code = await runFlows(flows, opts, async ({ browser, title, name, cleanups }) => {
  const root = mkdtempSync(path.join(os.tmpdir(), "telvar-ui-flow-"));
  cleanups.push(async () => rmSync(root, { recursive: true, force: true }));
  const session = await startSession(cleanups);
  const db = path.join(root, "world.sqlite");
  const machine = await computer(root, "one", session, db, cleanups, { agent: !title.startsWith("agent missing") });
  const opened = await openPage(browser, name, opts.shots, withBridge);
  cleanups.push(() => opened.context.close());
  return { ...opened, url: machine.url, machine, pages: [opened] };
});
process.exit(code);
