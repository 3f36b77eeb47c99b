"""Self-update end to end: a launcher of version 1.0.1 built with the test key, pointed by
--update-url at the feed peer over loopback http. Its "update" status goes idle → checking →
downloading (bytes, total) → ready with a verified staged file; a tampered feed shows "error";
a restart request reports that this build cannot install yet and leaves the executable alone."""
import hashlib
import json
import os
import subprocess
import sys
import time
import unittest

from harness import Home, Launcher, wait_for

EXE = os.environ.get("DROVELIN_LAUNCHER_1_0_1", "")
KEY = os.environ.get("DROVELIN_TEST_UPDATE_KEY", "")
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "feed_peer", "feed_peer.py")
SIZE = 2 * 1024 * 1024


class FeedPeer:
    def __init__(self, folder, key_file=None):
        self.proc = subprocess.Popen([sys.executable, PEER, "--dir", folder, "--key-file", key_file or KEY],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())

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
        l = Launcher(EXE, self.home, "--update-url", feed)
        self.addCleanup(l.kill)
        self.addCleanup(lambda: self.assertEqual(sha256(EXE), exe_before, "the running executable was changed"))
        return l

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

        # Installing needs the restarter, which this build does not have: the page hears so.
        status, body = l.api("POST", "/api/update", body={"action": "restart"})
        self.assertEqual(status, 200, body)
        wait_for(lambda: self.update(l)["state"] == "failed", what="the restart to report its failure")
        self.assertEqual(self.update(l)["error"],
                         "Could not install Drovelin 1.0.2: this launcher build cannot install updates yet")
        self.assertEqual(l.quit(), 0)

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
        l = Launcher(EXE, self.home, "--update-url", self.peer.feed("ok"), "--no-update")
        self.addCleanup(l.kill)
        u = self.update(l)
        self.assertEqual((u["state"], u["enabled"], u["error"]), ("disabled", False, "turned off for this run"))
        status, body = l.api("POST", "/api/update", body={"action": "check"})
        self.assertNotEqual(status, 200)
        self.assertEqual(l.quit(), 0)


if __name__ == "__main__":
    unittest.main()
