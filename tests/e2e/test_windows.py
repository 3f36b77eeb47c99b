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

from harness import MasterPeer, quit_during_list_refresh, request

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

    def __init__(self, workdir, env=None, args=()):
        self.data = os.path.join(workdir, "run-data")
        os.makedirs(self.data, exist_ok=True)
        self.out = open(os.path.join(workdir, "launcher-out.txt"), "w")
        self.proc = subprocess.Popen(["wine", EXE, "--no-window", "--data-dir", win(self.data), *args], stdout=self.out,
                                     stderr=subprocess.STDOUT, env=dict(wine_env(), **(env or {})))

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
                                                    r"master https://\S+, mod placeholder, updates off\n$")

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
