"""Self-update end to end: a launcher of version 1.0.1 built with the test key, pointed by
--update-url at the feed peer over loopback http. Its "update" status goes idle → checking →
downloading (bytes, total) → ready with a verified staged file; a tampered feed shows "error";
a restart request swaps the copy for the downloaded file, which does not start (it is no program), so
the copy is rolled back to its exact bytes and started again on the same address, showing "failed".
These copies run from the temporary folder, where they do not install themselves, and with the
hand-over record of an earlier update, so that they run no start-up check of their own.

Then the start-up check of a copy started plainly, with real releases: 1.0.3 never opens, so after
30 s the copy is 1.0.1 again to the byte and shows why; the same copy started again finds 1.0.2,
swaps itself and restarts with every argument it was given, on the same address."""
import shutil
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import Home, Launcher, read_instance, wait_for

EXE = os.environ.get("DROVELIN_LAUNCHER_1_0_1", "")
EXE_1_0_2 = os.environ.get("DROVELIN_LAUNCHER_1_0_2", "")
EXE_NEVER_OPENS = os.environ.get("DROVELIN_LAUNCHER_1_0_3", "")  # 1.0.3: never writes its instance record
KEY = os.environ.get("DROVELIN_TEST_UPDATE_KEY", "")
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "feed_peer", "feed_peer.py")
SIZE = 2 * 1024 * 1024


