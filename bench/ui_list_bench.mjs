// The window with a big vault, as a person meets it: headless Chromium at
// 920×640 drives the built UI against the real dispatcher (telvar-invoke) and
// the development agent. It imports N plain CSV rows, locks, then per run:
// unlocks through the locked screen, searches, clears the search, clicks the
// last row, sits idle through the refresh poll and reads the page's heap.
// Then, once, it exports, restores that export and imports N more rows
// through Settings, each with whether its progress line was shown.
//
//   node bench/ui_list_bench.mjs --invoke PATH --agent PATH [--items 10000] [--runs 3] [--dist ui/dist]
//        [--shots DIR] [--verbose yes] [--profile DIR]
//
// --profile DIR: Chromium traces of the first run's search keystrokes and
// idle time in DIR (search-trace.json, idle-trace.json, for the browser's
// performance panel), CPU profiles of the second run's unlock, keystrokes
// and idle time (unlock, search, idle .cpuprofile) and the functions that took most of it, by self time;
// a UI built without minifying (vite build --minify false) names them.
//
// Prints each figure per run and the median of the runs. Not a test: nothing
// fails on a slow figure.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const host = path.join(here, "../tools/ui-host");
const { button, launch, openPage, parseOptions, sleep, visible, waitFor } = await import(path.join(host, "browser.mjs"));
const { computer, startSession } = await import(path.join(host, "real-world.mjs"));

const opts = parseOptions(process.argv.slice(2), {
  invoke: "",
  agent: "",
  items: "10000",
  runs: "3",
  shots: path.join(os.tmpdir(), "telvar-ui-bench-shots"),
  verbose: "",
  profile: "",
});
// --verbose yes: each step on stderr, to see where a run waits.
const step = (text) => opts.verbose && console.error(text);
if (!opts.invoke || !opts.agent) {
  console.error("ui_list_bench: --invoke and --agent are needed");
  process.exit(2);
}
const N = Number(opts.items);
const RUNS = Number(opts.runs);
const title = (i) => `Site ${String(i).padStart(5, "0")}`;

function csv(n, name = title, site = "s") {
  const lines = ["name,url,username,password,note"];
  for (let i = 0; i < n; i += 1) lines.push(`${name(i)},https://${site}${i}.example.com/login,user${i}@example.com,pw-${i}-${(i * 7919) % 100003},`);
  return lines.join("\n") + "\n";
}

// Page side: the time each bridge answer arrived, long tasks, and a probe of
// "keystroke or click to the next frame" (the frame after the event's work).
function instrument() {
  const realFetch = window.fetch.bind(window);
  window.fetch = async (url, init) => {
    const r = await realFetch(url, init);
    try {
      const { cmd } = JSON.parse(init?.body ?? "{}");
      if (cmd) (window.__bench.answers[cmd] ??= []).push(performance.now());
    } catch {
      /* not a command */
    }
    return r;
  };
  const longTasks = [];
  new PerformanceObserver((l) => longTasks.push(...l.getEntries().map((e) => ({ at: e.startTime, ms: e.duration })))).observe({
    type: "longtask",
    buffered: true,
  });
  const frames = [];
  const toFrame = (e) => {
    const t0 = e.timeStamp;
    requestAnimationFrame(() => setTimeout(() => frames.push({ type: e.type, ms: performance.now() - t0 }), 0));
  };
  window.addEventListener("keydown", toFrame, true);
  window.addEventListener("click", toFrame, true);
  window.__bench = { answers: {}, longTasks, frames };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const fmt = (ms) => `${ms.toFixed(0)} ms`;

const traceCategories = ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink.user_timing", "v8", "v8.execute", "toplevel", "blink", "loading"];

// The functions of a CPU profile with the most self time.
function topSelf(profile, n = 15) {
  const byId = new Map(profile.nodes.map((x) => [x.id, x]));
  const self = new Map();
  const dt = profile.timeDeltas;
  profile.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const name = `${f.functionName || "(anonymous)"} ${f.url ? `${path.basename(f.url)}:${f.lineNumber + 1}` : ""}`.trim();
    self.set(name, (self.get(name) ?? 0) + (dt[i] ?? 0) / 1000);
  });
  return [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, n);
}

