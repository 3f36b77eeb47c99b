"""Helpers for end-to-end tests: start the real launcher in a private home, talk HTTP to it."""
import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse


class Home:
    """A private user home (HOME and XDG folders) so that runs never touch the real user's files."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="drovelin-e2e-")
        self.data = os.path.join(self.root, "data")

    def env(self, **extra):
        # The launcher's own settings never leak in from the caller, except the bridge port the test
        # runner hands each test so that launchers of tests running side by side do not collide.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("DROVELIN_") or k == "DROVELIN_BRIDGE_PORT"}
        env.update(
            HOME=self.root,
            XDG_CONFIG_HOME=os.path.join(self.root, ".config"),
            XDG_CACHE_HOME=os.path.join(self.root, ".cache"),
            XDG_DATA_HOME=os.path.join(self.root, ".local", "share"),
            # Only games started from this home count as running, so tests can run side by side.
            DROVELIN_TEST_GAME_ROOT=self.root + "/",
        )
        env.update(extra)
        return env

    def path(self, *parts):
        return os.path.join(self.data, *parts)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def read_instance(data_dir):
    """The running launcher's instance record in a data folder, or None (none yet, or half written)."""
    try:
        with open(os.path.join(data_dir, "instance.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def request(base_url, method, path, token=None, body=None, host=None, content_type="application/json", headers=None,
            timeout=10):
    """One HTTP request; returns (status, headers, body bytes)."""
    u = urllib.parse.urlsplit(base_url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    hdrs = {"Host": host or u.netloc}
    if token is not None:
        hdrs["X-Drovelin-Token"] = token
    data = None
    if body is not None:
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        hdrs["Content-Type"] = content_type
    hdrs.update(headers or {})
    conn.request(method, path, body=data, headers=hdrs)
    res = conn.getresponse()
    out = (res.status, dict(res.getheaders()), res.read())
    conn.close()
    return out


class Launcher:
    """The launcher proper, started with --no-window; stdout is read until its UI line."""

    def __init__(self, exe, home, *args, env=None):
        self.home = home
        self.args = [exe, "--no-window", "--data-dir", home.data, *args]
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env or home.env())
        self.url = None
        self.stdout_lines = []
        deadline = time.time() + 15
        line = ""
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.stdout_lines.append(line)
            if line.startswith("Drovelin launcher UI: "):
                self.url = line[len("Drovelin launcher UI: "):].strip()
                break
        if not self.url:
            self.proc.kill()
            raise AssertionError("launcher did not print its UI address: %r %r" % (line, self.proc.stderr.read()))
        parts = urllib.parse.urlsplit(self.url)
        self.base_url = "%s://%s" % (parts.scheme, parts.netloc)
        self.token = parts.fragment[len("t="):]
        # Drain stdout and stderr so that the launcher never blocks on a full pipe; stderr is kept
        # for the reports of a sanitizer build.
        self.stderr_lines = []
        self._drain = threading.Thread(target=lambda: [self.stdout_lines.append(l) for l in self.proc.stdout], daemon=True)
        self._drain.start()
        self._drain_err = threading.Thread(target=lambda: [self.stderr_lines.append(l) for l in self.proc.stderr],
                                           daemon=True)
        self._drain_err.start()

    def sanitizer_reports(self):
        """Lines of stderr where a sanitizer build reported a fault (none in a plain build)."""
        marks = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:")
        return [l for l in list(self.stderr_lines) if any(m in l for m in marks)]

    def api(self, method, path, body=None, **kw):
        status, headers, data = request(self.base_url, method, path, token=self.token, body=body, **kw)
        return status, (json.loads(data) if data and headers.get("Content-Type") == "application/json" else data)

    def interrupt(self, timeout=10):
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout)

    def quit(self, timeout=10):
        status, _ = self.api("POST", "/api/quit", body={})
        assert status == 200
        return self.proc.wait(timeout)

    def finish(self, timeout=30):
        """Quits the launcher, waits until it ended and its standard error is read to the end (a
        sanitizer build reports leaks and some faults only as it exits); the exit code."""
        code = self.quit(timeout)
        self._drain_err.join(timeout=10)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        drains = [(self._drain, self.proc.stdout)]
        if hasattr(self, "_drain_err"):
            drains.append((self._drain_err, self.proc.stderr))
        for thread, f in drains:
            thread.join(timeout=5)
            # A child the launcher started may still hold the pipe open; closing it under the thread
            # still reading would wait for that read, so such a pipe is left to the garbage collector.
            if f and not thread.is_alive():
                f.close()

    def log_text(self):
        try:
            # Texts from servers are logged as they came, which need not be UTF-8.
            with open(self.home.path("launcher.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


HERE = os.path.dirname(os.path.abspath(__file__))
MASTER_PEER = os.path.join(HERE, "..", "..", "tools", "master_peer", "master_peer.py")
DEMO_MASTER = os.path.join(HERE, "..", "..", "tools", "demo", "master.json")


class MasterPeer:
    """The master peer on a free loopback port."""

    def __init__(self, config=DEMO_MASTER):
        self.proc = subprocess.Popen(["python3", MASTER_PEER, "--config", config], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("master peer at "), line
        self.url = line.strip()[len("master peer at "):]

    def get(self, path):
        status, _, body = request(self.url, "GET", path)
        return status, json.loads(body) if body else None

    def post(self, path, body=None):
        status, _, data = request(self.url, "POST", path, body=body or {})
        return status, json.loads(data) if data else None

    def scenario(self, name):
        """The address of a fresh scenario of the peer (see master_peer.py) and its log key."""
        key = "%s/%d%d" % (name, os.getpid(), int(time.time() * 1e6))
        return self.url + "/s/" + key, key

    def requests(self, key):
        """The requests the peer received for the scenario `key`."""
        status, _, body = request(self.url, "GET", "/_peer/log?key=" + urllib.parse.quote(key))
        return json.loads(body)["requests"] if status == 200 else []

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def quit_during_list_refresh(test, peer, key, api, user_folder, wait_exit):
    """Joins a listed server the launcher has not seen while the master holds the server list
    without answering, leaves the join, quits, and returns how long the process took to end
    after the quit was answered. `api(method, path, body)` talks to the launcher."""
    wait_for(lambda: (api("GET", "/api/status", None)[1] or {}).get("user"), 30, "the sign-in")
    test.assertEqual(api("POST", "/api/settings", {"userFolder": user_folder})[0], 200)
    test.assertEqual(api("POST", "/api/join", {"serverId": "not-seen-yet"}), (200, {"ok": True}))
    wait_for(lambda: any(r["path"].startswith("/api/v1/servers") for r in peer.requests(key)), 30,
             "the join's refresh of the server list")
    test.assertEqual(api("POST", "/api/disconnect", {}), (200, {"ok": True}))
    test.assertEqual(api("POST", "/api/quit", {}), (200, {"ok": True}))
    t0 = time.time()
    wait_exit(30)
    return time.time() - t0


def fake_browser(home):
    """An xdg-open that records the addresses it is asked to open, first on PATH."""
    bindir = os.path.join(home.root, "bin")
    os.makedirs(bindir, exist_ok=True)
    record = os.path.join(home.root, "opened.txt")
    script = os.path.join(bindir, "xdg-open")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % record)
    os.chmod(script, 0o755)
    return bindir, record


def carried_mod_digest(exe):
    """The digest text the version line of the launcher `exe` must show: "sha256:" and the first 12
    hexadecimal digits of the SHA-256 of the mod archive its build made (<build>/generated/mod)."""
    import hashlib
    build = os.path.dirname(os.path.dirname(os.path.abspath(exe)))
    with open(os.path.join(build, "generated", "mod", "drovelin.zip"), "rb") as f:
        return "sha256:" + hashlib.sha256(f.read()).hexdigest()[:12]


def wait_for(pred, timeout=10, what="condition"):
    deadline = time.time() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)
