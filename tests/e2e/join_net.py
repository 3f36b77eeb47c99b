"""A small test network for joining servers: a master peer listing game server peers, game
server peers checking join tickets with it, fake game installs running the scripted game client,
and launchers with their own homes and bridge ports. Everything on loopback; every process is
stopped at cleanup."""
import base64
import hashlib
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

from harness import DEMO_MASTER, Home, Launcher, MasterPeer, request, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
GAME_PEER = os.path.join(ROOT, "tools", "game_server_peer", "game_server_peer.py")
sys.path.insert(0, os.path.join(ROOT, "tools", "game_client"))
import fake_install  # noqa: E402

SERVER_KEY = "dvk_demo-server-key"
MAP = "/levels/gridmap_v2/info.json"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_mod(path, files, seed, vehicles=True, size_noise=6000):
    """A real zip archive: text and noise so it is neither tiny nor all compressible."""
    rnd = random.Random(seed)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(files):
            name = ("vehicles/%s/part%03d.jbeam" if vehicles else "art/%s/file%03d.dat") % (
                os.path.basename(path)[:-4], i)
            z.writestr(name, ("part %d\n" % i).encode() * 100 + bytes(rnd.getrandbits(8) for _ in range(size_noise)))
        z.writestr("lua/ge/extensions/%s.lua" % os.path.basename(path)[:-4], b"return {}\n")
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class GamePeer:
    def __init__(self, config_path, port):
        self.proc = subprocess.Popen([sys.executable, GAME_PEER, "--config", config_path, "--port", str(port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("game server peer at "), line
        self.addr, self.control = line.strip()[len("game server peer at "):].split(" control ")

    def get(self, path):
        status, _, body = request(self.control, "GET", path)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def post(self, path, body):
        status, _, data = request(self.control, "POST", path, body=body)
        assert status == 200, (path, status, data)
        return json.loads(data) if data else None

    def players(self):
        return self.get("/players")["players"]

    def received(self, player):
        return [(p["via"], base64.b64decode(p["data"])) for p in self.get("/received?player=%d" % player)["packets"]]

    def received_at(self, player):
        """(arrival on the shared monotonic clock, data) of every packet the player sent."""
        return [(p["at"], base64.b64decode(p["data"])) for p in self.get("/received?player=%d" % player)["packets"]]

    def handshakes(self):
        return [[base64.b64decode(f) for f in hs] for hs in self.get("/handshakes")["handshakes"]]

    def send_frame(self, player, payload):
        self.post("/send", {"player": player, "frame": base64.b64encode(payload).decode()})

    def send_udp(self, player, payload):
        self.post("/send", {"player": player, "udp": base64.b64encode(payload).decode()})

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class Player:
    """A launcher with its home, a user folder and a fake game install running the scripted game."""

    def __init__(self, net, name, game_behaviour=None):
        self.net = net
        self.home = Home()
        net.cleanups.append(self.home.cleanup)
        self.user_folder = os.path.join(self.home.root, "BeamNG-user")
        os.makedirs(os.path.join(self.user_folder, "mods"), exist_ok=True)
        self.install = fake_install.make_fake_install(os.path.join(self.home.root, "BeamNG.drive"), self.user_folder,
                                                      behaviour=game_behaviour or {})
        self.bridge_port = free_port()
        self.name = name
        self.launcher = None
        self.env = {}  # more environment for the launcher (DROVELIN_ variables are not inherited)

    def start(self, *args, login=True):
        env = self.home.env(DROVELIN_BRIDGE_PORT=str(self.bridge_port), **self.env)
        extra = ["--master", self.net.master.url]
        if login:
            extra += ["--login", login if isinstance(login, str) else "demo:demo-pass"]
        self.launcher = Launcher(os.environ["DROVELIN_LAUNCHER"], self.home, *extra, *args, env=env)
        self.net.cleanups.append(self.stop)
        code, _ = self.launcher.api("POST", "/api/settings",
                                    body={"installDir": self.install.root, "userFolder": self.user_folder})
        assert code == 200
        if login:
            wait_for(lambda: self.status()["user"], 20, "signed in")
        return self.launcher

    def stop(self):
        if self.launcher:
            self.launcher.kill()
        # The scripted game is the launcher's child only by start; end it by its pid.
        for rec in self.game_records():
            if rec.get("ev") == "start":
                try:
                    os.kill(rec["pid"], 15)
                except (ProcessLookupError, KeyError):
                    pass

    def api(self, method, path, body=None):
        return self.launcher.api(method, path, body=body)

    def status(self):
        code, st = self.launcher.api("GET", "/api/status")
        assert code == 200, st
        return st

    def wait_state(self, state, timeout=30, detail=None):
        def check():
            st = self.status()["state"]
            if st["state"] == state and (detail is None or st["detail"] == detail):
                return st
            return None
        try:
            return wait_for(check, timeout, "state %s (%s)" % (state, detail))
        except AssertionError:
            raise AssertionError("state is %r; log:\n%s" % (self.status()["state"], self.launcher.log_text()[-4000:]))

    def game_records(self):
        try:
            with open(self.install.record, encoding="utf-8") as f:
                # A last line without its newline is still being written by the game.
                return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
        except FileNotFoundError:
            return []

    def game_events(self, ev):
        return [r for r in self.game_records() if r.get("ev") == ev]


class Net:
    """The master peer and game server peers; `servers` maps id → (config overrides)."""

    def __init__(self, servers):
        self.cleanups = []
        self.tmp = tempfile.mkdtemp(prefix="drovelin-net-")
        self.cleanups.append(lambda: shutil.rmtree(self.tmp, ignore_errors=True))
        with open(DEMO_MASTER) as f:
            master_cfg = json.load(f)
        self.ports = {sid: free_port() for sid in servers}
        listed = []
        for sid, opts in servers.items():
            listed.append({"id": sid, "name": opts.get("name", sid), "description": "test server",
                           "host": "127.0.0.1", "port": self.ports[sid], "map": opts.get("map", MAP), "players": 0,
                           "maxPlayers": 8, "playerNames": [], "version": "1.0", "mode": "freeroam",
                           "modsCount": 0, "modsTotalSize": 0, "owner": opts.get("owner", "demo"),
                           "lastSeen": "2026-12-01T12:00:00Z", "verified": True,
                           "password": bool(opts.get("password"))})
        master_cfg["servers"] = listed
        master_path = os.path.join(self.tmp, "master.json")
        with open(master_path, "w") as f:
            json.dump(master_cfg, f)
        self.master = MasterPeer(master_path)
        self.cleanups.append(self.master.stop)
        self.peers = {}
        for sid, opts in servers.items():
            cfg = {"map": opts.get("map", MAP), "master": {"url": self.master.url, "serverKey": SERVER_KEY}}
            for key in ("password", "modsDir", "voice", "keys", "vehicleLimit", "bots", "staff", "playerUpdates"):
                if key in opts:
                    cfg[key] = opts[key]
            path = os.path.join(self.tmp, sid + ".json")
            with open(path, "w") as f:
                json.dump(cfg, f)
            peer = GamePeer(path, self.ports[sid])
            self.cleanups.append(peer.stop)
            self.peers[sid] = peer

    def close(self):
        for c in reversed(self.cleanups):
            try:
                c()
            except Exception:  # noqa: BLE001 - cleanup goes on
                pass
