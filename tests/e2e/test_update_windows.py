"""Self-update of the Windows build under Wine, through WinHTTP: the launcher of version 1.0.1
(with the Windows build's test key) checks the feed peer over loopback http and goes from idle
through checking and downloading to ready with a verified staged file; a tampered feed shows the
signature error; a restart swaps the copy for the download, which is no program, so the copy is
rolled back to its exact bytes and started again on the same address, showing "failed". The launcher has no way to trust the peer's test CA (the https cases of the
download run in update_test.exe under Wine, which trusts the CA file itself), so this test uses
the plain http that the URL rule allows on loopback. The launcher runs as a copy in Wine's temporary
folder, where it does not install itself, and with the hand-over record of an earlier update, so
that it runs no start-up check of its own."""
import hashlib
import json
import os
import subprocess
import sys
import time
import unittest

from harness import request
from test_update import FeedPeer
from wine import prepare, stop, wine_env

EXE = os.environ.get("DROVELIN_WINDOWS_EXE_1_0_1", "")
KEY = os.environ.get("DROVELIN_WINDOWS_UPDATE_KEY", "")
SIZE = 1024 * 1024


def setUpModule():
    if not os.path.isfile(EXE) or not os.path.isfile(KEY):
        raise AssertionError("the Windows launcher 1.0.1 or its test key is missing: %r %r" % (EXE, KEY))
    prepare(wine_env())


def tearDownModule():
    stop(wine_env())


def win(path):
    return "Z:" + path.replace("/", "\\")


