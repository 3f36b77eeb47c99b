// A page host for the in-game box: the game's interface as far as the box uses it, in Debian's
// chromium. It loads Debian's AngularJS and the box's app.js read from the game stand-in (the
// archive the launcher installed, as the stand-in mounted it) into a `beamng.apps` module,
// delivers the stand-in's UI events (`guihooks.trigger`, the "ui" records) to the directive's
// scope, and runs each `bngApi.engineLua(code, callback)` in the stand-in's game engine, handing
// the result to the callback.
//
//   node box_host.mjs --control PORT [--shots DIR]
//
// Driven by JSON lines on stdin, one JSON answer line each on stdout ({"ok", "result"} or
// {"ok": false, "error"}): {"op": "eval", "js"}, {"op": "click", "sel"}, {"op": "fill", "sel",
// "text"}, {"op": "press", "sel", "key"}, {"op": "texts", "sel"}, {"op": "attr", "sel", "name"},
// {"op": "type", "sel", "text"}, {"op": "shot", "name"}, {"op": "calls"} (every engineLua code so
// far), {"op": "problems"} (page errors, console errors and failed engine calls), {"op": "reload",
// "storage"} (the game's interface loaded again; "storage": false makes the page's local storage
// throw from then on), {"op": "quit"}. The page has an origin of its own, so its local storage
// lasts across reloads as the game's interface keeps it.
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";
import { launchBrowser } from "./harness.mjs";

const ANGULAR = process.env.DROVELIN_ANGULARJS || "/usr/share/javascript/angular.js/angular.js";
const APP_PATH = "/ui/modules/apps/Drovelin/app.js";

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

// The stand-in's control channel: one request at a time, JSON lines.
class Control {
  constructor(port) {
    this.port = port;
    this.queue = Promise.resolve();
  }
  async open() {
    this.sock = net.createConnection({ host: "127.0.0.1", port: this.port });
    await new Promise((resolve, reject) => { this.sock.once("connect", resolve); this.sock.once("error", reject); });
    this.lines = readline.createInterface({ input: this.sock });
    this.waiting = [];
    this.lines.on("line", (line) => this.waiting.shift()?.(line));
  }
  call(req) {
    const run = () => new Promise((resolve) => {
      this.waiting.push((line) => resolve(JSON.parse(line)));
      this.sock.write(JSON.stringify(req) + "\n");
    });
    const p = this.queue.then(run);
    this.queue = p.catch(() => {});
    return p;
  }
}

const control = new Control(Number(arg("--control")));
await control.open();
const shots = arg("--shots", ".");
fs.mkdirSync(shots, { recursive: true });
const appAnswer = await control.call({ cmd: "lua", code: `return readFile('${APP_PATH}')` });
if (!appAnswer.ok || typeof appAnswer.result !== "string") {
  process.stderr.write("box_host: the stand-in has no " + APP_PATH + "\n");
  process.exit(2);
}

const browser = await launchBrowser();
const context = await browser.newContext({ viewport: { width: 640, height: 420 }, deviceScaleFactor: 1 });
const page = await context.newPage();
const problems = [];
const calls = [];
page.on("pageerror", (e) => problems.push("page error: " + e.message));
page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
page.on("dialog", (d) => { problems.push("dialog: " + d.message()); d.dismiss(); });

await page.exposeFunction("__drovelinEngineLua", async (code) => {
  calls.push(code);
  const answer = await control.call({ cmd: "lua", code });
  if (!answer.ok) {
    problems.push("engine call failed: " + code + ": " + answer.error);
    return null;
  }
  return answer.result === undefined ? null : answer.result;
});
const BOX_URL = "http://drovelin-box.test/";
const BOX_HTML = `<!doctype html><html><head><meta charset="utf-8"><title>box</title></head>
<body style="margin:0;background:#345;"><div style="position:absolute;left:20px;top:80px;width:440px;height:270px">
<drovelin-hud style="display:block;width:100%;height:100%"></drovelin-hud></div></body></html>`;
await page.route(BOX_URL, (route) => route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: BOX_HTML }));
async function loadBox() {
  await page.goto(BOX_URL);
  await page.addScriptTag({ path: ANGULAR });
  await page.addScriptTag({ content: `
    angular.module('beamng.apps', []);
    window.bngApi = { engineLua: function (code, callback) {
      window.__drovelinEngineLua(code).then(function (result) {
        var root = angular.element(document.body).injector().get('$rootScope');
        root.$apply(function () { if (callback) callback(result); });
      });
    } };
    window.__drovelinEvent = function (name, data) {
      var root = angular.element(document.body).injector().get('$rootScope');
      root.$apply(function () { root.$broadcast(name, data); });
    };` });
  await page.addScriptTag({ content: appAnswer.result });
  await page.evaluate(() => angular.bootstrap(document.body, ["beamng.apps"]));
}
// Event deliveries and reloads take turns, so that no event goes to a page being replaced.
let turn = Promise.resolve();
function inTurn(fn) {
  const p = turn.then(fn);
  turn = p.catch(() => {});
  return p;
}
await loadBox();

// The stand-in's UI events, delivered in order.
let since = 0;
let polling = true;
async function poll() {
  while (polling) {
    await inTurn(async () => {
      const answer = await control.call({ cmd: "records", since, kind: "ui" });
      if (!answer.ok) return;
      since = answer.next;
      for (const r of Array.isArray(answer.records) ? answer.records : []) {
        await page.evaluate(([name, data]) => window.__drovelinEvent(name, data), [r.event, r.data]).catch((e) => {
          problems.push("event " + r.event + ": " + e.message);
        });
      }
    });
    await new Promise((r) => setTimeout(r, 40));
  }
}
const poller = poll();

async function handle(req) {
  switch (req.op) {
    case "eval": return page.evaluate(req.js);
    case "click": return page.click(req.sel, { timeout: 5000 });
    case "fill": return page.fill(req.sel, req.text, { timeout: 5000 });
    case "press": return page.press(req.sel, req.key, { timeout: 5000 });
    case "type": return page.locator(req.sel).pressSequentially(req.text, { timeout: 5000 });
    case "texts": return page.locator(req.sel).allInnerTexts();
    case "attr": return page.locator(req.sel).first().getAttribute(req.name, { timeout: 5000 });
    case "shot": {
      const file = path.join(shots, req.name + ".png");
      await page.screenshot({ path: file });
      return file;
    }
    case "reload":
      if (req.storage === false) {
        await page.addInitScript(() => Object.defineProperty(window, "localStorage", {
          get() { throw new DOMException("storage is off", "SecurityError"); } }));
      }
      await inTurn(loadBox);
      return null;
    case "calls": return calls.slice();
    case "problems": return problems.slice();
    case "quit":
      polling = false;
      await poller;
      await browser.close();
      process.stdout.write(JSON.stringify({ ok: true }) + "\n");
      process.exit(0);
  }
  throw new Error("unknown op " + req.op);
}

process.stdout.write(JSON.stringify({ ok: true, ready: true }) + "\n");
const input = readline.createInterface({ input: process.stdin });
for await (const line of input) {
  let answer;
  try {
    const result = await handle(JSON.parse(line));
    answer = { ok: true, result: result === undefined ? null : result };
  } catch (e) {
    answer = { ok: false, error: String(e && e.message || e) };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
}
polling = false;
await poller;
await browser.close();