class FeedPeer:
    def __init__(self, folder, key_file=None, releases=()):
        """`releases`: (version, path) pairs of real launchers the peer serves as those versions."""
        self.folder = folder
        extra = [a for version, path in releases for a in ("--release", version + "=" + path)]
        self.proc = subprocess.Popen([sys.executable, PEER, "--dir", folder, "--key-file", key_file or KEY, *extra],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())

    def offer(self, version):
        """What the "offer" scenario's feed names from now on."""
        with open(os.path.join(self.folder, "offer.tmp"), "w") as f:
            f.write(version)
        os.replace(os.path.join(self.folder, "offer.tmp"), os.path.join(self.folder, "offer"))

    def fetches(self, version):
        """How often the release file of `version` was asked for."""
        with open(os.path.join(self.folder, "requests.log")) as f:
            return sum(1 for line in f if line.startswith("/s/offer/%s/" % version) and line.rstrip().endswith("/release.bin"))

    def feed(self, scenario, version="1.0.2", size=SIZE):
        return "%s/s/%s/%s/%d/feed.json" % (self.info["http"], scenario, version, size)

    def stop(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Update(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(EXE) and os.path.isfile(KEY), "DROVELIN_LAUNCHER_1_0_1 and its test key")
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.peer = FeedPeer(os.path.join(self.home.root, "peer"))
        self.addCleanup(self.peer.stop)

    def start(self, feed):
        exe_before = sha256(EXE)
        self.copy = os.path.join(self.home.root, "copy", "drovelin-launcher")
        os.makedirs(os.path.dirname(self.copy))
        shutil.copy2(EXE, self.copy)
        env = self.home.env(DROVELIN_UPDATE_HANDOVER=json.dumps({"from": "1.0.0", "to": "1.0.1"}))
        l = Launcher(self.copy, self.home, "--update-url", feed, env=env)
        self.addCleanup(l.kill)
        self.addCleanup(self.kill_instance)
        self.addCleanup(lambda: self.assertEqual(sha256(EXE), exe_before, "the built executable was changed"))
        return l

    def kill_instance(self):
        """Ends a launcher that a restart started (it is not the test's child)."""
        try:
            with open(self.home.path("instance.json")) as f:
                pid = json.load(f)["pid"]
            os.kill(pid, 9)
        except (OSError, ValueError, KeyError):
            pass

    def update(self, l):
        status, st = l.api("GET", "/api/status")
        self.assertEqual(status, 200)
        return st["update"]

    def test_check_downloads_to_ready(self):
        l = self.start(self.peer.feed("slow"))
        u = self.update(l)
        self.assertEqual((u["state"], u["enabled"], u["current"]), ("idle", True, "1.0.1"))
        status, body = l.api("GET", "/api/update")
        self.assertEqual((status, body["state"]), (200, "idle"))

        status, body = l.api("POST", "/api/update", body={"action": "check"})
        self.assertEqual(status, 200, body)
        seen, progress = [], []
        deadline = time.time() + 60
        while time.time() < deadline:
            u = self.update(l)
            if not seen or seen[-1] != u["state"]:
                seen.append(u["state"])
            if u["state"] == "downloading":
                progress.append((u.get("bytes", 0), u["total"]))
            if u["state"] in ("ready", "error"):
                break
            time.sleep(0.02)
        self.assertEqual(seen[-1], "ready", (seen, u))
        self.assertIn("checking", seen)
        self.assertIn("downloading", seen)
        self.assertLess(seen.index("checking"), seen.index("downloading"))
        self.assertTrue(any(0 < b < SIZE for b, _ in progress), progress)
        self.assertTrue(all(t == SIZE for _, t in progress))
        self.assertEqual((u["latest"], u["bytes"], u["total"]), ("1.0.2", SIZE, SIZE))

        staged = self.home.path("updates", "drovelin-launcher-1.0.2-linux-amd64")
        self.assertEqual(os.path.getsize(staged), SIZE)
        self.assertFalse(os.path.exists(staged + ".part"))
        log = l.log_text()
        self.assertIn("update: downloaded Drovelin launcher 1.0.2 (signature and SHA-256 ok)", log)

        # The restart swaps the copy for the download, which is no program: the swap is rolled back
        # and the previous version comes up again on the same address and token, showing why.
        copy_before = sha256(self.copy)
        status, body = l.api("POST", "/api/update", body={"action": "restart"})
        self.assertEqual(status, 200, body)
        self.assertEqual(l.proc.wait(60), 0)

        def failed():
            try:
                return self.update(l)["state"] == "failed"
            except OSError:
                return False
        wait_for(failed, timeout=30, what="the previous version to report the failed update")
        u = self.update(l)
        self.assertTrue(u["error"].startswith("Drovelin 1.0.2 did not start ("), u)
        self.assertTrue(u["error"].endswith("), so the launcher went back to 1.0.1"), u)
        self.assertEqual(sha256(self.copy), copy_before, "the copy was not put back exactly")
        with open(self.home.path("update-failed.json")) as f:
            record = json.load(f)
        self.assertEqual((record["version"], record["reason"]), ("1.0.2", u["error"]))
        with open(self.home.path("instance.json")) as f:
            self.assertNotEqual(json.load(f)["pid"], l.proc.pid)
        status, _ = l.api("POST", "/api/quit", body={})
        self.assertEqual(status, 200)

    def test_tampered_feed_shows_error(self):
        l = self.start(self.peer.feed("tampered"))
        status, _ = l.api("POST", "/api/update", body={"action": "check"})
        self.assertEqual(status, 200)
        wait_for(lambda: self.update(l)["state"] == "error", what="the check to fail")
        self.assertEqual(self.update(l)["error"], "update feed: signature does not match any trusted key")
        self.assertEqual(os.listdir(self.home.path("updates")) if os.path.isdir(self.home.path("updates")) else [], [])
        status, body = l.api("POST", "/api/update", body={"action": "bogus"})
        self.assertEqual(status, 400, body)
        self.assertEqual(l.quit(), 0)

    def test_no_update_option(self):
        l = Launcher(EXE, self.home, "--update-url", self.peer.feed("ok"), "--no-update")  # --no-update: no install
        self.addCleanup(l.kill)
        u = self.update(l)
        self.assertEqual((u["state"], u["enabled"], u["error"]), ("disabled", False, "turned off for this run"))
        status, body = l.api("POST", "/api/update", body={"action": "check"})
        self.assertNotEqual(status, 200)
        self.assertEqual(l.quit(), 0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def command_line(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().decode().split("\0")[:-1]


class StartupUpdate(unittest.TestCase):
    """A copy outside an install, started without a hand-over record, checks the feed at start."""

    def setUp(self):
        for exe in (EXE, EXE_1_0_2, EXE_NEVER_OPENS, KEY):
            self.assertTrue(os.path.isfile(exe), "the launchers 1.0.1, 1.0.2, 1.0.3 and the test key")
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.peer = FeedPeer(os.path.join(self.home.root, "peer"),
                             releases=[("1.0.2", EXE_1_0_2), ("1.0.3", EXE_NEVER_OPENS)])
        self.addCleanup(self.peer.stop)
        self.addCleanup(self.kill_instance)

    def kill_instance(self):
        """Ends a launcher that a restart started (it is not the test's child)."""
        inst = self.instance()
        if inst:
            try:
                os.kill(inst["pid"], 9)
            except OSError:
                pass

    def instance(self):
        return read_instance(self.home.data)

    def status(self, l):
        """The "update" status at the first launcher's address, with its token; None while nothing answers."""
        try:
            status, st = l.api("GET", "/api/status", timeout=2)
            return st["update"] if status == 200 else None
        except OSError:
            return None

    def test_startup_update_rolls_back_then_restarts_with_every_argument(self):
        copy = os.path.join(self.home.root, "copy", "drovelin-launcher")
        os.makedirs(os.path.dirname(copy))
        shutil.copy2(EXE, copy)
        copy = os.path.realpath(copy)
        self.assertTrue(copy.startswith(os.path.realpath(tempfile.gettempdir()) + os.sep), copy)
        feed = self.peer.info["http"] + "/s/offer/1.0.1/0/feed.json"
        port = free_port()
        # Options of every kind (text, number, boolean) and a positional argument; the sign-in
        # goes to a master where nothing listens, so it fails at once.
        options = ["--login", "tester:secret", "--master", "http://127.0.0.1:9", "--ui-port", str(port),
                   "--update-url", feed, "leftover"]
        given = [copy, "--data-dir=" + self.home.data, "--login=tester:secret", "--master=http://127.0.0.1:9",
                 "--no-window=true", "--ui-port=%d" % port, "--update-url=" + feed, "leftover"]

        # 1.0.3 never opens: it is killed after 30 s, the swap is undone and 1.0.1 started again
        # on the same address, with the same arguments, showing why.
        self.peer.offer("1.0.3")
        l = Launcher(copy, self.home, *options)
        self.addCleanup(l.kill)
        self.assertEqual(l.base_url, "http://127.0.0.1:%d" % port)
        self.assertEqual(l.proc.wait(90), 0)
        back = wait_for(self.instance, timeout=15, what="1.0.1 to come back")
        self.assertEqual((back["baseUrl"], back["token"]), (l.base_url, l.token))
        self.assertNotEqual(back["pid"], l.proc.pid)
        self.assertEqual(command_line(back["pid"]), given)
        text = "Drovelin 1.0.3 did not start (it did not open within 30s), so the launcher went back to 1.0.1"
        u = self.status(l)
        self.assertEqual((u["current"], u["state"], u["error"]), ("1.0.1", "failed", text), u)
        self.assertNotIn("latest", u)
        self.assertEqual(sha256(copy), sha256(EXE), "the copy was not put back exactly")
        with open(self.home.path("update-failed.json")) as f:
            record = json.load(f)
        self.assertEqual((record["version"], record["sha256"], record["reason"]), ("1.0.3", sha256(EXE_NEVER_OPENS), text))
        self.assertIn("error: update: " + text, l.log_text())
        self.assertEqual(self.peer.fetches("1.0.3"), 1)
        status, _ = l.api("POST", "/api/quit", body={})
        self.assertEqual(status, 200)
        wait_for(lambda: self.instance() is None, what="1.0.1 to end")

        # The same copy, started again while the feed offers 1.0.2: it replaces itself and the new
        # version comes up on its address, with every option and argument of the run.
        self.peer.offer("1.0.2")
        l = Launcher(copy, self.home, *options)
        self.addCleanup(l.kill)
        self.assertEqual(l.proc.wait(60), 0)
        up = wait_for(self.instance, timeout=15, what="1.0.2 to come up")
        self.assertEqual((up["baseUrl"], up["token"]), (l.base_url, l.token))
        self.assertEqual(command_line(up["pid"]), given)
        u = self.status(l)
        self.assertEqual((u["current"], u.get("updatedFrom"), u["state"]), ("1.0.2", "1.0.1", "idle"), u)
        self.assertEqual(sha256(copy), sha256(EXE_1_0_2))
        self.assertEqual((self.peer.fetches("1.0.2"), self.peer.fetches("1.0.3")), (1, 1))
        self.assertIn("update: updated from 1.0.1 to 1.0.2", l.log_text())
        status, _ = l.api("POST", "/api/quit", body={})
        self.assertEqual(status, 200)
        wait_for(lambda: self.instance() is None, what="1.0.2 to end")


if __name__ == "__main__":
    unittest.main()
