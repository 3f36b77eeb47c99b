"""Tests for the scripted game client: the client runs as its own process against a small bridge
server written here (real TCP on loopback) that plays the launcher's side: it writes the hint
file, reads the hello, sends control messages and game packets and reads what the client sends.

    cd tools/game_client && python3 -m unittest -v test_game_client
"""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fake_install  # noqa: E402

CLIENT = os.path.join(HERE, "game_client.py")
MAP = "/levels/gridmap_v2/info.json"
SECRET = "0123456789abcdef" * 4
QUIET = 0.4          # how long "nothing arrives" is waited for
WAIT = 10.0          # longest wait for something that must happen
FAST = {"reconnectSeconds": 0.1, "rejectRetrySeconds": 0.1, "mapLoadSeconds": 0.1, "settleSeconds": 0.05,
        "chatEvery": 0, "electricsEvery": 0, "zRate": 20}


def frame(payload):
    return struct.pack("<i", len(payload)) + payload


def control(name, obj):
    return b"DV:" + name.encode() + json.dumps(obj).encode()


class Conn:
    """The bridge's end of one accepted connection."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def send(self, payload):
        self.sock.sendall(frame(payload))

    def send_control(self, name, obj):
        self.send(control(name, obj))

    def recv(self, timeout=WAIT):
        """The next payload; None when nothing complete arrives in `timeout`; EOFError when the
        client closed the connection."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 4:
                n = struct.unpack_from("<i", self.buf)[0]
                if len(self.buf) >= 4 + n:
                    payload, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
                    return payload
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            except ConnectionResetError:
                data = b""
            if not data:
                raise EOFError
            self.buf += data

    def recv_until(self, pred, timeout=WAIT):
        """Payloads up to and including the first for which `pred` is true."""
        got = []
        deadline = time.monotonic() + timeout
        while True:
            p = self.recv(max(0.0, deadline - time.monotonic()))
            if p is None:
                raise AssertionError("no matching payload; got %r" % [x[:40] for x in got[-10:]])
            got.append(p)
            if pred(p):
                return got

    def drain(self, seconds):
        out = []
        deadline = time.monotonic() + seconds
        while True:
            p = self.recv(max(0.0, deadline - time.monotonic()))
            if p is None:
                return out
            out.append(p)

    def close(self):
        self.sock.close()


class Bridge:
    """The launcher's side: a listener on loopback and the hint file in the user folder."""

    def __init__(self, user_folder):
        self.user_folder = user_folder
        self.ln = socket.socket()
        self.ln.bind(("127.0.0.1", 0))
        self.ln.listen(8)
        self.port = self.ln.getsockname()[1]
        self.conns = []

    def write_hint(self, secret=SECRET, port=None):
        folder = os.path.join(self.user_folder, "settings", "drovelin")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "bridge.json"), "w") as f:
            json.dump({"launcherVersion": "1.0.0", "port": port or self.port, "secret": secret}, f)

    def accept(self, timeout=WAIT):
        self.ln.settimeout(timeout)
        s, _ = self.ln.accept()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conns.append(Conn(s))
        return self.conns[-1]

    def accept_hello(self, timeout=WAIT):
        """Accepts the next connection and reads its hello; returns (conn, hello JSON text)."""
        c = self.accept(timeout)
        p = c.recv()
        assert p is not None and p.startswith(b"DV:hello"), p
        return c, p[len(b"DV:hello"):].decode()

    def close(self):
        self.ln.close()
        for c in self.conns:
            c.close()


