// UI test host: serves the built web UI on 127.0.0.1 as the window shell does
// (same asset lookup, same security policy) and answers the page's commands
// through a fetch bridge to a backend program that speaks one JSON object per
// line: {"cmd","args"} in, {"ok": value} or {"error": text} out.
//
//   node host.mjs --dist ui/dist [--port 0] [--backend PROGRAM [ARG...] --]
//
// Prints "listening http://127.0.0.1:PORT" once ready. Without a backend every
// command fails with "no backend". The page gets the bridge from bridge.js,
// which a browser test injects before the page's own script, as the shell does
// with its global API script.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const COMMANDS = new Set(JSON.parse(readFileSync(path.join(here, "../../ui/src/commands.json"), "utf8")));
export const INVOKE_PATH = "/__invoke";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

// The window's policy, but connect-src names this origin (the window allows
// none), since the bridge's fetch is the channel here.
export function policy(scriptHash) {
  return [
    "default-src 'self'",
    `script-src 'self' '${scriptHash}'`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: blob:",
    "connect-src 'self'",
    "form-action 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "frame-ancestors 'none'",
  ].join("; ");
}

function loadAssets(dist) {
  const assets = new Map();
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const full = path.join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else assets.set("/" + path.relative(dist, full).split(path.sep).join("/"), readFileSync(full));
    }
  };
  walk(dist);
  const script = [...assets.keys()].find((k) => k.startsWith("/assets/") && k.endsWith(".js"));
  if (!assets.has("/index.html") || !script) throw new Error(`${dist} holds no built UI`);
  const hash = "sha256-" + createHash("sha256").update(assets.get(script)).digest("base64");
  return { assets, hash };
}

// Asset lookup of the shell: the path, then .html, then /index.html, then the index page.
export function lookup(assets, rawPath) {
  let p = rawPath.split("?")[0].split("#")[0];
  if (p.endsWith("/")) p = p.slice(0, -1);
  try {
    p = decodeURIComponent(p);
  } catch {
    // keep it undecoded: it will not be found
  }
  p = p === "" ? "index.html" : p.replace(/^\//, "");
  for (const key of ["/" + p, "/" + p + ".html", "/" + p + "/index.html", "/index.html"]) {
    if (assets.has(key)) return key;
  }
  return null;
}

class Backend {
  constructor(argv, env) {
    this.queue = [];
    this.child = spawn(argv[0], argv.slice(1), { stdio: ["pipe", "pipe", "inherit"], env });
    this.child.on("exit", (code, signal) => {
      this.dead = `the backend stopped (${signal ?? code})`;
      for (const w of this.queue.splice(0)) w({ error: this.dead });
    });
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      const waiter = this.queue.shift();
      if (!waiter) return;
      try {
        waiter(JSON.parse(line));
      } catch {
        waiter({ error: `bad backend answer: ${line.slice(0, 200)}` });
      }
    });
  }
  call(cmd, args) {
    if (this.dead) return Promise.resolve({ error: this.dead });
    return new Promise((resolve) => {
      this.queue.push(resolve);
      this.child.stdin.write(JSON.stringify({ cmd, args }) + "\n");
    });
  }
  // The end of its input lets the backend finish (telvar-invoke then removes
  // its temporary HOME); one that does not is stopped after a while.
  async stop(ms = 10000) {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((ok) => this.child.once("exit", ok));
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill("SIGTERM"), ms);
      await exited;
      clearTimeout(timer);
    }
  }
}

export async function startHost({ dist = path.join(here, "../../ui/dist"), port = 0, backend = null, env = process.env }) {
  const { assets, hash } = loadAssets(path.resolve(dist));
  const csp = policy(hash);
  const bridge = backend ? new Backend(backend, env) : null;
  const server = http.createServer((req, res) => {
    if (req.method === "POST" && req.url === INVOKE_PATH) {
      let body = "";
      req.setEncoding("utf8");
      req.on("data", (d) => (body += d));
      req.on("end", async () => {
        let answer;
        try {
          const { cmd, args } = JSON.parse(body);
          if (typeof cmd !== "string" || !COMMANDS.has(cmd)) answer = { error: `Command ${cmd} not allowed by ACL` };
          else if (!bridge) answer = { error: "no backend" };
          else answer = await bridge.call(cmd, args ?? {});
        } catch (e) {
          answer = { error: String(e?.message ?? e) };
        }
        res.writeHead(200, { "content-type": "application/json", "cache-control": "no-store" });
        res.end(JSON.stringify(answer));
      });
      return;
    }
    if (req.method !== "GET") {
      res.writeHead(405);
      res.end();
      return;
    }
    const key = lookup(assets, req.url ?? "/");
    if (!key) {
      res.writeHead(404);
      res.end();
      return;
    }
    const headers = { "content-type": TYPES[path.extname(key)] ?? "application/octet-stream", "cache-control": "no-store" };
    if (key.endsWith(".html")) headers["content-security-policy"] = csp;
    res.writeHead(200, headers);
    res.end(assets.get(key));
  });
  await new Promise((ok) => server.listen(port, "127.0.0.1", ok));
  const url = `http://127.0.0.1:${server.address().port}/`;
  return {
    url,
    csp,
    close: async () => {
      await bridge?.stop();
      const closed = new Promise((ok) => server.close(ok));
      // A page still open keeps its connection alive; close would wait for it.
      server.closeAllConnections();
      await closed;
    },
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const argv = process.argv.slice(2);
  const opts = { dist: path.join(here, "../../ui/dist"), port: 0, backend: null };
  while (argv.length) {
    const a = argv.shift();
    if (a === "--dist") opts.dist = argv.shift();
    else if (a === "--port") opts.port = Number(argv.shift());
    else if (a === "--backend") {
      const end = argv.indexOf("--");
      opts.backend = end < 0 ? argv.splice(0) : argv.splice(0, end + 1).slice(0, -1);
    } else {
      console.error(`unknown option ${a}`);
      process.exit(2);
    }
  }
  const host = await startHost(opts);
  console.log(`listening ${host.url}`);
  const stop = () => host.close().then(() => process.exit(0));
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}