const cleanups = [];
const root = mkdtempSync(path.join(os.tmpdir(), "telvar-ui-bench-"));
cleanups.push(async () => rmSync(root, { recursive: true, force: true }));
const browser = await launch(opts.chromium);
cleanups.push(() => browser.close());
let code = 0;
try {
  const session = await startSession(cleanups);
  const machine = await computer({ invoke: opts.invoke, agent: opts.agent, dist: opts.dist }, root, "one", session, path.join(root, "world.sqlite"), cleanups);
  const made = await machine.call("vault_setup");
  const phrase = made.recoveryPhrase;
  let t = Date.now();
  const imported = await machine.call("vault_import_csv", { text: csv(N) });
  console.log(`import of ${N} rows through the command: ${fmt(Date.now() - t)} (${imported.imported} imported)`);
  await machine.call("vault_lock");

  const { page, snap, problems } = await openPage(browser, "ui-bench", opts.shots, (p) =>
    p.addInitScript({ path: path.join(host, "bridge.js") }).then(() => p.addInitScript(instrument)),
  );
  const cdp = await page.context().newCDPSession(page);
  await page.goto(machine.url);
  const figures = [];
  // Stops the CPU profiler, keeps its profile in the --profile folder and
  // prints the functions that took most of it.
  const profiled = async (name, what) => {
    const { profile } = await cdp.send("Profiler.stop");
    mkdirSync(opts.profile, { recursive: true });
    const file = path.join(opts.profile, `${name}.cpuprofile`);
    writeFileSync(file, JSON.stringify(profile));
    console.log(`${what}, self time by function (${file}):`);
    for (const [fn, ms] of topSelf(profile)) console.log(`  ${ms.toFixed(1).padStart(8)} ms  ${fn}`);
  };
  for (let run = 1; run <= RUNS; run += 1) {
    const f = {};
    step(`run ${run}: locked screen`);
    await visible(page, "Telvar Vault is locked", 60000);
    const recovery = page.getByRole("button", { name: "Use recovery phrase", exact: true });
    if (await recovery.isVisible()) await recovery.click();
    await page.getByLabel(/Recovery phrase|Master password or recovery phrase/).fill(phrase);
    await page.evaluate(() => {
      window.__bench.answers = {};
      window.__bench.longTasks.length = 0;
    });
    // Watches every frame from the click on: the first frame with a row drawn,
    // and whether an empty list was ever shown meanwhile.
    await page.evaluate((first) => {
      window.__bench.drawn = new Promise((ok) => {
        let emptySeen = false;
        const tick = () => {
          if (document.evaluate("//*[text()='Nothing here yet.']", document, null, 9, null).singleNodeValue) emptySeen = true;
          // The frame is painted once this callback's task is done.
          if (document.evaluate(`//*[text()='${first}']`, document, null, 9, null).singleNodeValue)
            setTimeout(() => ok({ t: performance.now(), emptySeen }), 0);
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
    }, title(0));
    // The first run is traced, the second profiled: the profiler's own cost
    // would stretch the trace's tasks.
    const tracing = opts.profile && run === 1;
    const profiling = opts.profile && run === 2;
    if (profiling) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
      await cdp.send("Profiler.start");
    }
    t = Date.now();
    await button(page, "Unlock").click();
    const seen = await page.evaluate(() => window.__bench.drawn);
    f.clickToRows = Date.now() - t;
    if (profiling) await profiled("unlock", "unlock click to the first rows drawn");
    const { answers } = await page.evaluate(() => ({ answers: window.__bench.answers }));
    const unlockAt = answers.vault_unlock?.[0] ?? NaN;
    f.unlockAnswerToRows = seen.t - unlockAt;
    // Where the time goes: the unlock command from the click, the status and
    // list commands after it, then the page's own drawing.
    f.unlockCommand = f.clickToRows - (seen.t - (answers.vault_unlock?.[0] ?? NaN));
    const listAt = (answers.vault_list ?? []).find((t) => t > unlockAt) ?? NaN;
    f.listAnswered = listAt - unlockAt;
    f.drawAfterList = seen.t - listAt;
    f.emptyShown = seen.emptySeen;
    f.domNodes = await page.evaluate(() => document.getElementsByTagName("*").length);
    await visible(page, `${N} items`, 60000);

    // Search: one keystroke at a time, each to its next frame.
    const search = page.getByRole("textbox", { name: "Search" });
    await search.click();
    await page.evaluate(() => (window.__bench.frames.length = 0));
    const query = `site ${String(N - 1).padStart(5, "0")}`;
    // Each keystroke after the one before has been drawn.
    const settled = () => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0))));
    step(`run ${run}: searching`);
    if (tracing) {
      mkdirSync(opts.profile, { recursive: true });
      await browser.startTracing(page, { path: path.join(opts.profile, "search-trace.json"), categories: traceCategories });
    }
    if (profiling) await cdp.send("Profiler.start");
    for (const ch of query.slice(0, -1)) {
      await page.keyboard.press(ch === " " ? "Space" : ch);
      await settled();
    }
    if (tracing) await browser.stopTracing();
    if (profiling) await profiled("search", "search keystrokes");
    // The last keystroke to the frame that shows its one result.
    // Installed before the keystroke is sent, so that it cannot miss it.
    await page.evaluate(() => {
      window.__bench.found = new Promise((ok) => {
        let t0 = null;
        window.addEventListener("keydown", (e) => (t0 = e.timeStamp), { capture: true, once: true });
        const given = performance.now();
        const tick = () => {
          if (t0 !== null && document.evaluate("//*[text()='1 item']", document, null, 9, null).singleNodeValue)
            setTimeout(() => ok(performance.now() - t0), 0);
          else if (performance.now() - given > 20000) ok(`not found: search ${JSON.stringify(document.querySelector("input[aria-label=Search]")?.value)}`);
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
    });
    await page.keyboard.press(query.at(-1));
    f.searchResult = await page.evaluate(() => window.__bench.found);
    if (typeof f.searchResult === "string") throw new Error(`run ${run}: the search result was ${f.searchResult}`);
    await sleep(200);
    let frames = await page.evaluate(() => window.__bench.frames.filter((x) => x.type === "keydown").map((x) => x.ms));
    step(`run ${run}: each keystroke → next frame: ${frames.map((ms) => ms.toFixed(0)).join(" ")}`);
    f.keyMedian = median(frames);
    f.keyMax = Math.max(...frames);
    await page.evaluate(() => (window.__bench.frames.length = 0));
    await page.keyboard.press("Escape");
    await visible(page, `${N} items`, 30000);
    await sleep(200);
    frames = await page.evaluate(() => window.__bench.frames.filter((x) => x.type === "keydown").map((x) => x.ms));
    f.clear = frames[0] ?? NaN;

    step(`run ${run}: last row`);
    // The last row: scroll the list to its end, then click it.
    const last = title(N - 1);
    await page.evaluate((first) => {
      let el = document.evaluate(`//*[text()='${first}']`, document, null, 9, null).singleNodeValue;
      while (el && !(el.scrollHeight > el.clientHeight + 1 && getComputedStyle(el).overflowY !== "visible")) el = el.parentElement;
      el.scrollTop = el.scrollHeight;
    }, title(0));
    const row = page.getByText(last, { exact: true }).first();
    await row.waitFor({ timeout: 30000 });
    await page.evaluate(() => (window.__bench.frames.length = 0));
    // From the click to the frame that shows the item's title in the detail
    // column, and when the item's command answered meanwhile.
    await page.evaluate((want) => {
      window.__bench.answers = {};
      window.__bench.detail = new Promise((ok) => {
        let t0 = null;
        window.addEventListener("click", (e) => (t0 = e.timeStamp), { capture: true, once: true });
        const tick = () => {
          const shown = [...document.querySelectorAll(".text-20")].some((el) => el.textContent === want);
          if (t0 !== null && shown) {
            const item = window.__bench.answers.vault_item?.[0];
            setTimeout(() => ok({ ms: performance.now() - t0, item: item === undefined ? NaN : item - t0 }), 0);
          } else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
    }, last);
    await row.click();
    const detail = await page.evaluate(() => window.__bench.detail);
    f.clickToDetail = detail.ms;
    f.itemAnswered = detail.item;
    await sleep(100);
    frames = await page.evaluate(() => window.__bench.frames.filter((x) => x.type === "click").map((x) => x.ms));
    f.click = frames[0] ?? NaN;
    if (run === 1) await snap("last-row");

    step(`run ${run}: idle`);
    // Idle through three refresh polls.
    if (tracing) await browser.startTracing(page, { path: path.join(opts.profile, "idle-trace.json"), categories: traceCategories });
    if (profiling) await cdp.send("Profiler.start");
    await page.evaluate(() => (window.__bench.longTasks.length = 0));
    await sleep(12500);
    if (tracing) await browser.stopTracing();
    if (profiling) await profiled("idle", "idle");
    const longs = await page.evaluate(() => window.__bench.longTasks.map((x) => x.ms));
    f.idleLongTasks = longs.length;
    f.idleLongest = longs.length ? Math.max(...longs) : 0;

    f.heapLiveMB = (await cdp.send("Runtime.getHeapUsage")).usedSize / 1048576;
    await cdp.send("HeapProfiler.collectGarbage");
    f.heapMB = (await cdp.send("Runtime.getHeapUsage")).usedSize / 1048576;
    figures.push(f);
    console.log(
      `run ${run}: unlock answer → first rows ${fmt(f.unlockAnswerToRows)} (list answered after ${fmt(f.listAnswered)}, ` +
        `drawn ${fmt(f.drawAfterList)} after it; click → rows ${fmt(f.clickToRows)}, of it the unlock command ${fmt(f.unlockCommand)}; ` +
        `empty list shown: ${f.emptyShown ? "yes" : "no"}); DOM nodes ${f.domNodes}; search keystroke → frame median ${fmt(f.keyMedian)}, ` +
        `max ${fmt(f.keyMax)}; last keystroke → its result drawn ${fmt(f.searchResult)}; clear search ${fmt(f.clear)}; click last row → frame ${fmt(f.click)} (→ its detail ${fmt(f.clickToDetail)}, its item answered after ${fmt(f.itemAnswered)}); ` +
        `idle 12.5 s: ${f.idleLongTasks} long tasks, longest ${fmt(f.idleLongest)}; heap ${f.heapLiveMB.toFixed(1)} MB (${f.heapMB.toFixed(1)} MB after GC)`,
    );
    await page.keyboard.press("Control+Shift+L");
  }
  // Long work through the window, once: export, restore and import from
  // Settings, each timed from its button to its notice, with whether its
  // progress line was shown and whether the list ever showed no rows.
  const work = {};
  {
    step("window work: unlock");
    await visible(page, "Telvar Vault is locked", 60000);
    const recovery = page.getByRole("button", { name: "Use recovery phrase", exact: true });
    if (await recovery.isVisible()) await recovery.click();
    await page.getByLabel(/Recovery phrase|Master password or recovery phrase/).fill(phrase);
    await button(page, "Unlock").click();
    // A slow unlock says what it is doing.
    const opening = await page
      .getByRole("status")
      .filter({ hasText: "opening your vault" })
      .waitFor({ timeout: 5000 })
      .then(() => true, () => false);
    if (opening) await snap("unlock-progress");
    await visible(page, `${N} items`, 60000);
    work.unlockProgress = opening;
    await button(page, "Settings").click();
    // Whether a progress line (role "status") shows `text`, and whether the
    // list said "Nothing here yet." meanwhile, from a watch of every frame.
    const watch = (text) =>
      page.evaluate((want) => {
        window.__bench.watch = { progress: false, empty: false, on: true };
        const tick = () => {
          const w = window.__bench.watch;
          if (!w.on) return;
          // Shown: in the window and not covered, at its middle.
          const shown = (el) => {
            const r = el.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 40), r.top + r.height / 2);
            return r.height > 0 && r.bottom <= innerHeight && hit !== null && el.contains(hit);
          };
          if ([...document.querySelectorAll("[role=status]")].some((el) => el.textContent.includes(want) && shown(el))) w.progress = true;
          if (document.evaluate("//*[text()='Nothing here yet.']", document, null, 9, null).singleNodeValue) w.empty = true;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }, text);
    const watched = () =>
      page.evaluate(() => {
        const w = window.__bench.watch;
        w.on = false;
        return { progress: w.progress, empty: w.empty };
      });
    const timed = async (name, progressText, act, notice) => {
      step(`window work: ${name}`);
      await watch(progressText);
      const t0 = Date.now();
      await act();
      // The progress line, if it comes before the notice, on a screenshot.
      const progress = page.getByRole("status").filter({ hasText: progressText }).waitFor({ timeout: 120000 });
      const done = page.getByText(notice).first().waitFor({ timeout: 120000 });
      const first = await Promise.race([progress.then(() => "progress"), done.then(() => "notice")]).catch(() => "");
      progress.catch(() => {});
      if (first === "progress") await snap(`${name}-progress`);
      const text = await done
        .then(() => page.getByText(notice).first().textContent())
        .catch(async (e) => {
          await snap(`${name}-failed`);
          const said = await page.locator(".text-v-danger").allTextContents();
          throw new Error(`${name}: no notice${said.length ? ` (the window says: ${said.join(" / ")})` : ""}: ${e.message}`);
        });
      const ms = Date.now() - t0;
      const w = await watched();
      work[name] = { ms, progress: w.progress, empty: w.empty, notice: text };
      return text;
    };
    const one = page.getByPlaceholder("Passphrase (at least 10 characters)");
    await one.fill("a long export passphrase");
    await page.getByPlaceholder("Again", { exact: true }).fill("a long export passphrase");
    const exported = (
      await timed("export", "Exporting every item", () => button(page, "Export").click(), /^Exported to \//)
    ).slice("Exported to ".length);
    await page.getByLabel("Backup file").setInputFiles(exported);
    await page.getByPlaceholder("Passphrase (empty for an automatic backup of this account)").fill("a long export passphrase");
    await timed("restore", "Restoring the backup", () => button(page, "Restore backup").click(), /^Restored /);
    await page.getByLabel("CSV file").setInputFiles({ name: "more.csv", mimeType: "text/csv", buffer: Buffer.from(csv(N, (i) => `More ${String(i).padStart(5, "0")}`, "m")) });
    await timed("import", "Importing", () => button(page, "Import CSV").click(), /^Imported /);
    await page.keyboard.press("Escape");
    await visible(page, `${2 * N} items`, 60000);
    await snap("after-import");
  }

  const m = (k) => median(figures.map((f) => f[k]));
  console.log(`median of ${RUNS} runs with ${N} items:`);
  console.log(`  unlock answer → first rows drawn  ${fmt(m("unlockAnswerToRows"))}`);
  console.log(`    of it: list answered after        ${fmt(m("listAnswered"))}, then drawn in ${fmt(m("drawAfterList"))}`);
  console.log(`  unlock click → first rows drawn   ${fmt(m("clickToRows"))} (the unlock command ${fmt(m("unlockCommand"))})`);
  console.log(`  empty list shown while loading    ${figures.some((f) => f.emptyShown) ? "yes" : "no"}`);
  console.log(`  DOM nodes                          ${m("domNodes")}`);
  console.log(`  search keystroke → next frame      ${fmt(m("keyMedian"))} (max ${fmt(m("keyMax"))})`);
  console.log(`  last keystroke → its result drawn  ${fmt(m("searchResult"))}`);
  console.log(`  clearing the search → next frame   ${fmt(m("clear"))}`);
  console.log(`  click the last row → next frame    ${fmt(m("click"))}`);
  console.log(`    → its detail drawn               ${fmt(m("clickToDetail"))} (its item answered after ${fmt(m("itemAnswered"))})`);
  console.log(`  idle: longest task over 12.5 s     ${fmt(m("idleLongest"))} (${m("idleLongTasks")} long tasks)`);
  console.log(`  page heap                          ${m("heapLiveMB").toFixed(1)} MB (${m("heapMB").toFixed(1)} MB after GC)`);
  const { unlockProgress, ...timedWork } = work;
  console.log(`  unlock's progress line shown        ${unlockProgress ? "yes" : "no"}`);
  for (const [name, w] of Object.entries(timedWork))
    console.log(
      `  ${`${name} through Settings`.padEnd(34)} ${fmt(w.ms)} (progress line shown: ${w.progress ? "yes" : "no"}; ` +
        `empty list shown: ${w.empty ? "yes" : "no"}; "${w.notice}")`,
    );
  if (problems.length) console.log(`page problems:\n  ${problems.join("\n  ")}`);
} catch (e) {
  console.error(`ui_list_bench: ${e?.stack ?? e}`);
  code = 1;
} finally {
  for (const c of cleanups.reverse()) await c().catch(() => {});
}
process.exit(code);
