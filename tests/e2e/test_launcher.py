"""End-to-end tests of the Linux launcher binary: run modes, the instance file, the API's access
rules, settings across restarts and crashes, and an orderly end."""
import json
import os
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

from harness import Home, Launcher, MasterPeer, carried_mod_digest, quit_during_list_refresh, request, wait_for

EXE = os.environ["DROVELIN_LAUNCHER"]

STATUS_KEYS = ["product", "version", "user", "state", "bridge", "game", "warnings", "favorites", "played", "known",
               "lastDirect", "logSeq", "update", "allowedMods", "voice"]


class RunModes(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def test_version_prints_one_line_and_touches_nothing(self):
        env = self.home.env(DROVELIN_LAUNCHER_DIR=os.path.join(self.home.root, "dir"))
        for args in (["--version"], ["--version", "--data-dir", self.home.data, "--no-window"]):
            out = subprocess.run([EXE, *args], capture_output=True, text=True, env=env, timeout=10)
            self.assertEqual(out.returncode, 0)
            self.assertRegex(out.stdout, r"^drovelin-launcher \d+\.\d+\.\d+ \(Drovelin 0\.1\.0\), default master "
                                         r"https://\S+, mod sha256:[0-9a-f]{12}, updates off\n$")
            self.assertIn(", mod %s, " % carried_mod_digest(EXE), out.stdout)
        self.assertEqual(sorted(os.listdir(self.home.root)), [])

    def test_bad_options_print_usage(self):
        cases = [(["--bogus"], 2), (["--ui-port", "abc"], 2), (["--data-dir"], 2), (["-h"], 0), (["--help"], 0)]
        for args, code in cases:
            with self.subTest(args=args):
                out = subprocess.run([EXE, *args], capture_output=True, text=True, env=self.home.env(), timeout=10)
                self.assertEqual(out.returncode, code)
                self.assertIn("-data-dir string", out.stderr)
                self.assertIn("do not open the UI window (print its URL)", out.stderr)
                self.assertEqual(out.stdout, "")

    def test_bad_ui_port_is_fatal(self):
        out = subprocess.run([EXE, "--no-window", "--data-dir", self.home.data, "--ui-port", "80"],
                             capture_output=True, text=True, env=self.home.env(), timeout=10)
        self.assertEqual(out.returncode, 1)
        self.assertIn("drovelin-launcher: cannot start the UI server: UI port 80: use a port between 1024 and "
                      "65535, or 0 for a random one", out.stderr)

    def test_uninstall_needs_the_installed_starter(self):
        out = subprocess.run([EXE, "--uninstall", "--data-dir", self.home.data], capture_output=True, text=True,
                             env=self.home.env(), timeout=10)
        self.assertEqual(out.returncode, 1)
        self.assertIn("--uninstall works only for the installed Drovelin.exe", out.stderr)


class LauncherProper(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def start(self, *args, **kw):
        l = Launcher(EXE, self.home, *args, **kw)
        self.addCleanup(l.kill)
        return l

    def test_serves_status_and_enforces_access_rules(self):
        l = self.start()
        inst_path = self.home.path("instance.json")
        self.assertEqual(stat.S_IMODE(os.stat(inst_path).st_mode), 0o600)
        with open(inst_path) as f:
            inst = json.load(f)
        self.assertEqual(list(inst), ["pid", "url", "baseUrl", "token"])
        self.assertEqual(inst["pid"], l.proc.pid)
        self.assertEqual(inst["url"], l.url)
        self.assertEqual(inst["url"], inst["baseUrl"] + "/#t=" + inst["token"])
        self.assertRegex(inst["token"], r"^[0-9a-f]{48}$")

        status, st = l.api("GET", "/api/status")
        self.assertEqual(status, 200)
        self.assertEqual(list(st), STATUS_KEYS)
        self.assertEqual((st["state"]["state"], st["state"]["playerId"]), ("idle", -1))
        for key in ("favorites", "played"):
            self.assertEqual(st[key], [])
        # No game in this private home: detection's warnings.
        self.assertTrue(st["warnings"][0].startswith("BeamNG.drive was not found through Steam."))
        self.assertIsNone(st["known"])
        self.assertIsNone(st["user"])

        port = l.base_url.rsplit(":", 1)[1]
        code, _, body = request(l.base_url, "GET", "/api/status", token=l.token, host="attacker.example:" + port)
        self.assertEqual((code, body), (403, b"forbidden host\n"))
        code, _, body = request(l.base_url, "GET", "/", host="attacker.example:" + port)
        self.assertEqual((code, body), (403, b"forbidden host\n"))
        for token in (None, "", l.token[:-1], l.token + "0"):
            code, _, body = request(l.base_url, "GET", "/api/status", token=token)
            self.assertEqual((code, body), (403, b'{"error":"forbidden"}'))
        code, _, body = request(l.base_url, "POST", "/api/settings", token=l.token, body="{}", content_type="text/plain")
        self.assertEqual((code, body), (415, b'{"error":"json required"}'))

        # The token never reaches the log.
        self.assertNotIn(l.token, l.log_text())
        self.assertIn("UI at " + l.base_url, l.log_text())

    def test_taken_bridge_port_is_a_warning_and_the_launcher_serves(self):
        with socket.socket() as other:
            other.bind(("127.0.0.1", 0))
            other.listen(1)
            port = other.getsockname()[1]
            l = self.start(env=self.home.env(DROVELIN_BRIDGE_PORT=str(port)))
            status, st = l.api("GET", "/api/status")
            self.assertEqual(status, 200)
            self.assertEqual((st["bridge"]["port"], st["bridge"]["listening"]), (port, False))
            prefix = "bridge: cannot listen on 127.0.0.1:%d (is another launcher running?): " % port
            self.assertTrue([w for w in st["warnings"] if w.startswith(prefix)], st["warnings"])
            self.assertIn("[ERROR] error: " + prefix, l.log_text())
            # The rest of the launcher works: settings are saved, and it quits in order.
            self.assertEqual(l.api("POST", "/api/settings", body={"favorites": ["srv-1"]})[0], 200)
            self.assertEqual(l.api("GET", "/api/status")[1]["favorites"], ["srv-1"])
            self.assertEqual(l.quit(), 0)

    def test_second_start_hands_off_and_interrupt_ends_cleanly(self):
        l = self.start()
        out = subprocess.run([EXE, "--no-window", "--data-dir", self.home.data], capture_output=True, text=True,
                             env=self.home.env(), timeout=15)
        self.assertEqual(out.returncode, 0)
        self.assertEqual(out.stdout, l.url + "\n")
        # Without --no-window the second start asks the first to show itself.
        out = subprocess.run([EXE, "--data-dir", self.home.data], capture_output=True, text=True,
                             env=self.home.env(), timeout=15)
        self.assertEqual(out.returncode, 0)
        deadline = time.time() + 5
        while "not opening a window (--no-window); the UI is at " + l.base_url not in l.log_text():
            self.assertLess(time.time(), deadline, "show request not seen in the log")
            time.sleep(0.05)

        self.assertEqual(l.interrupt(), 0)
        self.assertIn("[INFO] interrupted\n", l.log_text())
        self.assertFalse(os.path.exists(self.home.path("instance.json")))

    def test_quit_request_ends_it(self):
        l = self.start()
        t0 = time.time()
        self.assertEqual(l.quit(), 0)
        self.assertLess(time.time() - t0, 5)
        self.assertIn("quit requested", l.log_text())
        self.assertFalse(os.path.exists(self.home.path("instance.json")))

    def test_stale_instance_file_is_ignored(self):
        os.makedirs(self.home.data)
        with open(self.home.path("instance.json"), "w") as f:
            json.dump({"pid": 999999, "url": "http://127.0.0.1:9/#t=x", "baseUrl": "http://127.0.0.1:9", "token": "x"}, f)
        l = self.start()
        with open(self.home.path("instance.json")) as f:
            self.assertEqual(json.load(f)["baseUrl"], l.base_url)

    def test_settings_survive_a_restart(self):
        l = self.start()
        status, body = l.api("POST", "/api/settings", body={"favorites": ["srv-1", "srv-2"], "installDir": " /g "})
        self.assertEqual((status, body), (200, {"installDir": "/g", "userFolder": ""}))
        self.assertEqual(l.quit(), 0)
        with open(self.home.path("launcher.json")) as f:
            self.assertEqual(json.load(f)["favorites"], ["srv-1", "srv-2"])
        l2 = self.start()
        _, st = l2.api("GET", "/api/status")
        self.assertEqual(st["favorites"], ["srv-1", "srv-2"])
        _, settings = l2.api("GET", "/api/settings")
        self.assertEqual(settings["installDir"], "/g")

    def test_plain_token_is_protected_and_unreadable_for_another_user(self):
        os.makedirs(self.home.data)
        with open(self.home.path("launcher.json"), "w") as f:
            json.dump({"username": "ana", "token": "plain-secret", "favorites": ["x"]}, f)
        l = self.start()
        with open(self.home.path("launcher.json")) as f:
            text = f.read()
        self.assertNotIn("plain-secret", text)
        saved = json.loads(text)
        self.assertNotIn("token", saved)
        self.assertTrue(saved["tokenProtected"])
        self.assertIn("encrypted the saved login token", l.log_text())
        self.assertNotIn("plain-secret", l.log_text())
        _, st = l.api("GET", "/api/status")
        self.assertNotIn("can't be used on this PC", st.get("authNote", ""))
        self.assertEqual(l.quit(), 0)

        # The same file read by another user (another key store): a note, the rest intact.
        other = self.home.env(XDG_DATA_HOME=os.path.join(self.home.root, "other-user"))
        l2 = self.start(env=other)
        _, st = l2.api("GET", "/api/status")
        self.assertEqual(st["authNote"], "Your saved sign-in can't be used on this PC, please sign in again.")
        self.assertEqual(st["favorites"], ["x"])
        self.assertIn("[WARN] warning: the saved login can't be read on this PC", l2.log_text())

    def test_damaged_settings_are_kept_aside(self):
        os.makedirs(self.home.data)
        damaged = '{"favorites": ["keep-me"'
        with open(self.home.path("launcher.json"), "w") as f:
            f.write(damaged)
        l = self.start()
        self.assertIn("warning: could not read settings", l.log_text())
        status, _ = l.api("POST", "/api/settings", body={"favorites": ["new"]})
        self.assertEqual(status, 200)
        with open(self.home.path("launcher.json.bad")) as f:
            self.assertEqual(f.read(), damaged)
        self.assertIn("kept the unreadable settings file as", l.log_text())

    def test_killed_during_a_burst_of_saves_leaves_a_readable_file(self):
        for round_ in range(3):
            l = self.start()
            stop = threading.Event()

            def writer(n):
                i = 0
                while not stop.is_set():
                    i += 1
                    try:
                        l.api("POST", "/api/settings", body={"favorites": ["w%d-%d" % (n, i)] * 50}, timeout=2)
                    except OSError:
                        return

            threads = [threading.Thread(target=writer, args=(n,)) for n in range(3)]
            for t in threads:
                t.start()
            time.sleep(0.3 + 0.1 * round_)
            l.proc.send_signal(signal.SIGKILL)
            l.proc.wait()
            stop.set()
            for t in threads:
                t.join()
            with open(self.home.path("launcher.json")) as f:
                saved = json.load(f)
            self.assertEqual(len(saved["favorites"]), 50)
            os.remove(self.home.path("instance.json"))


if __name__ == "__main__":
    unittest.main()


class Stopping(unittest.TestCase):
    """Nothing that waits on the network keeps the launcher longer than its limit or its end."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.peer = MasterPeer()
        self.addCleanup(self.peer.stop)

    def start(self, *args):
        l = Launcher(EXE, self.home, *args)
        self.addCleanup(l.kill)
        return l

    def test_a_master_that_never_answers_fails_a_request_after_15_seconds(self):
        master, _ = self.peer.scenario("silent")
        l = self.start("--master", master)
        t0 = time.time()
        status, body = l.api("GET", "/api/servers", timeout=40)
        took = time.time() - t0
        self.assertEqual((status, body), (400, {"error": "could not reach Drovelin; check your internet connection and try again"}))
        self.assertGreater(took, 14)
        self.assertLess(took, 18)
        self.assertEqual(l.quit(), 0)

    def test_quit_during_the_joins_list_refresh_ends_within_3_seconds(self):
        master, key = self.peer.scenario("silentlist")
        l = self.start("--master", master, "--login", "demo:demo-pass")
        took = quit_during_list_refresh(self, self.peer, key, lambda m, p, b: l.api(m, p, b), self.home.path("user"),
                                        l.proc.wait)
        self.assertEqual(l.proc.returncode, 0)
        self.assertLess(took, 3.5)
        self.assertFalse(os.path.exists(self.home.path("instance.json")))


class BadInput(unittest.TestCase):
    """Input the launcher cannot use gets a clear answer, and the launcher stays up."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def test_login_and_join_that_are_not_utf8_are_refused_with_a_sentence(self):
        peer = MasterPeer()
        self.addCleanup(peer.stop)
        l = Launcher(EXE, self.home, "--master", peer.url, "--login", os.fsdecode(b"demo\xff:demo-pass"),
                     "--join", os.fsdecode(b"host\xfe:30814"))
        self.addCleanup(l.kill)
        wait_for(lambda: "error: --join" in l.log_text(), 15, "the --join answer")
        log = l.log_text()
        self.assertIn("the user name and password must be UTF-8 text", log)
        self.assertIn(": not UTF-8 text", log)
        self.assertIsNone(l.proc.poll())
        self.assertEqual(l.api("GET", "/api/status")[0], 200)
        self.assertEqual(l.quit(), 0)
