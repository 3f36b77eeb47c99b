"""The launcher's window on Linux, without --no-window: a stand-in chromium first on PATH records
its arguments and polls /api/status like the page; the launcher ends about 3 s after the window
closed and the page went quiet, unless something keeps it. Once with the real chromium under
xvfb-run, whose screenshot must show the page."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import wave

from harness import Home, request, wait_for


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

EXE = os.environ.get("DROVELIN_LAUNCHER") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "linux", "bin", "drovelin-launcher")

# The stand-in browser: records argv (one per line, a blank line after each start), then polls the
# status like the page until killed, or exits after DROVELIN_STANDIN_EXIT seconds.
STANDIN = r'''#!/usr/bin/env python3
import os, sys, time, http.client, urllib.parse
rec = os.environ["STANDIN_RECORD"]
with open(rec, "a") as f:
    f.write("\n".join(sys.argv[1:]) + "\n\n")
url = next(a[len("--app="):] for a in sys.argv if a.startswith("--app="))
u = urllib.parse.urlsplit(url)
token = u.fragment[len("t="):]
stop_after = float(os.environ.get("STANDIN_EXIT", "0") or 0)
start = time.time()
while not stop_after or time.time() - start < stop_after:
    try:
        c = http.client.HTTPConnection(u.hostname, u.port, timeout=2)
        c.request("GET", "/api/status", headers={"X-Drovelin-Token": token})
        c.getresponse().read()
        c.close()
        with open(rec + ".polls", "a") as f:
            f.write("%f\n" % time.time())
    except OSError:
        pass
    time.sleep(0.3)
'''


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.bin = os.path.join(self.home.root, "bin")
        os.makedirs(self.bin)
        self.record = os.path.join(self.home.root, "chromium.txt")
        path = os.path.join(self.bin, "chromium")
        with open(path, "w") as f:
            f.write(STANDIN)
        os.chmod(path, 0o755)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.home.cleanup()

    def start(self, **env):
        e = self.home.env(PATH=self.bin + os.pathsep + os.environ.get("PATH", ""), STANDIN_RECORD=self.record,
                          DROVELIN_BRIDGE_PORT=str(free_port()), **env)
        p = subprocess.Popen([EXE, "--data-dir", self.home.data], env=e, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def log(self):
        try:
            with open(self.home.path("launcher.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def starts(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [b.split("\n") for b in f.read().split("\n\n") if b.strip()]

    def standin_pids(self):
        out = subprocess.run(["pgrep", "-f", self.bin + "/chromium"], capture_output=True, text=True).stdout
        return [int(x) for x in out.split()]

    def last_poll(self):
        with open(self.record + ".polls") as f:
            return float(f.read().split()[-1])

    def test_window_arguments_and_the_end_after_it_closes(self):
        p = self.start()
        wait_for(lambda: self.starts(), 15, "the stand-in browser to start")
        args = self.starts()[0]
        self.assertTrue(args[0].startswith("--app=http://127.0.0.1:"), args)
        self.assertIn("/#t=", args[0])
        profile = os.path.join(self.home.data, "webview")  # the cache folder is the data folder here
        self.assertEqual(args[1:], ["--no-first-run", "--no-default-browser-check", "--disable-extensions",
                                    "--disable-sync", "--window-size=1280,820", "--disable-features=Translate",
                                    "--user-data-dir=" + profile])
        self.assertTrue(os.path.isdir(profile))
        wait_for(lambda: os.path.exists(self.record + ".polls"), 10, "the page to poll")
        time.sleep(6)  # a browser that ends within 5 s only handed its window over
        pids = self.standin_pids()
        self.assertEqual(len(pids), 1)
        os.kill(pids[0], signal.SIGKILL)
        killed = time.time()
        p.wait(timeout=30)
        ended = time.time()
        gap = ended - self.last_poll()
        self.assertGreater(gap, 2.9, "ended before 3 s of silence")
        self.assertLess(gap, 5.5, "ended long after the window closed")
        log = self.log()
        self.assertIn("UI window closed", log)
        self.assertIn("UI window gone and BeamNG.drive is not running; exiting", log)
        self.assertEqual(p.returncode, 0)
        self.assertLess(ended - killed, 6)

    def test_a_running_game_keeps_the_launcher_and_the_reason_is_logged_once(self):
        game = os.path.join(self.home.root, "BeamNG.drive.x64.exe")
        shutil.copy("/bin/sleep", game)
        # The sound devices are files, so the microphone test can run while the window is open.
        files = os.path.join(self.home.root, "voice")
        os.makedirs(files)
        with wave.open(os.path.join(files, "microphone.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(b"\0\0" * 48000)
        p = self.start(DROVELIN_VOICE_FILES=files)
        g = subprocess.Popen([game, "120"])
        self.procs.append(g)
        wait_for(lambda: os.path.exists(self.record + ".polls"), 15, "the page to poll")
        url = urllib.parse.urlsplit(self.starts()[0][0][len("--app="):])
        base, token = "http://" + url.netloc, url.fragment[len("t="):]
        self.assertEqual(request(base, "POST", "/api/voice", token=token, body={"enabled": True})[0], 200)
        self.assertEqual(request(base, "POST", "/api/voice/test", token=token, body={"on": True})[0], 200)
        voice = lambda: json.loads(request(base, "GET", "/api/voice/state", token=token)[2])
        self.assertTrue(voice()["testing"])
        time.sleep(6)  # a browser that ends within 5 s only handed its window over
        for pid in self.standin_pids():
            os.kill(pid, signal.SIGKILL)
        reason = "UI window gone; staying in the background because BeamNG.drive is running"
        wait_for(lambda: reason in self.log(), 15, "the background reason")
        # Nobody is left to hear a microphone test: it ends with the window.
        self.assertFalse(voice()["testing"])
        time.sleep(3)
        self.assertIsNone(p.poll(), "the launcher ended while the game runs")
        self.assertEqual(self.log().count(reason), 1, "the reason was logged more than once")
        g.kill()
        g.wait()
        p.wait(timeout=10)
        self.assertIn("UI window gone and BeamNG.drive is not running; exiting", self.log())

    def test_a_browser_that_hands_over_within_5_s_is_not_a_close(self):
        p = self.start(STANDIN_EXIT="2")
        wait_for(lambda: self.starts(), 15, "the stand-in browser to start")
        time.sleep(7)
        self.assertIsNone(p.poll(), "the launcher took a 2-second browser for a closed window")
        self.assertNotIn("UI window closed", self.log())
        p.send_signal(signal.SIGINT)
        p.wait(timeout=15)
        self.assertIn("interrupted", self.log())


@unittest.skipUnless(shutil.which("xvfb-run") and shutil.which("chromium") and shutil.which("import"),
                     "xvfb-run, chromium and ImageMagick's import are needed")
class RealChromiumTest(unittest.TestCase):
    def test_the_page_shows_in_chromium(self):
        home = Home()
        try:
            bindir = os.path.join(home.root, "bin")
            os.makedirs(bindir)
            wrapper = os.path.join(bindir, "chromium")
            extra = " --no-sandbox" if os.geteuid() == 0 else ""  # the test's choice, never the launcher's
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec %s%s --disable-gpu \"$@\"\n" % (shutil.which("chromium"), extra))
            os.chmod(wrapper, 0o755)
            artifacts = os.environ.get("DROVELIN_ARTIFACTS", home.root)
            os.makedirs(artifacts, exist_ok=True)
            shot = os.path.join(artifacts, "window-chromium.png")
            if os.path.exists(shot):
                os.remove(shot)
            script = ("%s --data-dir %s & L=$!; sleep 12; import -window root %s; kill -INT $L; wait $L"
                      % (EXE, home.data, shot))
            env = home.env(PATH=bindir + os.pathsep + os.environ.get("PATH", ""), DROVELIN_BRIDGE_PORT=str(free_port()))
            subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1400x900x24", "sh", "-c", script], env=env,
                           timeout=90, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertTrue(os.path.exists(shot))
            # The page's dark background fills most of the window; an empty screen is black.
            colours = subprocess.run(["convert", shot, "-crop", "1000x600+100+100", "-format", "%k", "info:"],
                                     capture_output=True, text=True).stdout.strip()
            self.assertGreater(int(colours or "0"), 20, "the screenshot shows no page")
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
