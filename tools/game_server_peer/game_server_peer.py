#!/usr/bin/env python3
"""A game server for tests and the demo network. It speaks the game server's TCP and UDP protocol
on one loopback port: the client handshake (version, join key or ticket, password, player id), the
mod list and mod downloads, the map and voice settings after "Done", pings on both links, and the
relay of game and voice packets between players. A small HTTP control API lets tests script it.

    python3 game_server_peer.py --config FILE [--port N]

When ready it prints one line:
    game server peer at 127.0.0.1:<port> control http://127.0.0.1:<controlport>

Control API (JSON in and out):
    GET  /players                   {"players":[{"id","name","udp","done"}]}
    POST /send {"player","frame"}   one TCP frame (payload base64)
    POST /send {"player","raw"}     raw bytes on the TCP stream, not framed (base64)
    POST /send {"player","udp"}     one UDP datagram to the player's known address (base64)
    POST /kick {"player","reason"}  frame "K"+reason, then close
    POST /close {"player"}          close the TCP connection without a word
    GET  /received?player=ID        {"packets":[{"via":"tcp"|"udp","data":base64,"at":monotonic s}]}
    POST /behaviour {...}           replace the test behaviour object (kickAt, kickReason, idReply,
                                    versionReply, answerUdpPings, answerTcpPings, ignoreUdp,
                                    mapDelaySeconds, extraBeforeMap, corruptMods, modBytesPerSecond,
                                    map);
                                    "corruptMods": [names] alters one byte of those mods in transit
                                    (hash unchanged); "modBytesPerSecond" paces mod downloads;
                                    "voiceNet": {"seed", "loss", "burstEnter", "burstStay",
                                    "delayMs", "jitterMs", "duplicate"} impairs the voice datagrams
                                    it relays: independent loss, bursts (a bad state entered with
                                    burstEnter and kept with burstStay, losing all), a delay plus
                                    0..jitterMs (so reordering), and a second copy; seeded, and
                                    restarted (fates cleared) by each /behaviour;
                                    "map" is the map the server runs instead of the configured
                                    one: a change sends every ready player "M" + the new map, as
                                    a server whose map is changed does, and newcomers get it
    GET  /voicefates                {"fates":[{"from","to","seq","lost","delayMs","duplicated"}]}:
                                    each relayed voice packet's fate under "voiceNet"
    GET  /stats                     packet counters
    GET  /handshakes                {"handshakes":[[frame base64, ...] per connection]}
    GET  /vehicles                  {"vehicles":[{"pid","vid","role","name","data"}]}
    POST /roads {"player","id","map"}  asks the player's game for the level's road network
    GET  /roads?player=ID           {"answers":[{"id","count","received","none","text","pieces","bad"}]}:
                                    the pieces of each answer put back together ("text" once all are
                                    in), each piece's arrival ("pieces": index, bytes, time)
    GET  /flood?player=ID           {"mostInASecond"}: the most bytes the player sent in one second

Vehicles, as servers keep them: an "Os" of a player's own vehicle gets the next vehicle id of that
player and is echoed to everyone, the sender too; above "vehicleLimit" (configuration, per player;
none by default) the answer is "Od:" + pid-temporary id to the sender alone. "Oc" merges the
JSON's top-level keys into the kept spawn data; "Od" forgets the vehicle; both are relayed. A
vehicle packet naming another player's vehicle is dropped. A player whose world is ready ("H")
gets its own name ("Sn"), then the cars already there as "Os", then the player list ("Ss") and
the player records ("Sp"), where "ping" is the round trip the player's last "p" (TCP) or "P" (UDP)
carried, in ms up to 60,000 (-1 until one carries a number, and again after one without). Traffic bots ("bots" in the configuration; see bots.py) are among
the cars present, and their "Zp" go by UDP 30 times a second to every player that finished
joining. "E:DrovelinSpot:" {"id", "taken"} is answered to the sender with the
lowest spot not taken and not handed out in the last 10 s. With "playerLines" (configuration)
the others hear "J" and "L" lines when a player is ready and when one leaves; with "playerUpdates"
they get the new "Ss" and "Sp" then too.

Chat ("C:name: text") is echoed to every ready player, the sender too, under the player's own
name; staff lines ("staff" in the configuration: {name: "admin" | "moderator"}) as "Ca"/"Cm".
Every ready player gets its "Sm" (role, commands, mute; staff also the players) when a player is
ready and after each staff command; staff commands typed as chat are acted on (peer_social.py).
"""
import argparse
import base64
import binascii
import collections
import hashlib
import heapq
import json
import os
import random
import re
import signal
import socket
import struct
import sys
import threading
import time

import bots
import traceback
import urllib.error
import urllib.parse
import urllib.request
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from peer_guard import FLOOD_REASON, ROADS_DATA, FloodGuard, RoadsCollector, roads_request
from peer_social import Social

HOST = "127.0.0.1"
DEFAULT_MAP = "/levels/gridmap_v2/info.json"
COMPRESSED = b"ABG:"
MAX_FRAME = 104_857_600              # a header of this size or more is refused outright
MAX_INFLATED_CONTROL = 1 << 20       # handshake and mod-phase frames are tiny
MAX_INFLATED_UDP = 65_536
UDP_BUFFER = 65_536
KEEP_RECEIVED = 10_000
SEND_TIMEOUT = 30                    # seconds a write to a stalled client may block
KICK_LINGER = 2.0                    # seconds to let a kicked client read its "K" before closing
CONTROL_KICK_GRACE = 5.0
VOICE_MIN, VOICE_MAX = 15, 415       # "V" + seq(2) + xyz(12) + 0..400 bytes of Opus
HIGHEST_ID = 254
KICK_STEPS = ("version", "key", "password")
VEHICLE_HEAD = re.compile(rb"^(O[a-z]):(\d+)-(\d+)(?::|$)")
SPAWN_HEAD = re.compile(rb"^([^{]*?):(\d+)-(\d+):?$")
SPOT_EVENT = b"E:DrovelinSpot:"
SPOT_MEMORY = 10.0                   # seconds a handed-out spot stays reserved
SPOTS = 64
VERSION_RE = re.compile(r"[0-9]+\.[0-9]+\.[0-9]+")
MAX_PING_MS = 60_000