class WindowsUpdate(unittest.TestCase):
    def setUp(self):
        import tempfile
        self.work = tempfile.mkdtemp(prefix="drovelin-wine-update-", dir="/var/tmp")
        self.peer = FeedPeer(os.path.join(self.work, "peer"), key_file=KEY)
        self.addCleanup(self.peer.stop)
        self.data = os.path.join(self.work, "data")
        os.makedirs(self.data)

    def tearDown(self):
        import shutil
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, feed):
        import shutil
        import tempfile
        out = open(os.path.join(self.work, "launcher-out.txt"), "w")
        self.addCleanup(out.close)
        env = wine_env()
        users = os.path.join(env["WINEPREFIX"], "drive_c", "users")
        user = next(u for u in os.listdir(users) if u != "Public")
        temp = tempfile.mkdtemp(prefix="drovelin-copy-", dir=os.path.join(users, user, "Temp"))
        self.addCleanup(shutil.rmtree, temp, True)
        shutil.copy(EXE, os.path.join(temp, "Drovelin-1.0.1.exe"))
        self.copy_path = os.path.join(temp, "Drovelin-1.0.1.exe")
        copy = "C:\\users\\%s\\Temp\\%s\\Drovelin-1.0.1.exe" % (user, os.path.basename(temp))
        env["DROVELIN_UPDATE_HANDOVER"] = json.dumps({"from": "1.0.0", "to": "1.0.1"})
        proc = subprocess.Popen(["wine", copy, "--no-window", "--data-dir", win(self.data), "--update-url", feed],
                                stdout=out, stderr=subprocess.STDOUT, env=env)

        def finish():
            # A launcher started by a restart is no child of the test: it is asked to quit too.
            try:
                with open(os.path.join(self.data, "instance.json")) as f:
                    inst = json.load(f)
                if inst["pid"] != self.inst["pid"]:
                    request(inst["baseUrl"], "POST", "/api/quit", token=inst["token"], body={})
                    deadline = time.time() + 30
                    while os.path.exists(os.path.join(self.data, "instance.json")) and time.time() < deadline:
                        time.sleep(0.1)
            except (OSError, ValueError, KeyError):
                pass
            if proc.poll() is None:
                try:
                    request(self.inst["baseUrl"], "POST", "/api/quit", token=self.inst["token"], body={})
                    proc.wait(30)
                except Exception:
                    proc.kill()
                    proc.wait()
        self.addCleanup(finish)
        inst_path = os.path.join(self.data, "instance.json")
        deadline = time.time() + 60
        while not os.path.exists(inst_path):
            self.assertIsNone(proc.poll(), "the Windows launcher ended")
            self.assertLess(time.time(), deadline, "the Windows launcher did not start")
            time.sleep(0.1)
        time.sleep(0.2)
        with open(inst_path) as f:
            self.inst = json.load(f)
        return proc

    def api(self, method, path, body=None):
        status, headers, data = request(self.inst["baseUrl"], method, path, token=self.inst["token"], body=body)
        return status, json.loads(data) if data else None

    def until(self, states):
        deadline = time.time() + 60
        seen = []
        while time.time() < deadline:
            _, st = self.api("GET", "/api/status")
            u = st["update"]
            if not seen or seen[-1] != u["state"]:
                seen.append(u["state"])
            if u["state"] in states:
                return u, seen
            time.sleep(0.05)
        self.fail("no state of %r: %r" % (states, seen))

    def test_check_downloads_to_ready(self):
        self.start(self.peer.feed("slow", size=SIZE))
        _, st = self.api("GET", "/api/status")
        self.assertEqual((st["update"]["state"], st["update"]["current"]), ("idle", "1.0.1"))
        status, _ = self.api("POST", "/api/update", {"action": "check"})
        self.assertEqual(status, 200)
        u, seen = self.until(("ready", "error"))
        self.assertEqual(u["state"], "ready", (u, seen))
        self.assertIn("downloading", seen)
        self.assertEqual((u["latest"], u["bytes"], u["total"]), ("1.0.2", SIZE, SIZE))
        staged = os.path.join(self.data, "updates", "drovelin-launcher-1.0.2-windows-amd64.exe")
        with urlopen_feed(self.peer.feed("ok", size=SIZE).replace("feed.json", "release.bin")) as want:
            with open(staged, "rb") as got:
                self.assertEqual(hashlib.sha256(got.read()).hexdigest(), hashlib.sha256(want).hexdigest())
        self.assertFalse(os.path.exists(staged + ".part"))

        # The restart swaps the copy for the download, which is no program: the swap is rolled back
        # and 1.0.1 comes up again on the same address and token, showing why.
        with open(self.copy_path, "rb") as f:
            before = hashlib.sha256(f.read()).hexdigest()
        first_pid = self.inst["pid"]
        self.assertEqual(self.api("POST", "/api/update", {"action": "restart"})[0], 200)
        deadline = time.time() + 90
        u = {}
        while time.time() < deadline:
            try:
                _, st = self.api("GET", "/api/status")
                u = st["update"]
                if u["state"] == "failed":
                    break
            except OSError:
                pass
            time.sleep(0.2)
        self.assertEqual(u.get("state"), "failed", u)
        self.assertTrue(u["error"].startswith("Drovelin 1.0.2 did not start ("), u)
        self.assertTrue(u["error"].endswith("), so the launcher went back to 1.0.1"), u)
        with open(self.copy_path, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), before, "the copy was not put back exactly")
        with open(os.path.join(self.data, "instance.json")) as f:
            self.assertNotEqual(json.load(f)["pid"], first_pid)

    def test_tampered_feed_shows_error(self):
        self.start(self.peer.feed("tampered", size=SIZE))
        self.assertEqual(self.api("POST", "/api/update", {"action": "check"})[0], 200)
        u, _ = self.until(("error", "ready"))
        self.assertEqual((u["state"], u["error"]), ("error", "update feed: signature does not match any trusted key"))


class urlopen_feed:
    """The release's bytes straight from the peer, to compare with the staged file."""

    def __init__(self, url):
        import urllib.request
        self.data = urllib.request.urlopen(url, timeout=30).read()

    def __enter__(self):
        return self.data

    def __exit__(self, *exc):
        return False


if __name__ == "__main__":
    unittest.main()
