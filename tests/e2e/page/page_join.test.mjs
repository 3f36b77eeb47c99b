// Joining a server from the page: the password question (and what the game server received),
// the consent sheet naming the new mod and its contents, the join cover, the dash in game, a
// join link to another server while driving (its banner, cancelled), and a kick with the
// player's sentence. The network (master peer, game server peer, a launcher whose
// game is the scripted game client) comes from join_fixture.py.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { PYTHON, artifactsDir, firstLine, launchBrowser, openPage, unexpectedProblems } from "./harness.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SHOTS = artifactsDir();

let browser;
let fixture;
let net;

before(async () => {
  assert.ok(process.env.DROVELIN_LAUNCHER, "DROVELIN_LAUNCHER names the launcher executable");
  browser = await launchBrowser();
  // In a process group of its own, so that a fixture that does not end in time is ended with all it started.
  fixture = spawn(PYTHON, [path.join(HERE, "join_fixture.py")], { stdio: ["pipe", "pipe", "inherit"], detached: true });
  fixture.exited = new Promise((r) => fixture.on("exit", r));
  net = JSON.parse(await firstLine(fixture, (l) => l.startsWith("{"), "the join network", 60000));
});
after(async () => {
  await browser?.close();
  if (fixture) {
    fixture.stdin.end();
    const t = setTimeout(() => process.kill(-fixture.pid, "SIGKILL"), 30000);
    await fixture.exited;
    clearTimeout(t);
  }
});

async function control(method, p, body) {
  const res = await fetch(net.control + p, {
    method, headers: body ? { "Content-Type": "application/json" } : {}, body: body ? JSON.stringify(body) : undefined,
  });
  assert.equal(res.status, 200, p);
  return res.json();
}

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);

async function launcherStatus() {
  const res = await fetch(net.base + "/api/status", { headers: { "X-Drovelin-Token": net.token } });
  assert.equal(res.status, 200);
  return res.json();
}

// The environment of the fixture launcher's home, for a second start that hands it a link.
function homeEnv(root) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith("DROVELIN_") || k === "DROVELIN_BRIDGE_PORT") env[k] = v;
  return Object.assign(env, {
    HOME: root, XDG_CONFIG_HOME: path.join(root, ".config"), XDG_CACHE_HOME: path.join(root, ".cache"),
    XDG_DATA_HOME: path.join(root, ".local", "share"), DROVELIN_TEST_GAME_ROOT: root + "/",
  });
}
async function waitText(page, sel, want, timeout = 20000) {
  try {
    await page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want], { timeout });
  } catch {
    assert.equal(await text(page, sel), want, sel);
  }
}
async function shot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(SHOTS, name) });
}

// Counts the page's calls per API path, so that a call that must not happen can be checked at once.
async function countCalls(page) {
  await page.addInitScript(() => {
    window.__calls = {};
    const orig = window.fetch;
    window.fetch = (url, opt) => {
      const p = String(url).split("?")[0];
      window.__calls[p] = (window.__calls[p] || 0) + 1;
      return orig(url, opt);
    };
  });
}

