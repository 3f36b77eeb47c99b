// The launcher's page in Debian's chromium against the real launcher and the master peer:
// the token rules, sign-in with the Steam flow, the server list, settings and the log, the
// join link banner, map pictures from the game's folder, the closed cover, and that outside
// texts stay text. Screenshots go to the artefacts folder.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import {
  Home, Launcher, MasterPeer, artifactsDir, launchBrowser, openPage, unexpectedProblems, waitFor,
} from "./harness.mjs";

const EXE = process.env.DROVELIN_LAUNCHER;
const HERE = path.dirname(fileURLToPath(import.meta.url));
const CONFIG = path.join(HERE, "master.json");
const SHOTS = artifactsDir();
const HTML_NAME = '<img src=x onerror="window.__pwned=1">Bad <b>Name</b>';
// A 1×1 PNG standing in for the Steam avatar, so that no request leaves this machine.
const AVATAR_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");

let browser;
let peer;

before(async () => {
  assert.ok(EXE, "DROVELIN_LAUNCHER names the launcher executable");
  browser = await launchBrowser();
  peer = await MasterPeer.start(CONFIG);
});
after(async () => {
  await browser?.close();
  await peer?.stop();
});

// One launcher in its own home, one browser context; everything is torn down by `close`.
// A WAV file of `seconds` of a 500 Hz sine at half of full scale (48 kHz, 16-bit, mono).
function toneWav(seconds) {
  const n = 48000 * seconds;
  const b = Buffer.alloc(44 + n * 2);
  b.write("RIFF", 0); b.writeUInt32LE(36 + n * 2, 4); b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(48000, 24);
  b.writeUInt32LE(96000, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write("data", 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(16384 * Math.sin((2 * Math.PI * 500 * i) / 48000)), 44 + 2 * i);
  return b;
}

async function setup({ args = [], settings = null, fakeBrowser = false, voiceFiles = false } = {}) {
  const home = new Home();
  let env;
  if (fakeBrowser) env = home.env({ PATH: home.fakeBrowser() + path.delimiter + process.env.PATH });
  if (voiceFiles) {
    // The launcher's microphone and speakers are files: a tone comes in, what is played goes out.
    const dir = path.join(home.root, "voice");
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, "microphone.wav"), toneWav(30));
    env = home.env({ DROVELIN_VOICE_FILES: dir });
  }
  if (settings) {
    fs.mkdirSync(home.data, { recursive: true, mode: 0o700 });
    fs.writeFileSync(home.path("launcher.json"), JSON.stringify(settings));
  }
  const launcher = await Launcher.start(EXE, home, ["--master", peer.url, ...args], env);
  const { context, page, problems, requests } = await openPage(browser);
  await context.route("https://avatars.steamstatic.com/**", (route) =>
    route.fulfill({ status: 200, contentType: "image/png", body: AVATAR_PNG }));
  return {
    home, launcher, context, page, problems, requests,
    // No script errors and no CSP violations (a 404 for a map picture is expected).
    async assertClean() {
      const csp = await page.evaluate(() => window.__csp || []).catch(() => []);
      assert.deepEqual(csp, [], "CSP violations");
      assert.deepEqual(unexpectedProblems(problems), [], "console errors");
    },
    async close() {
      await context.close();
      await launcher.kill();
      home.cleanup();
    },
  };
}

async function shot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(SHOTS, name) });
}

const rowIds = (page) => page.$$eval("#list .row", (rows) => rows.map((r) => r.dataset.id));
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);

async function waitRows(page, ids) {
  try {
    await page.waitForFunction((want) => {
      const got = [...document.querySelectorAll("#list .row")].map((r) => r.dataset.id);
      return JSON.stringify(got) === JSON.stringify(want);
    }, ids, { timeout: 5000 });
  } catch {
    assert.deepEqual(await rowIds(page), ids);
  }
}

async function waitText(page, sel, want) {
  try {
    await page.waitForFunction(([s, w]) => {
      const el = document.querySelector(s);
      return el && el.textContent === w;
    }, [sel, want], { timeout: 5000 });
  } catch {
    assert.equal(await text(page, sel), want);
  }
}

async function clipboard(page) {
  return page.evaluate(() => navigator.clipboard.readText());
}

// A second start in the same home, as the system runs it for a drovelin:// link.
function secondStart(home, ...args) {
  return spawnSync(EXE, ["--data-dir", home.data, ...args], { env: home.env(), encoding: "utf8", timeout: 20000 });
}

