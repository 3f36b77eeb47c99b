// The update banner: a launcher of version 1.0.2's predecessor (1.0.1, built with the test key)
// checks the feed peer; the page shows "Drovelin 1.0.2 is ready to install" with "Restart now",
// and after a restart whose install fails the failure text. Real launcher, feed peer and chromium.
// The launcher runs as a copy in the temporary folder (no self-install) after an earlier update
// (no start-up check of its own); a folder in the way of the swap's new file makes the install fail.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  Home, Launcher, PYTHON, ROOT, artifactsDir, firstLine, launchBrowser, openPage, unexpectedProblems,
} from "./harness.mjs";

const EXE = process.env.DROVELIN_LAUNCHER_1_0_1;
const KEY = process.env.DROVELIN_TEST_UPDATE_KEY;
const FEED_PEER = path.join(ROOT, "tools", "feed_peer", "feed_peer.py");

let browser;
let feed;
let feedProc;
let home;

before(async () => {
  assert.ok(EXE && KEY, "DROVELIN_LAUNCHER_1_0_1 and DROVELIN_TEST_UPDATE_KEY are set");
  browser = await launchBrowser();
  home = new Home();
  feedProc = spawn(PYTHON, [FEED_PEER, "--dir", path.join(home.root, "peer"), "--key-file", KEY],
    { stdio: ["pipe", "pipe", "inherit"] });
  feed = JSON.parse(await firstLine(feedProc, (l) => l.startsWith("{"), "the feed peer"));
});
after(async () => {
  await browser?.close();
  feedProc?.kill();
  home?.cleanup();
});

describe("the update banner", { timeout: 60000 }, () => {
  test("a ready release shows its banner and Restart now; a failed install shows why", async () => {
    const url = `${feed.http}/s/ok/1.0.2/300000/feed.json`;
    const copy = path.join(home.root, "copy", "drovelin-launcher");
    fs.mkdirSync(path.join(path.dirname(copy), ".drovelin-launcher.new", "in-the-way"), { recursive: true });
    fs.copyFileSync(EXE, copy);
    fs.chmodSync(copy, 0o755);
    const env = home.env({ DROVELIN_UPDATE_HANDOVER: JSON.stringify({ from: "1.0.0", to: "1.0.1" }) });
    const launcher = await Launcher.start(copy, home, ["--update-url", url], env);
    const { context, page, problems } = await openPage(browser);
    try {
      await page.goto(launcher.url);
      await page.waitForSelector("#signin-strips", { state: "attached" });
      assert.equal(await page.$("#signin-strips .update-strip"), null, "no banner while idle");
      const { status } = await launcher.api("POST", "/api/update", { action: "check" });
      assert.equal(status, 200);
      const strip = await page.waitForSelector("#signin-strips .update-strip", { timeout: 15000 });
      await page.waitForFunction(() => document.title !== "Drovelin");
      assert.equal(await strip.$eval(".strip-text", (e) => e.textContent),
        "Drovelin 1.0.2 is ready to install. Release 1.0.2 for the tests.");
      await page.screenshot({ path: path.join(artifactsDir(), "update-ready.png") });
      assert.equal(await page.title(), "Drovelin · Update ready");

      await page.click("#signin-strips .update-strip [data-update=restart]");
      await page.waitForFunction(() => {
        const t = document.querySelector("#signin-strips .update-strip .strip-text");
        return t && t.textContent.startsWith("Could not install");
      }, null, { timeout: 10000 });
      const shown = await page.$eval("#signin-strips .update-strip .strip-text", (e) => e.textContent);
      assert.ok(shown.startsWith("Could not install Drovelin 1.0.2: install: "), shown);
      const { data } = await launcher.api("GET", "/api/status");
      assert.equal(shown, data.update.error);
      assert.equal(data.update.state, "failed");
      assert.equal(await page.$("#signin-strips .update-strip [data-update=restart]"), null);
      assert.deepEqual(unexpectedProblems(problems), [], "console errors");
    } finally {
      await context.close();
      await launcher.kill();
    }
  });
});
