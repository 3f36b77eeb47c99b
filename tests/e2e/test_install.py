"""The install folder on Linux, end to end. An update restart of an installed 1.0.1 into 1.0.2 from
the feed peer: the starter runs 1.0.2, which takes over the UI address and token (the browser
window of 1.0.1 stays connected to it; none is opened again); a restart of 1.0.2 into 1.0.3, which
never opens, brings 1.0.2 back on that address, showing why. Then: a copy of 1.0.1 installs itself (version folder, starter,
install.json, desktop entry) and hands over to the starter, which runs 1.0.1. Versions that fail to
come up (a dying one, one that is not what its folder says, one that never opens) are recorded and
the starter falls back to 1.0.1, which shows the failure. A release that never opened is not fetched
again, by the starter or the running launcher, until its failure record is a day old. A second
starter waits for the first one's lock, also while the first downloads, and goes on when the first
is killed. --uninstall --quiet quits the running launcher and removes the install but keeps the data.

The failing versions are real launchers: 1.0.3 never writes its instance record, 1.0.4 dies with a
fatal line during its first start (both relinks with a test hook), and 1.0.2 placed in another
version's folder is not what its folder says."""
import datetime
import fcntl
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

from harness import Home, Launcher, read_instance, request, wait_for
from join_net import free_port

EXE = os.environ.get("DROVELIN_LAUNCHER_1_0_1", "")
EXE_1_0_2 = os.environ.get("DROVELIN_LAUNCHER_1_0_2", "")
EXE_NEVER_OPENS = os.environ.get("DROVELIN_LAUNCHER_1_0_3", "")  # 1.0.3: never writes its instance record
EXE_DIES = os.environ.get("DROVELIN_LAUNCHER_1_0_4", "")  # 1.0.4: fatal "cannot start the UI server: ..."
NEVER_OPENED = "Drovelin 1.0.3 did not start (it did not open within 30s)"
KEY = os.environ.get("DROVELIN_TEST_UPDATE_KEY", "")
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "feed_peer", "feed_peer.py")
NO_FEED = "http://127.0.0.1:9/feed.json"  # nothing listens: every check fails at once