// A real PNG of the given size (an orange-to-grey gradient), so that the browser decodes it.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = y * (width * 3 + 1) + 1 + x * 3;
      const f = x / width;
      raw.set([Math.round(255 - f * 180), Math.round(102 - f * 40), Math.round(f * 60)], o);
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr), chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0)),
  ]);
}

describe("the launcher's page", { timeout: 120000 }, () => {
  test("token: none asks nothing, the fragment is dropped, a reload keeps it, a stale one is refused", async () => {
    const t = await setup();
    try {
      const { page, requests, launcher } = t;
      await page.goto(launcher.base + "/");
      await waitText(page, "#closed-text", "Open Drovelin from its own window.");
      assert.equal(await page.isVisible("#closed-cover"), true);
      assert.deepEqual(requests.filter((u) => u.includes("/api/")), [], "no API request without a token");

      await page.goto("about:blank");
      await page.goto(launcher.url);
      await page.waitForSelector("#signin:not([hidden])");
      assert.equal(new URL(page.url()).hash, "", "the token leaves the address bar");
      assert.equal(await page.evaluate(() => sessionStorage.getItem("dvToken")), launcher.token);
      await page.reload();
      await page.waitForSelector("#signin:not([hidden])");

      await page.evaluate(() => sessionStorage.setItem("dvToken", "00ff"));
      await page.reload();
      await waitText(page, "#closed-text", "This window is no longer valid. Use the window the launcher opened.");
      // The refused status request is the expected 403; nothing else may show up.
      t.problems.splice(0, t.problems.length, ...t.problems.filter((p) => !/status of 403/.test(p.text)));
      await t.assertClean();
    } finally {
      await t.close();
    }
  });

  test("sign-in screen and Steam sign-in through the browser", async () => {
    const t = await setup({ fakeBrowser: true });
    try {
      const { page, launcher, home } = t;
      await page.goto(launcher.url);
      await page.waitForSelector("#signin:not([hidden])");
      assert.equal(await text(page, ".headline"), "Drivewitheveryone");
      assert.equal(await page.isChecked("#steam-remember"), true);
      await shot(page, "signin.png");

      // Started, then Steam sends the browser back with "cancelled": the note says so.
      const startAndFlow = async () => {
        await page.click("#steam-start");
        await page.waitForSelector("#signin-pending:not([hidden])");
        const st = await launcher.status();
        assert.ok(st.steamPending);
        await waitFor(() => home.openedUrls().at(-1) === st.steamUrl, { what: "the Steam page opened in the browser" });
        const returnTo = new URL(st.steamUrl).searchParams.get("openid.return_to");
        return { url: st.steamUrl, flow: new URL(returnTo).searchParams.get("flow") };
      };
      let { url, flow } = await startAndFlow();
      await shot(page, "signin-steam.png");
      await page.click("#steam-copy");
      assert.equal(await clipboard(page), url);
      let ret = await peer.get("/_peer/steam/return?flow=" + encodeURIComponent(flow) + "&error=cancelled");
      assert.equal((await fetch(ret.data.url)).status, 400);
      await page.waitForSelector("#signin-idle:not([hidden])");
      await waitText(page, "#auth-note", "Steam sign-in was cancelled. Please try again.");

      // Cancel from the page.
      await startAndFlow();
      await page.click("#steam-cancel");
      await page.waitForSelector("#signin-idle:not([hidden])");
      assert.equal((await launcher.status()).steamPending, undefined);

      // Not remembered this time; the return signs in and the page moves on by itself.
      await page.click("text=Stay signed in on this PC");
      assert.equal(await page.isChecked("#steam-remember"), false);
      ({ flow } = await startAndFlow());
      ret = await peer.get("/_peer/steam/return?flow=" + encodeURIComponent(flow));
      assert.equal((await fetch(ret.data.url)).status, 200);
      await page.waitForSelector("#main:not([hidden])");
      await waitText(page, "#account-name", "steamer<b>&co");
      assert.equal(await page.$$eval("#account-name *", (els) => els.length), 0, "the name is text, not markup");
      assert.equal(await text(page, "#account-role"), "moderator");
      await page.waitForSelector("#avatar.has-img");
      await page.waitForSelector("#list .row");
      assert.equal(home.settings().tokenProtected, undefined, "not remembered");

      // Sign out through the account menu.
      await page.click("#account-btn");
      await page.click("#menu-signout");
      await page.waitForSelector("#signin:not([hidden])");
      assert.equal((await launcher.status()).user, null);
      await t.assertClean();
    } finally {
      await t.close();
    }
  });

  test("server list: order, search, filters, favourites, played and offline entries, markup as text", async () => {
    const t = await setup({
      args: ["--login", "demo:demo-pass"],
      settings: {
        played: ["s-italy", "gone-1"],
        known: { "gone-1": { name: "Old Haunt", map: "/levels/utah/info.json", host: "127.0.0.1", port: 30999, mode: "drift" } },
      },
    });
    try {
      const { page, launcher, home } = t;
      await page.goto(launcher.url);
      await page.waitForSelector("#main:not([hidden])");
      // Players, most first; the played server listed first is picked after the first load.
      await waitRows(page, ["s-wc", "s-full", "s-italy", "s-utah", "s-html", "s-custom", "s-drag"]);
      await page.waitForSelector('.row.picked[data-id="s-italy"]');
      assert.equal(await text(page, "#list-title"), "All servers");
      assert.equal(await text(page, "#list-meta"), "7 servers · 32 drivers online");
      assert.deepEqual(await page.$$eval(".tab .count", (els) => els.map((e) => e.textContent)), ["7", "0", "2"]);
      assert.equal(await text(page, "#session-label"), "Picked server");
      assert.equal(await text(page, "#session-detail"), "Italy · 6 of 10 driving · 3 mods");
      assert.equal(await text(page, '.row[data-id="s-full"] .c-act'), "Full");
      assert.equal(await text(page, '.row[data-id="s-custom"] .map-text b'), "My Custom Island");
      assert.equal(await text(page, '.row[data-id="s-custom"] .pic'), "MC");
      await shot(page, "list.png");

      // Outside texts are text.
      const html = '.row[data-id="s-html"]';
      assert.equal(await text(page, html + " .nm"), HTML_NAME);
      assert.equal(await text(page, html + " .desc"), "<script>window.__pwned=2</script>Markup & more");
      assert.equal(await page.$$eval(html + " .nm *, " + html + " .desc *", (e) => e.length), 0);
      assert.equal(await page.getAttribute(html, "title"), "<i>al</i>, bea");
      await page.click(html);
      await page.waitForSelector(html + ".picked .detail");
      assert.equal(await text(page, html + " .detail h3"), HTML_NAME);
      assert.equal(await text(page, html + " .owner"), "Run by <b>owner</b>");
      assert.equal(await page.evaluate(() => window.__pwned), undefined);

      // The picked row opens in place; clicking it again closes it.
      const wc = '.row[data-id="s-wc"]';
      await page.click(wc);
      await page.waitForSelector(wc + ".picked .detail");
      assert.equal(await page.$$eval(".row.picked", (r) => r.length), 1);
      assert.equal(await text(page, wc + " .drivers"), "Driving now ana, bo, cy and 9 more");
      assert.equal(await page.$eval(wc + " .drivers", (d) => [...d.querySelectorAll("b")].map((b) => b.textContent).join()), "");
      assert.deepEqual(await page.$$eval(wc + " .tags .tag", (t) => t.map((x) => x.textContent)), ["General", "Password", "Verified"]);
      assert.match(await text(page, wc + " .facts"), /2 mods · 50\.0 MB to download/);
      assert.match(await text(page, wc + " .facts"), /127\.0\.0\.1:30902/);
      assert.equal(await text(page, wc + " .c-act"), "Join");
      await shot(page, "list-picked.png");
      await page.click(wc + " [data-act=copy]");
      assert.equal(await clipboard(page), "127.0.0.1:30902");
      await page.click(wc + " .nm");
      await page.waitForSelector(wc + ":not(.picked)");
      assert.equal(await text(page, "#session-name"), "Pick a server");

      // Order by column: name ascending, then descending; back to players.
      await page.click('#cols [data-sort="name"]');
      const plain = async () => (await rowIds(page)).filter((id) => id !== "s-html");
      const byName = ["s-custom", "s-italy", "s-full", "s-drag", "s-utah", "s-wc"];
      await waitFor(async () => JSON.stringify(await plain()) === JSON.stringify(byName), { what: "name order" });
      await page.click('#cols [data-sort="name"]');
      await waitFor(async () => JSON.stringify(await plain()) === JSON.stringify([...byName].reverse()), { what: "reversed" });
      await page.click('#cols [data-sort="mods"]');
      await waitRows(page, ["s-custom", "s-italy", "s-wc", "s-utah", "s-html", "s-full", "s-drag"]);
      await page.click('#cols [data-sort="players"]');
      await waitRows(page, ["s-wc", "s-full", "s-italy", "s-utah", "s-html", "s-custom", "s-drag"]);

      // Search: names, descriptions, player names, map names, owners; without regard to case.
      const cases = [["RALLY", ["s-italy"]], ["zed", ["s-utah"]], ["utah, usa", ["s-utah"]], ["islander", ["s-custom"]],
        ["coast", ["s-wc", "s-full", "s-html"]], ["nothing like this", []]];
      for (const [q, ids] of cases) {
        await page.fill("#search", q);
        await waitRows(page, ids);
      }
      await waitText(page, "#empty-title", "No servers match");
      await page.fill("#search", "coast");
      await waitText(page, "#list-meta", "7 servers · 32 drivers online · showing 3");
      await page.fill("#search", "");
      await waitRows(page, ["s-wc", "s-full", "s-italy", "s-utah", "s-html", "s-custom", "s-drag"]);

      // Filters: maps busiest first with counts, modes in their order.
      assert.deepEqual(await page.$$eval("#filter-map option", (o) => o.map((x) => x.textContent)), [
        "All maps", "West Coast, USA (2)", "Italy (1)", "Utah, USA (1)", "East Coast, USA (1)", "My Custom Island (1)",
        "Industrial Site (1)"]);
      assert.deepEqual(await page.$$eval("#filter-mode option", (o) => o.map((x) => x.textContent)), [
        "All modes", "General (2)", "Drift (1)", "Drag (1)", "Racing (1)", "Off-road (1)", "Roleplay (1)"]);
      await page.selectOption("#filter-map", "west_coast_usa");
      await waitRows(page, ["s-wc", "s-full"]);
      assert.equal(await text(page, "#list-title"), "West Coast, USA");
      await page.selectOption("#filter-mode", "drift");
      await waitRows(page, []);
      await page.selectOption("#filter-map", "");
      await waitRows(page, ["s-html"]);
      assert.equal(await text(page, "#list-title"), "Drift");
      await page.selectOption("#filter-mode", "");

      // Favourites: a star goes to launcher.json, and favourites come first.
      await page.click('.row[data-id="s-utah"]');
      await page.click('.row[data-id="s-utah"] [data-act=fav]');
      await waitFor(() => JSON.stringify(home.settings().favorites) === '["s-utah"]', { what: "favourites saved" });
      await waitRows(page, ["s-utah", "s-wc", "s-full", "s-italy", "s-html", "s-custom", "s-drag"]);
      await page.waitForSelector('.row[data-id="s-utah"] .name .star');
      await waitText(page, '.row[data-id="s-utah"] [data-act=fav]', "Favourite");
      await waitText(page, "#count-fav", "1");
      await page.click('.tab[data-tab="fav"]');
      await waitRows(page, ["s-utah"]);
      assert.equal(await text(page, "#list-title"), "Favourites");
      await page.click('.row[data-id="s-utah"] [data-act=fav]');
      await waitFor(() => home.settings().favorites === undefined, { what: "favourite removed" });
      await waitText(page, "#empty-title", "No favourites yet");

      // Played before: played order, the vanished server offline from its remembered details.
      await page.click('.tab[data-tab="played"]');
      await waitRows(page, ["s-italy", "gone-1"]);
      assert.equal(await text(page, '.row[data-id="gone-1"] .nm'), "Old Haunt");
      assert.equal(await text(page, '.row[data-id="gone-1"] .c-players'), "Offline");
      // The filters offer the whole pool: every listed server's map, the offline one's too.
      assert.deepEqual(await page.$$eval("#filter-map option", (o) => o.map((x) => x.textContent)), [
        "All maps", "West Coast, USA (2)", "Italy (1)", "Utah, USA (2)", "East Coast, USA (1)", "My Custom Island (1)",
        "Industrial Site (1)"]);
      await page.click('.row[data-id="gone-1"]');
      assert.equal(await page.isDisabled("#dash-btn"), true, "an offline server cannot be joined");
      assert.equal(await text(page, "#session-detail"), "Utah, USA · Offline");

      // Join by address: Escape and the scrim close the sheet; a failed join shows in the dash.
      await page.click("#open-address");
      await page.waitForSelector("#sheet-address:not([hidden])");
      assert.equal(await page.inputValue("#address"), "");
      await page.keyboard.press("Escape");
      await page.waitForSelector("#sheet-address", { state: "hidden" });
      await page.click("#open-address");
      await page.click("#address-join");
      await waitText(page, "#address-error", "Type the server's address.");
      await page.fill("#address", " 127.0.0.1:1 ");
      await page.press("#address", "Enter");
      await page.waitForSelector("#sheet-address", { state: "hidden" });
      await waitText(page, "#session-label", "Couldn't join");
      assert.match(await text(page, "#session-detail"), /^join ticket: /);
      await waitFor(() => home.settings().lastDirect === "127.0.0.1:1", { what: "the address remembered" });
      await page.click("#dash-btn");
      await waitText(page, "#session-label", "Picked server");
      await page.click("#open-address");
      assert.equal(await page.inputValue("#address"), "127.0.0.1:1");
      await page.mouse.click(20, 400);
      await page.waitForSelector("#sheet-address", { state: "hidden" });
      await t.assertClean();
    } finally {
      await t.close();
    }
  });

  test("a long list draws its rows as it scrolls", async () => {
    const t = await setup({ args: ["--login", "demo:demo-pass"] });
    try {
      const { page, launcher } = t;
      const servers = Array.from({ length: 300 }, (_, i) => ({
        id: "long-" + i, name: "Long " + String(i).padStart(3, "0"), description: "", host: "127.0.0.1", port: 31000 + i,
        map: "/levels/utah/info.json", players: 300 - i, maxPlayers: 400, playerNames: [], version: "1.0", mode: "general",
        modsCount: 0, modsTotalSize: 0, owner: "x", lastSeen: "2026-12-01T12:00:00Z",
      }));
      await page.route(launcher.base + "/api/servers", (route) => route.fulfill({ json: { servers } }));
      await page.goto(launcher.url);
      await page.waitForSelector("#list .row");
      assert.equal(await text(page, "#list-meta"), "300 servers · 45150 drivers online");
      const drawn = () => page.$$eval("#list .row", (r) => r.length);
      assert.ok((await drawn()) < 300, "not every row at once");
      for (let n = await drawn(); n < 300; n = await drawn()) {
        await page.$eval("#list-scroll", (s) => { s.scrollTop = s.scrollHeight; });
        await page.waitForFunction((k) => document.querySelectorAll("#list .row").length > k, n, { timeout: 15000 });
      }
      assert.equal(await drawn(), 300);
      assert.equal(await page.$eval("#list .row:last-child", (r) => r.dataset.id), "long-299");
      // A list drawn again keeps the rows already shown and the scroll position.
      const top = await page.$eval("#list-scroll", (s) => s.scrollTop);
      await page.click('#cols [data-sort="players"]');
      await page.click('#cols [data-sort="players"]');
      assert.equal(await drawn(), 300);
      assert.equal(await page.$eval("#list-scroll", (s) => s.scrollTop), top);
      await t.assertClean();
    } finally {
      await t.close();
    }
  });

  test("settings: voice chat, the microphone test and its meter", async () => {
    const t = await setup({ args: ["--login", "demo:demo-pass"], voiceFiles: true });
    try {
      const { page, launcher, home } = t;
      await page.goto(launcher.url);
      await page.waitForSelector("#main:not([hidden])");
      await page.click("#open-settings");
      await page.click('#set-index a[data-sec="sec-voice"]');
      await page.waitForFunction(() => document.querySelectorAll("#voice-input option").length === 2);
      assert.deepEqual(await page.$$eval("#voice-input option", (o) => o.map((e) => e.textContent)),
        ["Windows default", "microphone.wav"]);
      assert.equal(await page.isChecked("#voice-enabled"), true);
      assert.equal(await page.isVisible("#voice-threshold-field"), false);  // push-to-talk
      await page.click("#voice-test");
      await waitText(page, "#voice-test", "Stop the test");
      // The tone is at -9 dB: the meter (-80..0 dB over the bar) fills to about 89 %.
      await page.waitForFunction(() => parseFloat(document.getElementById("voice-meter-fill").style.width) > 80);
      await shot(page, "settings-voice.png");
      await page.selectOption("#voice-mode", "vad");
      assert.equal(await page.isVisible("#voice-threshold-field"), true);
      await waitFor(() => (home.settings().voice || {}).mode === "vad", { what: "mode saved" });
      // Voice off ends the test; the launcher's state says so and the button follows.
      await page.click("#sec-voice label.check");
      await waitFor(() => (home.settings().voice || {}).enabled === false, { what: "voice off saved" });
      await waitText(page, "#voice-test", "Test microphone");
      const { data: st } = await launcher.api("GET", "/api/voice/state");
      assert.equal(st.testing, false);
      // Other settings kept their values through both saves.
      assert.equal(home.settings().voice.volume, 1);
      await t.assertClean();
    } finally {
      await t.close();
    }
  });

  test("settings: player name, game folders, allowed mods, about, the log and Copy logs", async () => {
    // Its own account: the new player name stays with the master peer.
    const t = await setup({ args: ["--login", "racer:racer-pass"] });
    try {
      const { page, launcher, home } = t;
      await page.goto(launcher.url);
      await page.waitForSelector("#main:not([hidden])");
      await page.keyboard.press("Control+k");
      assert.equal(await page.evaluate(() => document.activeElement.id), "search");
      await page.click("#open-settings");
      await page.waitForSelector("#view-settings:not([hidden])");
      await shot(page, "settings.png");
      assert.equal(await page.inputValue("#username"), "racer");

      await page.fill("#username", "ab");
      await page.click("#username-save");
      await waitText(page, "#username-error", "Use 3 to 20 letters, digits or _.");
      await page.fill("#username", "racer_2");
      await page.click("#username-save");
      await page.waitForSelector(".toast >> text=Your player name is now racer_2.");
      await waitText(page, "#account-name", "racer_2");
      // The launcher logs the change; the log view fetches the new line by itself.
      await page.waitForSelector("#log .ln >> text=player name set to racer_2");

      const dir = fs.mkdtempSync(path.join(home.root, "game-"));
      await page.fill("#install-dir", "  " + dir + "  ");
      await page.click("#folders-save");
      await page.waitForSelector("#folders-saved:not([hidden])");
      assert.equal(home.settings().installDir, dir);
      assert.equal(await page.inputValue("#install-dir"), dir);
      await waitText(page, "#install-hint", "Using " + dir);
      await page.click("#detect");
      await page.waitForSelector(".toast >> text=Looked for BeamNG.drive again.");

      assert.equal(await text(page, "#allowed-line"), "None yet.");
      assert.equal(await page.isDisabled("#forget-mods"), true);
      const st = await launcher.status();
      assert.equal(await text(page, "#about-version"), st.version);
      // This build has no built-in feed: its self-updater says so.
      assert.equal(await text(page, "#about-update"), "off (this build does not update itself)");
      assert.equal(await page.isVisible("#update-check"), false);

      await page.click('#set-index a[data-sec="sec-about"]');
      await page.waitForSelector('#set-index a.active[data-sec="sec-about"]');
      await page.waitForSelector("#log .ln >> text=logged in as racer (user)");
      await shot(page, "settings-about.png");
      await page.click("#copy-logs");
      const copied = await clipboard(page);
      const lines = copied.split("\n");
      assert.equal(lines[0], "Drovelin " + st.version);
      assert.ok(lines.includes("not on a server"), copied);
      assert.ok(lines.some((l) => /^\d\d:\d\d:\d\d \[INFO\] logged in as racer \(user\)$/.test(l)), copied);
      assert.equal(lines.indexOf(""), 4, "four state lines, then an empty line");

      const popup = t.context.waitForEvent("page");
      await page.click("#licences");
      const licences = await popup;
      await licences.waitForLoadState();
      assert.match(await licences.textContent("body"), /SIL Open Font License/);
      await licences.close();

      await page.click("#settings-signout");
      await page.waitForSelector("#signin:not([hidden])");
      await t.assertClean();
    } finally {
      await t.close();
    }
  });

  test("join link banner: the server's name as text, the address when unlisted, Cancel drops the link", async () => {
    const t = await setup();
    try {
      const { page, launcher, home } = t;
      const answers = [];
      page.on("request", (req) => {
        if (new URL(req.url()).pathname === "/api/link") answers.push(JSON.parse(req.postData()));
      });
      await page.goto(launcher.url);
      await page.waitForSelector("#signin:not([hidden])");
      assert.equal(await page.$$eval("#signin-strips > *", (els) => els.length), 0);

      // A link hands over like a second start from the system; signed out it waits for the sign-in.
      const strip = "#signin-strips .link-strip";
      const cases = [
        { address: "other.example:30815", name: undefined, shown: "other.example:30815" },
        { address: "127.0.0.1:30901", name: HTML_NAME, shown: HTML_NAME },
      ];
      let link;
      for (const c of cases) {
        const res = secondStart(home, "drovelin://join/" + c.address);
        assert.equal(res.status, 0, res.stderr);
        link = await waitFor(async () => {
          const l = (await launcher.status()).link;
          return l && l.address === c.address && l;
        }, { what: "the waiting link to " + c.address });
        assert.equal(link.reason, "login");
        assert.equal(link.name, c.name);
        await waitText(page, strip + " .strip-text", "Sign in to join " + c.shown + ".");
        assert.equal(await page.$eval(strip, (el) => el.dataset.linkId), String(link.id));
        assert.deepEqual(await page.$$eval(strip + " button", (bs) => bs.map((b) => b.textContent)), ["Sign in", "Cancel"]);
      }
      // The name from the list stays text.
      assert.equal(await page.$$eval(strip + " img, " + strip + " b", (els) => els.length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await shot(page, "link-banner.png");

      await page.click(strip + ' button[data-link="cancel"]');
      await page.waitForSelector(strip, { state: "detached" });
      assert.deepEqual(answers, [{ id: link.id, join: false }]);
      assert.equal((await launcher.status()).link, undefined);
      assert.ok(launcher.logText().includes("join link to 127.0.0.1:30901 cancelled"), launcher.logText());
      await t.assertClean();
    } finally {
      await t.close();
    }
  });

  test("a map picture from the game's own level folder shows in its rows; maps without one show initials", async () => {
    const t = await setup({ args: ["--login", "demo:demo-pass"] });
    try {
      const { page, launcher, home } = t;
      // An unpacked level whose info.json names its picture, before the page asks for any.
      const install = path.join(home.root, "game");
      const level = path.join(install, "levels", "utah");
      fs.mkdirSync(level, { recursive: true });
      fs.writeFileSync(path.join(level, "info.json"), JSON.stringify({ title: "Utah, USA", previews: ["utah_preview.png"] }));
      fs.writeFileSync(path.join(level, "utah_preview.png"), png(96, 54));
      const saved = await launcher.api("POST", "/api/settings", { installDir: install });
      assert.equal(saved.status, 200, JSON.stringify(saved.data));

      const preview = page.waitForResponse((r) => r.url().includes("/api/map/preview?name=utah"));
      await page.goto(launcher.url);
      await page.waitForSelector("#main:not([hidden])");
      const res = await preview;
      assert.equal(res.status(), 200);
      assert.equal(res.headers()["content-type"], "image/png");

      const utah = '.row[data-id="s-utah"] .pic';
      await page.waitForFunction((sel) => {
        const img = document.querySelector(sel + " img");
        return img && img.complete && img.naturalWidth > 0;
      }, utah, { timeout: 5000 });
      assert.deepEqual(await page.$eval(utah + " img", (img) => [img.naturalWidth, img.naturalHeight]), [96, 54]);
      assert.equal(await page.$eval(utah, (el) => el.classList.contains("initials")), false);
      // Maps the install lacks keep their initials.
      for (const [id, initials] of [["s-wc", "WC"], ["s-italy", "IT"]]) {
        const pic = `.row[data-id="${id}"] .pic`;
        assert.equal(await page.$$eval(pic + " img", (els) => els.length), 0, id);
        assert.equal(await text(page, pic), initials, id);
      }
      await shot(page, "list-map-picture.png");
      await t.assertClean();
    } finally {
      await t.close();
    }
  });

  test("a launcher that goes away leaves the cover \"Drovelin has closed\"", async () => {
    const t = await setup({ args: ["--login", "demo:demo-pass"] });
    try {
      const { page, launcher } = t;
      await page.goto(launcher.url);
      await page.waitForSelector("#list .row");
      await launcher.kill();
      await page.waitForSelector("#closed-cover:not([hidden])", { timeout: 10000 });
      assert.equal(await text(page, "#closed-text"), "Drovelin has closed");
      assert.equal(await page.isVisible("#main"), false);
      await shot(page, "closed.png");
      // Failed polls are expected here; only script errors and CSP violations count.
      t.problems.splice(0, t.problems.length, ...t.problems.filter((p) => p.type === "pageerror"));
      await t.assertClean();
    } finally {
      await t.close();
    }
  });
});
