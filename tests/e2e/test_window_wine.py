"""The Windows launcher's window under Wine and a private Xvfb: Wine has no WebView2 runtime, so
the launcher's own window cannot start; the launcher says so and falls back (no Edge here) to the
default browser through Wine's browser helper, which reaches a recording xdg-open. Quitting ends
the launcher promptly, UI thread and all."""
import json
import os
import subprocess
import tempfile
import time
import unittest

from harness import request
from wine import prepare, stop, wine_env

EXE = os.environ.get("DROVELIN_WINDOWS_EXE", "")
SPLASH_PROBE = os.environ.get("DROVELIN_SPLASH_PROBE") or os.path.join(os.path.dirname(EXE), "splash_probe.exe")
# A prefix of this test's own: it runs a display and a server that other Wine tests do not expect.
PREFIX = os.environ.get("DROVELIN_WINDOW_WINEPREFIX", "/var/tmp/drovelin-window-wineprefix")


def win(path):
    return "Z:" + path.replace("/", "\\")


class WindowUnderWineTest(unittest.TestCase):
    def setUp(self):
        if not os.path.isfile(EXE):
            raise AssertionError("the Windows build is missing: %r" % EXE)
        rfd, wfd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-nolisten", "tcp", "-screen", "0", "1280x900x24"],
                                     pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(wfd)
        with os.fdopen(rfd) as f:
            number = f.readline().strip()
        self.assertTrue(number.isdigit(), "Xvfb did not start")
        self.dir = tempfile.mkdtemp(prefix="drovelin-window-wine-")
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir)
        self.opened = os.path.join(self.dir, "opened.txt")
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened)
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        # wine_env drops DISPLAY (console programs need none); a window does.
        self.env = dict(wine_env(dict(os.environ, WINEPREFIX=PREFIX)), DISPLAY=":" + number,
                        PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
        prepare(self.env)

    def tearDown(self):
        stop(self.env)
        self.xvfb.terminate()
        self.xvfb.wait()
        subprocess.run(["rm", "-rf", self.dir])

    def test_falls_back_to_the_browser_and_quits_promptly(self):
        data = os.path.join(self.dir, "data")
        os.makedirs(data)
        out = open(os.path.join(self.dir, "out.txt"), "w")
        proc = subprocess.Popen(["wine", EXE, "--data-dir", win(data)], stdout=out, stderr=subprocess.STDOUT,
                                env=self.env)
        try:
            inst_path = os.path.join(data, "instance.json")
            deadline = time.time() + 60
            while not os.path.exists(inst_path) and time.time() < deadline and proc.poll() is None:
                time.sleep(0.1)
            self.assertTrue(os.path.exists(inst_path), "the launcher did not start")
            time.sleep(0.2)
            with open(inst_path) as f:
                inst = json.load(f)

            def log():
                with open(os.path.join(data, "launcher.log"), encoding="utf-8", errors="replace") as f:
                    return f.read()
            def opened():
                if not os.path.exists(self.opened):
                    return ""
                with open(self.opened) as f:
                    return f.read()
            deadline = time.time() + 30
            while time.time() < deadline and not opened():
                time.sleep(0.2)
            self.assertIn("warning: Drovelin's window could not start (webview2: the WebView2 runtime is not "
                          "installed); opening an Edge window instead", log())
            self.assertEqual(opened().split(), [inst["url"]], "the address did not reach the default browser")

            started = time.time()
            status, _, _ = request(inst["baseUrl"], "POST", "/api/quit", token=inst["token"], body={})
            self.assertEqual(status, 200)
            proc.wait(30)
            self.assertLess(time.time() - started, 10, "quitting took too long")
            self.assertEqual(proc.returncode, 0)
            self.assertIn("quit requested", log())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            out.close()

    def test_splash_shows_the_composed_frame_and_its_text(self):
        """The splash probe opens the splash and writes the frame it should show; a screenshot of
        the display must equal that frame outside the text band, and the band must hold text."""
        out = os.path.join(self.dir, "probe")
        os.makedirs(out)
        proc = subprocess.Popen(["wine", SPLASH_PROBE, win(out)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=self.env)
        try:
            result = os.path.join(out, "result.txt")
            deadline = time.time() + 60
            while not os.path.exists(result) and time.time() < deadline and proc.poll() is None:
                time.sleep(0.2)
            time.sleep(0.3)
            with open(result) as f:
                words = f.read().split()
            self.assertEqual(words[0], "window", words)
            x, y, w, h, top, bottom = (int(v) for v in words[1:5] + words[6:8])
            shot = os.path.join(self.dir, "screen.xwd")
            with open(shot, "wb") as f:
                subprocess.run(["xwd", "-root", "-silent"], stdout=f, env=self.env, check=True, timeout=30)
            # ImageMagick reads the dump; the crop is the splash's client area as plain RGB.
            got = subprocess.run(["/usr/bin/convert", "xwd:" + shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                                  "-depth", "8", "rgb:-"], capture_output=True, check=True, timeout=60).stdout
            artifacts = os.environ.get("DROVELIN_ARTIFACTS")
            if artifacts:
                os.makedirs(artifacts, exist_ok=True)
                subprocess.run(["/usr/bin/convert", "xwd:" + shot, os.path.join(artifacts, "splash-wine.png")], timeout=60)
            with open(os.path.join(out, "expected.ppm"), "rb") as f:
                data = f.read()
            expected = data[data.index(b"255\n") + 4:]
            self.assertEqual(len(got), w * h * 3)
            self.assertEqual(len(expected), w * h * 3)
            row = w * 3
            for yy in range(h):
                if top <= yy < bottom:
                    continue
                if got[yy * row:(yy + 1) * row] != expected[yy * row:(yy + 1) * row]:
                    first = next(i for i in range(row) if got[yy * row + i] != expected[yy * row + i]) // 3
                    self.fail("the screen differs from the composed frame at %d,%d" % (first, yy))
            band = got[top * row:bottom * row]
            background = bytes([0x0C, 0x0D, 0x0E])
            text_pixels = sum(1 for i in range(0, len(band), 3) if band[i:i + 3] != background)
            self.assertGreater(text_pixels, 50, "the text band holds no text")
        finally:
            with open(os.path.join(out, "done"), "w"):
                pass
            try:
                proc.wait(30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    unittest.main()