class Client:
    """One game client process with its configuration and record in a temporary folder."""

    def __init__(self, test, **config):
        self.dir = tempfile.mkdtemp(prefix="game-client-test-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.user = os.path.join(self.dir, "user")
        os.makedirs(self.user)
        self.record_path = os.path.join(self.dir, "record.jsonl")
        cfg = dict(config, userFolder="user", record="record.jsonl")
        self.config_path = os.path.join(self.dir, "client.json")
        with open(self.config_path, "w") as f:
            json.dump(cfg, f)
        self.proc = None
        test.addCleanup(self.stop)

    def start(self, argv=None, **popen):
        with open(os.path.join(self.dir, "stderr.log"), "w") as err:
            self.proc = subprocess.Popen(argv or [sys.executable, CLIENT, "--config", self.config_path],
                                         stderr=err, **popen)
        self.wait_event("start")
        return self

    def records(self):
        try:
            with open(self.record_path) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def events(self, ev):
        return [r for r in self.records() if r["ev"] == ev]

    def wait_event(self, ev, pred=lambda r: True, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for r in self.records():
                if r["ev"] == ev and pred(r):
                    return r
            if self.proc and self.proc.poll() is not None and ev != "stop":
                break
            time.sleep(0.02)
        raise AssertionError("no %s record; record ends with %r" % (ev, self.records()[-5:]))

    def control(self, method, path, body=None):
        port = self.events("start")[0]["control"]
        data = json.dumps(body).encode() if body is not None else (b"{}" if method == "POST" else None)
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method)
        with urllib.request.urlopen(req, timeout=WAIT) as res:
            return json.loads(res.read())

    def wait_exit(self, timeout=WAIT):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def is_z(p):
    return p[:1] == b"Z"


class GameClientTest(unittest.TestCase):
    def setUp(self):
        self.bridges = []

    def tearDown(self):
        for b in self.bridges:
            b.close()

    def pair(self, **config):
        """A started client and a bridge whose hint is written."""
        client = Client(self, **dict(FAST, **config))
        bridge = Bridge(client.user)
        self.bridges.append(bridge)
        bridge.write_hint()
        client.start()
        return client, bridge

    def join(self, conn, pid=3, mods=("cars.zip",)):
        conn.send_control("hello", {"launcherVersion": "1.0.0", "playerId": -1, "username": "alice"})
        conn.send_control("state", {"detail": "Connected", "playerId": -1, "state": "connected"})
        conn.send_control("join", {"map": MAP, "mods": list(mods), "modsDir": "mods/drovelin", "playerId": pid,
                                   "server": {"ip": "127.0.0.1", "port": 30814, "sname": "Test server"}})
        conn.send(b"M" + MAP.encode())

    def test_session_from_hint_to_leave(self):
        client = Client(self, **dict(FAST, mapLoadSeconds=0.5, settleSeconds=0.2, vehicles=2, zRate=20,
                                     bigZEvery=4, bigZBytes=1200, electricsEvery=0.3, chatEvery=0.4))
        bridge = Bridge(client.user)
        self.bridges.append(bridge)
        client.start()
        # Without the hint the client waits and tries again; the hint lets it in.
        hint_missing = client.wait_event("hint_missing")
        self.assertEqual(hint_missing["path"], os.path.join(client.user, "settings", "drovelin", "bridge.json"))
        bridge.write_hint()
        conn, hello = bridge.accept_hello()
        self.assertEqual(list(json.loads(hello).items()),
                         [("modVersion", "1.0.0"), ("gameVersion", "0.32.5.0"), ("secret", SECRET)])

        self.join(conn)
        sent_map = time.monotonic()
        before_h = conn.recv_until(lambda p: p[:1] == b"H")
        waited = time.monotonic() - sent_map
        self.assertEqual(before_h, [b"H" + MAP.encode()])
        self.assertGreaterEqual(waited, 0.7 - 0.02)
        # Synced but not in game yet: no vehicle packets until the server names the player.
        self.assertEqual([p for p in conn.drain(QUIET) if is_z(p)], [])

        conn.send(b"SnAlice")
        got = conn.recv_until(lambda p: p.startswith(b"C:"), timeout=WAIT)
        got += conn.drain(1.0)
        spawns = [p for p in got if p.startswith(b"Os:")]
        self.assertEqual([p.split(b":{", 1)[0] for p in spawns],
                         [b"Os:USER:Alice:3-100001", b"Os:USER:Alice:3-100002"])
        self.assertLess(got.index(spawns[-1]), min(i for i, p in enumerate(got) if is_z(p)))
        self.assertTrue(got[-1].startswith(b"C:Alice: ") or any(p.startswith(b"C:Alice: ") for p in got))

        motion = {}
        for p in got:
            if p.startswith(b"Zp:"):
                head, vehicle, body = p.split(b":", 2)
                motion.setdefault(vehicle.decode(), []).append(json.loads(body))
        self.assertEqual(sorted(motion), ["3-0", "3-1"])
        for vehicle, bodies in motion.items():
            seqs = [b["seq"] for b in bodies]
            self.assertEqual(seqs, list(range(1, len(seqs) + 1)), vehicle)
            self.assertEqual(list(bodies[0])[:8], ["pos", "rot", "vel", "rvel", "tim", "ping", "in", "seq"])
            # Rate by the sender's own clock: roughly the configured 20 a second.
            span = (bodies[-1]["sent"] - bodies[0]["sent"]) / 1000.0
            self.assertGreaterEqual(len(bodies), 8, vehicle)
            self.assertTrue(0.4 * 20 <= (len(bodies) - 1) / span <= 1.3 * 20, (vehicle, len(bodies), span))
        sizes = [len(p) for p in got if p.startswith(b"Zp:")]
        self.assertTrue(any(s > 1000 for s in sizes) and any(s < 400 for s in sizes), sizes)
        self.assertTrue(any(p.startswith(b"Ze:3-0:{") for p in got))

        # Another player's packet is recorded with its sequence number and latency.
        other = b'Zp:5-0:{"pos":[1,2,3],"seq":7,"sent":%d}' % int(time.time() * 1000)
        conn.send(other)
        rec = client.wait_event("recv", lambda r: r.get("vehicle") == "5-0")
        self.assertEqual((rec["kind"], rec["seq"], rec["data"]), ("Zp", 7, other.decode()))
        self.assertGreaterEqual(rec["latencyMs"], 0)

        conn.send_control("leave", {"kicked": False, "reason": "You left the server"})
        client.wait_event("stream_stop")
        conn.drain(QUIET)
        self.assertEqual([p for p in conn.drain(QUIET) if is_z(p) or p.startswith(b"C:")], [])

        records = client.records()
        leave_at = next(i for i, r in enumerate(records) if r["ev"] == "leave")
        self.assertEqual((records[leave_at]["reason"], records[leave_at]["kicked"]), ("You left the server", False))
        self.assertEqual([r for r in records[leave_at:] if r["ev"] == "send" and r["kind"][:1] in "ZC"], [])
        self.assertEqual([r["name"] for r in records if r["ev"] == "control"], ["hello", "state", "join", "leave"])
        join = client.events("join")[0]
        self.assertEqual((join["map"], join["playerId"], join["mods"], join["server"]["sname"]),
                         (MAP, 3, ["cars.zip"], "Test server"))
        sent_seqs = [r["seq"] for r in records if r["ev"] == "send" and r.get("vehicle") == "3-0" and r["kind"] == "Zp"]
        self.assertEqual(sent_seqs[:len(motion["3-0"])], [b["seq"] for b in motion["3-0"]])
        with open(client.record_path) as f:
            self.assertNotIn(SECRET, f.read())

    def test_hello_secret_modes(self):
        wrong_of_secret = "123456789abcdef0" * 4
        cases = [("hint", SECRET), ("omit", None), ("null", None), ("empty", ""), ("wrong", wrong_of_secret)]
        for mode, want in cases:
            with self.subTest(mode=mode):
                client, bridge = self.pair(secret=mode)
                conn, hello = bridge.accept_hello()
                obj = json.loads(hello)
                self.assertEqual("secret" in obj, mode != "omit")
                self.assertEqual(obj.get("secret"), want)
                self.assertEqual(client.events("hello")[0]["secret"], mode)
                client.stop()
                conn.close()

    def test_refusal_waits_and_reads_the_hint_again(self):
        client, bridge = self.pair(rejectRetrySeconds=0.8)
        conn, _ = bridge.accept_hello()
        bridge.write_hint(secret="f" * 64)
        conn.send_control("reject", {"kind": "mismatch", "reason": "the Drovelin launcher refused this connection: wrong"})
        refused = time.monotonic()
        with self.assertRaises(EOFError):
            conn.drain(WAIT)
        conn2, hello2 = bridge.accept_hello()
        self.assertGreaterEqual(time.monotonic() - refused, 0.8 - 0.02)
        self.assertEqual(json.loads(hello2)["secret"], "f" * 64)
        rejected = client.events("rejected")
        self.assertEqual([(r["kind"], r["reason"]) for r in rejected],
                         [("mismatch", "the Drovelin launcher refused this connection: wrong")])
        self.assertEqual(client.events("disconnected")[0]["reason"], "refused by the launcher")
        conn2.send_control("hello", {"launcherVersion": "1.0.0", "playerId": -1, "username": ""})
        client.wait_event("accepted")

    def test_reconnect_after_the_launcher_drops_it(self):
        client, bridge = self.pair(streamStart="synced")
        conn, _ = bridge.accept_hello()
        self.join(conn)
        conn.recv_until(is_z)
        conn.close()
        conn2, _ = bridge.accept_hello()
        ended = client.wait_event("session_end")
        self.assertEqual(ended["reason"], "launcher connection lost (closed by launcher)")
        self.assertEqual(client.events("disconnected")[0]["reason"], "closed by launcher")
        # The new connection carries no session until the launcher hands over a new one.
        self.assertEqual([p for p in conn2.drain(QUIET) if is_z(p)], [])
        self.join(conn2, pid=4)
        p = conn2.recv_until(is_z)[-1]
        self.assertTrue(p.startswith(b"Zp:4-0:"), p[:20])

    def test_session_endings_before_the_world_is_ready(self):
        client, bridge = self.pair(mapLoadSeconds=30)
        conn, _ = bridge.accept_hello()
        cases = [
            ("launcher error", control("state", {"detail": "Server closed", "playerId": 3, "state": "error"}),
             "Server closed"),
            ("launcher idle", control("state", {"detail": "", "playerId": -1, "state": "idle"}), "launcher idle"),
            ("kick", b"KBad behaviour", "kicked: Bad behaviour"),
            ("leave", control("leave", {"kicked": True, "reason": ""}), "left the server"),
        ]
        for n, (name, payload, reason) in enumerate(cases):
            with self.subTest(name):
                self.join(conn)
                client.wait_event("map_load", lambda r, n=n: len(client.events("map_load")) == n + 1)
                conn.send(payload)
                ended = client.wait_event("session_end", lambda r, n=n: len(client.events("session_end")) == n + 1)
                self.assertEqual(client.events("session_end")[n]["reason"], reason)
        # An "M" without a pending join is another player's and is ignored.
        conn.send(b"M/levels/italy/info.json")
        self.assertEqual(client.wait_event("map_ignored")["map"], "/levels/italy/info.json")
        self.assertEqual(len(client.events("map_load")), len(cases))

    def test_ready_can_be_withheld(self):
        client, bridge = self.pair(sendReady=False, streamStart="synced")
        conn, _ = bridge.accept_hello()
        self.join(conn)
        client.wait_event("ready_withheld")
        self.assertEqual([p for p in conn.drain(QUIET) if p[:1] in (b"H", b"Z")], [])

    def test_frames_from_the_launcher(self):
        client, bridge = self.pair()
        conn, _ = bridge.accept_hello()
        # One byte at a time: delivered once, whole.
        for b in frame(b"SnAlice"):
            conn.sock.sendall(bytes([b]))
            time.sleep(0.002)
        conn.send(b"ABG:" + zlib.compress(b"C:Bob: hello"))
        rec = client.wait_event("recv", lambda r: r["kind"] == "C")
        self.assertEqual((rec["data"], rec["compressed"]), ("C:Bob: hello", True))
        self.assertEqual([(r["kind"], r["data"]) for r in client.events("recv")],
                         [("Sn", "SnAlice"), ("C", "C:Bob: hello")])
        # A length at the client's limit ends the connection; it comes back.
        conn.sock.sendall(struct.pack("<i", 8_388_608))
        with self.assertRaises(EOFError):
            conn.drain(WAIT)
        self.assertEqual(client.wait_event("disconnected")["reason"], "framing error: frame too large (8388608)")
        bridge.accept_hello()

    def test_control_endpoint(self):
        client, bridge = self.pair()
        conn, _ = bridge.accept_hello()
        self.assertEqual(client.control("POST", "/send", {"payload": "DV:show{}"}), {"queued": True})
        self.assertEqual(conn.recv(), b"DV:show{}")
        stats = client.control("GET", "/stats")
        self.assertEqual((stats["bridge"], stats["counts"]["sent"]), ("connected", {"DV:hello": 1, "DV:show": 1}))
        self.assertEqual(client.control("POST", "/drop"), {"dropped": True})
        with self.assertRaises(EOFError):
            conn.drain(WAIT)
        bridge.accept_hello()
        self.assertEqual(client.control("POST", "/quit"), {"quitting": True})
        self.assertEqual(client.wait_exit(), 0)
        self.assertEqual(client.records()[-1]["ev"], "stop")
        self.assertEqual(client.records()[-1]["reason"], "control")

    def test_script_quit_and_sigterm(self):
        client, bridge = self.pair(script=[{"at": 0.05, "after": "connect", "send": "DV:leave{}"},
                                           {"at": 0.3, "after": "connect", "drop": True}])
        conn, _ = bridge.accept_hello()
        self.assertEqual(conn.recv(), b"DV:leave{}")
        with self.assertRaises(EOFError):
            conn.drain(WAIT)
        bridge.accept_hello()
        client.proc.send_signal(signal.SIGTERM)
        self.assertEqual(client.wait_exit(), 0)
        self.assertEqual(client.records()[-1]["reason"], "SIGTERM")

        timed, _ = self.pair(quitAfter=0.3)
        self.assertEqual(timed.wait_exit(), 0)
        self.assertEqual(timed.records()[-1]["reason"], "quitAfter")

    def test_bad_configuration_is_refused(self):
        for name, cfg in [("unknown key", {"userFolder": "u", "zRat": 3}), ("no user folder", {}),
                          ("bad secret mode", {"userFolder": "u", "secret": "maybe"})]:
            with self.subTest(name):
                with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
                    json.dump(cfg, f)
                self.addCleanup(os.remove, f.name)
                run = subprocess.run([sys.executable, CLIENT, "--config", f.name], capture_output=True, timeout=WAIT)
                self.assertEqual(run.returncode, 2)
                self.assertIn("game client: ", run.stderr.decode())


def game_pids():
    """Processes the launcher takes for the running game: the executable's or argv[0]'s base name
    is a game image name, compared without regard to case."""
    names = {"beamng.drive.x64.exe", "beamng.drive.exe"}
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.path.basename(os.readlink("/proc/%s/exe" % entry))
        except OSError:
            exe = ""
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv0 = f.read().split(b"\0", 1)[0].decode(errors="replace")
        except OSError:
            continue
        base = argv0.replace("\\", "/").rsplit("/", 1)[-1]
        if exe.lower() in names or base.lower() in names:
            found.add(int(entry))
    return found


class FakeInstallTest(unittest.TestCase):
    def test_started_like_the_launcher_does_it_runs_as_the_game(self):
        root = tempfile.mkdtemp(prefix="fake-install-test-")
        self.addCleanup(shutil.rmtree, root, True)
        user = os.path.join(root, "user")
        fake = fake_install.make_fake_install(os.path.join(root, "BeamNG.drive"), user,
                                              behaviour=dict(FAST), startup_ini=True)
        self.assertEqual(fake.exe, os.path.join(root, "BeamNG.drive", "Bin64", "BeamNG.drive.x64.exe"))
        with open(os.path.join(fake.root, "startup.ini")) as f:
            self.assertIn("UserPath = " + user, f.read())
        bridge = Bridge(user)
        self.addCleanup(bridge.close)
        bridge.write_hint()
        # As the launcher starts it: the executable alone, in the install folder.
        proc = subprocess.Popen([fake.exe], cwd=fake.root)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        conn, hello = bridge.accept_hello()
        self.assertEqual(json.loads(hello)["secret"], SECRET)
        with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
            argv = f.read().split(b"\0")
        self.assertEqual(os.path.basename(argv[0].decode()), "BeamNG.drive.x64.exe")
        self.assertIn(proc.pid, game_pids())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(WAIT), 0)
        self.assertNotIn(proc.pid, game_pids())
        with open(fake.record) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual((records[0]["ev"], records[0]["config"]), ("start", fake.config))
        self.assertEqual(records[-1]["reason"], "SIGTERM")

    def test_config_beside_the_executable_is_found(self):
        root = tempfile.mkdtemp(prefix="fake-install-test-")
        self.addCleanup(shutil.rmtree, root, True)
        fake = fake_install.make_fake_install(root, os.path.join(root, "user"), behaviour={"quitAfter": 0})
        # Started under the fake executable's name and without --config.
        run = subprocess.run([fake.exe, CLIENT], executable=sys.executable, capture_output=True, timeout=WAIT)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(fake.record) as f:
            self.assertEqual(json.loads(f.readline())["config"], fake.config)


if __name__ == "__main__":
    unittest.main()