def log(fmt, *args):
    try:
        print("game server peer: " + (fmt % args if args else fmt), file=sys.stderr, flush=True)
    except Exception:
        pass


def show(data, limit=80):
    """A packet for log lines: at most `limit` bytes, escaped."""
    text = repr(bytes(data[:limit]))
    return text + ("..." if len(data) > limit else "")


def frame(payload):
    return struct.pack("<i", len(payload)) + payload


class Dropped(Exception):
    """The client broke the protocol; its connection is closed."""


class Ended(Exception):
    """The connection ended on purpose (a kick); nothing more to do."""


def inflate(payload, limit):
    """The real payload of a frame or datagram: plain payloads as they are, "ABG:" ones inflated.
    Raises ValueError for a broken stream or one that inflates past `limit`."""
    if not payload.startswith(COMPRESSED):
        return payload
    d = zlib.decompressobj()
    try:
        out = d.decompress(payload[len(COMPRESSED):], limit + 1)
    except zlib.error as e:
        raise ValueError("zlib: %s" % e)
    if len(out) > limit:
        raise ValueError("inflates past %d bytes" % limit)
    if not d.eof:
        raise ValueError("zlib: incomplete stream")
    return out


def inflate_head(payload, n=64):
    """The first `n` bytes at most of the real payload, enough to tell its kind without
    inflating a large packet. Raises ValueError for a broken stream."""
    if not payload.startswith(COMPRESSED):
        return payload[:n]
    try:
        return zlib.decompressobj().decompress(payload[len(COMPRESSED):], n)
    except zlib.error as e:
        raise ValueError("zlib: %s" % e)


def is_ping(plain, letter):
    """A ping is the letter alone or followed by the sender's round trip in decimal."""
    if plain[:1] != letter:
        return False
    return len(plain) == 1 or (len(plain) < 32 and plain[1:].isdigit())


def ping_ms(plain):
    """The round trip a ping carries, in ms capped at 60,000; -1 when it carries none."""
    return min(int(plain[1:]), MAX_PING_MS) if len(plain) > 1 else -1


# -- configuration ---------------------------------------------------------------------------

class ConfigError(Exception):
    pass


class Mod:
    def __init__(self, name, path, size, sha256, protected, refused):
        self.name, self.path, self.size, self.sha256 = name, path, size, sha256
        self.protected, self.refused = protected, refused

    def entry(self):
        return {"file_name": self.name, "file_size": self.size, "hash_algorithm": "sha256",
                "hash": self.sha256, "protected": self.protected}


def check_behaviour(b):
    if not isinstance(b, dict):
        raise ConfigError("behaviour must be a JSON object")
    if "kickAt" in b and b["kickAt"] not in KICK_STEPS:
        raise ConfigError("kickAt must be one of %s" % ", ".join(KICK_STEPS))
    for k in ("kickReason", "idReply", "versionReply"):
        if k in b and not isinstance(b[k], str):
            raise ConfigError("%s must be text" % k)
    for k in ("answerUdpPings", "answerTcpPings", "ignoreUdp"):
        if k in b and not isinstance(b[k], bool):
            raise ConfigError("%s must be true or false" % k)
    if "mapDelaySeconds" in b and (not isinstance(b["mapDelaySeconds"], (int, float))
                                   or isinstance(b["mapDelaySeconds"], bool) or b["mapDelaySeconds"] < 0):
        raise ConfigError("mapDelaySeconds must be a number of seconds")
    if "extraBeforeMap" in b and (not isinstance(b["extraBeforeMap"], list)
                                  or not all(isinstance(x, str) for x in b["extraBeforeMap"])):
        raise ConfigError("extraBeforeMap must be a list of texts")
    if "modBytesPerSecond" in b and (not isinstance(b["modBytesPerSecond"], (int, float))
                                     or isinstance(b["modBytesPerSecond"], bool) or b["modBytesPerSecond"] <= 0):
        raise ConfigError("modBytesPerSecond must be a positive number")
    if "voiceNet" in b:
        vn = b["voiceNet"]
        if not isinstance(vn, dict):
            raise ConfigError("voiceNet must be an object")
        for k in vn:
            if k not in ("seed", "loss", "burstEnter", "burstStay", "delayMs", "jitterMs", "duplicate"):
                raise ConfigError("voiceNet has no %s" % k)
            if not isinstance(vn[k], (int, float)) or isinstance(vn[k], bool) or vn[k] < 0:
                raise ConfigError("voiceNet's %s must be a number, 0 or more" % k)
            if k in ("loss", "burstEnter", "burstStay", "duplicate") and vn[k] > 1:
                raise ConfigError("voiceNet's %s is a probability, 0 to 1" % k)
    if "map" in b and (not isinstance(b["map"], str) or not b["map"]):
        raise ConfigError("map must be a map path")
    if "corruptMods" in b and (not isinstance(b["corruptMods"], list)
                               or not all(isinstance(x, str) for x in b["corruptMods"])):
        raise ConfigError("corruptMods must be a list of file names")
    return dict(b)


