// Helpers for the page tests: the real launcher in a private home, the master peer on loopback,
// and Debian's chromium driven by playwright-core. Mirrors tests/e2e/harness.py.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(HERE, "..", "..", "..");
export const MASTER_PEER = path.join(ROOT, "tools", "master_peer", "master_peer.py");
export const DEMO_MASTER = path.join(ROOT, "tools", "demo", "master.json");
export const CHROMIUM = process.env.DROVELIN_CHROMIUM || "/usr/bin/chromium";
export const PYTHON = process.env.DROVELIN_PYTHON || "python3";

export function artifactsDir() {
  const dir = process.env.DROVELIN_PAGE_ARTIFACTS || path.join(ROOT, "build", "artifacts", "page");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// A private user home (HOME and XDG folders) so that runs never touch the real user's files.
export class Home {
  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), "drovelin-page-"));
    this.data = path.join(this.root, "data");
  }
  env(extra = {}) {
    const env = {};
    for (const [k, v] of Object.entries(process.env)) if (!k.startsWith("DROVELIN_") || k === "DROVELIN_BRIDGE_PORT") env[k] = v;
    Object.assign(env, {
      HOME: this.root,
      XDG_CONFIG_HOME: path.join(this.root, ".config"),
      XDG_CACHE_HOME: path.join(this.root, ".cache"),
      XDG_DATA_HOME: path.join(this.root, ".local", "share"),
    }, extra);
    return env;
  }
  path(...parts) {
    return path.join(this.data, ...parts);
  }
  settings() {
    return JSON.parse(fs.readFileSync(this.path("launcher.json"), "utf8"));
  }
  // An xdg-open that records the addresses it is asked to open, first on PATH.
  fakeBrowser() {
    const bin = path.join(this.root, "bin");
    fs.mkdirSync(bin, { recursive: true });
    this.opened = path.join(this.root, "opened.txt");
    fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.opened}'\n`, { mode: 0o755 });
    return bin;
  }
  openedUrls() {
    try {
      return fs.readFileSync(this.opened, "utf8").split("\n").filter(Boolean);
    } catch {
      return [];
    }
  }
  cleanup() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// Reads a child's stdout line by line until a line passes `match`; the rest keeps draining.
export function firstLine(proc, match, what, timeoutMs = 15000) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: proc.stdout });
    let done = false;
    const timer = setTimeout(() => finish(new Error(`${what} did not start in time`)), timeoutMs);
    function finish(err, line) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (err) reject(err);
      else resolve(line);
    }
    rl.on("line", (line) => {
      if (!done && match(line)) finish(null, line);
    });
    proc.on("exit", (code) => finish(new Error(`${what} exited with ${code} before it was ready`)));
  });
}

export class Launcher {
  static async start(exe, home, args = [], env = undefined) {
    const l = new Launcher();
    l.home = home;
    l.stderr = "";
    l.proc = spawn(exe, ["--no-window", "--data-dir", home.data, ...args], { env: env || home.env(), stdio: ["ignore", "pipe", "pipe"] });
    l.proc.stderr.on("data", (d) => { l.stderr += d; });
    l.exited = new Promise((r) => l.proc.on("exit", (code, signal) => r({ code, signal })));
    const prefix = "Drovelin launcher UI: ";
    const line = await firstLine(l.proc, (s) => s.startsWith(prefix), "the launcher");
    l.url = line.slice(prefix.length).trim();
    const u = new URL(l.url);
    l.base = u.origin;
    l.token = u.hash.slice("#t=".length);
    return l;
  }

  async api(method, p, body) {
    const opt = { method, headers: { "X-Drovelin-Token": this.token } };
    if (body !== undefined) {
      opt.headers["Content-Type"] = "application/json";
      opt.body = JSON.stringify(body);
    }
    const res = await fetch(this.base + p, opt);
    const text = await res.text();
    let data = text;
    try {
      data = JSON.parse(text);
    } catch {
      /* not JSON */
    }
    return { status: res.status, data };
  }

  async status() {
    const { status, data } = await this.api("GET", "/api/status");
    if (status !== 200) throw new Error("status answered " + status);
    return data;
  }

  logText() {
    try {
      return fs.readFileSync(this.home.path("launcher.log"), "utf8");
    } catch {
      return "";
    }
  }

  async kill() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill("SIGKILL");
    await this.exited;
  }
}

export class MasterPeer {
  static async start(config = DEMO_MASTER) {
    const m = new MasterPeer();
    m.proc = spawn(PYTHON, [MASTER_PEER, "--config", config], { stdio: ["ignore", "pipe", "inherit"] });
    m.exited = new Promise((r) => m.proc.on("exit", r));
    const line = await firstLine(m.proc, (s) => s.startsWith("master peer at "), "the master peer");
    m.url = line.slice("master peer at ".length).trim();
    return m;
  }
  async get(p) {
    const res = await fetch(this.url + p);
    return { status: res.status, data: await res.json() };
  }
  async post(p, body = {}) {
    const res = await fetch(this.url + p, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    return { status: res.status, data: await res.json() };
  }
  async stop() {
    if (this.proc.exitCode === null) this.proc.kill("SIGKILL");
    await this.exited;
  }
}

export async function waitFor(pred, { timeout = 10000, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`no chromium at ${CHROMIUM} (scripts/setup.sh installs it)`);
  const args = ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// A page at 1280×820 whose console errors, page errors and CSP reports are collected.
export async function openPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, deviceScaleFactor: 1 });
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on("console", (msg) => {
    if (msg.type() === "error" || msg.type() === "warning") problems.push({ type: msg.type(), text: msg.text(), url: msg.location().url });
  });
  page.on("pageerror", (err) => problems.push({ type: "pageerror", text: String(err && err.stack || err) }));
  page.on("request", (req) => requests.push(req.url()));
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__csp.push(e.violatedDirective + " " + e.blockedURI);
    });
  });
  return { context, page, problems, requests };
}

// Problems other than the expected 404s of map pictures (the launcher has none for the demo maps).
export function unexpectedProblems(problems) {
  return problems.filter((p) => !(p.type === "error" && /status of 404/.test(p.text) && /\/api\/map\/preview\?/.test(p.url || "")));
}
