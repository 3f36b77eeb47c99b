// The launcher page's cost in Debian's chromium, against the real launcher and a master peer
// listing 5,000 servers. Each figure has a baseline measured in the same run:
//   render   time from the /api/servers answer's last byte to the first frame painted after the
//            list is drawn (median of several refreshes); baseline: a blank page on the same origin
//            that fetches and parses the same answer and waits for a frame.
//   sort     a click on a column header to the next painted frame; baseline: a click that does nothing.
//   idle     chromium's CPU time (all its processes, from /proc) over a minute of the page polling;
//            baseline: a blank page polling /api/status once a second. The launcher's own CPU time
//            in the same minute is shown beside it.
// Usage: node bench/page_bench.mjs LAUNCHER [IDLE_SECONDS=60] [SERVERS=5000]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "../tests/e2e/page/node_modules/playwright-core/index.mjs";
import { CHROMIUM, Home, Launcher, MasterPeer } from "../tests/e2e/page/harness.mjs";

const [exe, idleArg = "60", countArg = "5000"] = process.argv.slice(2);
if (!exe) {
  console.error("usage: node bench/page_bench.mjs LAUNCHER [IDLE_SECONDS] [SERVERS]");
  process.exit(2);
}
const IDLE_S = Number(idleArg);
const COUNT = Number(countArg);
const RUNS = 7;
const TICK = 100; // clock ticks per second of /proc/<pid>/stat on Linux

// ---- a master with COUNT servers ---------------------------------------------------------------
const MAPS = ["west_coast_usa", "east_coast_usa", "utah", "italy", "industrial", "jungle_rock_island",
  "johnson_valley", "gridmap_v2", "automation_test_track", "small_island", "driver_training", "some_custom_map"];
const MODES = ["general", "drift", "drag", "racing", "offroad", "derby", "roleplay", "freeroam"];
function masterConfig(dir) {
  const servers = [];
  for (let i = 0; i < COUNT; i++) {
    const max = 4 + (i % 8) * 4;
    const players = (i * 7919) % (max + 1);
    servers.push({
      id: "b-" + i, name: `Bench server ${i} · ${MODES[i % MODES.length]} night`, description: "Server number " + i + " of the benchmark list",
      host: "127.0.0.1", port: 20000 + (i % 40000), map: `/levels/${MAPS[i % MAPS.length]}/info.json`, players, maxPlayers: max,
      playerNames: Array.from({ length: players }, (_, k) => `driver${i}_${k}`), version: "1.0", mode: MODES[i % MODES.length],
      modsCount: i % 5, modsTotalSize: (i % 5) * 10485760, owner: "owner" + (i % 97), lastSeen: "2026-12-01T12:00:00Z",
      password: i % 11 === 0, verified: i % 13 === 0,
    });
  }
  const file = path.join(dir, "master.json");
  fs.writeFileSync(file, JSON.stringify({
    accounts: [{ id: 1, username: "bench", password: "bench-pass", role: "player" }], pageSize: 500, servers,
  }));
  return file;
}

// ---- CPU time of a process tree ----------------------------------------------------------------
function procStat(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const rest = s.slice(s.lastIndexOf(")") + 2).split(" ");
    return { ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]) };
  } catch {
    return null;
  }
}
function treeTicks(root) {
  const all = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const st = procStat(Number(name));
    if (st) all.set(Number(name), st);
  }
  let total = 0;
  const stack = [root];
  const seen = new Set();
  while (stack.length) {
    const pid = stack.pop();
    if (seen.has(pid)) continue;
    seen.add(pid);
    const st = all.get(pid);
    if (st) total += st.ticks;
    for (const [child, cst] of all) if (cst.ppid === pid) stack.push(child);
  }
  return total;
}

async function newBrowser() {
  const args = ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const server = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args });
  const browser = await chromium.connect(server.wsEndpoint());
  return { browser, pid: server.process().pid, close: async () => { await browser.close(); await server.close(); } };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

// A blank page on the launcher's origin (its requests go to the real launcher).
const BLANK = "/__bench_blank.html";
async function routeBlank(page, launcher) {
  await page.route(launcher.base + BLANK, (route) => route.fulfill({
    status: 200, contentType: "text/html",
    body: `<!doctype html><html><body><script>
      window.token = ${JSON.stringify(launcher.token)};
      window.api = (p) => fetch(p, { headers: { "X-Drovelin-Token": window.token, "X-Drovelin-Hidden": "0" } });
    </script></body></html>`,
  }));
}