class Config:
    def __init__(self, raw, base_dir):
        if not isinstance(raw, dict):
            raise ConfigError("the configuration must be a JSON object")
        self.versions = raw.get("versions")
        if self.versions is not None and not isinstance(self.versions, list):
            raise ConfigError("versions must be a list")
        self.keys_set = "keys" in raw
        self.keys = set(raw.get("keys") or [])
        self.master = raw.get("master")
        if self.master is not None:
            if not isinstance(self.master, dict) or not self.master.get("url"):
                raise ConfigError("master needs a url")
            self.master_url = str(self.master["url"]).rstrip("/")
            self.server_key = str(self.master.get("serverKey", ""))
        self.password = raw.get("password") or None
        self.map = raw.get("map", DEFAULT_MAP)
        self.voice = raw.get("voice")
        if self.voice is not None and not isinstance(self.voice, dict):
            raise ConfigError("voice must be an object")
        self.vehicle_limit = raw.get("vehicleLimit")
        if self.vehicle_limit is not None and (not isinstance(self.vehicle_limit, int) or self.vehicle_limit < 0):
            raise ConfigError("vehicleLimit must be a whole number from 0")
        self.player_lines = bool(raw.get("playerLines", False))
        self.player_updates = bool(raw.get("playerUpdates", False))
        self.staff = raw.get("staff") or {}
        if not isinstance(self.staff, dict) or any(r not in ("admin", "moderator") for r in self.staff.values()):
            raise ConfigError("staff must map names to admin or moderator")
        self.max_players = raw.get("maxPlayers", 8)
        self.first_id = raw.get("firstPlayerId", 0)
        if not isinstance(self.first_id, int) or not 0 <= self.first_id <= HIGHEST_ID:
            raise ConfigError("firstPlayerId must be 0 to %d" % HIGHEST_ID)
        self.behaviour = check_behaviour(raw.get("behaviour") or {})
        try:
            self.bots = bots.check(raw.get("bots"))
        except bots.BotConfigError as e:
            raise ConfigError(str(e)) from None
        self.mods = {}
        self.mod_order = []
        if raw.get("modsDir"):
            self.load_mods(os.path.join(base_dir, raw["modsDir"]), set(raw.get("refuse") or []),
                           set(raw.get("protected") or []))

    def load_mods(self, folder, refuse, protected):
        if not os.path.isdir(folder):
            raise ConfigError("modsDir %s is not a folder" % folder)
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if not name.lower().endswith(".zip") or not os.path.isfile(path):
                continue
            h = hashlib.sha256()
            size = 0
            with open(path, "rb") as f:
                while True:
                    chunk = f.read(1 << 16)
                    if not chunk:
                        break
                    h.update(chunk)
                    size += len(chunk)
            self.mods[name] = Mod(name, path, size, h.hexdigest(), name in protected, name in refuse)
            self.mod_order.append(name)

    def version_ok(self, version):
        if self.versions is not None:
            return version in self.versions
        return VERSION_RE.fullmatch(version) is not None

    def voice_settings(self):
        return {"enabled": bool(self.voice.get("enabled", True)), "range": self.voice.get("range", 0)}


# -- connections and players -----------------------------------------------------------------

class Conn:
    """One TCP connection: exact reads and whole-frame writes under a lock."""

    def __init__(self, sock, addr):
        self.sock, self.addr = sock, addr
        self.wlock = threading.Lock()

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(min(n - len(buf), 1 << 20))
            if not chunk:
                raise ConnectionError("the client closed the connection")
            buf += chunk
        return bytes(buf)

    def read_frame(self):
        (n,) = struct.unpack("<i", self.recv_exact(4))
        if n < 0:
            raise Dropped("negative TCP header")
        if n >= MAX_FRAME:
            raise Dropped("header size limit exceeded (%d)" % n)
        return self.recv_exact(n)

    def send_frame(self, payload):
        with self.wlock:
            self.sock.sendall(frame(payload))

    def send_raw(self, data):
        with self.wlock:
            self.sock.sendall(data)

    def shutdown(self, how=socket.SHUT_RDWR):
        try:
            self.sock.shutdown(how)
        except OSError:
            pass


class Player:
    def __init__(self, pid, name, conn):
        self.id, self.name, self.conn = pid, name, conn
        self.lock = threading.Lock()       # guards the fields below
        self.udp_addr = None
        self.done = False
        self.gone = False                  # kicked, closed through the control API, or unreachable
        self.ping = -1                     # the round trip its last ping carried, in ms
        self.received = collections.deque(maxlen=KEEP_RECEIVED)
        self.flood = FloodGuard()

    def record(self, via, data):
        with self.lock:
            self.received.append((via, data, time.monotonic()))

    def state(self):
        with self.lock:
            return {"id": self.id, "name": self.name, "udp": self.udp_addr is not None, "done": self.done}


# -- the server ------------------------------------------------------------------------------

