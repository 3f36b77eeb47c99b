"""Smoke tests of the Windows build under Wine: the version line, the launcher proper serving its
API to a Linux client, with the saved login token only in protected form, and its game bridge
answering a mod that read the hint file."""
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from harness import MasterPeer, carried_mod_digest, quit_during_list_refresh, request

EXE = os.environ.get("DROVELIN_WINDOWS_EXE", "")
from wine import prepare, stop, wine_env


def setUpModule():
    if not os.path.isfile(EXE):
        # The test command always builds it; a missing executable is a failure, not a skip.
        raise AssertionError("the Windows build is missing: %r (cmake --build --preset windows)" % EXE)
    prepare(wine_env())


def tearDownModule():
    stop(wine_env())


def win(path):
    return "Z:" + path.replace("/", "\\")


class run_launcher:
    """The Windows launcher with --no-window on a data folder inside `workdir`; yields its instance
    record and asks it to quit at the end."""

    def __init__(self, workdir, env=None, windows_env=None, args=()):
        self.data = os.path.join(workdir, "run-data")
        os.makedirs(self.data, exist_ok=True)
        self.out = open(os.path.join(workdir, "launcher-out.txt"), "w")
        args = ["wine", EXE, "--no-window", "--data-dir", win(self.data), *args]
        if windows_env:
            # Wine sets variables such as LOCALAPPDATA and USERPROFILE of a program started from
            # Linux from its registry; a program started by a Windows parent keeps what it is given.
            sets = "".join("set %s=%s&& " % kv for kv in windows_env.items())
            args = ["wine", "cmd", "/c", sets + " ".join([win(EXE)] + args[2:])]
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, env=dict(wine_env(), **(env or {})))

    def __enter__(self):
        inst_path = os.path.join(self.data, "instance.json")
        deadline = time.time() + 60
        while not os.path.exists(inst_path):
            if self.proc.poll() is not None or time.time() > deadline:
                raise AssertionError("the Windows launcher did not start")
            time.sleep(0.1)
        time.sleep(0.2)
        with open(inst_path) as f:
            self.inst = json.load(f)
        return self.inst

    def __exit__(self, *exc):
        try:
            if self.proc.poll() is None:
                request(self.inst["baseUrl"], "POST", "/api/quit", token=self.inst["token"], body={})
            self.proc.wait(30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.out.close()


def run_to_files(args, workdir, timeout=60):
    out, err = os.path.join(workdir, "out.txt"), os.path.join(workdir, "err.txt")
    with open(out, "w") as o, open(err, "w") as e:
        code = subprocess.run(["wine", EXE, *args], stdout=o, stderr=e, env=wine_env(), timeout=timeout).returncode
    with open(out) as o, open(err) as e:
        return code, o.read(), e.read()


class WindowsBuild(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="drovelin-wine-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_version_line(self):
        code, out, _ = run_to_files(["--version"], self.dir)
        self.assertEqual(code, 0)
        self.assertRegex(out.replace("\r\n", "\n"), r"^drovelin-launcher \d+\.\d+\.\d+ \(Drovelin 0\.1\.0\), default "
                                                    r"master https://\S+, mod sha256:[0-9a-f]{12}, updates off\n$")
        # The Windows build carries the same archive bytes as the Linux release build.
        self.assertIn(", mod %s, " % carried_mod_digest(EXE), out)
        linux = os.path.join(os.path.dirname(EXE), "..", "..", "linux", "bin", "drovelin-launcher")
        if os.path.exists(linux):
            self.assertIn(", mod %s, " % carried_mod_digest(linux), out)

    def test_detection_finds_steam_through_the_registry(self):
        steam = os.path.join(self.dir, "Steam")
        os.makedirs(os.path.join(steam, "steamapps", "common", "BeamNG Wine", "Bin64"))
        with open(os.path.join(steam, "steamapps", "libraryfolders.vdf"), "w") as f:
            f.write('"libraryfolders"\n{\n "0" { "path" "%s" "apps" { "284160" "1" } }\n}\n' % win(steam).replace("\\", "\\\\"))
        with open(os.path.join(steam, "steamapps", "appmanifest_284160.acf"), "w") as f:
            f.write('"AppState" { "appid" "284160" "installdir" "BeamNG Wine" }\n')
        key = "HKCU\\Software\\Valve\\Steam"
        with open(os.devnull, "w") as null:
            subprocess.run(["wine", "reg", "add", key, "/v", "SteamPath", "/t", "REG_SZ", "/d", win(steam), "/f"],
                           env=wine_env(), stdout=null, stderr=null, check=True, timeout=60)
        self.addCleanup(lambda: subprocess.run(["wine", "reg", "delete", key, "/v", "SteamPath", "/f"], env=wine_env(),
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60))
        with run_launcher(self.dir) as inst:
            status, _, body = request(inst["baseUrl"], "GET", "/api/status", token=inst["token"])
            self.assertEqual(status, 200)
            detected = json.loads(body)["game"]["detected"]
            self.assertEqual(detected["installDir"].lower(), win(os.path.join(steam, "steamapps", "common", "BeamNG Wine")).lower())

    def test_detection_finds_the_user_folder_through_localappdata_and_userprofile(self):
        """The user folder's defaults come from the LOCALAPPDATA and USERPROFILE variables of the
        launcher's own environment, not from folders the system would pick by itself."""
        local, profile = os.path.join(self.dir, "Local"), os.path.join(self.dir, "Profile")
        env = {"LOCALAPPDATA": win(local), "USERPROFILE": win(profile)}

        def detected():
            with run_launcher(self.dir, windows_env=env) as inst:
                status, _, body = request(inst["baseUrl"], "GET", "/api/status", token=inst["token"])
                self.assertEqual(status, 200)
                d = json.loads(body)["game"]["detected"]
                return d["userFolder"].lower(), d["userFolderExists"]

        # Nothing there yet: the game's default under LOCALAPPDATA, not existing.
        os.makedirs(local)
        os.makedirs(profile)
        default = win(os.path.join(local, "BeamNG", "BeamNG.drive", "current")).lower()
        self.assertEqual(detected(), (default, False))
        # A user folder in Documents below USERPROFILE is found when the Documents known folder
        # cannot be had: here it names a drive that does not exist (the system's own Documents
        # folder would otherwise win, as it should).
        docs = os.path.join(profile, "Documents", "BeamNG.drive")
        os.makedirs(docs)
        key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"

        def reg(*args):
            return subprocess.run(["wine", "reg", *args], env=wine_env(), capture_output=True, text=True, timeout=60)

        old = None
        for line in reg("query", key, "/v", "Personal").stdout.splitlines():
            _, sep, data = line.rstrip("\r").partition("    REG_EXPAND_SZ    ")
            if sep:
                old = data
        self.assertIsNotNone(old, "no Documents entry in the Wine prefix")
        res = reg("add", key, "/v", "Personal", "/t", "REG_EXPAND_SZ", "/d", "Q:\\no-such-drive\\Documents", "/f")
        self.assertEqual(res.returncode, 0, (res.stdout, res.stderr))
        self.addCleanup(reg, "add", key, "/v", "Personal", "/t", "REG_EXPAND_SZ", "/d", old, "/f")
        self.assertEqual(detected(), (win(docs).lower(), True))
        # The game's default under LOCALAPPDATA comes first.
        os.makedirs(os.path.join(local, "BeamNG", "BeamNG.drive", "current"))
        self.assertEqual(detected(), (default, True))

    def test_ending_the_session_runs_the_orderly_end(self):
        """A log-off or shut-down: Wine's end of session sends WM_QUERYENDSESSION and WM_ENDSESSION
        to every top-level window and lets the process go when its handler returns. The launcher
        ends in order before that: "interrupted" logged and the instance file removed, which
        happen only at the end of the orderly end. Windows need a display: a private Xvfb, and a
        wine server whose desktop uses it."""
        rfd, wfd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-nolisten", "tcp", "-screen", "0", "640x480x24"],
                                pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(wfd)
        with os.fdopen(rfd) as f:
            number = f.readline().strip()
        self.assertTrue(number.isdigit(), "Xvfb did not start")
        display = {"DISPLAY": ":" + number}

        def wine_tool(env, *args):
            subprocess.run(list(args), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)

        # A new wine server with nothing running in it: with the programs that the prefix's
        # start-up leaves running in a persistent server, the end of the session does not reach
        # the launcher reliably.
        env = dict(wine_env(), **display)
        stop(env)
        wine_tool(env, "wineserver", "-w")
        wine_tool(env, "wineboot", "-i")
        wine_tool(env, "wineserver", "-w")
        wine_tool(env, "wineserver", "-p")

        def restore():
            stop(env)
            wine_tool(env, "wineserver", "-w")
            xvfb.terminate()
            xvfb.wait()
            prepare(wine_env())
        self.addCleanup(restore)

        l = run_launcher(self.dir, env=display)
        try:
            l.__enter__()
            inst_path = os.path.join(l.data, "instance.json")
            time.sleep(1)  # the hidden window is made just before the main loop
            with open(os.devnull, "w") as null:
                subprocess.run(["wine", "wineboot", "--end-session"], env=dict(wine_env(), **display), stdout=null,
                               stderr=null, timeout=60)
            l.proc.wait(30)
            self.assertFalse(os.path.exists(inst_path))
            with open(os.path.join(l.data, "launcher.log"), encoding="utf-8") as f:
                self.assertIn("[INFO] interrupted\n", f.read())
        finally:
            if l.proc.poll() is None:
                l.proc.kill()
                l.proc.wait()
            l.out.close()

    def test_launcher_serves_a_linux_client_and_protects_the_token(self):
        data = os.path.join(self.dir, "data")
        os.makedirs(data)
        with open(os.path.join(data, "launcher.json"), "w") as f:
            json.dump({"username": "ana", "token": "plain-secret-token", "favorites": ["fav"]}, f)
        win_data = "Z:" + data.replace("/", "\\")
        out_path = os.path.join(self.dir, "run-out.txt")
        with open(out_path, "w") as o, open(os.path.join(self.dir, "run-err.txt"), "w") as e:
            proc = subprocess.Popen(["wine", EXE, "--no-window", "--data-dir", win_data], stdout=o, stderr=e,
                                    env=wine_env())
        try:
            inst_path = os.path.join(data, "instance.json")
            deadline = time.time() + 60
            while not os.path.exists(inst_path):
                self.assertIsNone(proc.poll(), "the launcher ended early")
                self.assertLess(time.time(), deadline, "no instance.json")
                time.sleep(0.1)
            time.sleep(0.2)
            with open(inst_path) as f:
                inst = json.load(f)
            status, headers, body = request(inst["baseUrl"], "GET", "/api/status", token=inst["token"])
            self.assertEqual(status, 200)
            st = json.loads(body)
            self.assertEqual(st["product"], "Drovelin")
            self.assertEqual(st["favorites"], ["fav"])
            self.assertNotIn("can't be used on this PC", st.get("authNote", ""))
            status, _, _ = request(inst["baseUrl"], "GET", "/api/status", token="wrong")
            self.assertEqual(status, 403)

            with open(os.path.join(data, "launcher.json")) as f:
                text = f.read()
            self.assertNotIn("plain-secret-token", text)
            self.assertTrue(json.loads(text)["tokenProtected"])
            with open(out_path) as f:
                self.assertIn("Drovelin launcher UI: " + inst["url"], f.read())

            status, _, body = request(inst["baseUrl"], "POST", "/api/quit", token=inst["token"], body={})
            self.assertEqual((status, body), (200, b'{"ok":true}\n'))
            self.assertEqual(proc.wait(30), 0)
            self.assertFalse(os.path.exists(inst_path))
            with open(os.path.join(data, "launcher.log"), encoding="utf-8") as f:
                log = f.read()
            self.assertIn("encrypted the saved login token", log)
            self.assertIn("quit requested", log)
            self.assertNotIn(inst["token"], log)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


    def test_voice_without_a_sound_server(self):
        """No sound server for Wine to reach: waveform audio lists nothing (which is no error), and
        the microphone test brings both opening errors into the voice state while the launcher
        keeps serving and still quits promptly."""
        nowhere = "unix:" + os.path.join(self.dir, "no-sound-server")
        launcher = run_launcher(self.dir, env={"PULSE_SERVER": nowhere})
        with launcher as inst:
            api = lambda method, path, body=None: request(inst["baseUrl"], method, path, token=inst["token"], body=body)
            status, _, body = api("GET", "/api/voice")
            self.assertEqual(status, 200)
            voice = json.loads(body)
            self.assertEqual((voice["inputs"], voice["outputs"]), ([], []))
            self.assertNotIn("devicesError", voice)
            status, _, _ = api("POST", "/api/voice/test", {"on": True})
            self.assertEqual(status, 200)
            deadline = time.time() + 30
            while True:
                state = json.loads(api("GET", "/api/voice/state")[2])
                if state.get("error"):
                    break
                self.assertLess(time.time(), deadline, "no device error in the voice state")
                time.sleep(0.2)
            self.assertTrue(state["testing"])
            self.assertRegex(state["error"], r"^opening the speakers: .+; opening the microphone: .+$")
            self.assertEqual(api("GET", "/api/status")[0], 200)
            started = time.time()
            status, _, _ = api("POST", "/api/quit", {})
            self.assertEqual(status, 200)
            self.assertEqual(launcher.proc.wait(30), 0)
            self.assertLess(time.time() - started, 10)

    def test_bridge_answers_the_mod_and_refuses_a_wrong_secret(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        user = os.path.join(self.dir, "user")
        os.makedirs(user)

        def frames(conn, n):
            out = []
            buf = b""
            conn.settimeout(20)
            while len(out) < n:
                while len(buf) < 4 or len(buf) < 4 + struct.unpack("<i", buf[:4])[0]:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return out
                    buf += chunk
                size = struct.unpack("<i", buf[:4])[0]
                out.append(buf[4:4 + size])
                buf = buf[4 + size:]
            return out

        def hello(secret):
            body = json.dumps({"modVersion": "1.0.0", "gameVersion": "0.32", "secret": secret}).encode()
            payload = b"DV:hello" + body
            return struct.pack("<i", len(payload)) + payload

        with run_launcher(self.dir, env={"DROVELIN_BRIDGE_PORT": str(port)}) as inst:
            status, _, _ = request(inst["baseUrl"], "POST", "/api/settings", token=inst["token"],
                                   body={"userFolder": win(user)})
            self.assertEqual(status, 200)
            with open(os.path.join(user, "settings", "drovelin", "bridge.json")) as f:
                hint = json.load(f)
            self.assertEqual(hint["port"], port)
            with socket.create_connection(("127.0.0.1", port), timeout=20) as conn:
                conn.sendall(hello(hint["secret"]))
                got = frames(conn, 3)
                self.assertEqual([g[:g.index(b"{")] for g in got], [b"DV:hello", b"DV:state", b"DV:voice"])
                self.assertEqual(json.loads(got[1][len(b"DV:state"):]),
                                 {"detail": "", "playerId": -1, "state": "idle"})
                status, _, body = request(inst["baseUrl"], "GET", "/api/status", token=inst["token"])
                bridge = json.loads(body)["bridge"]
                self.assertEqual((bridge["port"], bridge["listening"], bridge["modConnected"]), (port, True, True))
                with socket.create_connection(("127.0.0.1", port), timeout=20) as bad:
                    bad.sendall(hello("0" * 64))
                    reject = frames(bad, 1)[0]
                    self.assertEqual(json.loads(reject[len(b"DV:reject"):])["kind"], "mismatch")
        with open(os.path.join(self.dir, "run-data", "launcher.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn("bridge: mod hello (mod 1.0.0, game 0.32)", log)
        self.assertNotIn(hint["secret"], log)


    def test_installs_the_carried_archive_and_the_standins_mod_connects(self):
        standin = os.environ.get("DROVELIN_GAME_STANDIN", "")
        if not os.path.isfile(standin):
            raise AssertionError("the game stand-in is missing: %r" % standin)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        user = os.path.join(self.dir, "user")
        os.makedirs(user)
        record = os.path.join(self.dir, "standin.jsonl")
        config = os.path.join(self.dir, "standin.json")
        with open(config, "w") as f:
            json.dump({"userFolder": user, "record": record, "speed": 1}, f)
        with run_launcher(self.dir, env={"DROVELIN_BRIDGE_PORT": str(port)}) as inst:
            status, _, _ = request(inst["baseUrl"], "POST", "/api/settings", token=inst["token"],
                                   body={"userFolder": win(user)})
            self.assertEqual(status, 200)
            installed = os.path.join(user, "mods", "drovelin.zip")
            deadline = time.time() + 30
            while not os.path.exists(installed) and time.time() < deadline:
                time.sleep(0.1)
            with open(installed, "rb") as a:
                got = a.read()
            for build in ("windows", "linux"):
                carried = os.path.join(os.path.dirname(EXE), "..", "..", build, "generated", "mod", "drovelin.zip")
                if os.path.exists(carried):
                    with open(carried, "rb") as b:
                        self.assertEqual(got, b.read(), "the %s build's archive" % build)
            proc = subprocess.Popen([standin, "--config", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                bridge = {}
                deadline = time.time() + 30
                while time.time() < deadline:
                    status, _, body = request(inst["baseUrl"], "GET", "/api/status", token=inst["token"])
                    bridge = json.loads(body)["bridge"]
                    if bridge["modConnected"]:
                        break
                    time.sleep(0.2)
                self.assertEqual((bridge["modConnected"], bridge.get("modVersion")), (True, "1.0.0"))
            finally:
                proc.terminate()
                proc.wait(10)


    def test_link_handler_registered_once(self):
        root = "HKCU\\Software\\Classes\\drovelin"

        def reg(*args):
            return subprocess.run(["wine", "reg", *args], env=wine_env(), capture_output=True, text=True, timeout=60)

        def value(key, name=None):
            # A query that fails is retried once (a Wine helper can fail to start on a busy machine)
            # and then reported with everything reg printed, so a missing value is told apart from
            # a failed query.
            for attempt in range(2):
                res = reg("query", key, *(["/v", name] if name else ["/ve"]))
                if res.returncode == 0:
                    break
                time.sleep(1)
            self.assertEqual(res.returncode, 0, "reg query %s %s: %r %r" % (key, name, res.stdout, res.stderr))
            for line in res.stdout.splitlines():
                # "    <name>    REG_SZ    <data>"; names may contain blanks.
                _, sep, data = line.rstrip("\r").partition("    REG_SZ    ")
                if sep:
                    return data
            self.fail("no text value in reg query %s %s: %r" % (key, name, res.stdout))

        def log():
            with open(os.path.join(self.dir, "run-data", "launcher.log"), encoding="utf-8") as f:
                return f.read()

        reg("delete", root, "/f")
        self.addCleanup(reg, "delete", root, "/f")
        # The registration happens before the launcher's main loop, so it is done once the
        # launcher has answered its quit request and ended.
        with run_launcher(self.dir):
            pass
        command = value(root + "\\shell\\open\\command")
        exe = command[1:command.index('"', 1)]
        self.assertTrue(exe.lower().endswith(".exe") and exe.startswith("Z:\\"), command)
        self.assertEqual(command, '"%s" --data-dir %s "%%1"' % (exe, win(os.path.join(self.dir, "run-data"))))
        self.assertEqual(value(root), "URL:Drovelin join link")
        self.assertEqual(value(root, "URL Protocol"), "")
        self.assertEqual(value(root + "\\DefaultIcon"), '"%s",0' % exe)
        self.assertIn("drovelin:// links now open %s" % exe, log())

        # The same registration again writes nothing: a changed icon value stays as it is.
        res = reg("add", root + "\\DefaultIcon", "/ve", "/t", "REG_SZ", "/d", "sentinel", "/f")
        self.assertEqual(res.returncode, 0, (res.stdout, res.stderr))
        self.assertEqual(value(root + "\\DefaultIcon"), "sentinel")
        with run_launcher(self.dir):
            pass
        self.assertEqual(log().count("quit requested"), 2)
        self.assertEqual(value(root + "\\DefaultIcon"), "sentinel")
        self.assertEqual(log().count("drovelin:// links now open"), 1)


if __name__ == "__main__":
    unittest.main()


class WindowsStopping(unittest.TestCase):
    """The WinHTTP client's whole-request limit and cancellation, seen through the launcher."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="drovelin-wine-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.peer = MasterPeer()
        self.addCleanup(self.peer.stop)

    def api(self, inst, method, path, body=None, timeout=10):
        status, headers, data = request(inst["baseUrl"], method, path, token=inst["token"], body=body, timeout=timeout)
        return status, (json.loads(data) if data and headers.get("Content-Type") == "application/json" else data)

    def test_a_master_that_never_answers_fails_a_request_after_15_seconds(self):
        master, _ = self.peer.scenario("silent")
        with run_launcher(self.dir, args=("--master", master)) as inst:
            t0 = time.time()
            status, body = self.api(inst, "GET", "/api/servers", timeout=40)
            took = time.time() - t0
            self.assertEqual((status, body),
                             (400, {"error": "could not reach Drovelin; check your internet connection and try again"}))
            self.assertGreater(took, 14)
            self.assertLess(took, 18)

    def test_quit_during_the_joins_list_refresh_ends_within_3_seconds(self):
        master, key = self.peer.scenario("silentlist")
        runner = run_launcher(self.dir, args=("--master", master, "--login", "demo:demo-pass"))
        with runner as inst:
            took = quit_during_list_refresh(self, self.peer, key, lambda m, p, b: self.api(inst, m, p, b),
                                            win(os.path.join(self.dir, "user")), runner.proc.wait)
            self.assertEqual(runner.proc.returncode, 0)
            self.assertLess(took, 3.5)
            self.assertFalse(os.path.exists(os.path.join(runner.data, "instance.json")))
