"""Self-update end to end: a launcher of version 1.0.1 built with the test key, pointed by
--update-url at the feed peer over loopback http. Its "update" status goes idle → checking →
downloading (bytes, total) → ready with a verified staged file; a tampered feed shows "error";
a restart request swaps the copy for the downloaded file, which does not start (it is no program), so
the copy is rolled back to its exact bytes and started again on the same address, showing "failed".
The copy runs from the temporary folder, where it does not install itself, and with the hand-over
record of an earlier update, so that it runs no start-up check of its own."""
import shutil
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


if __name__ == "__main__":
    unittest.main()