class Install(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(EXE), "DROVELIN_LAUNCHER_1_0_1")
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.root = os.path.join(self.home.root, "programs", "Drovelin")
        self.env = self.home.env(DROVELIN_INSTALL_ROOT=self.root)
        self.addCleanup(self.kill_instance)

    def kill_instance(self):
        try:
            os.kill(self.instance()["pid"], signal.SIGKILL)
        except (OSError, ValueError, KeyError, TypeError):
            pass

    def instance(self):
        return read_instance(self.home.data)

    def state(self):
        with open(os.path.join(self.root, "install.json")) as f:
            return json.load(f)

    def starter_log(self):
        with open(self.home.path("starter.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def start_starter(self, *args):
        l = Launcher(os.path.join(self.root, "drovelin-launcher"), self.home, "--update-url", NO_FEED, *args,
                     env=self.env)
        self.addCleanup(l.kill)
        return l

    def place_version(self, version, exe):
        """Puts a launcher executable into the version folder of `version`, as an install would."""
        self.assertTrue(os.path.isfile(exe), "the launcher variant for app-" + version)
        folder = os.path.join(self.root, "app-" + version)
        os.makedirs(folder)
        path = os.path.join(folder, "drovelin-launcher")
        shutil.copyfile(exe, path)
        os.chmod(path, 0o755)
        # Installed a while ago: a young version folder is kept by the prune (it could be an update
        # just installed for a restart), an older one the starter has just seen fail goes at once.
        old = time.time() - 3600
        os.utime(path, (old, old))

    def start_peer(self, scenario, version, exe):
        """The feed peer offering `exe` as `version`; returns its folder and the feed's address."""
        self.assertTrue(os.path.isfile(exe) and os.path.isfile(KEY), "the release %s and the test key" % version)
        folder = os.path.join(self.home.root, "peer")
        peer = subprocess.Popen([sys.executable, PEER, "--dir", folder, "--key-file", KEY, "--release", version + "=" + exe],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (peer.stdin.close(), peer.terminate(), peer.wait(10), peer.stdout.close()))
        feed = json.loads(peer.stdout.readline())["http"] + "/s/%s/%s/0/feed.json" % (scenario, version)
        return folder, feed

    @staticmethod
    def fetches(peer_folder, name, version=None):
        """How often the peer was asked for a file of that name (of that version, when given)."""
        with open(os.path.join(peer_folder, "requests.log")) as f:
            return sum(1 for line in f if line.rstrip("\n").endswith("/" + name)
                       and (version is None or "/%s/" % version in line))

    @staticmethod
    def offer(peer_folder, version):
        """The version the peer's "offer" feed names from now on."""
        with open(os.path.join(peer_folder, "offer.tmp"), "w") as f:
            f.write(version)
        os.replace(os.path.join(peer_folder, "offer.tmp"), os.path.join(peer_folder, "offer"))

    def install_1_0_1(self):
        """A copy of 1.0.1 installs itself and its starter runs it; then it quits."""
        copy = subprocess.Popen([EXE, "--no-window", "--data-dir", self.home.data, "--update-url", NO_FEED],
                                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(copy.wait(20), 0)
        wait_for(lambda: self.instance() is not None, what="1.0.1's instance file")
        inst = self.instance()
        self.assertEqual(request(inst["baseUrl"], "POST", "/api/quit", token=inst["token"], body={})[0], 200)
        wait_for(lambda: self.instance() is None, what="1.0.1 to end")

    def starter(self, *args):
        """The installed starter, started without a window; its output is not read."""
        p = subprocess.Popen([os.path.join(self.root, "drovelin-launcher"), "--no-window", "--data-dir", self.home.data,
                              *args], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p

    def starter_done(self):
        """Whether no starter holds the starter lock (a starter holds it until it ends)."""
        with open(os.path.join(self.root, ".starter.lock"), "a") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return False
            fcntl.flock(f, fcntl.LOCK_UN)
            return True

    def launcher_log(self):
        with open(self.home.path("launcher.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def status_of(self, inst):
        code, _, body = request(inst["baseUrl"], "GET", "/api/status", token=inst["token"])
        self.assertEqual(code, 200)
        return json.loads(body)

    def api_status(self, l):
        status, st = l.api("GET", "/api/status")
        self.assertEqual(status, 200)
        return st

    def test_restart_into_an_update_keeps_the_address(self):
        for exe in (EXE_1_0_2, EXE_NEVER_OPENS, KEY):
            self.assertTrue(os.path.isfile(exe), "DROVELIN_LAUNCHER_1_0_2, DROVELIN_LAUNCHER_1_0_3 and the test key")
        folder = os.path.join(self.home.root, "peer")
        os.makedirs(folder)
        self.offer(folder, "1.0.1")
        releases = [a for v, exe in (("1.0.1", EXE), ("1.0.2", EXE_1_0_2), ("1.0.3", EXE_NEVER_OPENS))
                    for a in ("--release", v + "=" + exe)]
        peer = subprocess.Popen([sys.executable, PEER, "--dir", folder, "--key-file", KEY, *releases],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (peer.stdin.close(), peer.terminate(), peer.wait(10), peer.stdout.close()))
        feed = json.loads(peer.stdout.readline())["http"] + "/s/offer/1.0.1/0/feed.json"

        # The feed offers nothing newer while the copy installs itself, so the starter runs 1.0.1.
        # The started versions keep the copy's standard output: it is not a pipe the test reads.
        # Every version listens for the game on the port the copy was given (not on the default).
        bridge_port = free_port()
        copy = subprocess.Popen([EXE, "--no-window", "--data-dir", self.home.data, "--update-url", feed],
                                env=dict(self.env, DROVELIN_BRIDGE_PORT=str(bridge_port)),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(copy.wait(20), 0)
        wait_for(lambda: self.instance() is not None, what="1.0.1's instance file")
        first = self.instance()
        base, token = first["baseUrl"], first["token"]

        def status():
            try:
                code, _, body = request(base, "GET", "/api/status", token=token, timeout=2)
                return json.loads(body) if code == 200 else None
            except OSError:
                return None
        self.assertEqual(status()["update"]["current"], "1.0.1")

        self.offer(folder, "1.0.2")
        self.assertEqual(request(base, "POST", "/api/update", token=token, body={"action": "check"})[0], 200)
        wait_for(lambda: (status() or {}).get("update", {}).get("state") == "ready", timeout=30,
                 what="1.0.2 to be downloaded")
        self.assertEqual(request(base, "POST", "/api/update", token=token, body={"action": "restart"})[0], 200)

        # The page's address and token stay; behind them 1.0.2 answers now.
        try:
            wait_for(lambda: (status() or {}).get("update", {}).get("current") == "1.0.2", timeout=40,
                     what="1.0.2 on the same address")
        except AssertionError:
            with open(self.home.path("launcher.log"), errors="replace") as f:
                print(f.read()[-3000:])
            print(self.starter_log()[-2000:])
            raise
        u = status()["update"]
        self.assertEqual(u.get("updatedFrom"), "1.0.1", u)
        self.assertEqual([w for w in status()["warnings"] if w.startswith("bridge:")], [])
        socket.create_connection(("127.0.0.1", bridge_port), timeout=5).close()  # 1.0.2's bridge
        self.assertNotEqual(self.instance()["pid"], first["pid"])
        self.assertEqual((self.instance()["baseUrl"], self.instance()["token"]), (base, token))
        with open(os.path.join(self.root, "app-1.0.2", "drovelin-launcher"), "rb") as a, open(EXE_1_0_2, "rb") as b:
            self.assertEqual(a.read(), b.read())
        wait_for(lambda: "starter: Drovelin 1.0.2 is up" in self.starter_log(), what="the starter's log")
        self.assertEqual(sorted(self.state()["good"]), ["1.0.1", "1.0.2"])
        self.assertEqual(sorted(d for d in os.listdir(self.root) if d.startswith("app-")), ["app-1.0.1", "app-1.0.2"])

        # A restart into 1.0.3, which never opens: the starter kills it after 30 s and records it,
        # and 1.0.2 comes back behind the same address and token, showing why.
        second = self.instance()
        self.offer(folder, "1.0.3")
        self.assertEqual(request(base, "POST", "/api/update", token=token, body={"action": "check"})[0], 200)
        def ready():
            u = (status() or {}).get("update", {})
            return (u.get("state"), u.get("latest")) == ("ready", "1.0.3")
        wait_for(ready, timeout=30, what="1.0.3 to be downloaded")
        self.assertEqual(request(base, "POST", "/api/update", token=token, body={"action": "restart"})[0], 200)

        def back():
            u = (status() or {}).get("update", {})
            return u if (u.get("current"), u.get("state")) == ("1.0.2", "failed") else None
        u = wait_for(back, timeout=90, what="1.0.2 back on the same address")
        self.assertEqual(u["error"], NEVER_OPENED, u)
        self.assertNotIn("latest", u)
        third = self.instance()
        self.assertNotEqual(third["pid"], second["pid"])
        self.assertEqual((third["baseUrl"], third["token"]), (base, token))
        self.assertIn("starter: " + NEVER_OPENED, self.starter_log())
        self.assertIn("update: " + NEVER_OPENED, self.launcher_log())
        with open(self.home.path("update-failed.json")) as f:
            record = json.load(f)
        with open(EXE_NEVER_OPENS, "rb") as f:
            self.assertEqual((record["version"], record["sha256"], record["reason"]),
                             ("1.0.3", hashlib.sha256(f.read()).hexdigest(), NEVER_OPENED))
        self.assertEqual(sorted(self.state()["good"]), ["1.0.1", "1.0.2"])
        self.assertEqual(self.fetches(folder, "release.bin", "1.0.3"), 1)

        # The returned 1.0.2 does not fetch 1.0.3 again while its record is young.
        skipped = "update: not installing 1.0.3 again yet: " + NEVER_OPENED
        self.assertEqual(request(base, "POST", "/api/update", token=token, body={"action": "check"})[0], 200)
        wait_for(lambda: skipped in self.launcher_log(), timeout=15, what="the check that skips 1.0.3")
        u = status()["update"]
        self.assertEqual((u["state"], u["error"], u["latest"]), ("failed", NEVER_OPENED, "1.0.3"), u)
        self.assertEqual(self.fetches(folder, "release.bin", "1.0.3"), 1)
        self.assertEqual(request(base, "POST", "/api/quit", token=token, body={})[0], 200)
        wait_for(lambda: self.instance() is None, what="1.0.2 to end")

    def test_restart_keeps_the_browser_window(self):
        # Without a window of its own, the launcher shows its UI in a browser (a stand-in for
        # Chromium here, which records its arguments and stays open like an app window). After a
        # restart the new version serves the same address, so the page the browser shows stays
        # connected: no browser window is closed and no second one is opened.
        bindir = os.path.join(self.home.root, "bin")
        os.makedirs(bindir)
        opened, pids = os.path.join(self.home.root, "opened.txt"), os.path.join(self.home.root, "browser-pids")
        with open(os.path.join(bindir, "chromium"), "w") as f:
            f.write("#!/bin/sh\necho $$ >> '%s'\nprintf '%%s\\n' \"$*\" >> '%s'\nexec sleep 300\n" % (pids, opened))
        os.chmod(os.path.join(bindir, "chromium"), 0o755)

        def close_browsers():
            with open(pids) as f:
                for pid in f.read().split():
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except OSError:
                        pass
        self.addCleanup(lambda: os.path.exists(pids) and close_browsers())
        env = dict(self.env, PATH=bindir + os.pathsep + self.env.get("PATH", ""))
        folder, feed = self.start_peer("gated", "1.0.2", EXE_1_0_2)
        copy = subprocess.Popen([EXE, "--data-dir", self.home.data, "--update-url", feed],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(copy.wait(20), 0)
        wait_for(lambda: self.instance() is not None, what="1.0.1's instance file")
        first = self.instance()
        base, token = first["baseUrl"], first["token"]

        def status():  # what the page in the browser asks every moment
            try:
                code, _, body = request(base, "GET", "/api/status", token=token, timeout=2)
                return json.loads(body)["update"] if code == 200 else {}
            except OSError:
                return {}
        wait_for(lambda: os.path.exists(opened), what="1.0.1 to open the browser")
        with open(opened) as f:
            self.assertIn("--app=" + first["url"], f.read())

        open(os.path.join(folder, "gate-open"), "w").close()
        self.assertEqual(request(base, "POST", "/api/update", token=token, body={"action": "check"})[0], 200)
        wait_for(lambda: status().get("state") == "ready", timeout=30, what="1.0.2 to be downloaded")
        self.assertEqual(request(base, "POST", "/api/update", token=token, body={"action": "restart"})[0], 200)
        wait_for(lambda: status().get("current") == "1.0.2", timeout=40, what="1.0.2 on the same address")
        until = time.time() + 2
        while time.time() < until:  # the page keeps asking; a window would open within this time
            self.assertEqual(status().get("current"), "1.0.2")
            time.sleep(0.2)
        with open(opened) as f:
            self.assertEqual(len(f.read().splitlines()), 1)
        with open(pids) as f:
            browser = int(f.read().split()[0])
        os.kill(browser, 0)  # the first browser window is still open
        self.assertNotEqual(self.instance()["pid"], first["pid"])
        self.assertEqual(request(base, "POST", "/api/quit", token=token, body={})[0], 200)
        wait_for(lambda: self.instance() is None, what="1.0.2 to end")

    def test_starter_updates_before_it_starts(self):
        self.assertTrue(os.path.isfile(EXE_1_0_2) and os.path.isfile(KEY), "DROVELIN_LAUNCHER_1_0_2 and the test key")
        folder = os.path.join(self.home.root, "peer")
        os.makedirs(folder)
        open(os.path.join(folder, "gate-open"), "w").close()
        peer = subprocess.Popen([sys.executable, PEER, "--dir", folder, "--key-file", KEY, "--release", "1.0.2=" + EXE_1_0_2],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (peer.stdin.close(), peer.terminate(), peer.wait(10), peer.stdout.close()))
        feed = json.loads(peer.stdout.readline())["http"] + "/s/slow/1.0.2/0/feed.json"
        copy = subprocess.Popen([EXE, "--no-window", "--data-dir", self.home.data, "--update-url", feed],
                                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(copy.wait(20), 0)
        # the slow scenario sends 64 KiB every 0.05 s: a sanitizer build of 80 MB takes a minute alone
        download = os.path.getsize(EXE_1_0_2) / (64 * 1024 / 0.05)
        wait_for(lambda: self.instance() is not None, timeout=60 + download, what="the installed launcher")
        inst = self.instance()
        code, _, body = request(inst["baseUrl"], "GET", "/api/status", token=inst["token"])
        u = json.loads(body)["update"]
        self.assertEqual((u["current"], u.get("updatedFrom")), ("1.0.2", "1.0.1"), u)
        log = self.starter_log()
        self.assertIn("starter: Drovelin 1.0.2 is available (installed: 1.0.1), downloading", log)
        self.assertIn("starter: installed Drovelin 1.0.2", log)
        with open(os.path.join(self.root, "app-1.0.2", "drovelin-launcher"), "rb") as a, open(EXE_1_0_2, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(os.listdir(os.path.join(self.root, "packages")), [])
        wait_for(lambda: "starter: Drovelin 1.0.2 is up" in self.starter_log(), what="the starter's log")
        self.assertEqual(request(inst["baseUrl"], "POST", "/api/quit", token=inst["token"], body={})[0], 200)
        wait_for(lambda: self.instance() is None, what="1.0.2 to end")

    def test_never_opened_release_waits_a_day(self):
        peer, feed = self.start_peer("ok", "1.0.3", EXE_NEVER_OPENS)
        # The copy installs 1.0.1; its starter finds 1.0.3, installs and runs it, kills it after 30 s
        # and falls back to 1.0.1, which shows why.
        copy = subprocess.Popen([EXE, "--no-window", "--data-dir", self.home.data, "--update-url", feed],
                                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(copy.wait(20), 0)
        wait_for(lambda: self.instance() is not None, timeout=75, what="1.0.1 after 1.0.3 failed")
        inst = self.instance()
        u = self.status_of(inst)["update"]
        self.assertEqual((u["current"], u["state"], u["error"]), ("1.0.1", "failed", NEVER_OPENED), u)
        self.assertIn("starter: " + NEVER_OPENED, self.starter_log())
        with open(self.home.path("update-failed.json")) as f:
            record = json.load(f)
        with open(EXE_NEVER_OPENS, "rb") as f:
            self.assertEqual((record["version"], record["sha256"], record["reason"]),
                             ("1.0.3", hashlib.sha256(f.read()).hexdigest(), NEVER_OPENED))
        self.assertEqual(self.fetches(peer, "release.bin"), 1)

        # The next start: the failed version's folder is still there (a young one is not pruned),
        # so the starter skips it. Ten minutes later, as far as the prune can tell, that start
        # removes the folder, and the start after it sees 1.0.3 in the feed and leaves it alone.
        wait_for(self.starter_done, what="the starter to end (its prune kept the young app-1.0.3)")
        exe_1_0_3 = os.path.join(self.root, "app-1.0.3", "drovelin-launcher")
        old = time.time() - 11 * 60
        os.utime(exe_1_0_3, (old, old))
        for expected in ("starter: skipping 1.0.3: " + NEVER_OPENED, "starter: not installing 1.0.3 again yet: " + NEVER_OPENED):
            self.assertEqual(request(inst["baseUrl"], "POST", "/api/quit", token=inst["token"], body={})[0], 200)
            wait_for(lambda: self.instance() is None, what="1.0.1 to end")
            self.assertEqual(self.starter("--update-url", feed).wait(30), 0)
            self.assertEqual(self.starter_log().count(expected), 1, self.starter_log()[-1500:])
            self.assertFalse(os.path.exists(exe_1_0_3))
            inst = self.instance()
            self.assertEqual(self.status_of(inst)["update"]["current"], "1.0.1")
            self.assertEqual(self.fetches(peer, "release.bin"), 1)

        # The running launcher's own check, with the record aged as a user's clock would see it:
        # 23 hours still block the release, 25 hours no longer do.
        skipped = "update: not installing 1.0.3 again yet: " + NEVER_OPENED
        for hours, fetched in ((23, False), (25, True)):
            record["at"] = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=hours)) \
                .strftime("%Y-%m-%dT%H:%M:%S.%fZ")
            with open(self.home.path("update-failed.json"), "w") as f:
                json.dump(record, f)
            seen = self.launcher_log().count(skipped)
            self.assertEqual(request(inst["baseUrl"], "POST", "/api/update", token=inst["token"],
                                     body={"action": "check"})[0], 200)
            if fetched:
                wait_for(lambda: self.status_of(inst)["update"]["state"] == "ready", timeout=30,
                         what="1.0.3 to be downloaded again")
                self.assertEqual(self.fetches(peer, "release.bin"), 2)
            else:
                wait_for(lambda: self.launcher_log().count(skipped) == seen + 1, timeout=15,
                         what="the check that skips 1.0.3")
                u = self.status_of(inst)["update"]
                self.assertEqual((u["state"], u["error"]), ("failed", NEVER_OPENED), u)
                self.assertEqual(self.fetches(peer, "release.bin"), 1)
        self.assertEqual(request(inst["baseUrl"], "POST", "/api/quit", token=inst["token"], body={})[0], 200)
        wait_for(lambda: self.instance() is None, what="1.0.1 to end")

    def test_second_starter_waits_for_a_download(self):
        peer, feed = self.start_peer("throttled", "1.0.2", EXE_1_0_2)
        self.install_1_0_1()
        downloading = "starter: Drovelin 1.0.2 is available (installed: 1.0.1), downloading"

        # The first starter downloads 1.0.2 at a trickle; a second one waits for its lock.
        first = self.starter("--update-url", feed)
        wait_for(lambda: self.fetches(peer, "release.bin") == 1, timeout=20, what="the first starter's download")
        second = self.starter("--update-url", feed)
        time.sleep(2)
        self.assertIsNone(second.poll(), self.starter_log()[-600:])
        self.assertEqual(self.fetches(peer, "release.bin"), 1)

        # Killed while it holds the lock, the first frees the second, which downloads in turn; a
        # third starter now waits for the second.
        first.kill()
        first.wait()
        wait_for(lambda: self.fetches(peer, "release.bin") == 2, timeout=20, what="the second starter's download")
        self.assertEqual(self.starter_log().count(downloading), 2)
        third = self.starter("--update-url", feed)
        time.sleep(2)
        self.assertIsNone(third.poll(), self.starter_log()[-600:])

        # The download ends; the second runs 1.0.2, and the third hands its show request to it.
        open(os.path.join(peer, "full-speed"), "w").close()
        self.assertEqual(second.wait(60), 0)
        self.assertEqual(third.wait(30), 0)
        inst = self.instance()
        u = self.status_of(inst)["update"]
        self.assertEqual((u["current"], u.get("updatedFrom")), ("1.0.2", "1.0.1"), u)
        wait_for(lambda: "not opening a window (--no-window); the UI is at " + inst["baseUrl"] in self.launcher_log(),
                 what="1.0.2 to get the third starter's show request")
        log = self.starter_log()
        self.assertEqual(log.count("starter: Drovelin 1.0.2 is up"), 1)
        self.assertNotIn("another starter is still updating", log)
        self.assertEqual(self.fetches(peer, "release.bin"), 2)
        self.assertEqual(request(inst["baseUrl"], "POST", "/api/quit", token=inst["token"], body={})[0], 200)
        wait_for(lambda: self.instance() is None, what="1.0.2 to end")

    def test_install_fallback_lock_and_uninstall(self):
        # A copy installs itself and hands over to the starter, which runs the installed 1.0.1.
        copy = Launcher(EXE, self.home, "--update-url", NO_FEED, env=self.env)
        self.addCleanup(copy.kill)
        self.assertEqual(copy.proc.wait(20), 0)
        wait_for(lambda: self.instance() is not None, what="the installed launcher's instance file")
        self.assertNotEqual(self.instance()["pid"], copy.proc.pid)
        with open(os.path.join(self.root, "app-1.0.1", "drovelin-launcher"), "rb") as a, open(EXE, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertTrue(os.path.isfile(os.path.join(self.root, "drovelin-launcher")))
        self.assertEqual(self.state(), {"good": ["1.0.1"], "starter": 2, "starterVersion": "1.0.1"})
        apps = os.path.join(self.home.root, ".local", "share", "applications")
        with open(os.path.join(apps, "drovelin.desktop")) as f:
            self.assertIn('Exec="%s"' % os.path.join(self.root, "drovelin-launcher"), f.read())
        wait_for(lambda: "starter: Drovelin 1.0.1 is up" in self.starter_log(), what="the starter's log")
        status, _ = copy.api("POST", "/api/quit", body={})
        self.assertEqual(status, 200)
        wait_for(lambda: self.instance() is None, what="1.0.1 to end")

        # A version that dies reporting why, and one that is not what its folder says: both are
        # recorded and skipped, and 1.0.1 shows the last failure.
        self.place_version("1.0.5", EXE_1_0_2)
        self.place_version("1.0.4", EXE_DIES)
        l = self.start_starter()
        log = self.starter_log()
        self.assertIn("starter: Drovelin 1.0.5 did not start (its folder says another version than it is)", log)
        died = "Drovelin 1.0.4 did not start (cannot start the UI server: no UI server in this test build)"
        self.assertIn("starter: " + died, log)
        u = self.api_status(l)["update"]
        self.assertEqual((u["state"], u["error"]), ("failed", died))
        with open(self.home.path("update-failed.json")) as f:
            self.assertEqual(json.load(f)["version"], "1.0.4")
        # The prune after 1.0.1 came up took the failed folders away.
        wait_for(lambda: sorted(d for d in os.listdir(self.root) if d.startswith("app-")) == ["app-1.0.1"],
                 what="the failed versions to be pruned")

        # A second starter waits for the lock of a first one that is busy, then hands on its show
        # request; with the holder killed, the lock is free at once.
        status, _ = l.api("POST", "/api/quit", body={})
        self.assertEqual(status, 200)
        wait_for(lambda: self.instance() is None, what="1.0.1 to end")
        self.place_version("1.0.3", EXE_NEVER_OPENS)  # killed after 30 s
        first = subprocess.Popen([os.path.join(self.root, "drovelin-launcher"), "--no-window", "--data-dir",
                                  self.home.data, "--update-url", NO_FEED], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: first.poll() is None and first.kill())
        time.sleep(1)
        second = subprocess.Popen([os.path.join(self.root, "drovelin-launcher"), "--no-window", "--data-dir",
                                   self.home.data, "--update-url", NO_FEED], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: second.poll() is None and second.kill())
        time.sleep(2)
        self.assertIsNone(second.poll(), "the second starter did not wait for the first one's lock")
        self.assertEqual(first.wait(60), 0)
        self.assertIn("starter: " + NEVER_OPENED, self.starter_log())
        self.assertEqual(second.wait(30), 0)  # it found 1.0.1 running and passed its show request on
        self.assertEqual(self.starter_log().count("starter: Drovelin 1.0.1 is up"), 3)

        # A killed lock holder frees the next starter at once (with no launcher running, which a
        # start would simply hand its show request to).
        inst = self.instance()
        from harness import request
        self.assertEqual(request(inst["baseUrl"], "POST", "/api/quit", token=inst["token"], body={})[0], 200)
        wait_for(lambda: self.instance() is None, what="1.0.1 to end")
        holder = subprocess.Popen(["python3", "-c", "import fcntl,sys,time; f=open(sys.argv[1],'a'); "
                                   "fcntl.flock(f, fcntl.LOCK_EX); print('held', flush=True); time.sleep(60)",
                                   os.path.join(self.root, ".starter.lock")], stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        third = subprocess.Popen([os.path.join(self.root, "drovelin-launcher"), "--no-window", "--data-dir",
                                  self.home.data, "--update-url", NO_FEED], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        self.assertIsNone(third.poll(), self.starter_log()[-600:])
        holder.kill()
        holder.wait()
        holder.stdout.close()
        self.assertEqual(third.wait(20), 0)

        # Uninstalling quits the running launcher, removes the install and its desktop entries, and
        # keeps the data folder.
        running = self.instance()["pid"]
        rc = subprocess.run([os.path.join(self.root, "drovelin-launcher"), "--uninstall", "--quiet", "--data-dir",
                             self.home.data], env=self.env, timeout=40).returncode
        self.assertEqual(rc, 0)
        def ended():
            try:
                with open("/proc/%d/stat" % running) as f:
                    return f.read().split()[2] == "Z"
            except OSError:
                return True
        wait_for(ended, what="the running launcher to quit")
        self.assertFalse(os.path.exists(self.root))
        self.assertFalse(os.path.exists(os.path.join(apps, "drovelin.desktop")))
        self.assertFalse(os.path.exists(os.path.join(apps, "drovelin-launcher.desktop")))
        self.assertTrue(os.path.isfile(self.home.path("launcher.log")))
        self.assertTrue(os.path.isfile(self.home.path("update-failed.json")))
        self.assertIn("uninstalled Drovelin from " + self.root, self.starter_log())


if __name__ == "__main__":
    unittest.main()