describe("joining from the page", { timeout: 180000 }, () => {
  test("password, consent, join cover, in game, then a kick", async () => {
    const { context, page, problems } = await openPage(browser);
    try {
      await countCalls(page);
      await page.goto(net.url);
      const row = `.row[data-id="${net.server}"]`;
      await page.waitForSelector(row);
      assert.equal(await text(page, row + " .nm"), net.name);
      // Every percentage the join cover shows, in order.
      await page.evaluate(() => {
        window.__pcts = [];
        new MutationObserver(() => {
          if (!document.getElementById("join-cover").hidden) window.__pcts.push(document.getElementById("join-pct").textContent);
        }).observe(document.getElementById("app"), { subtree: true, childList: true, characterData: true, attributes: true });
      });
      await page.click(row);
      await page.click(row + " [data-act=join]");

      // The listed server has a password: asked before connecting.
      await page.waitForSelector("#sheet-password:not([hidden])");
      assert.equal(await text(page, "#password-title"), net.name);
      assert.equal(await text(page, "#password-server-addr"), "127.0.0.1:" + net.port);
      assert.equal(await page.isVisible("#password-wrong"), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), "password");
      await page.fill("#password", "   ");
      await page.click("#password-join");
      assert.equal(await page.evaluate(() => window.__calls["/api/password"] || 0), 0, "blanks only are not sent");
      await page.fill("#password", "nope");
      await page.press("#password", "Enter");
      await page.waitForSelector("#password-wrong:not([hidden])", { timeout: 20000 });
      assert.equal(await page.inputValue("#password"), "", "a new question starts empty");
      await shot(page, "password.png");
      await page.fill("#password", "secret");
      await page.click("#password-join");

      // The new mod is named with what it holds; the one allowed before says so.
      await page.waitForSelector("#sheet-consent:not([hidden])", { timeout: 30000 });
      assert.equal(await text(page, "#consent-title"), "Allow 1 mod?");
      assert.equal(await text(page, "#consent-server"), net.name);
      assert.equal(await text(page, "#consent-addr"), "127.0.0.1:" + net.port);
      assert.equal(await text(page, "#consent-owner"), "Run by owner-1");
      assert.equal(await text(page, "#consent-warning"),
        "new_track.zip has scripts that run inside BeamNG.drive. Only allow it if you trust owner-1.");
      const mods = await page.$$eval("#consent-mods .mod", (rows) => Object.fromEntries(rows.map((r) => [
        r.querySelector(".mod-name b").textContent,
        [r.querySelector(".pill")?.textContent, r.querySelector(".mod-contents").textContent, r.querySelector(".mod-ic use").getAttribute("href")],
      ])));
      assert.deepEqual(mods, {
        "allowed_car.zip": ["Allowed before", "Vehicles, 1 Lua script · 7 files", "#i-code"],
        "new_track.zip": ["Scripts", "1 Lua script · 13 files", "#i-code"],
      });
      assert.match(await text(page, "#consent-total"), /^\d+ KB$/);
      assert.equal(await text(page, "#session-label"), "Waiting for you");
      assert.equal(await text(page, "#session-detail"), "Allow its mods to join");
      assert.equal(await text(page, "#dash-btn"), "Allow and join");
      // The scrim does not close this question.
      await page.mouse.click(20, 400);
      assert.equal(await page.isVisible("#sheet-consent"), true);
      await shot(page, "consent.png");
      await page.click("#consent-allow");

      // The game is started and loads the map behind the join cover.
      await page.waitForSelector("#join-cover:not([hidden])", { timeout: 30000 });
      await waitText(page, "#join-name", net.name);
      await page.waitForSelector("#join-steps li.now", { timeout: 20000 });
      await shot(page, "join-cover.png");

      await waitText(page, "#session-label", "Driving now", 60000);
      assert.equal(await page.isVisible("#join-cover"), false);
      assert.equal(await text(page, "#session-name"), net.name);
      assert.equal(await text(page, "#session-detail"), "Gridmap");
      assert.equal(await text(page, "#dash-btn"), "Disconnect");
      await waitText(page, row + " .c-act", "Joined");
      const pcts = (await page.evaluate(() => window.__pcts)).map((p) => parseInt(p, 10));
      assert.ok(pcts.length > 0, "the join cover was shown");
      assert.deepEqual(pcts, [...pcts].sort((a, b) => a - b), "the percentage never goes back: " + pcts);
      assert.ok(pcts.includes(76) || pcts.includes(90), "loading shows 76 or 90: " + pcts);
      await shot(page, "ingame.png");

      // A join link to another server while driving waits for the player: the banner names both.
      const res = spawnSync(process.env.DROVELIN_LAUNCHER, ["--data-dir", net.data, "drovelin://join/other.example:30815"],
        { env: homeEnv(path.dirname(net.data)), encoding: "utf8", timeout: 20000 });
      assert.equal(res.status, 0, res.stderr);
      const strip = "#strips .link-strip";
      await waitText(page, strip + " .strip-text", "Join other.example:30815? You'll leave " + net.name + ".");
      assert.deepEqual(await page.$$eval(strip + " button", (bs) => bs.map((b) => b.textContent)), ["Leave and join", "Cancel"]);
      const link = (await launcherStatus()).link;
      assert.deepEqual([link.reason, link.address], ["busy", "other.example:30815"]);
      assert.equal(await page.$eval(strip, (el) => el.dataset.linkId), String(link.id));
      await shot(page, "link-banner-busy.png");
      await page.click(strip + ' button[data-link="cancel"]');
      await page.waitForSelector(strip, { state: "detached" });
      assert.equal((await launcherStatus()).link, undefined);
      assert.equal(await text(page, "#session-label"), "Driving now");

      // The server got the wrong password, then the right one.
      const shakes = (await control("GET", "/handshakes")).handshakes
        .map((h) => h.map((f) => Buffer.from(f, "base64").toString()))
        .filter((h) => h.length >= 3);
      assert.deepEqual(shakes.map((h) => h[2]), ["Wnope", "Wsecret"]);

      // A kick: the dash tells the player why, until dismissed.
      const [player] = (await control("GET", "/players")).players;
      await control("POST", "/kick", { player: player.id, reason: "Be <i>nice</i>" });
      await waitText(page, "#session-label", "Couldn't join");
      assert.equal(await text(page, "#session-detail"), "Kicked from the server: Be <i>nice</i>");
      assert.equal(await text(page, "#dash-btn"), "Dismiss");
      await shot(page, "kicked.png");
      await page.click("#dash-btn");
      await waitText(page, "#session-label", "Picked server");
      assert.equal(await text(page, "#dash-btn"), "Join");

      const csp = await page.evaluate(() => window.__csp);
      assert.deepEqual(csp, []);
      assert.deepEqual(unexpectedProblems(problems), []);
    } finally {
      await context.close();
    }
  });

  test("join cover figures while downloading and loading", async () => {
    // The launcher's status with a join in progress written over it: the cover's arithmetic.
    const { context, page, problems } = await openPage(browser);
    try {
      let patch = null;
      await page.route(net.base + "/api/status", async (route) => {
        try {
          const res = await route.fetch();
          const st = await res.json();
          if (patch) patch(st);
          await route.fulfill({ response: res, json: st });
        } catch {
          /* the page closed while the request was under way */
        }
      });
      const server = { name: net.name, address: "127.0.0.1:" + net.port, id: net.server };
      patch = (st) => Object.assign(st.state, {
        state: "downloading", detail: "Downloading new_track.zip (1/2)", server,
        progress: { file: "new_track.zip", fileIndex: 1, fileCount: 2, bytes: 52428800, total: 104857600 },
      });
      await page.goto(net.url);
      await page.waitForSelector("#join-cover:not([hidden])");
      await waitText(page, "#join-pct", "39%");
      assert.equal(await page.$$eval("#road i.lit", (s) => s.length), 13);
      assert.equal(await page.$$eval("#road i", (s) => s.length), 34);
      assert.equal(await text(page, '#join-steps li.now .t'), "Getting mods");
      assert.equal(await text(page, '#join-steps li.now .d'), "file 1 of 2 · 50.0 MB of 100.0 MB");
      assert.equal(await text(page, "#join-line"), "Joining · Gridmap · 0 of 8 driving");
      await shot(page, "join-cover-download.png");

      patch = (st) => {
        Object.assign(st.state, { state: "loading", detail: "Starting BeamNG.drive…", server });
        st.bridge.modConnected = false;
      };
      await waitText(page, "#join-pct", "76%");
      assert.equal(await text(page, '#join-steps li.now .t'), "Starting BeamNG.drive");
      patch = (st) => {
        Object.assign(st.state, { state: "loading", detail: "Loading gridmap_v2…", server, map: "/levels/gridmap_v2/info.json" });
        st.bridge.modConnected = true;
      };
      await waitText(page, "#join-pct", "90%");
      assert.equal(await text(page, '#join-steps li.now .t'), "Loading Gridmap");
      assert.equal(await page.$$eval("#join-steps li.done", (s) => s.length), 3);

      // Cancel from the cover asks the launcher to disconnect.
      const disconnect = page.waitForRequest((r) => r.url().endsWith("/api/disconnect") && r.method() === "POST");
      await page.click("#join-cancel");
      await disconnect;
      assert.deepEqual(await page.evaluate(() => window.__csp), []);
      assert.deepEqual(unexpectedProblems(problems), []);
    } finally {
      await page.unrouteAll({ behavior: "ignoreErrors" });
      await context.close();
    }
  });
});
