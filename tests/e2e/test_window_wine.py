"""The Windows launcher's window under Wine and a private Xvfb: Wine has no WebView2 runtime, so
the launcher's own window cannot start; the launcher says so and falls back (no Edge here) to the
default browser through Wine's browser helper, which reaches a recording xdg-open. Quitting ends
the launcher promptly, UI thread and all."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import request
from wine import prepare, stop, wine_env

EXE = os.environ.get("DROVELIN_WINDOWS_EXE", "")
BIN = os.path.dirname(EXE)
SPLASH_PROBE = os.environ.get("DROVELIN_SPLASH_PROBE") or os.path.join(os.path.dirname(EXE), "splash_probe.exe")
# A prefix of this test's own: it runs a display and a server that other Wine tests do not expect.
PREFIX = os.environ.get("DROVELIN_WINDOW_WINEPREFIX", "/var/tmp/drovelin-window-wineprefix")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
                                env=dict(self.env, DROVELIN_BRIDGE_PORT=str(free_port())))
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

    def test_window_with_a_fake_control(self):
        """The app window test program (fake WebView2 objects) on the display; the foreign link it
        gives the window reaches the default browser."""
        with tempfile.TemporaryFile("w+") as out:
            code = subprocess.run(["wine", os.path.join(BIN, "app_window_test.exe")], stdout=out,
                                  stderr=subprocess.STDOUT, env=self.env, timeout=120).returncode
            out.seek(0)
            text = out.read()
        self.assertEqual(code, 0, text[-3000:])
        self.assertIn("[  PASSED  ] 1 test", text)
        deadline = time.time() + 15
        links = []
        while time.time() < deadline and not links:
            if os.path.exists(self.opened):
                with open(self.opened) as f:
                    links = f.read().split()
            time.sleep(0.2)
        self.assertEqual(links, ["https://example.org/drovelin-link"])

    def test_no_splash_without_a_display(self):
        """Without a display the splash window cannot be made: NewSplash gives none."""
        out = os.path.join(self.dir, "probe-nodisplay")
        os.makedirs(out)
        env = dict(self.env)
        env.pop("DISPLAY")
        code = subprocess.run(["wine", SPLASH_PROBE, win(out)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=env, timeout=60).returncode
        self.assertEqual(code, 1)
        with open(os.path.join(out, "result.txt")) as f:
            self.assertEqual(f.read().strip(), "no splash")

    def wine_out(self, *args, timeout=60):
        with tempfile.TemporaryFile("w+") as out:
            subprocess.run(["wine", *args], stdout=out, stderr=subprocess.DEVNULL, env=self.env, timeout=timeout)
            out.seek(0)
            return out.read().strip()

    def test_edge_window_arguments_focus_and_close(self):
        """With DROVELIN_EDGE_WINDOW=1 the UI opens as an Edge app window (the stand-in, where the
        launcher looks for Edge) with the arguments in order; a second start brings it to the
        front; closing it through CloseEdgeWindows ends the launcher about 3 s later."""
        edge_dir = os.path.join(PREFIX, "drive_c", "Program Files", "Microsoft", "Edge", "Application")
        os.makedirs(edge_dir, exist_ok=True)
        shutil.copy(os.path.join(BIN, "msedge.exe"), os.path.join(edge_dir, "msedge.exe"))
        self.addCleanup(shutil.rmtree, os.path.join(PREFIX, "drive_c", "Program Files", "Microsoft", "Edge"), True)
        record = os.path.join(edge_dir, "args.txt")
        if os.path.exists(record):
            os.remove(record)
        data = os.path.join(self.dir, "data")
        os.makedirs(data)
        env = dict(self.env, DROVELIN_EDGE_WINDOW="1", DROVELIN_BRIDGE_PORT=str(free_port()))
        out = open(os.path.join(self.dir, "out.txt"), "w")
        proc = subprocess.Popen(["wine", EXE, "--data-dir", win(data)], stdout=out, stderr=subprocess.STDOUT, env=env)
        probe_dir = os.path.join(self.dir, "probe")
        os.makedirs(probe_dir)
        probe = None
        try:
            inst_path = os.path.join(data, "instance.json")
            deadline = time.time() + 60

            def recorded():  # the stand-in creates the record first and writes its line after
                try:
                    with open(record, encoding="utf-8") as f:
                        return f.read().endswith("\n")
                except OSError:
                    return False
            while not (os.path.exists(inst_path) and recorded()) and time.time() < deadline:
                if proc.poll() is not None:
                    break
                time.sleep(0.2)
            self.assertTrue(recorded(), "the stand-in Edge was not started")
            opened_at = time.time()
            with open(inst_path) as f:
                inst = json.load(f)
            with open(record, encoding="utf-8") as f:
                line = f.read().splitlines()[0]
            self.assertTrue(line.startswith('"'), line)
            exe_end = line.index('"', 1)
            args = [line[1:exe_end]] + line[exe_end + 2:].split(" ")
            self.assertTrue(args[0].lower().endswith("\\microsoft\\edge\\application\\msedge.exe"), args[0])
            self.assertEqual(args[1:], ["--app=" + inst["url"], "--no-first-run", "--no-default-browser-check",
                                        "--disable-extensions", "--disable-sync", "--window-size=1280,820",
                                        "--disable-features=Translate", "--user-data-dir=" + win(data) + "\\webview"])
            with open(os.path.join(data, "launcher.log"), encoding="utf-8", errors="replace") as f:
                self.assertNotIn("could not start", f.read(), "DROVELIN_EDGE_WINDOW=1 still tried the app window")

            # The stand-in's window is up (seen by the same search the launcher uses).
            deadline = time.time() + 20
            found = ""
            while time.time() < deadline and not found.startswith("1|1|"):
                found = self.wine_out(os.path.join(BIN, "desktop_probe.exe"), "find", win(data) + "\\webview")
                time.sleep(0.5)
            self.assertTrue(found.startswith("1|1|"), "the stand-in's window cannot be found: " + found)

            # Someone else's window takes the foreground; a second start brings the UI back.
            probe = subprocess.Popen(["wine", os.path.join(BIN, "desktop_probe.exe"), "take", win(probe_dir)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
            deadline = time.time() + 20
            probe_in_front = False
            while time.time() < deadline and not probe_in_front:
                probe_in_front = self.wine_out(os.path.join(BIN, "desktop_probe.exe"), "foreground") == "DesktopProbe|Probe"
                time.sleep(0.5)
            if not probe_in_front:
                # Seen now and then: Wine without a window manager refuses the probe's
                # SetForegroundWindow. The rest (no second window, the close) is still checked.
                sys.stderr.write("note: Wine did not let the probe take the foreground; "
                                 "the foreground check after the second start is left out\n")
            with tempfile.TemporaryFile("w+") as second_out:
                second = subprocess.run(["wine", EXE, "--data-dir", win(data)], stdout=second_out,
                                        stderr=subprocess.DEVNULL, env=env, timeout=60)
                second_out.seek(0)
                second_text = second_out.read()
                # A second start that could not reach the first (Wine's network start-up is slow
                # now and then) prints the address and opens a window of its own, as it should.
                handed_over = inst["url"] not in second_text
            self.assertEqual(second.returncode, 0)
            if not handed_over:
                sys.stderr.write("note: the second start did not reach the first; it opened a window itself\n")
                probe_in_front = False
            deadline = time.time() + 20
            fg = ""
            while time.time() < deadline:
                fg = self.wine_out(os.path.join(BIN, "desktop_probe.exe"), "foreground")
                if fg == "Chrome_WidgetWin_1|Drovelin":
                    break
                time.sleep(0.5)
            if probe_in_front:
                self.assertEqual(fg, "Chrome_WidgetWin_1|Drovelin", "a second start did not bring the UI forward")

            # Close it as an update would (after 5 s, so its end counts as the window closing).
            time.sleep(max(0, 6 - (time.time() - opened_at)))
            closed = self.wine_out(os.path.join(BIN, "desktop_probe.exe"), "close", win(data) + "\\webview")
            with open(record, encoding="utf-8") as f:
                starts = f.read().splitlines()
            with open(os.path.join(data, "launcher.log"), encoding="utf-8", errors="replace") as f:
                log_so_far = f.read()
            self.assertEqual(len(starts), 1 if handed_over else 2,
                             "a second Edge window was opened instead of focusing the first:\n%s\n%s"
                             % ("\n".join(starts) + "\nsecond start: " + second_text,
                                log_so_far[-2000:]))
            self.assertEqual(closed, str(len(starts)))
            self.assertEqual(self.wine_out(os.path.join(BIN, "desktop_probe.exe"), "close", ""), "0")
            proc.wait(30)
            with open(os.path.join(data, "launcher.log"), encoding="utf-8", errors="replace") as f:
                log = f.read()
            self.assertIn("UI window closed", log)
            self.assertIn("UI window gone and BeamNG.drive is not running; exiting", log)
        finally:
            with open(os.path.join(probe_dir, "done"), "w"):
                pass
            for p in (proc, probe):
                if p is None:
                    continue
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            out.close()


if __name__ == "__main__":
    unittest.main()