const afterPaint = `() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))`;

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "drovelin-page-bench-"));
  const peer = await MasterPeer.start(masterConfig(work));
  const small = await MasterPeer.start(path.join(path.dirname(new URL(import.meta.url).pathname), "..", "tests", "e2e", "page", "master.json"));
  const home = new Home();
  const smallHome = new Home();
  const launcher = await Launcher.start(exe, home, ["--master", peer.url, "--login", "bench:bench-pass"]);
  const smallLauncher = await Launcher.start(exe, smallHome, ["--master", small.url, "--login", "demo:demo-pass"]);
  const out = [];
  try {
    await new Promise((r) => setTimeout(r, 500));

    // ---- render --------------------------------------------------------------------------------
    const b = await newBrowser();
    const ctx = await b.browser.newContext({ viewport: { width: 1280, height: 820 } });
    const page = await ctx.newPage();
    await page.goto(launcher.url);
    await page.waitForFunction((n) => (document.querySelector("#list-meta") || {}).textContent?.startsWith(n + " servers"), COUNT,
      { timeout: 60000 });
    const renders = [];
    for (let i = 0; i < RUNS; i++) {
      renders.push(await page.evaluate(async (afterPaintSrc) => {
        const afterPaint = eval(afterPaintSrc);
        const t0 = performance.now();
        const btn = document.getElementById("refresh");
        const drawn = new Promise((resolve) => {
          let spun = false;
          const mo = new MutationObserver(() => {
            if (btn.classList.contains("spin")) spun = true;
            else if (spun) {
              mo.disconnect();
              resolve();
            }
          });
          mo.observe(btn, { attributes: true, attributeFilter: ["class"] });
        });
        btn.click();
        await drawn;
        await afterPaint();
        const end = performance.now();
        const e = performance.getEntriesByType("resource").filter((x) => x.name.endsWith("/api/servers") && x.startTime >= t0).pop();
        return { ms: end - e.responseEnd, rows: document.querySelectorAll("#list .row").length };
      }, afterPaint));
    }
    const sorts = [];
    const noops = [];
    for (let i = 0; i < RUNS; i++) {
      for (const [list, sel] of [[sorts, i % 2 ? '#cols [data-sort="players"]' : '#cols [data-sort="name"]'], [noops, "#list-title"]]) {
        list.push(await page.evaluate(async ([s, afterPaintSrc]) => {
          const afterPaint = eval(afterPaintSrc);
          await afterPaint();
          const t0 = performance.now();
          document.querySelector(s).click();
          await afterPaint();
          return performance.now() - t0;
        }, [sel, afterPaint]));
      }
    }
    const blankPage = await ctx.newPage();
    await routeBlank(blankPage, launcher);
    await blankPage.goto(launcher.base + BLANK);
    const parses = [];
    for (let i = 0; i < RUNS; i++) {
      parses.push(await blankPage.evaluate(async (afterPaintSrc) => {
        const afterPaint = eval(afterPaintSrc);
        const t0 = performance.now();
        const res = await window.api("/api/servers");
        const d = await res.json();
        if (d.servers.length < 1) throw new Error("empty");
        await afterPaint();
        const end = performance.now();
        const e = performance.getEntriesByType("resource").filter((x) => x.name.endsWith("/api/servers") && x.startTime >= t0).pop();
        return end - e.responseEnd;
      }, afterPaint));
    }
    const r = median(renders.map((x) => x.ms));
    const base = median(parses);
    out.push(`render ${COUNT} servers: ${r.toFixed(1)} ms (rows drawn at once: ${renders[0].rows}); ` +
      `baseline fetch+parse+frame ${base.toFixed(1)} ms; ratio ${(r / base).toFixed(2)}`);
    const so = median(sorts);
    const no = median(noops);
    out.push(`sort ${COUNT} servers by a column: ${so.toFixed(1)} ms to the next frame; baseline no-op click ${no.toFixed(1)} ms; ` +
      `ratio ${(so / no).toFixed(2)}`);
    await b.close();

    // ---- idle CPU ------------------------------------------------------------------------------
    async function idle(label, l, open) {
      const br = await newBrowser();
      const c = await br.browser.newContext({ viewport: { width: 1280, height: 820 } });
      const p = await c.newPage();
      await open(p, l);
      await new Promise((res) => setTimeout(res, 3000)); // settle after the first load
      const t0 = treeTicks(br.pid);
      const l0 = procStat(l.proc.pid).ticks;
      const w0 = Date.now();
      await new Promise((res) => setTimeout(res, IDLE_S * 1000));
      const secs = (Date.now() - w0) / 1000;
      const chrome = (treeTicks(br.pid) - t0) / TICK;
      const own = (procStat(l.proc.pid).ticks - l0) / TICK;
      await br.close();
      return { label, pct: (100 * chrome) / secs, launcherPct: (100 * own) / secs, secs };
    }
    const blank = await idle("blank page polling /api/status", launcher, async (p, l) => {
      await routeBlank(p, l);
      await p.goto(l.base + BLANK);
      await p.evaluate(() => setInterval(() => window.api("/api/status").then((r) => r.json()), 1000));
    });
    const pageSmall = await idle("Drovelin page, 7 servers", smallLauncher, async (p, l) => {
      await p.goto(l.url);
      await p.waitForSelector("#list .row");
    });
    const pageBig = await idle(`Drovelin page, ${COUNT} servers`, launcher, async (p, l) => {
      await p.goto(l.url);
      await p.waitForFunction((n) => (document.querySelector("#list-meta") || {}).textContent?.startsWith(n + " servers"), COUNT,
        { timeout: 60000 });
    });
    for (const x of [blank, pageSmall, pageBig]) {
      out.push(`idle CPU over ${x.secs.toFixed(0)} s, ${x.label}: chromium ${x.pct.toFixed(2)} % of one core` +
        (x === blank ? "" : ` (${(x.pct / blank.pct).toFixed(2)}x baseline)`) + `; launcher ${x.launcherPct.toFixed(2)} %`);
    }
  } finally {
    await launcher.kill();
    await smallLauncher.kill();
    await peer.stop();
    await small.stop();
    home.cleanup();
    smallHome.cleanup();
    fs.rmSync(work, { recursive: true, force: true });
  }
  for (const line of out) console.log("page_bench: " + line);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
