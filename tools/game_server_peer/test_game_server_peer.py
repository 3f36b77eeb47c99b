"""Tests for the game server peer: the peer runs as its own process and the tests act as raw
clients with plain sockets, checking the bytes on the wire and the control API.

    cd tools/game_server_peer && python3 -m unittest -v test_game_server_peer
"""
import base64
import collections
import hashlib
import json
import math
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import zipfile
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "game_server_peer.py")
STARTUP = re.compile(r"game server peer at 127\.0\.0\.1:(\d+) control http://127\.0\.0\.1:(\d+)\n")
MAP = "/levels/gridmap_v2/info.json"
QUIET = 0.3   # how long "nothing arrives" is waited for


def frame(payload):
    return struct.pack("<i", len(payload)) + payload


def compress(payload):
    return b"ABG:" + zlib.compress(payload)


def make_zip(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files.items():
            z.writestr(zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0)), text)


class Peer:
    """One peer process with its own configuration and mods folder."""

    def __init__(self, config, mods=None):
        self.dir = tempfile.mkdtemp(prefix="gsp-test-")
        if mods:
            os.mkdir(os.path.join(self.dir, "mods"))
            for name, files in mods.items():
                make_zip(os.path.join(self.dir, "mods", name), files)
            config = dict(config, modsDir="mods")
        self.voice = "voice" in config
        self.config_path = os.path.join(self.dir, "server.json")
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.stderr = open(os.path.join(self.dir, "stderr.log"), "w+")
        self.proc = subprocess.Popen([sys.executable, PEER, "--config", self.config_path],
                                     stdout=subprocess.PIPE, stderr=self.stderr)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        if not ready:
            self.stop()
            raise RuntimeError("the peer did not start")
        self.line = self.proc.stdout.readline().decode()
        m = STARTUP.fullmatch(self.line)
        if not m:
            self.stop()
            raise RuntimeError("unexpected startup line %r" % self.line)
        self.port, self.control = int(m.group(1)), int(m.group(2))

    def mod_path(self, name):
        return os.path.join(self.dir, "mods", name)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    # control API
    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=5) as resp:
                return resp.status, json.loads(resp.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def get(self, path):
        status, obj = self.call("GET", path)
        assert status == 200, (path, status, obj)
        return obj

    def post(self, path, body):
        return self.call("POST", path, body)

    def players(self):
        return self.get("/players")["players"]

    def received(self, pid):
        return [(p["via"], base64.b64decode(p["data"])) for p in self.get("/received?player=%d" % pid)["packets"]]

    def behave(self, **b):
        status, _ = self.post("/behaviour", b)
        assert status == 200

    def wait_for(self, cond, what, timeout=3):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            v = cond()
            if v:
                return v
            time.sleep(0.02)
        raise AssertionError("timed out waiting for " + what)


class Client:
    """A raw game client: one TCP connection and, once opened, one UDP socket."""

    def __init__(self, peer):
        self.peer = peer
        self.sock = socket.create_connection(("127.0.0.1", peer.port), timeout=5)
        self.udp = None
        self.id = None

    def close(self):
        self.sock.close()
        if self.udp:
            self.udp.close()

    def send(self, payload):
        self.sock.sendall(frame(payload))

    def read_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("closed after %d of %d bytes" % (len(buf), n))
            buf += chunk
        return buf

    def read(self):
        (n,) = struct.unpack("<i", self.read_exact(4))
        return self.read_exact(n)

    def at_eof(self, timeout=3):
        """True when the server closes the connection with nothing more to read."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        finally:
            self.sock.settimeout(5)

    def quiet(self, timeout=QUIET):
        """True when no TCP bytes arrive for a while."""
        r, _, _ = select.select([self.sock], [], [], timeout)
        return not r

    def handshake(self, key="player", version="1.0.11", password=None):
        self.sock.sendall(b"C")
        self.send(b"VC" + version.encode())
        answer = self.read()
        if answer != b"A":
            return answer
        self.send(key.encode())
        answer = self.read()
        if answer == b"W" and password is not None:
            self.send(b"W" + password.encode())
            answer = self.read()
        if answer.startswith(b"P") and answer[1:].isdigit():
            self.id = int(answer[1:])
        return answer

    def join(self, key="player"):
        """Handshake, mod list and "Done"; returns the frames up to and including the map and,
        when the server has voice, the voice settings after it."""
        assert self.handshake(key).startswith(b"P")
        self.send(b"SR")
        json.loads(self.read())
        self.send(b"Done")
        frames = []
        while not frames or not frames[-1].startswith(b"M"):
            frames.append(self.read())
        if self.peer.voice:
            frames.append(self.read())
            assert frames[-1].startswith(b"V{"), frames[-1]
        return frames

    # UDP
    def open_udp(self):
        """Opens the UDP socket and makes the server learn its address with a ping."""
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.settimeout(3)
        self.send_udp(b"P")
        assert self.recv_udp() == b"P"

    def send_udp(self, payload, prefix=None):
        p = bytes([self.id + 1]) if prefix is None else prefix
        self.udp.sendto(p + b":" + payload, ("127.0.0.1", self.peer.port))

    def recv_udp(self):
        return self.udp.recvfrom(70000)[0]

    def udp_quiet(self, timeout=QUIET):
        r, _, _ = select.select([self.udp], [], [], timeout)
        return not r


class PeerTest(unittest.TestCase):
    """Runs one peer for the class; every test starts with no players and the default behaviour."""
    config = {}
    mods = None

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer(cls.config, cls.mods)

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def setUp(self):
        self.peer.wait_for(lambda: not self.peer.players(), "the players of the last test to leave")
        self.peer.behave()
        self.addCleanup(self.peer.behave)

    def client(self):
        c = Client(self.peer)
        self.addCleanup(c.close)
        return c

    def joined(self, n, udp=True):
        cs = []
        for _ in range(n):
            c = self.client()
            c.join()
            if udp:
                c.open_udp()
            cs.append(c)
        return cs

    def assertKicked(self, client, answer, reason):
        self.assertEqual(answer, b"K" + reason.encode())
        self.assertTrue(client.at_eof(timeout=1), "the server keeps the connection open after a kick")


MODS = {
    "alpha.zip": {"a/readme.txt": "alpha mod\n" * 50, "a/data.json": json.dumps(list(range(300)))},
    "beta.zip": {"b/readme.txt": "beta mod\n"},
    "gamma.zip": {"g/readme.txt": "refused mod\n"},
    "delta.zip": {"d/readme.txt": "protected mod\n"},
}


class Handshake(PeerTest):
    config = {"voice": {"enabled": True, "range": 50}}

    def test_happy_path_bytes(self):
        c = self.client()
        c.sock.sendall(b"C" + frame(b"VC1.0.11"))
        self.assertEqual(c.read_exact(5), b"\x01\x00\x00\x00A")
        c.send(b"alice")
        self.assertEqual(c.read_exact(6), b"\x02\x00\x00\x00P0")
        self.assertEqual(self.peer.players(), [{"id": 0, "name": "alice", "udp": False, "done": False}])

    def test_ids_increase_and_free_ids_are_reused(self):
        a, b = self.client(), self.client()
        self.assertEqual((a.handshake("a"), b.handshake("b")), (b"P0", b"P1"))
        a.close()
        self.peer.wait_for(lambda: [p["id"] for p in self.peer.players()] == [1], "player 0 to leave")
        c, d = self.client(), self.client()
        self.assertEqual((c.handshake("c"), d.handshake("d")), (b"P0", b"P2"))

    def test_version_check(self):
        cases = [("1.0.11", b"A"), ("0.0.0", b"A"), ("10.20.30", b"A"),
                 ("1.0", b"KOutdated client"), ("1.0.11.2", b"KOutdated client"), ("1.x.3", b"KOutdated client"),
                 ("", b"KOutdated client"), (" 1.0.11", b"KOutdated client")]
        for version, want in cases:
            with self.subTest(version=version):
                c = self.client()
                got = c.handshake(version=version)
                if want == b"A":
                    self.assertTrue(got.startswith(b"P"), got)
                    c.close()
                else:
                    self.assertKicked(c, got, "Outdated client")

    def test_any_non_empty_key_without_keys_or_master(self):
        c = self.client()
        self.assertKicked(c, c.handshake(key=""), "Invalid key")
        self.assertEqual(self.client().handshake(key="anything at all"), b"P0")

    def test_kick_at_each_step(self):
        for step in ("version", "key", "password"):
            with self.subTest(step=step):
                self.peer.behave(kickAt=step, kickReason="Go away " + step)
                c = self.client()
                c.sock.sendall(b"C")
                c.send(b"VC1.0.11")
                answer = c.read()
                if step != "version":
                    self.assertEqual(answer, b"A")
                    c.send(b"key")
                    answer = c.read()
                if step == "password":
                    self.assertEqual(answer, b"W", "kickAt password asks for a password first")
                    c.send(b"Wsecret")
                    answer = c.read()
                self.assertKicked(c, answer, "Go away " + step)
                self.assertEqual(self.peer.players(), [])

    def test_scripted_replies_are_sent_verbatim(self):
        cases = [({"versionReply": "AB"}, b"AB", None),
                 ({"idReply": "P255"}, b"A", b"P255"), ({"idReply": "P-1"}, b"A", b"P-1"),
                 ({"idReply": "Pabc"}, b"A", b"Pabc"), ({"idReply": "X"}, b"A", b"X")]
        for behaviour, version_answer, id_answer in cases:
            with self.subTest(behaviour=behaviour):
                self.peer.behave(**behaviour)
                c = self.client()
                c.sock.sendall(b"C")
                c.send(b"VC1.0.11")
                self.assertEqual(c.read(), version_answer)
                if id_answer is not None:
                    c.send(b"key")
                    self.assertEqual(c.read(), id_answer)
                c.close()
                self.peer.wait_for(lambda: not self.peer.players(), "the player to leave")

    def test_bad_input_drops_only_that_client(self):
        cases = [b"X", b"C" + struct.pack("<i", -1), b"C" + struct.pack("<i", 104_857_600),
                 b"C" + frame(b"hello"), b"C" + frame(b"ABG:not zlib")]
        for opening in cases:
            with self.subTest(opening=opening):
                c = self.client()
                c.sock.sendall(opening)
                self.assertTrue(c.at_eof(), "the server kept a client that sent %r" % opening)
        # A joined player sending a broken compressed frame is dropped too.
        bad = self.client()
        bad.join()
        bad.send(b"ABG:\x00\x01broken")
        self.assertTrue(bad.at_eof())
        # Bad datagrams are ignored; the server keeps serving.
        good = self.client()
        good.join()
        good.open_udp()
        for datagram in [b"", b"\x01", b"\x00:P", b"\x01-P", b"\xc8:P", bytes([good.id + 1]) + b":ABG:xx"]:
            good.udp.sendto(datagram, ("127.0.0.1", self.peer.port))
        self.assertTrue(good.udp_quiet(), "a bad datagram got an answer")
        good.send_udp(b"P")
        self.assertEqual(good.recv_udp(), b"P")
        self.assertIsNone(self.peer.proc.poll())
        self.assertEqual(self.client().handshake(), b"P1")

    def test_server_stops_on_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                p = Peer({})
                try:
                    c = Client(p)
                    self.assertEqual(c.handshake(), b"P0")
                    p.proc.send_signal(sig)
                    self.assertEqual(p.proc.wait(5), 0)
                    self.assertTrue(c.at_eof(timeout=1), "a client is still connected after the stop")
                    c.close()
                finally:
                    p.stop()


class Passwords(PeerTest):
    config = {"password": "hunter2", "keys": ["dev-key"], "versions": ["9.9.9"]}

    def test_right_password(self):
        c = self.client()
        c.sock.sendall(b"C" + frame(b"VC9.9.9"))
        self.assertEqual(c.read(), b"A")
        c.send(b"dev-key")
        self.assertEqual(c.read_exact(5), b"\x01\x00\x00\x00W")
        c.send(b"Whunter2")
        self.assertEqual(c.read(), b"P0")

    def test_refusals(self):
        cases = [("dev-key", "9.9.9", "hunter3", "Wrong password!"),
                 ("dev-key", "9.9.9", "", "Wrong password!"),
                 ("other-key", "9.9.9", "hunter2", "Invalid key"),
                 ("dev-key", "1.0.11", "hunter2", "Outdated client")]
        for key, version, password, reason in cases:
            with self.subTest(key=key, version=version, password=password):
                c = self.client()
                self.assertKicked(c, c.handshake(key=key, version=version, password=password), reason)

    def test_no_voice_frame_without_voice_settings(self):
        c = self.client()
        self.assertEqual(c.handshake("dev-key", "9.9.9", "hunter2"), b"P0")
        c.send(b"Done")
        self.assertEqual(c.read(), b"M" + MAP.encode())
        c.send(b"p")
        self.assertEqual(c.read(), b"p", "a frame came between the map and the pong")


class TicketMaster(BaseHTTPRequestHandler):
    """Stands in for the master's verify-ticket endpoint."""
    requests = []

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.requests.append((self.path, self.headers.get("Authorization"), body))
        answers = {"good-ticket": (200, b'{"userId":7,"username":"ticket-user","role":"player"}'),
                   "garbled-ticket": (200, b"not json"),
                   "nameless-ticket": (200, b'{"userId":7}')}
        status, out = answers.get(body.get("ticket"), (404, b'{"error":"unknown or used ticket"}'))
        self.send_response(status)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


class Tickets(PeerTest):
    @classmethod
    def setUpClass(cls):
        cls.master = ThreadingHTTPServer(("127.0.0.1", 0), TicketMaster)
        threading.Thread(target=cls.master.serve_forever, daemon=True).start()
        cls.config = {"keys": ["dev-key"], "master": {"url": "http://127.0.0.1:%d/" % cls.master.server_address[1],
                                                      "serverKey": "dvk_test"}}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.master.shutdown()
        cls.master.server_close()

    def setUp(self):
        super().setUp()
        TicketMaster.requests.clear()

    def test_ticket_is_verified_with_the_master(self):
        c = self.client()
        self.assertEqual(c.handshake(key="good-ticket"), b"P0")
        self.assertEqual(TicketMaster.requests, [("/api/v1/servers/verify-ticket", "Bearer dvk_test",
                                                  {"ticket": "good-ticket", "port": self.peer.port})])
        self.assertEqual(self.peer.players()[0]["name"], "ticket-user")

    def test_developer_key_needs_no_master(self):
        self.assertEqual(self.client().handshake(key="dev-key"), b"P0")
        self.assertEqual(TicketMaster.requests, [])
        self.assertEqual(self.peer.players()[0]["name"], "dev-key")

    def test_bad_tickets(self):
        for ticket in ("used-ticket", "garbled-ticket", "nameless-ticket", ""):
            with self.subTest(ticket=ticket):
                c = self.client()
                self.assertKicked(c, c.handshake(key=ticket), "Invalid join ticket")


class Mods(PeerTest):
    config = {"voice": {"enabled": True, "range": 50}, "refuse": ["gamma.zip"], "protected": ["delta.zip"],
              "map": "/levels/west_coast_usa/info.json"}
    mods = MODS

    def mod_list(self, c):
        c.send(b"SR")
        return json.loads(c.read())

    def test_mod_list(self):
        c = self.client()
        c.handshake()
        want = []
        for name in sorted(MODS):
            with open(self.peer.mod_path(name), "rb") as f:
                data = f.read()
            want.append({"file_name": name, "file_size": len(data), "hash_algorithm": "sha256",
                         "hash": hashlib.sha256(data).hexdigest(), "protected": name == "delta.zip"})
        self.assertEqual(self.mod_list(c), want)

    def test_download(self):
        c = self.client()
        c.handshake()
        entries = {e["file_name"]: e for e in self.mod_list(c)}
        for name in ("alpha.zip", "beta.zip"):
            with self.subTest(name=name):
                c.send(b"f" + name.encode())
                self.assertEqual(c.read(), b"AG")
                body = c.read_exact(entries[name]["file_size"])
                self.assertEqual(hashlib.sha256(body).hexdigest(), entries[name]["hash"])
                # The stream carries nothing after the archive: the next answer is a clean frame.
                c.send(b"p")
                self.assertEqual(c.read(), b"p")

    def test_mods_altered_in_transit(self):
        self.peer.behave(corruptMods=["alpha.zip"])
        c = self.client()
        c.handshake()
        entries = {e["file_name"]: e for e in self.mod_list(c)}
        for name, altered in (("alpha.zip", True), ("beta.zip", False)):
            with self.subTest(name=name):
                with open(self.peer.mod_path(name), "rb") as f:
                    original = f.read()
                self.assertEqual(entries[name]["hash"], hashlib.sha256(original).hexdigest())
                c.send(b"f" + name.encode())
                self.assertEqual(c.read(), b"AG")
                body = c.read_exact(entries[name]["file_size"])
                diff = [i for i in range(len(body)) if body[i] != original[i]]
                self.assertEqual(diff, [len(original) // 2] if altered else [])
                c.send(b"p")
                self.assertEqual(c.read(), b"p")

    def test_mods_the_server_will_not_send(self):
        c = self.client()
        c.handshake()
        for name in ("gamma.zip", "delta.zip", "missing.zip", "../server.json", ""):
            with self.subTest(name=name):
                c.send(b"f" + name.encode())
                self.assertEqual(c.read(), b"CO")

    def test_done_sends_extras_map_and_voice(self):
        self.peer.behave(extraBeforeMap=["Hello", "Sn-early"], mapDelaySeconds=0.2)
        c = self.client()
        c.handshake()
        c.send(b"Done")
        start = time.monotonic()
        frames = [c.read() for _ in range(4)]
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        self.assertEqual(frames[:3], [b"Hello", b"Sn-early", b"M/levels/west_coast_usa/info.json"])
        self.assertEqual(frames[3][:1], b"V")
        self.assertEqual(json.loads(frames[3][1:]), {"enabled": True, "range": 50})
        self.peer.wait_for(lambda: self.peer.players()[0]["done"], "the player to be done")


class Session(PeerTest):
    config = {"voice": {"enabled": True, "range": 50}}

    def test_udp_ping_pong(self):
        (a,) = self.joined(1)
        for ping in (b"P", b"P0", b"P60000", compress(b"P12")):
            with self.subTest(ping=ping):
                a.send_udp(ping)
                self.assertEqual(a.recv_udp(), b"P")
        self.peer.behave(answerUdpPings=False)
        a.send_udp(b"P")
        self.assertTrue(a.udp_quiet(), "a UDP ping was answered with answerUdpPings false")

    def test_tcp_ping_pong(self):
        a, b = self.joined(2)
        for ping in (b"p", b"p123", compress(b"p7")):
            with self.subTest(ping=ping):
                a.send(ping)
                self.assertEqual(a.read(), b"p")
        self.assertTrue(b.quiet(), "a ping was relayed")
        self.peer.behave(answerTcpPings=False)
        a.send(b"p")
        self.assertTrue(a.quiet(), "a TCP ping was answered with answerTcpPings false")

    def test_player_records_carry_each_players_last_ping(self):
        clients = self.joined(5)
        # (ping packets in the order sent, by UDP or TCP) -> the round trip "Sp" lists, in ms
        cases = [
            ([("udp", b"P"), ("udp", b"P42")], 42),             # the last value counts
            ([("tcp", b"p7")], 7),
            ([("tcp", compress(b"p15"))], 15),
            ([("udp", b"P99999")], 60000),                      # capped
            ([("udp", b"P42"), ("udp", b"P")], -1),             # measured no more
        ]
        for c, (pings, _) in zip(clients, cases):
            for via, ping in pings:
                if via == "udp":
                    c.send_udp(ping)
                    self.assertEqual(c.recv_udp(), b"P")
                else:
                    c.send(ping)
                    self.assertEqual(c.read(), b"p")
        newcomer = self.joined(1)[0]
        newcomer.send(b"H/levels/gridmap_v2/info.json")
        frames = [newcomer.read() for _ in range(3)]
        self.assertEqual([f[:2] for f in frames], [b"Sn", b"Ss", b"Sp"])
        pings = {e["id"]: e["ping"] for e in json.loads(frames[2][2:])}
        want = {c.id: ms for c, (_, ms) in zip(clients, cases)}
        want[newcomer.id] = -1                                  # its ping carried no number
        self.assertEqual(pings, want)

    def test_a_map_change_reaches_ready_players_and_newcomers(self):
        a, b = self.joined(2)
        waiting = self.client()
        self.assertTrue(waiting.handshake().startswith(b"P"))   # not "Done" yet
        other = "/levels/west_coast_usa/info.json"
        self.peer.behave(map=other)
        for c in (a, b):
            self.assertEqual(c.read(), b"M" + other.encode())
        self.assertTrue(waiting.quiet(), "a player still joining got the map change")
        waiting.send(b"SR")
        json.loads(waiting.read())
        waiting.send(b"Done")
        self.assertEqual(waiting.read(), b"M" + other.encode())
        self.peer.behave(map=other, answerTcpPings=False)        # the same map: no change
        self.assertTrue(a.quiet() and b.quiet(), "an unchanged map was sent again")
        self.peer.behave()                                       # back to the configured map
        for c in (a, b):
            self.assertEqual(c.read(), b"M" + MAP.encode())

    def test_tcp_relay(self):
        a, b = self.joined(2)
        waiting = self.client()
        self.assertTrue(waiting.handshake().startswith(b"P"))   # not "Done": gets no game packets
        for payload in (b"Eabc", b"pos:1,2", b"p12x"):                # not pings
            a.send(payload)
            self.assertEqual(b.read(), payload)
        a.send(b"DV:secret")
        a.send(b"")
        a.send(compress(b"Zbig" * 100))
        self.assertEqual(b.read(), b"", "DV: was relayed")
        self.assertEqual(b.read(), compress(b"Zbig" * 100))
        b.send(b"Cback")
        self.assertEqual(a.read(), b"Cback")
        for c in (a, b, waiting):
            self.assertTrue(c.quiet())

    def test_ready_player_gets_its_name_and_handshakes_are_kept(self):
        a, b = self.joined(2)
        a.send(b"H/levels/gridmap_v2/info.json")
        self.assertTrue(a.read().startswith(b"Sn"))
        self.assertTrue(b.quiet(), "H was relayed to another player")
        shakes = self.peer.get("/handshakes")["handshakes"]
        self.assertGreaterEqual(len(shakes), 2)
        self.assertTrue(base64.b64decode(shakes[0][0]).startswith(b"VC"))

    def test_udp_relay(self):
        a, b = self.joined(2)
        waiting = self.client()
        waiting.handshake()
        waiting.open_udp()                                      # pings work before "Done"
        for payload in (b"Zstate", compress(b"Z" + bytes(range(256)) * 8), b"Qother", b"Pnot a ping"):
            with self.subTest(payload=payload[:8]):
                a.send_udp(payload)
                self.assertEqual(b.recv_udp(), payload)
        waiting.send_udp(b"Znot done yet")
        a.send_udp(b"Zfrom a", prefix=bytes([b.id + 1]))        # another player's id from a's address
        a.send_udp(b"Zghost", prefix=bytes([201]))              # nobody has id 200
        a.send_udp(b"Zlast")
        self.assertEqual(b.recv_udp(), b"Zlast")
        self.assertTrue(a.udp_quiet() and waiting.udp_quiet() and b.udp_quiet())

    def test_voice_repacking(self):
        a, b, c = self.joined(3)
        head = struct.pack("<H3f", 0x1234, 1.5, -2.0, 3.25)
        for opus in (b"", b"\x01" * 10, b"\x02" * 400):
            with self.subTest(opus=len(opus)):
                a.send_udp(b"V" + head + opus)
                want = b"V" + bytes([a.id]) + head + opus
                self.assertEqual(b.recv_udp(), want)
                self.assertEqual(c.recv_udp(), want)
        for bad in (b"V" + head[:13], b"V" + head + b"\x03" * 401):
            a.send_udp(bad)
        a.send_udp(b"Zafter")
        self.assertEqual(b.recv_udp(), b"Zafter", "a voice packet of a bad size was relayed")
        self.assertTrue(a.udp_quiet())

    def test_voice_impairment_is_seeded_and_reported(self):
        a, b = self.joined(2)
        net = {"seed": 5, "loss": 0.2, "burstEnter": 0.05, "burstStay": 0.5, "delayMs": 40, "jitterMs": 30,
               "duplicate": 0.2}
        runs = []
        for _ in range(2):
            self.peer.behave(voiceNet=net)                  # restarts the random source and the fates
            sent_at = {}
            for seq in range(60):
                sent_at[seq] = time.monotonic()
                a.send_udp(b"V" + struct.pack("<H3f", seq, 0, 0, 0) + b"\x05" * 20)
                time.sleep(0.002)
            got = []
            while not b.udp_quiet(0.3):
                data = b.recv_udp()
                seq = struct.unpack_from("<H", data, 2)[0]
                got.append((seq, time.monotonic() - sent_at[seq]))
            fates = self.peer.get("/voicefates")["fates"]
            runs.append([(f["seq"], f["lost"], f["delayMs"], f["duplicated"]) for f in fates])
            self.assertEqual([f["seq"] for f in fates], list(range(60)))
            self.assertTrue(all(f["from"] == a.id and f["to"] == b.id for f in fates))
            # What arrived is what the fates say: the kept ones once, the duplicated ones twice,
            # each no earlier than the constant delay.
            want = collections.Counter()
            for f in fates:
                if not f["lost"]:
                    want[f["seq"]] += 2 if f["duplicated"] else 1
            self.assertEqual(collections.Counter(seq for seq, _ in got), want)
            self.assertTrue(all(late >= 0.039 for _, late in got), min(late for _, late in got))
            lost = sum(f["lost"] for f in fates)
            self.assertTrue(3 <= lost <= 35, lost)
            self.assertTrue(any(f["duplicated"] for f in fates))
            # Jitter wider than the spacing reorders.
            order = [seq for seq, _ in got]
            self.assertNotEqual(order, sorted(order))
        self.assertEqual(runs[0], runs[1], "the same seed gave other fates")
        # Without the impairment voice goes straight through again.
        self.peer.behave()
        a.send_udp(b"V" + struct.pack("<H3f", 7, 0, 0, 0))
        self.assertEqual(struct.unpack_from("<H", b.recv_udp(), 2)[0], 7)
        self.assertEqual(self.peer.get("/voicefates")["fates"], [])

    def test_stats_count_traffic(self):
        a, b = self.joined(2)
        before = self.peer.get("/stats")
        a.send(b"Eone")
        b.read()
        a.send_udp(b"Ztwo")
        b.recv_udp()
        a.send_udp(b"P")
        a.recv_udp()
        # Counters go up before a packet leaves the server, so they are exact once it has arrived.
        after = self.peer.get("/stats")
        self.assertEqual({k: after[k] - before[k] for k in after},
                         {"tcpReceived": 1, "udpReceived": 2, "tcpRelayed": 1, "udpRelayed": 1,
                          "voiceRelayed": 0, "tcpPongs": 0, "udpPongs": 1, "synced": 0})


class ControlApi(PeerTest):
    config = {}

    def test_send(self):
        (a,) = self.joined(1)
        self.assertEqual(self.peer.post("/send", {"player": a.id, "frame": base64.b64encode(b"Hi").decode()}),
                         (200, {"ok": True}))
        self.assertEqual(a.read(), b"Hi")
        self.peer.post("/send", {"player": a.id, "raw": base64.b64encode(b"\xff\xff\xff\xffrest").decode()})
        self.assertEqual(a.read_exact(8), b"\xff\xff\xff\xffrest")
        self.peer.post("/send", {"player": a.id, "udp": base64.b64encode(b"Zudp").decode()})
        self.assertEqual(a.recv_udp(), b"Zudp")

    def test_send_refusals(self):
        no_udp = self.client()
        no_udp.handshake()
        cases = [({"player": 42, "frame": ""}, 404), ({"player": no_udp.id, "udp": "WQ=="}, 409),
                 ({"player": no_udp.id, "frame": "not base64!"}, 400), ({"player": no_udp.id}, 400),
                 ({"player": "0", "frame": ""}, 400)]
        for body, status in cases:
            with self.subTest(body=body):
                got, answer = self.peer.post("/send", body)
                self.assertEqual(got, status)
                self.assertIn("error", answer)
        self.assertTrue(no_udp.quiet())

    def test_received_keeps_everything_in_order(self):
        a = self.client()
        a.handshake()
        a.send(b"SR")
        a.read()
        a.send(b"Done")
        a.read()
        a.open_udp()
        z = compress(b"Z" * 3000)
        a.send(b"p5")
        a.read()
        a.send_udp(z)
        # The two links are read by different threads, so the order between them is the order
        # of arrival; wait for the datagram before the next frame.
        self.peer.wait_for(lambda: len(self.peer.received(a.id)) == 5, "the datagram")
        e = compress(b"E" * 3000)
        a.send(b"DV:x")
        a.send(e)
        want = [("tcp", b"SR"), ("tcp", b"Done"), ("udp", b"P"), ("tcp", b"p5"), ("udp", z), ("tcp", b"DV:x"),
                ("tcp", e)]
        self.peer.wait_for(lambda: len(self.peer.received(a.id)) == len(want), "seven packets")
        self.assertEqual(self.peer.received(a.id), want)

    def test_kick_and_close(self):
        a, b = self.joined(2, udp=False)
        self.assertEqual(self.peer.post("/kick", {"player": a.id, "reason": "Bye now"}), (200, {"ok": True}))
        self.assertEqual(a.read(), b"KBye now")
        self.assertTrue(a.at_eof())
        self.assertEqual(self.peer.post("/close", {"player": b.id}), (200, {"ok": True}))
        self.assertTrue(b.at_eof())
        self.assertEqual(self.peer.players(), [])

    def test_players(self):
        a, b = self.joined(2, udp=False)
        a.open_udp()
        c = self.client()
        c.handshake(key="carol")
        self.assertEqual(self.peer.players(), [{"id": 0, "name": "player", "udp": True, "done": True},
                                               {"id": 1, "name": "player", "udp": False, "done": True},
                                               {"id": 2, "name": "carol", "udp": False, "done": False}])

    def test_behaviour_is_checked(self):
        for body in ({"kickAt": "map"}, {"answerUdpPings": "no"}, {"extraBeforeMap": "M"},
                     {"corruptMods": "alpha.zip"}, {"corruptMods": [1]}, {"voiceNet": []},
                     {"voiceNet": {"loss": 1.5}}, {"voiceNet": {"delayMs": -1}}, {"voiceNet": {"drop": 1}},
                     {"map": ""}, {"map": 3}):
            with self.subTest(body=body):
                self.assertEqual(self.peer.post("/behaviour", body)[0], 400)


class ServerFull(PeerTest):
    config = {"firstPlayerId": 250}

    def test_ids_wrap_round_and_run_out(self):
        clients = [self.client() for _ in range(255)]
        ids = [int(c.handshake()[1:]) for c in clients]
        self.assertEqual(ids, list(range(250, 255)) + list(range(0, 250)))
        last = self.client()
        self.assertKicked(last, last.handshake(), "Server full")



class Vehicles(PeerTest):
    config = {"vehicleLimit": 2, "playerLines": True}

    def spawn(self, c, tmp, data=None):
        c.send(("Os:USER:player:%d-%d:" % (c.id, tmp)).encode() + json.dumps(data or {"jbm": "pickup"}).encode())

    def test_ids_in_order_echoed_to_everyone_and_refused_above_the_limit(self):
        a, b = self.joined(2)
        for tmp, vid in ((100001, 0), (100002, 1)):
            self.spawn(a, tmp, {"jbm": "pickup", "n": tmp})
            want = b"Os:USER:player:%d-%d:" % (a.id, vid) + json.dumps({"jbm": "pickup", "n": tmp},
                                                                       separators=(",", ":")).encode()
            self.assertEqual(a.read(), want, "the sender hears its echo")
            self.assertEqual(b.read(), want)
        self.spawn(a, 100003)
        self.assertEqual(a.read(), b"Od:%d-100003" % a.id)
        self.assertTrue(b.quiet(), "a refusal reached another player")
        # compressed spawns are read too; the other player's ids start at 0
        b.send(compress(("Os:USER:player:%d-100001:{\"jbm\":\"van\"}" % b.id).encode()))
        self.assertEqual(b.read(), b"Os:USER:player:%d-0:{\"jbm\":\"van\"}" % b.id)
        self.assertEqual([(v["pid"], v["vid"]) for v in self.peer.get("/vehicles")["vehicles"]],
                         sorted([(a.id, 0), (a.id, 1), (b.id, 0)]))

    def test_changes_merge_deletes_forget_and_nobody_touches_anothers_car(self):
        a, b = self.joined(2)
        self.spawn(a, 100001, {"jbm": "pickup", "vcf": {"parts": 1}, "pos": [1, 2, 3]})
        a.read(), b.read()
        change = b"Oc:%d-0:" % a.id + json.dumps({"vcf": {"parts": 2}, "extra": True}).encode()
        a.send(change)
        self.assertEqual(b.read(), change)
        (car,) = self.peer.get("/vehicles")["vehicles"]
        self.assertEqual(car["data"], {"jbm": "pickup", "vcf": {"parts": 2}, "pos": [1, 2, 3], "extra": True})
        for foreign in (b"Od:%d-0" % a.id, b"Oc:%d-0:{\"jbm\":\"x\"}" % a.id,
                        b"Os:USER:player:%d-100001:{}" % a.id):
            b.send(foreign)
        self.assertTrue(a.quiet() and b.quiet(), "a packet for another player's car was answered or relayed")
        self.assertEqual(len(self.peer.get("/vehicles")["vehicles"]), 1)
        a.send(b"Od:%d-0" % a.id)
        self.assertEqual(b.read(), b"Od:%d-0" % a.id)
        self.assertEqual(self.peer.get("/vehicles")["vehicles"], [])

    def test_a_ready_newcomer_gets_its_name_the_cars_and_the_players_and_others_hear_of_it(self):
        a, b = self.joined(2)
        self.spawn(a, 100001, {"jbm": "pickup"})
        a.read(), b.read()
        a.send(b"Oc:%d-0:{\"vcf\":{\"p\":1}}" % a.id)
        b.read()
        c = self.joined(1)[0]
        c.send(b"H/levels/gridmap_v2/info.json")
        self.assertEqual(c.read(), b"Snplayer")
        self.assertEqual(c.read(), b"Os:USER:player:%d-0:{\"jbm\":\"pickup\",\"vcf\":{\"p\":1}}" % a.id)
        self.assertEqual(c.read(), b"Ss3/8:player,player,player")
        info = json.loads(c.read()[2:])
        self.assertEqual([p["id"] for p in info], sorted([a.id, b.id, c.id]))
        self.assertTrue(all(p["ping"] == -1 and p["synced"] for p in info))
        self.assertEqual(a.read(), b"Jplayer joined the server")
        self.assertEqual(b.read(), b"Jplayer joined the server")
        a.close()
        self.assertEqual(b.read(), b"Lplayer left the server")
        self.peer.wait_for(lambda: self.peer.get("/vehicles")["vehicles"] == [], "the leaver's cars to go")

    def test_spot_requests_get_a_free_spot(self):
        a, b = self.joined(2)
        for c, taken, want in ((a, [0, 1, 3], 2), (b, [], 0), (a, [0], 1), (b, [1, 4], 3)):
            c.send(b"E:DrovelinSpot:" + json.dumps({"id": 7, "taken": taken}).encode())
            self.assertEqual(json.loads(c.read()[len(b"E:DrovelinSpot:"):]), {"id": 7, "spot": want})
        a.send(b"E:DrovelinSpot:{\"id\":\"x\"}")
        self.assertTrue(a.quiet() and b.quiet())


class TrafficBots(PeerTest):
    config = {"bots": [{"model": "pickup", "center": [10, 20, 0.5], "radius": 30, "speed": 15},
                       {"model": "van", "center": [-50, 0, 0], "radius": 10, "speed": 0}]}

    def test_a_newcomer_gets_the_bots_before_the_player_list_and_their_motion_by_udp(self):
        (a,) = self.joined(1)
        a.send(b"H/levels/gridmap_v2/info.json")
        self.assertEqual(a.read(), b"Snplayer")
        spawns = [a.read(), a.read()]
        for vid, (text, model) in enumerate(zip(spawns, ("pickup", "van"))):
            head = b"Os:BOT:server:255-%d:" % vid
            self.assertTrue(text.startswith(head), text)
            data = json.loads(text[len(head):])
            self.assertEqual((data["jbm"], data["vcf"]), (model, "*"))
        self.assertTrue(a.read().startswith(b"Ss1/8:"))
        # a second of motion: 30 states a bot, on its circle, one 1/30 s of its time apart
        states = {0: [], 1: []}
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            d = a.recv_udp()
            m = re.match(rb"Zp:255-(\d+):(.*)$", d)
            self.assertIsNotNone(m, d)
            states[int(m.group(1))].append(json.loads(m.group(2)))
        for vid in (0, 1):
            self.assertIn(len(states[vid]), range(27, 34), vid)
        moving = states[0]
        for s in moving:
            x, y, z = s["pos"]
            self.assertAlmostEqual(math.hypot(x - 10, y - 20), 30, delta=0.01)
            self.assertEqual(z, 0.5)
            self.assertAlmostEqual(math.hypot(*s["vel"][:2]), 15, delta=0.01)
            # the game's forward (0, -1, 0) turned by the rotation points along the velocity
            qz, qw = s["rot"][2], s["rot"][3]
            h = -2 * math.atan2(qz, qw)
            self.assertAlmostEqual(math.sin(h) * s["vel"][0] - math.cos(h) * s["vel"][1], 15, delta=0.01)
        for p, q in zip(moving, moving[1:]):
            dt = q["tim"] - p["tim"]
            self.assertAlmostEqual(dt, 1 / 30, delta=0.004)
            # the distance driven matches the speed over the time stamps (a chord of a 30 m circle)
            self.assertAlmostEqual(math.dist(p["pos"], q["pos"]) / dt, 15, delta=0.2)
        self.assertEqual({tuple(s["pos"]) for s in states[1]}, {(-40.0, 0.0, 0.0)})

    def test_bad_bot_configurations_are_refused(self):
        for bad in ({"bots": {}}, {"bots": [{"radius": 0, "speed": 1}]}, {"bots": [{"radius": 5, "speed": 1e9}]},
                    {"bots": [{"radius": 5, "speed": 1, "center": [0, 0]}]}, {"bots": [{"radius": "5", "speed": 1}]}):
            path = os.path.join(self.peer.dir, "bad.json")
            with open(path, "w") as f:
                json.dump(bad, f)
            r = subprocess.run([sys.executable, PEER, "--config", path], capture_output=True, timeout=20)
            self.assertEqual(r.returncode, 2, bad)
            self.assertIn(b"bad configuration", r.stderr)


class FloodAndRoads(PeerTest):
    def test_the_flood_guard_kicks_above_256_kib_within_a_sliding_second(self):
        # (sizes of frames sent back to back, pause before the last one, kicked)
        cases = [
            ([130_000, 130_000], 0, False),          # 260,000 bytes: below 262,144
            ([130_000, 133_000], 0, True),           # 263,000 bytes in one second
            ([200_000, 200_000], 1.2, False),        # the first has left the window
            ([100_000, 100_000, 100_000], 0.3, True),
        ]
        for sizes, pause, kicked in cases:
            with self.subTest(sizes=sizes, pause=pause):
                self.peer.wait_for(lambda: not self.peer.players(), "no players")
                c, = self.joined(1, udp=False)
                self.addCleanup(c.close)
                time.sleep(1.05)                     # the join's own frames leave the window
                for i, n in enumerate(sizes):
                    if i == len(sizes) - 1 and pause:
                        time.sleep(pause)
                    c.send(b"X" * n)
                if kicked:
                    self.assertKicked(c, c.read(), "Kicked for flooding the server (more than 256 KiB in a second)")
                else:
                    self.assertTrue(c.quiet(0.5))
                    most = self.peer.get("/flood?player=%d" % c.id)["mostInASecond"]
                    self.assertEqual(most, max(sum(sizes[:-1]), sizes[-1]) if pause else sum(sizes))
                c.close()

    def test_road_network_pieces_are_reassembled_and_not_relayed(self):
        a, b = self.joined(2, udp=False)
        self.peer.post("/roads", {"player": a.id, "id": 5, "map": "/levels/gridmap_v2/info.json"})
        self.assertEqual(a.read(), b'E:DrovelinRoads:{"v":1,"id":5,"map":"/levels/gridmap_v2/info.json"}')
        text = json.dumps({"v": 1, "nodes": list(range(30000))}, separators=(",", ":")).encode()
        pieces = [text[i:i + 60000] for i in range(0, len(text), 60000)]
        self.assertEqual(len(pieces), 3)
        # out of order, one of them compressed as the launcher sends large frames
        for i in (2, 0, 1):
            payload = b"E:DrovelinRoadsData:5:%d:3:" % i + pieces[i]
            a.send(compress(payload) if i == 0 else payload)
        a.send(b"E:DrovelinRoadsData:5:1:3:again")
        a.send(b"E:DrovelinRoadsData:6:0:0:the game has no AI roads on this map")
        answers = self.peer.wait_for(
            lambda: (lambda r: r if len(r) == 2 and r[0]["text"] and r[0]["bad"] else None)(
                self.peer.get("/roads?player=%d" % a.id)["answers"]), "the answers")
        self.assertEqual(answers[0]["text"], text.decode())
        self.assertEqual([p["index"] for p in answers[0]["pieces"]], [2, 0, 1])
        self.assertEqual(answers[0]["bad"], ["piece 1 of 3"])
        self.assertEqual((answers[1]["count"], answers[1]["none"]), (0, "the game has no AI roads on this map"))
        self.assertTrue(b.quiet(), "road pieces were relayed")


class ChatAndStaff(PeerTest):
    config = {"staff": {"ada": "admin", "mo": "moderator"}}

    def ready(self, name):
        c = self.client()
        c.join(key=name)
        c.send(b"H/levels/gridmap_v2/info.json")
        self.until(c, lambda f: f.startswith(b"Sm"))
        return c

    @staticmethod
    def until(c, pred):
        """The frames up to the first that matches."""
        got = []
        while True:
            got.append(c.read())
            if pred(got[-1]):
                return got

    def state(self, c):
        return json.loads(self.until(c, lambda f: f.startswith(b"Sm"))[-1][2:])

    def test_chat_is_echoed_to_everyone_under_the_players_name_with_staff_kinds(self):
        ada, mo, pat = self.ready("ada"), self.ready("mo"), self.ready("pat")
        for c in (ada, mo):
            self.until(c, lambda f: f.startswith(b"Sm") and b'"pat"' in f)
        for sender, line, want in ((pat, b'C:someone else: hi "q" \\ ]] \xf0\x9f\x98\x80', b"C:pat: "),
                                   (ada, b"C:ada: hello", b"Ca:ada: "),
                                   (mo, b"C:mo: careful", b"Cm:mo: ")):
            sender.send(line)
            text = line.split(b": ", 1)[1]
            for c in (ada, mo, pat):
                self.assertEqual(c.read(), want + text)

    def test_staff_commands_are_checked_and_acted_on(self):
        ada, mo, pat = self.ready("ada"), self.ready("mo"), self.ready("pat")
        mine = self.state(mo)
        while not any(p["name"] == "pat" for p in mine.get("players", [])):
            mine = self.state(mo)
        self.assertEqual((mine["role"], mine["commands"]), ("moderator", ["kick", "mute", "unmute"]))
        self.assertEqual({p["name"]: p["role"] for p in mine["players"]}, {"ada": "admin", "mo": "moderator", "pat": ""})
        pat.send(b"C:pat: /kick #%d" % mo.id)
        self.assertEqual(self.until(pat, lambda f: f.startswith(b"C:Server")), [b"C:Server: You may not use /kick."])
        mo.send(b"C:mo: /ban #%d 7d" % pat.id)
        self.assertEqual(self.until(mo, lambda f: f.startswith(b"C:Server"))[-1], b"C:Server: You may not use /ban.")
        # a mute for 10 minutes: the player's state says so, the staff list too, and its chat stops
        before = time.time()
        mo.send(b"C:mo: /mute #%d 10m" % pat.id)
        self.assertEqual(self.until(mo, lambda f: f.startswith(b"C:Server"))[-1], b"C:Server: Muted pat.")
        muted = self.state(pat)["muted"]
        self.assertTrue(before + 599 <= muted["until"] <= time.time() + 601, muted)
        self.assertEqual([p["muted"] for p in self.state(mo)["players"] if p["name"] == "pat"], [True])
        pat.send(b"C:pat: let me talk")
        self.assertEqual(self.until(pat, lambda f: f.startswith(b"C:")), [b"C:Server: You are muted."])
        # the muted line reached nobody else: ada's next chat line is its own
        ada.send(b"C:ada: ping")
        self.assertEqual([f for f in self.until(ada, lambda f: f.startswith(b"C")) if f.startswith(b"C")],
                         [b"Ca:ada: ping"])
        mo.send(b"C:mo: /unmute #%d" % pat.id)
        self.assertNotIn("muted", self.state(pat))
        ada.send(b"C:ada: /kick #%d" % pat.id)
        self.assertEqual(self.until(pat, lambda f: f.startswith(b"K"))[-1], b"KKicked by ada")
        self.assertTrue(pat.at_eof())
        self.peer.wait_for(lambda: [p["name"] for p in self.peer.players()] == ["ada", "mo"], "pat gone")


if __name__ == "__main__":
    unittest.main()
