// Shared pieces of the browser flows: options, the browser, pages that fail on
// page errors, console errors and policy violations, and the flow runner.
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { startHost } from "./host.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../../ui/package.json"));
const { chromium } = require("playwright-core");
const AXE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

export const UI_DIST = path.join(here, "../../ui/dist");

export function parseOptions(argv, extra = {}) {
  const opts = { dist: UI_DIST, shots: "ui-shots", chromium: "/usr/bin/chromium", filter: "", ...extra };
  argv = [...argv];
  while (argv.length) {
    const a = argv.shift();
    const key = a.startsWith("--") ? a.slice(2) : null;
    if (key && key in opts) opts[key] = argv.shift();
    else opts.filter = a;
  }
  mkdirSync(opts.shots, { recursive: true });
  return opts;
}

export const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// Polls `test` until it holds, or fails naming `what`.
export async function waitFor(test, what, ms = 30000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await test()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A command straight through a test host's bridge, as the page would send it.
export function bridgeCall(hostUrl) {
  return async (cmd, args = {}) => {
    const r = await fetch(hostUrl + "__invoke", { method: "POST", body: JSON.stringify({ cmd, args }) });
    const answer = await r.json();
    if ("error" in answer) throw new Error(`${cmd}: ${answer.error}`);
    return answer.ok ?? null;
  };
}

export class Fail extends Error {}
export function check(cond, what) {
  if (!cond) throw new Fail(what);
}

export const visible = (page, text, timeout = 30000) =>
  page.getByText(text, { exact: true }).first().waitFor({ state: "visible", timeout });
export const button = (page, name) => page.getByRole("button", { name, exact: true });

// Critical and serious accessibility findings of what the page shows now, one
// line each (colour contrast aside: the palette is the app's own).
export async function accessibilityFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, {
      resultTypes: ["violations"],
      rules: { "color-contrast": { enabled: false }, "color-contrast-enhanced": { enabled: false } },
    });
    return r.violations
      .filter((v) => v.impact === "critical" || v.impact === "serious")
      .flatMap((v) => v.nodes.map((n) => `${v.impact} ${v.id}: ${n.target.join(" ")} (${n.html.slice(0, 120)})`));
  });
}

// A new page that records problems; `bridge` (a function of the page) gives it
// the shell's global API before the page's own script runs.
export async function openPage(browser, name, shots, bridge) {
  const context = await browser.newContext({ viewport: { width: 920, height: 640 }, colorScheme: "dark" });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console error: ${m.text()}`);
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  if (bridge) await bridge(page);
  // Every screen a flow takes a picture of is also checked for accessibility,
  // in the light and the dark look.
  let scheme = "dark";
  const emulate = page.emulateMedia.bind(page);
  page.emulateMedia = async (o) => {
    if (o?.colorScheme) scheme = o.colorScheme;
    return emulate(o);
  };
  const seen = new Set();
  let shot = 0;
  const snap = async (label) => {
    shot += 1;
    await page.screenshot({ path: path.join(shots, `${name}-${String(shot).padStart(2, "0")}-${label}.png`) });
    if (label === "failed") return;
    for (const look of ["light", "dark"]) {
      if (look !== scheme) await emulate({ colorScheme: look });
      for (const f of await accessibilityFindings(page)) {
        const line = `accessibility (${label}, ${look}): ${f}`;
        if (!seen.has(f)) problems.push(line);
        seen.add(f);
      }
    }
    if (scheme !== "dark") await emulate({ colorScheme: scheme });
  };
  return { page, context, problems, snap };
}

export function launch(executablePath) {
  return chromium.launch({
    executablePath,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs each flow (a function of a context object made by `setup`), prints one
// line per flow and the closing "N passed, N failed" line; answers the exit code.
export async function runFlows(flows, opts, setup) {
  const browser = await launch(opts.chromium);
  let passed = 0;
  let failed = 0;
  try {
    for (const [title, flow] of Object.entries(flows)) {
      if (opts.filter && !title.includes(opts.filter)) continue;
      const name = title.replace(/[^a-z0-9]+/gi, "-").replace(/^-|-$/g, "").toLowerCase();
      let error = null;
      const cleanups = [];
      try {
        const ctx = await setup({ browser, title, name, cleanups });
        try {
          await flow(ctx);
        } catch (e) {
          error = e;
          for (const p of ctx.pages ?? []) await p.snap("failed").catch(() => {});
        }
        for (const p of ctx.pages ?? []) if (!error && p.problems.length) error = new Fail(p.problems.join("\n"));
      } catch (e) {
        error = error ?? e;
      } finally {
        for (const c of cleanups.reverse()) await c().catch(() => {});
      }
      if (error) {
        failed += 1;
        console.log(`FAIL ${title}\n  ${String(error.stack ?? error).split("\n").slice(0, 6).join("\n  ")}`);
      } else {
        passed += 1;
        console.log(`ok   ${title}`);
      }
    }
  } finally {
    await browser.close();
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

export { startHost };