class Server:
    def __init__(self, config, tcp, udp, port):
        self.config = config
        self.tcp, self.udp, self.port = tcp, udp, port
        self.lock = threading.Lock()       # players, last_holder, behaviour, stats
        self.players = {}                  # id -> Player currently holding it
        self.last_holder = {}              # id -> Player who held it last (for /received)
        self.conns = set()
        self._behaviour = dict(config.behaviour)
        self.stats = collections.Counter()
        self.vehicles = {}                 # pid -> {vid: {"role", "name", "data"}} in id order
        self.next_vid = {}                 # pid -> the next vehicle id
        self.spots = {}                    # spot -> time handed out
        self.bots = bots.Bots(config.bots, lambda: [a for _, a in self.others(None)],
                              lambda payload, addr: self.send_udp(payload, addr, "botStates"))
        self.handshakes = []
        self.roads = RoadsCollector()
        self.social = Social(self, config.staff)
        self.stopping = threading.Event()
        # Voice impairment ("voiceNet"): its random source, burst state and each packet's fate;
        # delayed datagrams wait in a heap for the delivery thread.
        self.vn_rng = random.Random(0)
        self.vn_bad = False
        self.vn_fates = []
        self.vn_cv = threading.Condition()   # guards vn_heap, vn_order
        self.vn_heap = []
        self.vn_order = 0

    # shared state --------------------------------------------------------------------------
    def behaviour(self):
        with self.lock:
            return dict(self._behaviour)

    def set_behaviour(self, b):
        b = check_behaviour(b)
        with self.lock:
            old_map = self._behaviour.get("map", self.config.map)
            self._behaviour = b
            self.vn_rng = random.Random(int(b.get("voiceNet", {}).get("seed", 0)))
            self.vn_bad = False
            self.vn_fates = []
        new_map = b.get("map", self.config.map)
        if new_map != old_map:
            log("the map changes to %s", new_map)
            self.send_others(None, b"M" + new_map.encode("utf-8"))

    def current_map(self):
        return self.behaviour().get("map", self.config.map)

    def relay_voice(self, sender, payload, vn):
        """Relays one voice packet to the others through the impairment: each copy's fate is
        decided now, in the order the packets came, so a run is reproducible from its seed."""
        seq = struct.unpack_from("<H", payload, 2)[0]
        now = time.monotonic()
        for p, addr in self.others(sender):
            if addr is None:
                continue
            with self.lock:
                r = self.vn_rng
                self.vn_bad = r.random() < (vn.get("burstStay", 0) if self.vn_bad else vn.get("burstEnter", 0))
                lost = self.vn_bad or r.random() < vn.get("loss", 0)
                delay = vn.get("delayMs", 0) + vn.get("jitterMs", 0) * r.random()
                dup = r.random() < vn.get("duplicate", 0)
                dup_delay = vn.get("delayMs", 0) + vn.get("jitterMs", 0) * r.random()
                self.vn_fates.append({"from": sender.id, "to": p.id, "seq": seq, "lost": lost,
                                      "delayMs": round(delay, 3), "duplicated": dup and not lost})
            if lost:
                continue
            self.count("udpRelayed")
            self.count("voiceRelayed")
            with self.vn_cv:
                heapq.heappush(self.vn_heap, (now + delay / 1000, self.vn_order, payload, addr))
                self.vn_order += 1
                if dup:
                    heapq.heappush(self.vn_heap, (now + dup_delay / 1000, self.vn_order, payload, addr))
                    self.vn_order += 1
                self.vn_cv.notify()

    def deliver_voice(self):
        while not self.stopping.is_set():
            with self.vn_cv:
                while not self.vn_heap or self.vn_heap[0][0] > time.monotonic():
                    wait = self.vn_heap[0][0] - time.monotonic() if self.vn_heap else 0.2
                    self.vn_cv.wait(max(0.0005, min(wait, 0.2)))
                    if self.stopping.is_set():
                        return
                _, _, payload, addr = heapq.heappop(self.vn_heap)
            self.send_udp(payload, addr)

    def count(self, what, n=1):
        with self.lock:
            self.stats[what] += n

    def player(self, pid):
        with self.lock:
            return self.players.get(pid)

    def others(self, player):
        with self.lock:
            candidates = [p for p in self.players.values() if p is not player]
        out = []
        for p in candidates:
            with p.lock:
                if p.done and not p.gone:
                    out.append((p, p.udp_addr))
        return out

    def add_player(self, name, conn):
        """Hands out the first free id from firstPlayerId upwards, wrapping round to 0."""
        with self.lock:
            first = self.config.first_id
            for pid in list(range(first, HIGHEST_ID + 1)) + list(range(0, first)):
                if pid not in self.players:
                    p = Player(pid, name, conn)
                    self.players[pid] = p
                    self.last_holder[pid] = p
                    return p
        return None

    def remove_player(self, player):
        with self.lock:
            if self.players.get(player.id) is not player:
                return
            del self.players[player.id]
            self.vehicles.pop(player.id, None)
            self.next_vid.pop(player.id, None)
        if self.config.player_lines:
            self.send_others(player, b"L" + ("%s left the server" % player.name).encode("utf-8"))
        if self.config.player_updates:
            with self.lock:
                present = sorted(self.players.values(), key=lambda p: p.id)
            for frame in self.player_frames(present):
                self.send_others(player, frame)

    def send_others(self, player, payload):
        for p, _ in self.others(player):
            try:
                p.conn.send_frame(payload)
            except OSError:
                pass

    # accepting -----------------------------------------------------------------------------
    def serve_tcp(self):
        while not self.stopping.is_set():
            try:
                sock, addr = self.tcp.accept()
            except OSError:
                if self.stopping.is_set():
                    return
                time.sleep(0.05)
                continue
            threading.Thread(target=self.handle, args=(sock, addr), daemon=True).start()

    def handle(self, sock, addr):
        conn = Conn(sock, addr)
        with self.lock:
            self.conns.add(conn)
        player = None
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", SEND_TIMEOUT, 0))
            except OSError:
                pass
            player = self.handshake(conn)
            log("player %d (%s) joined from %s:%d", player.id, player.name, addr[0], addr[1])
            self.session(conn, player)
        except Ended:
            pass
        except Dropped as e:
            log("dropping %s:%d%s: %s", addr[0], addr[1], " (player %d)" % player.id if player else "", e)
        except (ConnectionError, OSError) as e:
            if player and not player.gone:
                log("player %d left: %s", player.id, e)
        except Exception:
            log("dropping %s:%d after an internal error:\n%s", addr[0], addr[1], traceback.format_exc())
        finally:
            if player:
                self.remove_player(player)
            with self.lock:
                self.conns.discard(conn)
            try:
                sock.close()
            except OSError:
                pass

    def kick(self, conn, reason):
        """Sends "K"+reason, lets the client read it, and ends the connection."""
        try:
            conn.send_frame(b"K" + reason.encode("utf-8"))
            conn.shutdown(socket.SHUT_WR)
            # Read until the client closes (or a short while) so that unread input does not
            # turn the close into a reset that could destroy the kick frame in flight.
            conn.sock.settimeout(0.2)
            deadline = time.monotonic() + KICK_LINGER
            while time.monotonic() < deadline:
                try:
                    if not conn.sock.recv(65536):
                        break
                except socket.timeout:
                    continue
        except OSError:
            pass
        log("kicked %s:%d: %s", conn.addr[0], conn.addr[1], reason)
        raise Ended()

    # handshake -----------------------------------------------------------------------------
    def read_control_frame(self, conn):
        try:
            plain = inflate(conn.read_frame(), MAX_INFLATED_CONTROL)
        except ValueError as e:
            raise Dropped(str(e))
        hs = getattr(conn, "hs_log", None)
        if hs is not None:
            with self.lock:
                hs.append(plain)
        return plain

    def handshake(self, conn):
        # Every handshake's frames are kept for /handshakes, so tests can check what a client said.
        conn.hs_log = []
        with self.lock:
            self.handshakes.append(conn.hs_log)
        kind = conn.recv_exact(1)
        if kind != b"C":
            raise Dropped("unknown connection type %s" % show(kind))

        offer = self.read_control_frame(conn)
        if not offer.startswith(b"VC"):
            raise Dropped("expected a version offer, got %s" % show(offer))
        version = offer[2:].decode("utf-8", "replace")
        b = self.behaviour()
        if b.get("kickAt") == "version":
            self.kick(conn, b.get("kickReason", "Kicked"))
        if not self.config.version_ok(version):
            self.kick(conn, "Outdated client")
        conn.send_frame(b["versionReply"].encode("utf-8") if "versionReply" in b else b"A")

        key = self.read_control_frame(conn).decode("utf-8", "replace")
        b = self.behaviour()
        if b.get("kickAt") == "key":
            self.kick(conn, b.get("kickReason", "Kicked"))
        name = self.check_key(conn, key)

        if self.config.password is not None or b.get("kickAt") == "password":
            conn.send_frame(b"W")
            answer = self.read_control_frame(conn)
            if not answer.startswith(b"W"):
                raise Dropped("expected a password, got %s" % show(answer))
            b = self.behaviour()
            if b.get("kickAt") == "password":
                self.kick(conn, b.get("kickReason", "Kicked"))
            if answer[1:].decode("utf-8", "replace") != self.config.password:
                self.kick(conn, "Wrong password!")

        player = self.add_player(name, conn)
        if player is None:
            self.kick(conn, "Server full")
        b = self.behaviour()
        try:
            conn.send_frame(b["idReply"].encode("utf-8") if "idReply" in b else b"P%d" % player.id)
        except BaseException:
            self.remove_player(player)
            raise
        return player

    def check_key(self, conn, key):
        """The player's name for an accepted key; kicks otherwise."""
        if key in self.config.keys:
            return key
        if self.config.master is not None:
            ident = self.verify_ticket(key) if key else None
            if ident is None:
                self.kick(conn, "Invalid join ticket")
            return ident
        if not self.config.keys_set and key:
            return key
        self.kick(conn, "Invalid key")

    def verify_ticket(self, ticket):
        """Asks the master who a join ticket belongs to; the user name, or None."""
        body = json.dumps({"port": self.port, "ticket": ticket}).encode()
        req = urllib.request.Request(self.config.master_url + "/api/v1/servers/verify-ticket", data=body,
                                     method="POST", headers={
                                         "Authorization": "Bearer " + self.config.server_key,
                                         "Content-Type": "application/json", "Accept": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=5) as resp:
                ident = json.loads(resp.read(1 << 20))
        except urllib.error.HTTPError as e:
            log("the master refused a join ticket: HTTP %d", e.code)
            return None
        except (OSError, ValueError) as e:
            log("could not verify a join ticket with the master: %s", e)
            return None
        name = ident.get("username") if isinstance(ident, dict) else None
        if not isinstance(name, str) or not name:
            log("the master's ticket answer has no user name")
            return None
        return name

    # session -------------------------------------------------------------------------------
    def session(self, conn, player):
        while True:
            payload = conn.read_frame()
            if player.gone:
                continue                   # kicked from the control API; wait for the close
            self.count("tcpReceived")
            player.record("tcp", payload)
            if player.flood.add(len(payload)):
                log("player %d sent more than %d bytes within a second", player.id, player.flood.limit)
                self.kick(conn, FLOOD_REASON)
            with player.lock:
                done = player.done
            if not done:
                self.mod_phase(conn, player, payload)
                continue
            try:
                head = inflate_head(payload)
            except ValueError as e:
                raise Dropped("bad compressed frame: %s" % e)
            if is_ping(head, b"p"):
                self.note_ping(player, head)
                self.pong_tcp(conn)
            elif head.startswith(b"DV:"):
                log("player %d sent a launcher control frame %s; dropped", player.id, show(head))
            elif head[:1] == b"H":
                # The player's world is ready: the server tells it its own name, which is
                # how a client learns it is synced, then the cars already there and who plays.
                self.count("synced")
                conn.send_frame(b"Sn" + player.name.encode("utf-8"))
                self.welcome(conn, player)
            elif head[:2] == b"C:":
                try:
                    plain = inflate(payload, MAX_INFLATED_CONTROL)
                except ValueError as e:
                    raise Dropped("bad compressed frame: %s" % e)
                self.social.on_chat(player, plain)
            elif head.startswith(ROADS_DATA):
                try:
                    plain = inflate(payload, MAX_INFLATED_CONTROL)
                except ValueError as e:
                    raise Dropped("bad compressed frame: %s" % e)
                if not self.roads.add(player.id, plain):
                    log("player %d: a bad road network piece %s", player.id, show(plain))
            elif head[:1] == b"O" or head.startswith(SPOT_EVENT):
                try:
                    plain = inflate(payload, MAX_INFLATED_CONTROL)
                except ValueError as e:
                    raise Dropped("bad compressed frame: %s" % e)
                if plain[:1] == b"O":
                    self.on_vehicle(conn, player, payload, plain)
                else:
                    self.on_spot(conn, plain[len(SPOT_EVENT):])
            else:
                self.relay_tcp(player, payload)

    # vehicles ------------------------------------------------------------------------------
    def on_vehicle(self, conn, player, payload, plain):
        if plain.startswith(b"Os:"):
            brace = plain.find(b"{")
            head, raw = (plain[3:brace], plain[brace:]) if brace >= 0 else (plain[3:], b"")
            m = SPAWN_HEAD.match(head)
            if not m or int(m.group(2)) != player.id:
                log("player %d: dropping a spawn that is not its own: %s", player.id, show(plain))
                return
            role = m.group(1).split(b":", 1)[0].decode("utf-8", "replace") or "USER"
            tmp = int(m.group(3))
            try:
                data = json.loads(raw) if raw else {}
            except ValueError:
                data = None
            if not isinstance(data, dict):
                log("player %d: dropping a spawn without a JSON object", player.id)
                return
            with self.lock:
                mine = self.vehicles.setdefault(player.id, {})
                limit = self.config.vehicle_limit
                refused = limit is not None and len(mine) >= limit
                if not refused:
                    vid = self.next_vid.get(player.id, 0)
                    self.next_vid[player.id] = vid + 1
                    mine[vid] = {"role": role, "name": player.name, "data": data}
            if refused:
                self.count("vehiclesRefused")
                conn.send_frame(b"Od:%d-%d" % (player.id, tmp))
                return
            echo = self.spawn_text(player.id, vid, role, player.name, data)
            conn.send_frame(echo)
            self.send_others(player, echo)
            return
        m = VEHICLE_HEAD.match(plain)
        if not m or int(m.group(2)) != player.id:
            log("player %d: dropping a vehicle packet that is not its own: %s", player.id, show(plain))
            return
        kind, vid = m.group(1), int(m.group(3))
        if kind == b"Oc":
            try:
                change = json.loads(plain[m.end():])
            except ValueError:
                change = None
            with self.lock:
                v = self.vehicles.get(player.id, {}).get(vid)
                if v is not None and isinstance(change, dict):
                    v["data"].update(change)
        elif kind == b"Od":
            with self.lock:
                self.vehicles.get(player.id, {}).pop(vid, None)
        self.relay_tcp(player, payload)

    @staticmethod
    def spawn_text(pid, vid, role, name, data):
        return ("Os:%s:%s:%d-%d:" % (role, name, pid, vid)).encode("utf-8") + \
            json.dumps(data, separators=(",", ":")).encode("utf-8")

    def welcome(self, conn, player):
        with self.lock:
            cars = [(pid, vid, dict(v)) for pid, mine in sorted(self.vehicles.items()) if pid != player.id
                    for vid, v in sorted(mine.items())]
            present = sorted(self.players.values(), key=lambda p: p.id)
        for pid, vid, v in cars:
            conn.send_frame(self.spawn_text(pid, vid, v["role"], v["name"], v["data"]))
        for text in self.bots.spawn_texts():
            conn.send_frame(text)
        for frame in self.player_frames(present):
            conn.send_frame(frame)
        self.social.send_states(newcomer=player)
        if self.config.player_lines:
            self.send_others(player, b"J" + ("%s joined the server" % player.name).encode("utf-8"))
        if self.config.player_updates:
            for frame in self.player_frames(present):
                self.send_others(player, frame)

    def player_frames(self, present):
        """The player list ("Ss") and the player records ("Sp") of these players."""
        names = [p.name for p in present]
        info = []
        for p in present:
            st = p.state()
            with p.lock:
                ping = p.ping
            entry = {"id": p.id, "name": p.name, "ping": ping, "udp": st["udp"], "synced": st["done"]}
            if self.social.staff.get(p.name):
                entry["role"] = self.social.staff[p.name]
            info.append(entry)
        return [("Ss%d/%d:%s" % (len(names), self.config.max_players, ",".join(names))).encode("utf-8"),
                b"Sp" + json.dumps(info, separators=(",", ":")).encode("utf-8")]

    def on_spot(self, conn, data):
        try:
            req = json.loads(data)
        except ValueError:
            return
        if not isinstance(req, dict) or not isinstance(req.get("id"), int):
            return
        taken = {t for t in req.get("taken") or [] if isinstance(t, int)}
        now = time.monotonic()
        with self.lock:
            for k in [k for k, at in self.spots.items() if now - at > SPOT_MEMORY]:
                del self.spots[k]
            spot = next(i for i in range(SPOTS + len(self.spots) + 1) if i not in taken and i not in self.spots)
            self.spots[spot] = now
        conn.send_frame(SPOT_EVENT + json.dumps({"id": req["id"], "spot": spot}, separators=(",", ":")).encode())

    def mod_phase(self, conn, player, payload):
        try:
            plain = inflate(payload, MAX_INFLATED_CONTROL)
        except ValueError as e:
            raise Dropped("bad compressed frame: %s" % e)
        if plain == b"SR":
            conn.send_frame(json.dumps([self.config.mods[n].entry() for n in self.config.mod_order]).encode())
        elif plain.startswith(b"f"):
            self.send_mod(conn, player, plain[1:].decode("utf-8", "replace"))
        elif plain == b"Done":
            self.send_map(conn, player)
        elif is_ping(plain, b"p"):
            self.note_ping(player, plain)
            self.pong_tcp(conn)
        else:
            log("player %d: ignoring %s before Done", player.id, show(plain))

    def send_mod(self, conn, player, name):
        mod = self.config.mods.get(name)
        if mod is None or mod.refused or mod.protected:
            log("player %d asked for %r; answering CO", player.id, name)
            conn.send_frame(b"CO")
            return
        # A mod named in "corruptMods" arrives with its middle byte altered (same size, same
        # advertised hash), as if damaged in transit.
        corrupt_at = mod.size // 2 if name in self.behaviour().get("corruptMods", []) and mod.size else -1
        # "modBytesPerSecond" paces the download, for tests that act while one is under way.
        pace = self.behaviour().get("modBytesPerSecond")
        started = time.monotonic()
        # The archive follows the "AG" frame unframed, so no other write may come in between.
        with conn.wlock:
            conn.sock.sendall(frame(b"AG"))
            sent = 0
            with open(mod.path, "rb") as f:
                while sent < mod.size:
                    chunk = f.read(min(mod.size - sent, 1 << 16))
                    if not chunk:
                        raise Dropped("mod %s shrank while it was being sent" % name)
                    if sent <= corrupt_at < sent + len(chunk):
                        i = corrupt_at - sent
                        chunk = chunk[:i] + bytes([chunk[i] ^ 0xFF]) + chunk[i + 1:]
                    conn.sock.sendall(chunk)
                    sent += len(chunk)
                    if pace:
                        ahead = started + sent / pace - time.monotonic()
                        if ahead > 0:
                            time.sleep(ahead)
        log("player %d downloaded %s (%d bytes%s)", player.id, name, mod.size,
            ", altered in transit" if corrupt_at >= 0 else "")

    def send_map(self, conn, player):
        b = self.behaviour()
        delay = b.get("mapDelaySeconds", 0)
        if delay:
            time.sleep(delay)
        for extra in b.get("extraBeforeMap", []):
            conn.send_frame(extra.encode("utf-8"))
        out = frame(b"M" + self.current_map().encode("utf-8"))
        if self.config.voice is not None:
            out += frame(b"V" + json.dumps(self.config.voice_settings(), separators=(",", ":")).encode())
        # The player counts as done before the client can read the map, so that whatever it
        # does next is relayed both ways; holding the write lock keeps relayed frames behind
        # the map and voice settings.
        with conn.wlock:
            with player.lock:
                player.done = True
            conn.sock.sendall(out)

    @staticmethod
    def note_ping(player, plain):
        with player.lock:
            player.ping = ping_ms(plain)

    # Counters go up before a packet leaves (and back down when it cannot be sent), so that a
    # client that has seen a packet always finds it counted in /stats.
    def pong_tcp(self, conn):
        if self.behaviour().get("answerTcpPings", True):
            self.count("tcpPongs")
            try:
                conn.send_frame(b"p")
            except OSError:
                self.count("tcpPongs", -1)
                raise

    def relay_tcp(self, sender, payload):
        for p, _ in self.others(sender):
            self.count("tcpRelayed")
            try:
                p.conn.send_frame(payload)
            except OSError as e:
                self.count("tcpRelayed", -1)
                # Marked gone so that the packets still in flight skip it: the failure is
                # reported once, not once per packet until its reader notices.
                with p.lock:
                    first = not p.gone
                    p.gone = True
                if first:
                    log("could not relay to player %d: %s; closing it", p.id, e)
                p.conn.shutdown()

    # UDP -----------------------------------------------------------------------------------
    def serve_udp(self):
        while not self.stopping.is_set():
            try:
                data, addr = self.udp.recvfrom(UDP_BUFFER)
            except OSError as e:
                if self.stopping.is_set():
                    return
                log("UDP read failed: %s", e)
                time.sleep(0.05)
                continue
            try:
                self.on_datagram(data, addr)
            except Exception:
                log("ignoring a UDP datagram from %s:%d after an internal error:\n%s", addr[0], addr[1],
                    traceback.format_exc())

    def on_datagram(self, data, addr):
        if self.behaviour().get("ignoreUdp"):
            return                          # as if a firewall dropped the server's UDP
        if len(data) < 2 or data[1:2] != b":" or data[0] == 0:
            log("ignoring a UDP datagram without a player prefix from %s:%d: %s", addr[0], addr[1], show(data))
            return
        pid = data[0] - 1
        player = self.player(pid)
        if player is None or player.gone:
            log("ignoring a UDP datagram for player %d, who is not connected", pid)
            return
        with player.lock:
            if player.udp_addr is None:
                player.udp_addr = addr
                log("player %d's UDP address is %s:%d", pid, addr[0], addr[1])
            elif player.udp_addr != addr:
                log("ignoring a UDP datagram for player %d from %s:%d, not its address", pid, addr[0], addr[1])
                return
            done = player.done
        payload = data[2:]
        self.count("udpReceived")
        player.record("udp", payload)
        if not payload:
            return
        try:
            plain = inflate(payload, MAX_INFLATED_UDP)
        except ValueError as e:
            log("ignoring a bad UDP payload from player %d: %s", pid, e)
            return
        if is_ping(plain, b"P"):
            self.note_ping(player, plain)
            if self.behaviour().get("answerUdpPings", True):
                self.send_udp(b"P", addr, "udpPongs")
            return
        if not done:
            log("player %d: ignoring UDP %s before Done", pid, show(plain))
            return
        if plain[:1] == b"V":
            if not VOICE_MIN <= len(plain) <= VOICE_MAX:
                log("player %d: ignoring a voice packet of %d bytes", pid, len(plain))
                return
            vn = self.behaviour().get("voiceNet")
            if vn is not None:
                self.relay_voice(player, b"V" + bytes([pid]) + plain[1:], vn)
            else:
                self.relay_udp(player, b"V" + bytes([pid]) + plain[1:], "udpRelayed", "voiceRelayed")
        else:
            self.relay_udp(player, payload, "udpRelayed")

    def relay_udp(self, sender, payload, *counters):
        for _, addr in self.others(sender):
            if addr is not None:
                self.send_udp(payload, addr, *counters)

    def send_udp(self, payload, addr, *counters):
        for c in counters:
            self.count(c)
        try:
            self.udp.sendto(payload, addr)
        except OSError as e:
            for c in counters:
                self.count(c, -1)
            log("UDP send to %s:%d failed: %s", addr[0], addr[1], e)

    # control operations --------------------------------------------------------------------
    def control_kick(self, player, reason):
        with player.lock:
            player.gone = True
        self.remove_player(player)
        try:
            player.conn.send_frame(b"K" + reason.encode("utf-8"))
        except OSError:
            pass
        player.conn.shutdown(socket.SHUT_WR)
        t = threading.Timer(CONTROL_KICK_GRACE, player.conn.shutdown)
        t.daemon = True
        t.start()
        log("kicked player %d: %s", player.id, reason)

    def control_close(self, player):
        with player.lock:
            player.gone = True
        self.remove_player(player)
        player.conn.shutdown()
        log("closed player %d's connection", player.id)

    def stop(self):
        self.stopping.set()
        self.bots.stop()
        for s in (self.tcp, self.udp):
            try:
                s.close()
            except OSError:
                pass
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            c.shutdown()


# -- HTTP control API ------------------------------------------------------------------------

class BadRequest(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Control(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "game-server-peer"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            obj = json.loads(raw or b"{}")
        except ValueError:
            raise BadRequest(400, "the body is not JSON")
        if not isinstance(obj, dict):
            raise BadRequest(400, "the body must be a JSON object")
        return obj

    def target(self, pid):
        s = self.server.peer
        if not isinstance(pid, int) or isinstance(pid, bool):
            raise BadRequest(400, "player must be an integer id")
        p = s.player(pid)
        if p is None:
            raise BadRequest(404, "no player %d" % pid)
        return p

    @staticmethod
    def b64(text):
        if not isinstance(text, str):
            raise BadRequest(400, "expected base64 text")
        try:
            return base64.b64decode(text, validate=True)
        except (binascii.Error, ValueError):
            raise BadRequest(400, "bad base64")

    def do_GET(self):
        self.dispatch(self.get)

    def do_POST(self):
        self.dispatch(self.post)

    def dispatch(self, fn):
        url = urllib.parse.urlsplit(self.path)
        try:
            fn(url.path, urllib.parse.parse_qs(url.query))
        except BadRequest as e:
            self.reply(e.status, {"error": str(e)})
        except ConfigError as e:
            self.reply(400, {"error": str(e)})
        except OSError as e:
            self.reply(502, {"error": "send failed: %s" % e})
        except Exception as e:
            log("control request %s failed:\n%s", self.path, traceback.format_exc())
            self.reply(500, {"error": str(e)})

    def get(self, path, query):
        s = self.server.peer
        if path == "/players":
            with s.lock:
                players = sorted(s.players.values(), key=lambda p: p.id)
            return self.reply(200, {"players": [p.state() for p in players]})
        if path == "/received":
            try:
                pid = int(query.get("player", [""])[0])
            except ValueError:
                raise BadRequest(400, "player must be an integer id")
            with s.lock:
                p = s.last_holder.get(pid)
            if p is None:
                raise BadRequest(404, "no player %d" % pid)
            with p.lock:
                packets = list(p.received)
            return self.reply(200, {"packets": [{"via": via, "data": base64.b64encode(d).decode(), "at": at}
                                                for via, d, at in packets]})
        if path == "/handshakes":
            with s.lock:
                shakes = [[base64.b64encode(f).decode() for f in hs] for hs in s.handshakes]
            return self.reply(200, {"handshakes": shakes})
        if path == "/vehicles":
            with s.lock:
                out = [{"pid": pid, "vid": vid, "role": v["role"], "name": v["name"], "data": v["data"]}
                       for pid, mine in sorted(s.vehicles.items()) for vid, v in sorted(mine.items())]
            return self.reply(200, {"vehicles": out})
        if path == "/voicefates":
            with s.lock:
                fates = list(s.vn_fates)
            return self.reply(200, {"fates": fates})
        if path in ("/roads", "/flood"):
            try:
                pid = int(query.get("player", [""])[0])
            except ValueError:
                raise BadRequest(400, "player must be an integer id")
            if path == "/roads":
                return self.reply(200, {"answers": s.roads.of(pid)})
            with s.lock:
                p = s.last_holder.get(pid)
            if p is None:
                raise BadRequest(404, "no player %d" % pid)
            return self.reply(200, {"mostInASecond": p.flood.most_in_a_second()})
        if path == "/stats":
            with s.lock:
                stats = {k: s.stats.get(k, 0) for k in ("tcpReceived", "udpReceived", "tcpRelayed",
                                                        "udpRelayed", "voiceRelayed", "tcpPongs", "udpPongs",
                                                        "synced")}
            return self.reply(200, stats)
        raise BadRequest(404, "unknown path")

    def post(self, path, query):
        s = self.server.peer
        body = self.body()
        if path == "/send":
            p = self.target(body.get("player"))
            if "frame" in body:
                p.conn.send_frame(self.b64(body["frame"]))
            elif "raw" in body:
                p.conn.send_raw(self.b64(body["raw"]))
            elif "udp" in body:
                data = self.b64(body["udp"])
                with p.lock:
                    addr = p.udp_addr
                if addr is None:
                    raise BadRequest(409, "player %d has no known UDP address" % p.id)
                s.udp.sendto(data, addr)
            else:
                raise BadRequest(400, "give one of frame, raw, udp")
            return self.reply(200, {"ok": True})
        if path == "/kick":
            p = self.target(body.get("player"))
            s.control_kick(p, str(body.get("reason", "")))
            return self.reply(200, {"ok": True})
        if path == "/close":
            s.control_close(self.target(body.get("player")))
            return self.reply(200, {"ok": True})
        if path == "/roads":
            p = self.target(body.get("player"))
            rid, map_path = body.get("id"), body.get("map", s.config.map)
            if not isinstance(rid, int) or not isinstance(map_path, str):
                raise BadRequest(400, "id must be an integer and map a text")
            p.conn.send_frame(roads_request(rid, map_path))
            return self.reply(200, {"ok": True})
        if path == "/behaviour":
            s.set_behaviour(body)
            return self.reply(200, {"ok": True})
        raise BadRequest(404, "unknown path")


# -- start -----------------------------------------------------------------------------------

def bind_pair(port):
    """A TCP listener and a UDP socket on the same loopback port. With port 0 a free TCP port is
    picked and tried for UDP too, again with another one when UDP cannot have it."""
    attempts = 100 if port == 0 else 1
    last = None
    for _ in range(attempts):
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            tcp.bind((HOST, port))
            got = tcp.getsockname()[1]
            udp.bind((HOST, got))
            tcp.listen(128)
            return tcp, udp, got
        except OSError as e:
            last = e
            tcp.close()
            udp.close()
    raise OSError("cannot bind TCP and UDP on %s:%d: %s" % (HOST, port, last))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--config", required=True, help="JSON configuration file")
    ap.add_argument("--port", type=int, default=0, help="port for TCP and UDP (0 = any free one)")
    args = ap.parse_args()
    try:
        with open(args.config) as f:
            raw = json.load(f)
        config = Config(raw, os.path.dirname(os.path.abspath(args.config)))
    except (OSError, ValueError, ConfigError) as e:
        log("bad configuration %s: %s", args.config, e)
        return 2
    try:
        tcp, udp, port = bind_pair(args.port)
    except OSError as e:
        log("%s", e)
        return 1

    server = Server(config, tcp, udp, port)
    control = ThreadingHTTPServer((HOST, 0), Control)
    control.daemon_threads = True
    control.peer = server

    def on_signal(signum, _frame):
        server.stopping.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    server.bots.start()
    threading.Thread(target=server.serve_tcp, daemon=True).start()
    threading.Thread(target=server.serve_udp, daemon=True).start()
    threading.Thread(target=server.deliver_voice, daemon=True).start()
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print("game server peer at %s:%d control http://%s:%d" % (HOST, port, HOST, control.server_address[1]),
          flush=True)
    log("%d mod(s), map %s", len(config.mods), config.map)

    while not server.stopping.wait(0.5):
        pass
    log("stopping")
    server.stop()
    control.shutdown()
    control.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
