// The pieces of a real world for browser runs against the real dispatcher: a
// private session bus with an unlocked keyring, a software TPM, the
// development agent, and computers whose UI test host runs the commands in
// telvar-invoke. `tools` is {invoke, agent}: the paths of the two programs,
// and optionally {dist}: the built UI to serve.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { bridgeCall, startHost, waitFor } from "./browser.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// Runs one of vault-native's test scripts, which prints NAME=VALUE lines and
// then READY (or ERROR=...) and stops when its input closes; answers the
// values it printed.
async function startTestScript(script, args, cleanups) {
  const child = spawn("bash", [path.join(here, "../../vault-native/tests", script), ...args], {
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
  return env;
}

// The keyring session of vault-native's tests: prints its addresses, then READY.
export async function startSession(cleanups) {
  const env = await startTestScript("session.sh", [], cleanups);
  if (!env.DBUS_SESSION_BUS_ADDRESS) throw new Error("the keyring session did not start");
  return env;
}

// A private system bus with the real polkitd and the key service PROGRAM,
// D-Bus activated with the TPM at `tcti` (vault-native's test script; needs
// root): answers { bus, dir }; $dir/answer holds the test rule's answer
// ("yes", "no", or the policy's default) and $dir/asked notes each check.
export async function startPolkitBus(program, tcti, cleanups) {
  const env = await startTestScript("polkit_bus.sh", [program, tcti], cleanups);
  if (!env.POLKIT_TEST_BUS) throw new Error("the private polkit bus did not start");
  return { bus: env.POLKIT_TEST_BUS, dir: env.POLKIT_TEST_DIR };
}

// A port P with P and P + 1 free on the loopback address right now; 0 if not.
async function freePortPair() {
  const listen = (port) =>
    new Promise((ok) => {
      const server = net.createServer();
      server.once("error", () => ok(null));
      server.listen(port, "127.0.0.1", () => ok(server));
    });
  const close = (server) => new Promise((ok) => server.close(ok));
  const first = await listen(0);
  if (!first) return 0;
  const port = first.address().port;
  const second = port < 65535 ? await listen(port + 1) : null;
  await close(first);
  if (!second) return 0;
  await close(second);
  return port;
}

const connects = (port) =>
  new Promise((ok) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => (socket.destroy(), ok(true)));
    socket.once("error", () => ok(false));
  });

// A software TPM on free loopback ports (commands on P, control on P + 1, as
// the swtpm TCTI expects); answers its TCTI. Another program may take a port
// first, which ends swtpm, and the next pair is tried.
export async function startSwtpm(root, cleanups) {
  for (let attempt = 0; attempt < 20; attempt += 1) {
    const port = await freePortPair();
    if (!port) continue;
    const state = mkdtempSync(path.join(root, "tpm-"));
    const child = spawn(
      "swtpm",
      ["socket", "--tpm2", "--server", `type=tcp,bindaddr=127.0.0.1,port=${port}`,
        "--ctrl", `type=tcp,bindaddr=127.0.0.1,port=${port + 1}`,
        "--flags", "not-need-init,startup-clear", "--tpmstate", `dir=${state}`],
      { stdio: ["ignore", "ignore", "inherit"] },
    );
    let ended = false;
    child.on("exit", () => (ended = true));
    child.on("error", () => (ended = true));
    const stop = async () => {
      if (!ended) {
        child.kill("SIGTERM");
        await new Promise((ok) => (ended ? ok() : child.on("exit", ok)));
      }
    };
    await waitFor(async () => ended || (await connects(port)), "swtpm to listen", 30000);
    if (!ended) {
      cleanups.push(stop);
      return `swtpm:host=127.0.0.1,port=${port}`;
    }
  }
  throw new Error("swtpm did not start");
}

export function startAgent(agentPath, dir, db, socket, cleanups, user) {
  const child = spawn(agentPath, ["--socket", socket, "--db", db, "--keep-log", ...(user ? ["--user", user] : [])], {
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
// `user` makes it another person's computer on the same world.
export async function computer(tools, root, name, session, db, cleanups, { agent = true, user, tcti, systemBus } = {}) {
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
  if (agent) await startAgent(tools.agent, home, db, socket, cleanups, user);
  const backend = [
    tools.invoke,
    "--pkcheck",
    path.join(here, "owner-check.sh"),
    ...(tcti ? ["--tcti", tcti] : []),
    ...(systemBus ? ["--system-bus", systemBus] : []),
  ];
  const host = await startHost({ dist: tools.dist, backend, env });
  cleanups.push(() => host.close());
  const call = bridgeCall(host.url);
  return { home, socket, url: host.url, call, startAgent: () => startAgent(tools.agent, home, db, socket, cleanups, user) };
}

// A control command of the development agent's world.
export function worldControl(agentPath, db, command) {
  return new Promise((ok, fail) => {
    const child = spawn(agentPath, ["control", "--db", db, JSON.stringify(command)], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.on("exit", (code) => (code === 0 ? ok(JSON.parse(out)) : fail(new Error(`control ${command.op}: ${code}`))));
  });
}
