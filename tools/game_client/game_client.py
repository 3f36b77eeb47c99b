#!/usr/bin/env python3
"""A scripted stand-in for BeamNG.drive running the Drovelin mod, for end-to-end tests and the demo.

It speaks the mod's side of the launcher's game bridge: it reads the bridge hint
settings/drovelin/bridge.json in the game's user folder, connects to 127.0.0.1 at the hinted port,
says hello with the hinted secret, follows the launcher's control messages, pretends to load the
server's map, answers "H" when the world is ready and then streams vehicle packets like a driving
player. Everything it receives and sends is written to a JSONL record that tests read.

    python3 game_client.py --config FILE

Without --config it looks for "game_client.json" in the folder of the executable it was started
as (argv[0] of the process, which a fake install's start script sets to its own path).

Configuration (a JSON object; relative paths are taken from the configuration file's folder;
unknown keys are an error):

    userFolder            the game's user folder (required); the hint is read from
                          <userFolder>/settings/drovelin/bridge.json
    record                the JSONL record file (default "game_client.jsonl"); appended to
    name                  the player's name for chat lines until the server sends "Sn" ("Driver")
    modVersion            sent in the hello ("1.0.0")
    gameVersion           sent in the hello ("0.32.5.0")
    secret                what the hello carries as "secret": "hint" (the hint's secret, default),
                          "omit" (no "secret" key), "null", "empty" (""), "wrong" (a different
                          secret of the same length)
    defaultPort           port to try with an empty secret while the hint cannot be read, as the
                          real mod does with 47800; null (default) waits for the hint instead, so
                          that a test never reaches a launcher that belongs to another test
    reconnectSeconds      interval between connection attempts and after a drop (2.0)
    rejectRetrySeconds    wait after the launcher refused the hello (5.0)
    connectTimeoutSeconds connect time-out (1.5)
    mapLoadSeconds        time from an accepted "M" until the world is ready (3.0)
    settleSeconds         time from world ready until "H" is sent (1.0)
    sendReady             false: never send "H"; the session stays loading (true)
    streamStart           "ingame" (default): vehicle packets start once synced and the server
                          sent "Sn" or the launcher's state is "ingame"; "synced": right after "H"
    vehicles              number of own vehicles (1)
    zRate                 "Zp" packets per second per vehicle (30)
    bigZEvery             every Nth "Zp" of a vehicle is padded to bigZBytes; 0: never (10)
    bigZBytes             size of a padded "Zp" payload (1200)
    electricsEvery        seconds between "Ze" snapshots per vehicle; 0: never (2.0)
    chatEvery             seconds between chat lines "C:"; 0: never (15.0)
    announceVehicles      send "Os" for each vehicle when streaming starts (true)
    compressAbove         send payloads longer than this as "ABG:" + zlib; null: never (null)
    recordEachZ           write a record line for each "Z" packet sent (true)
    quitAfter             quit after this many seconds; null: run until told (null)
    listenerEvery         seconds between "listener" control messages while streaming (the camera
                          behind the first vehicle's scripted pose, "me" its position); 0: never (0)
    script                list of timed actions, each {"at": seconds, "after": anchor, and one of
                          "send": payload text, "drop": true, "quit": true, "ptt": key down
                          (true/false), "voicemute": {"pid": id, "muted": bool}}; anchors are "start"
                          (default), "connect", "join", "synced" and "stream": the first time
                          that happened; each action runs once

Vehicle packets are "Zp:<pid>-<vid>:" + JSON (pos, rot, vel, rvel, tim, ping, in, then "seq" and
"sent") and "Ze:<pid>-<vid>:" + JSON (ls, ts, hz, h, fog, lb, ig, g, then "seq" and "sent"):
"seq" counts from 1 per kind and vehicle, "sent" is the sender's wall clock in milliseconds, so
that a receiver on the same machine can measure loss and latency. Vehicle ids are 0 .. vehicles-1
("Os" announces them with temporary ids from 100001; the client does not wait for the echo).

Record (one JSON object per line, flushed after each; "t" is the wall clock in seconds):

    start         pid, control (port of the control endpoint), config, userFolder
    hint_missing  path (once per run of failed reads)
    connect_failed error (once per run of failed attempts)
    connected     port
    hello         modVersion, gameVersion, secret (the mode), secretLength: the secret itself is
                  never written
    control       name, data (the JSON, {} when absent or invalid), size: a control message
                  received ("hello", "state", "join", "map", "leave", "ping", "voice", ...)
    malformed_control data
    recv          kind ("Zp", "Sn", "M", "C", ...), size, compressed, data (text, cut to 4096
                  bytes, with cut: true) or b64 for binary; for "Z" packets also vehicle, and
                  seq and latencyMs when the body carries them
    rejected      kind, reason (the launcher refused the hello)
    accepted      (a hello after a refusal)
    disconnected  reason
    join          server, map, playerId, mods, modsDir
    map_ignored   map ("M" without a pending join)
    map_invalid   map
    map_load      map, level
    world_ready   map
    ready_withheld map (sendReady is false)
    synced        map ("H" was sent)
    stream_start  reason ("Sn", "state ingame" or "synced"), playerId, vehicles
    stream_stop   reason
    leave         reason, kicked (the launcher's "leave")
    session_end   reason
    send          kind, size, compressed, and for "Z": vehicle, seq; for others: data (cut)
    send_dropped  kind, size, why
    action        what ("send", "drop", "quit"), from ("script" or "control"), data
    stop          reason, counts (sent and received per kind, controls per name, dropped)

Control endpoint (HTTP on 127.0.0.1, port in the "start" record; JSON in and out):

    GET  /stats                 {"bridge", "phase", "streaming", "counts"}
    POST /send {"payload": text} or {"base64": ...}   queue one frame to the launcher
    POST /drop                  close the bridge connection (the client reconnects as after a loss)
    POST /quit                  stop the client (exit status 0)

SIGTERM and SIGINT stop it the same way.
"""
import argparse
import base64
import binascii
import errno
import json
import math
import os
import queue
import random
import re
import select
import signal
import socket
import struct
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "127.0.0.1"
HINT_PATH = ("settings", "drovelin", "bridge.json")
CONFIG_NAME = "game_client.json"
COMPRESSED = b"ABG:"
FRAME_LIMIT = 8_388_608            # a frame length at or above this is a framing error
INFLATE_LIMIT = 16 * 1024 * 1024
READ_CHUNK = 65_536
READ_PER_TURN = 4 * 1024 * 1024
Z_DROP_QUEUED = 16 * 1024 * 1024   # "Z" packets are dropped while more than this is queued
RECORD_CUT = 4096
FIRST_TEMP_VID = 100001
MAX_WAIT = 0.1                     # longest sleep of the main loop
CONTROL_REPLY_SECONDS = 5.0
NAME_RE = re.compile(rb"[A-Za-z_][A-Za-z0-9_]*")
LEVEL_RE = re.compile(r"[A-Za-z0-9_.\-]+")
SECRET_MODES = ("hint", "omit", "null", "empty", "wrong")
ANCHORS = ("start", "connect", "join", "synced", "stream")

DEFAULTS = {
    "userFolder": None,
    "record": "game_client.jsonl",
    "name": "Driver",
    "modVersion": "1.0.0",
    "gameVersion": "0.32.5.0",
    "secret": "hint",
    "defaultPort": None,
    "reconnectSeconds": 2.0,
    "rejectRetrySeconds": 5.0,
    "connectTimeoutSeconds": 1.5,
    "mapLoadSeconds": 3.0,
    "settleSeconds": 1.0,
    "sendReady": True,
    "streamStart": "ingame",
    "vehicles": 1,
    "zRate": 30.0,
    "bigZEvery": 10,
    "bigZBytes": 1200,
    "electricsEvery": 2.0,
    "chatEvery": 15.0,
    "announceVehicles": True,
    "compressAbove": None,
    "recordEachZ": True,
    "listenerEvery": 0.0,
    "quitAfter": None,
    "script": [],
}


class ConfigError(Exception):
    pass


def load_config(path):
    try:
        with open(path, encoding="utf-8") as f:
            raw = json.load(f)
    except (OSError, ValueError) as e:
        raise ConfigError("cannot read %s: %s" % (path, e))
    if not isinstance(raw, dict):
        raise ConfigError("%s: the configuration must be a JSON object" % path)
    unknown = sorted(set(raw) - set(DEFAULTS))
    if unknown:
        raise ConfigError("%s: unknown keys %s" % (path, ", ".join(unknown)))
    cfg = dict(DEFAULTS, **raw)
    base = os.path.dirname(os.path.abspath(path))
    if not isinstance(cfg["userFolder"], str) or not cfg["userFolder"]:
        raise ConfigError("%s: userFolder is required" % path)
    for key in ("userFolder", "record"):
        cfg[key] = os.path.join(base, cfg[key])
    if cfg["secret"] not in SECRET_MODES:
        raise ConfigError("secret must be one of %s" % ", ".join(SECRET_MODES))
    if cfg["streamStart"] not in ("ingame", "synced"):
        raise ConfigError('streamStart must be "ingame" or "synced"')
    for key in ("reconnectSeconds", "rejectRetrySeconds", "connectTimeoutSeconds", "mapLoadSeconds",
                "settleSeconds", "electricsEvery", "chatEvery", "listenerEvery"):
        if not isinstance(cfg[key], (int, float)) or cfg[key] < 0:
            raise ConfigError("%s must be a number of at least 0" % key)
    if not isinstance(cfg["zRate"], (int, float)) or cfg["zRate"] <= 0:
        raise ConfigError("zRate must be above 0")
    if not isinstance(cfg["vehicles"], int) or not 0 <= cfg["vehicles"] <= 100:
        raise ConfigError("vehicles must be a whole number from 0 to 100")
    for action in cfg["script"]:
        if (not isinstance(action, dict) or not isinstance(action.get("at", 0), (int, float))
                or action.get("after", "start") not in ANCHORS
                or sum(k in action for k in ("send", "drop", "quit", "ptt", "voicemute")) != 1):
            raise ConfigError("bad script action %r" % (action,))
    return cfg


def find_config(argv_config):
    """The configuration named on the command line, else the one beside the executable this
    process was started as (argv[0] of the process, not of the Python script)."""
    if argv_config:
        return argv_config
    starts = [getattr(sys, "orig_argv", [None])[0], sys.argv[0]]
    for exe in starts:
        if exe:
            candidate = os.path.join(os.path.dirname(os.path.abspath(exe)), CONFIG_NAME)
            if os.path.isfile(candidate):
                return candidate
    raise ConfigError("no --config given and no %s beside the executable" % CONFIG_NAME)


# -- wire helpers ------------------------------------------------------------------------------

def frame(payload):
    return struct.pack("<i", len(payload)) + payload


class FrameError(Exception):
    pass


class Decoder:
    """Streaming frame decoder: 4-byte little-endian length, then the payload. Empty frames are
    skipped; a negative or too large length is an error that stays until reset."""

    def __init__(self):
        self.buf = bytearray()
        self.error = None

    def push(self, data):
        self.buf += data

    def next(self):
        while True:
            if self.error:
                raise FrameError(self.error)
            if len(self.buf) < 4:
                return None
            n = struct.unpack_from("<i", self.buf)[0]
            if n < 0:
                self.error = "negative frame length"
            elif n >= FRAME_LIMIT:
                self.error = "frame too large (%d)" % n
            elif len(self.buf) < 4 + n:
                return None
            else:
                payload = bytes(self.buf[4:4 + n])
                del self.buf[:4 + n]
                if payload:
                    return payload


def inflate(payload):
    d = zlib.decompressobj()
    out = d.decompress(payload[len(COMPRESSED):], INFLATE_LIMIT + 1)
    if len(out) > INFLATE_LIMIT or not d.eof:
        raise zlib.error("inflates past %d bytes or is incomplete" % INFLATE_LIMIT)
    return out


def level_name(path):
    """The level a map path names: the first folder after a leading "levels/" (any number of
    leading slashes), or a bare name; None when it names no level."""
    rest = path.lstrip("/")
    if rest.startswith("levels/"):
        name = rest[len("levels/"):].split("/", 1)[0]
        return name or None
    return path if LEVEL_RE.fullmatch(path) else None


def packet_kind(p):
    if p[:1] in (b"O", b"Z", b"S") and p[1:2].isalpha():
        return p[:2].decode("ascii")
    if p[:1] == b"C" and p[1:2] in (b"a", b"m") and p[2:3] == b":":
        return p[:2].decode("ascii")
    return p[:1].decode("latin-1")


def num(x, decimals):
    """A number in its shortest form with at most `decimals` decimals, "-0" as "0"."""
    if not math.isfinite(x):
        return "0"
    s = "%.*f" % (decimals, x)
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s


def nums(xs, decimals):
    return "[" + ",".join(num(x, decimals) for x in xs) + "]"


def text_fields(data):
    """A payload for the record: text when it is UTF-8, else base64; cut to RECORD_CUT bytes."""
    out = {}
    cut = data[:RECORD_CUT]
    if len(data) > RECORD_CUT:
        out["cut"] = True
    try:
        out["data"] = cut.decode("utf-8")
    except UnicodeDecodeError:
        out["b64"] = base64.b64encode(cut).decode("ascii")
    return out


# -- the record --------------------------------------------------------------------------------

class Record:
    def __init__(self, path):
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        self.f = open(path, "a", encoding="utf-8")

    def write(self, ev, **fields):
        line = {"t": round(time.time(), 6), "ev": ev}
        line.update(fields)
        self.f.write(json.dumps(line, separators=(",", ":")) + "\n")
        self.f.flush()

    def close(self):
        self.f.close()


# -- control endpoint --------------------------------------------------------------------------

class Control(BaseHTTPRequestHandler):
    # One request per connection, so that closing the server can join every handler thread.
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path != "/stats":
            return self.reply(404, {"error": "unknown path"})
        self.ask("stats", None)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            return self.reply(400, {"error": "the body is not JSON"})
        if not isinstance(body, dict):
            return self.reply(400, {"error": "the body must be a JSON object"})
        if self.path == "/send":
            if isinstance(body.get("payload"), str):
                payload = body["payload"].encode("utf-8")
            elif isinstance(body.get("base64"), str):
                try:
                    payload = base64.b64decode(body["base64"], validate=True)
                except (binascii.Error, ValueError):
                    return self.reply(400, {"error": "bad base64"})
            else:
                return self.reply(400, {"error": "give payload (text) or base64"})
            return self.ask("send", payload)
        if self.path in ("/drop", "/quit"):
            return self.ask(self.path[1:], None)
        self.reply(404, {"error": "unknown path"})

    def ask(self, what, arg):
        answer = queue.Queue(1)
        self.server.client.post(what, arg, answer)
        try:
            self.reply(200, answer.get(timeout=CONTROL_REPLY_SECONDS))
        except queue.Empty:
            self.reply(503, {"error": "the client did not answer"})


# -- the client --------------------------------------------------------------------------------

class Vehicle:
    def __init__(self, index):
        self.vid = index
        self.next_z = 0.0
        self.next_e = 0.0
        self.seq = {"Zp": 0, "Ze": 0}


class GameClient:
    def __init__(self, cfg, config_path):
        self.cfg = cfg
        self.config_path = config_path
        self.rec = Record(cfg["record"])
        self.hint_path = os.path.join(cfg["userFolder"], *HINT_PATH)
        self.t0 = time.monotonic()
        self.stopping = None          # the stop reason once set
        self.commands = queue.Queue()
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.wake_w.setblocking(False)
        self.counts = {"sent": {}, "received": {}, "controls": {}, "dropped": 0}
        self.anchors = {"start": self.t0}
        self.script = [dict(a) for a in cfg["script"]]
        # bridge
        self.state = "disconnected"
        self.sock = None
        self.port = None
        self.secret = ""
        self.out = bytearray()
        self.decoder = Decoder()
        self.retry_at = self.t0
        self.connect_deadline = 0.0
        self.hint_warned = False
        self.connect_warned = False
        self.refused = False
        # session
        self.reset_session()
        self.player_id = -1
        self.launcher_state = None
        self.next_temp_vid = FIRST_TEMP_VID
        # control endpoint
        self.http = ThreadingHTTPServer((HOST, 0), Control)
        self.http.daemon_threads = False     # server_close() joins the handler threads
        self.http.client = self
        self.http_thread = threading.Thread(target=self.http.serve_forever, name="control", daemon=True)

    def reset_session(self):
        self.phase = "idle"
        self.joining = False
        self.server = None
        self.map = None
        self.level = None
        self.phase_until = 0.0
        self.own_name = None
        self.got_sn = False
        self.streaming = False
        self.vehicles = []
        self.stream_t0 = 0.0
        self.next_chat = 0.0
        self.next_listener = 0.0
        self.chat_n = 0
        self.ping_ms = -1

    # -- plumbing ------------------------------------------------------------------------------
    def post(self, what, arg, answer):
        self.commands.put((what, arg, answer))
        self.wake()

    def wake(self):
        try:
            self.wake_w.send(b"x")
        except OSError:
            pass

    def stop(self, reason):
        if self.stopping is None:
            self.stopping = reason
        self.wake()

    def count(self, group, key):
        self.counts[group][key] = self.counts[group].get(key, 0) + 1

    def anchor(self, name, now):
        self.anchors.setdefault(name, now)

    # -- main loop -----------------------------------------------------------------------------
    def run(self):
        self.http_thread.start()
        self.rec.write("start", pid=os.getpid(), control=self.http.server_address[1],
                       config=self.config_path, userFolder=self.cfg["userFolder"])
        try:
            while self.stopping is None:
                now = time.monotonic()
                self.tick(now)
                if self.stopping is not None:
                    break
                self.wait(self.next_deadline(now) - time.monotonic())
                self.handle_commands()
                now = time.monotonic()
                if self.state == "connecting":
                    self.finish_connect(now)
                if self.state == "connected":
                    self.read()
                self.flush()
        finally:
            self.shutdown()

    def shutdown(self):
        self.rec.write("stop", reason=self.stopping or "error", counts=self.counts)
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        self.http.shutdown()
        self.http_thread.join()
        # Requests still waiting for an answer get one, so that their threads end and can be joined.
        while True:
            try:
                _, _, answer = self.commands.get_nowait()
            except queue.Empty:
                break
            answer.put({"error": "stopped"})
        self.http.server_close()
        self.wake_r.close()
        self.wake_w.close()
        self.rec.close()

    def wait(self, seconds):
        seconds = max(0.0, min(seconds, MAX_WAIT))
        rlist, wlist = [self.wake_r], []
        if self.state == "connected":
            rlist.append(self.sock)
            if self.out:
                wlist.append(self.sock)
        elif self.state == "connecting":
            wlist.append(self.sock)
        select.select(rlist, wlist, [], seconds)
        try:
            while self.wake_r.recv(4096):
                pass
        except (BlockingIOError, InterruptedError):
            pass

    def next_deadline(self, now):
        d = [now + MAX_WAIT]
        if self.state == "disconnected":
            d.append(self.retry_at)
        elif self.state == "connecting":
            d.append(self.connect_deadline)
        if self.phase in ("loading", "ready"):
            d.append(self.phase_until)
        if self.cfg["quitAfter"] is not None:
            d.append(self.t0 + self.cfg["quitAfter"])
        for action in self.script:
            base = self.anchors.get(action.get("after", "start"))
            if base is not None and not action.get("done"):
                d.append(base + action.get("at", 0))
        if self.streaming:
            for v in self.vehicles:
                d.append(v.next_z)
                if self.cfg["electricsEvery"] > 0:
                    d.append(v.next_e)
            if self.cfg["chatEvery"] > 0:
                d.append(self.next_chat)
            if self.cfg["listenerEvery"] > 0:
                d.append(self.next_listener)
        return min(d)

    def tick(self, now):
        quit_after = self.cfg["quitAfter"]
        if quit_after is not None and now - self.t0 >= quit_after:
            self.stop("quitAfter")
            return
        self.run_script(now)
        if self.state == "disconnected" and now >= self.retry_at:
            self.try_connect(now)
        elif self.state == "connecting" and now >= self.connect_deadline:
            self.close("connect timeout")
        self.session_tick(now)
        if self.streaming:
            self.stream_tick(now)

    def run_script(self, now):
        for action in self.script:
            if action.get("done"):
                continue
            base = self.anchors.get(action.get("after", "start"))
            if base is None or now < base + action.get("at", 0):
                continue
            action["done"] = True
            if "send" in action:
                self.rec.write("action", what="send", **{"from": "script"}, data=action["send"])
                self.send(action["send"].encode("utf-8"))
            elif "ptt" in action:
                payload = "DV:ptt" + json.dumps({"down": bool(action["ptt"])}, separators=(",", ":"))
                self.rec.write("action", what="send", **{"from": "script"}, data=payload)
                self.send(payload.encode("utf-8"))
            elif "voicemute" in action:
                payload = "DV:voicemute" + json.dumps(action["voicemute"], separators=(",", ":"))
                self.rec.write("action", what="send", **{"from": "script"}, data=payload)
                self.send(payload.encode("utf-8"))
            elif "drop" in action:
                self.rec.write("action", what="drop", **{"from": "script"})
                self.drop("dropped by the script")
            else:
                self.rec.write("action", what="quit", **{"from": "script"})
                self.stop("script")

    def handle_commands(self):
        while True:
            try:
                what, arg, answer = self.commands.get_nowait()
            except queue.Empty:
                return
            if what == "stats":
                answer.put({"bridge": self.state, "phase": self.phase, "streaming": self.streaming,
                            "counts": self.counts})
            elif what == "send":
                self.rec.write("action", what="send", **{"from": "control"}, **text_fields(arg))
                answer.put({"queued": self.send(arg)})
            elif what == "drop":
                was = self.state != "disconnected"
                self.rec.write("action", what="drop", **{"from": "control"})
                if was:
                    self.drop("dropped by the control endpoint")
                answer.put({"dropped": was})
            elif what == "quit":
                self.rec.write("action", what="quit", **{"from": "control"})
                self.stop("control")
                answer.put({"quitting": True})

    # -- bridge connection ---------------------------------------------------------------------
    def read_hint(self):
        """(port, secret) from the hint file, or None when it cannot be read. A port outside
        1024..65535 falls back to the default port; a secret that is not text becomes empty."""
        try:
            with open(self.hint_path, "rb") as f:
                hint = json.loads(f.read())
        except (OSError, ValueError):
            return None
        if not isinstance(hint, dict):
            return None
        port = hint.get("port")
        if isinstance(port, bool) or not isinstance(port, int) or not 1024 <= port <= 65535:
            port = self.cfg["defaultPort"]
            if port is None:
                return None
        secret = hint.get("secret")
        return port, secret if isinstance(secret, str) else ""

    def try_connect(self, now):
        self.retry_at = now + self.cfg["reconnectSeconds"]
        hint = self.read_hint()
        if hint is None:
            if not self.hint_warned:
                self.hint_warned = True
                self.rec.write("hint_missing", path=self.hint_path)
            if self.cfg["defaultPort"] is None:
                return
            hint = (self.cfg["defaultPort"], "")
        else:
            self.hint_warned = False
        self.port, self.secret = hint
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        rc = s.connect_ex((HOST, self.port))
        self.sock = s
        if rc == 0:
            self.on_connected(now)
        elif rc in (errno.EINPROGRESS, errno.EWOULDBLOCK, errno.EALREADY):
            self.state = "connecting"
            self.connect_deadline = now + self.cfg["connectTimeoutSeconds"]
        else:
            self.connect_failed(os.strerror(rc))

    def finish_connect(self, now):
        _, w, _ = select.select([], [self.sock], [], 0)
        if not w:
            return
        err = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            self.connect_failed(os.strerror(err))
        else:
            self.on_connected(now)

    def connect_failed(self, error):
        if not self.connect_warned:
            self.connect_warned = True
            self.rec.write("connect_failed", port=self.port, error=error)
        self.sock.close()
        self.sock = None
        self.state = "disconnected"

    def on_connected(self, now):
        self.state = "connected"
        self.connect_warned = False
        self.out = bytearray()
        self.decoder = Decoder()
        self.rec.write("connected", port=self.port)
        self.anchor("connect", now)
        hello = {"modVersion": self.cfg["modVersion"], "gameVersion": self.cfg["gameVersion"]}
        mode = self.cfg["secret"]
        if mode == "hint":
            hello["secret"] = self.secret
        elif mode == "null":
            hello["secret"] = None
        elif mode == "empty":
            hello["secret"] = ""
        elif mode == "wrong":
            hello["secret"] = "".join("%x" % ((int(c, 16) + 1) % 16) if c in "0123456789abcdef" else "0"
                                      for c in self.secret.lower()) or "0" * 64
        sent = hello.get("secret")
        self.rec.write("hello", modVersion=hello["modVersion"], gameVersion=hello["gameVersion"], secret=mode,
                       secretLength=len(sent) if isinstance(sent, str) else None)
        self.queue(b"DV:hello" + json.dumps(hello, separators=(",", ":")).encode("utf-8"), "DV:hello")

    def close(self, reason, retry=None):
        if self.state == "connecting":
            # A failed attempt keeps the retry time it set when it began.
            self.connect_failed(reason)
            return
        if self.state != "connected":
            return
        self.sock.close()
        self.sock = None
        self.state = "disconnected"
        self.out = bytearray()
        self.decoder = Decoder()
        self.retry_at = time.monotonic() + (self.cfg["reconnectSeconds"] if retry is None else retry)
        self.rec.write("disconnected", reason=reason)
        if self.session_active():
            self.end_session("launcher connection lost (%s)" % reason)
        self.launcher_state = None

    def drop(self, reason):
        """Closes the connection on request, after handing what is queued to the socket as far
        as it takes it now, so that a payload sent just before the drop still goes out."""
        self.flush()
        self.close(reason)

    def read(self):
        got = 0
        closed = None
        while got < READ_PER_TURN:
            try:
                data = self.sock.recv(READ_CHUNK)
            except (BlockingIOError, InterruptedError):
                break
            except OSError as e:
                closed = "receive error: %s" % e
                break
            if not data:
                closed = "closed by launcher"
                break
            got += len(data)
            self.decoder.push(data)
        # Every complete frame is handled before a close takes effect.
        while self.state == "connected":
            try:
                payload = self.decoder.next()
            except FrameError as e:
                self.close("framing error: %s" % e)
                return
            if payload is None:
                break
            self.on_frame(payload)
        if closed and self.state == "connected":
            self.close(closed)

    def flush(self):
        if self.state != "connected" or not self.out:
            return
        try:
            while self.out:
                n = self.sock.send(self.out)
                if n <= 0:
                    break
                del self.out[:n]
        except (BlockingIOError, InterruptedError):
            pass
        except OSError as e:
            self.close("send error: %s" % e)

    def queue(self, payload, kind, **fields):
        """Queues one frame for the launcher; False when not connected or dropped."""
        if self.state != "connected":
            self.counts["dropped"] += 1
            self.rec.write("send_dropped", kind=kind, size=len(payload), why="not connected")
            return False
        if payload[:1] == b"Z" and len(self.out) > Z_DROP_QUEUED:
            self.counts["dropped"] += 1
            self.rec.write("send_dropped", kind=kind, size=len(payload), why="queue full")
            return False
        compressed = False
        limit = self.cfg["compressAbove"]
        if limit is not None and len(payload) > limit:
            payload = COMPRESSED + zlib.compress(payload)
            compressed = True
        self.out += frame(payload)
        self.count("sent", kind)
        if kind[:1] != "Z" or self.cfg["recordEachZ"]:
            self.rec.write("send", kind=kind, size=len(payload), compressed=compressed, **fields)
        return True

    def send(self, payload):
        """Sends a payload given from outside (script, control): its kind from its first bytes."""
        if payload.startswith(b"DV:"):
            m = NAME_RE.match(payload, 3)
            kind = "DV:" + (m.group(0).decode("ascii") if m else "")
        else:
            kind = packet_kind(payload) if payload else ""
        return self.queue(payload, kind, **text_fields(payload))

    # -- incoming frames -----------------------------------------------------------------------
    def on_frame(self, payload):
        compressed = payload.startswith(COMPRESSED)
        if compressed:
            try:
                payload = inflate(payload)
            except zlib.error as e:
                self.rec.write("recv_bad", why="zlib: %s" % e, size=len(payload))
                return
            if not payload:
                return
        if payload.startswith(b"DV:"):
            self.on_control_frame(payload)
        else:
            self.on_packet(payload, compressed)

    def on_control_frame(self, payload):
        m = NAME_RE.match(payload, 3)
        if not m:
            self.rec.write("malformed_control", **text_fields(payload[:80]))
            return
        name = m.group(0).decode("ascii")
        rest = payload[m.end():]
        try:
            data = json.loads(rest) if rest else {}
        except ValueError:
            data = {}
        if not isinstance(data, dict):
            data = {}
        self.count("controls", name)
        self.rec.write("control", name=name, data=data, size=len(payload))
        if name == "reject":
            reason = data.get("reason") if isinstance(data.get("reason"), str) else ""
            self.refused = True
            self.rec.write("rejected", kind=data.get("kind"),
                           reason=reason or "the Drovelin launcher refused this connection")
            self.close("refused by the launcher", retry=self.cfg["rejectRetrySeconds"])
            return
        if name == "hello" and self.refused:
            self.refused = False
            self.rec.write("accepted", port=self.port)
        self.on_control(name, data)

    def take_player_id(self, data):
        pid = data.get("playerId")
        if isinstance(pid, int) and not isinstance(pid, bool) and pid >= 0:
            self.player_id = pid

    def session_active(self):
        return self.phase != "idle" or self.joining

    def on_control(self, name, data):
        now = time.monotonic()
        if name == "hello":
            self.take_player_id(data)
        elif name == "state":
            state = data.get("state") if isinstance(data.get("state"), str) else ""
            detail = data.get("detail") if isinstance(data.get("detail"), str) else ""
            self.launcher_state = state
            self.take_player_id(data)
            if state in ("idle", "error") and self.session_active():
                self.end_session(detail or "launcher " + state)
        elif name == "join":
            self.server = data.get("server")
            self.joining = True
            self.take_player_id(data)
            self.anchor("join", now)
            self.rec.write("join", server=data.get("server"), map=data.get("map"), playerId=data.get("playerId"),
                           mods=data.get("mods"), modsDir=data.get("modsDir"))
        elif name == "map":
            if self.session_active():
                self.joining = True
        elif name == "leave":
            reason = data.get("reason") if isinstance(data.get("reason"), str) else ""
            self.rec.write("leave", reason=reason, kicked=data.get("kicked") is True)
            self.end_session(reason or "left the server")
        elif name == "ping":
            if self.session_active():
                ms = data.get("ms")
                self.ping_ms = int(ms) if isinstance(ms, (int, float)) and not isinstance(ms, bool) and ms >= 0 else -1

    def on_packet(self, p, compressed):
        kind = packet_kind(p)
        self.count("received", kind)
        fields = {"kind": kind, "size": len(p), "compressed": compressed}
        if kind[:1] == "Z":
            fields.update(self.z_fields(p))
        fields.update(text_fields(p))
        self.rec.write("recv", **fields)
        if kind == "M":
            self.on_map(p[1:].decode("utf-8", "replace"))
        elif kind == "Sn" and self.session_active():
            self.own_name = p[2:].decode("utf-8", "replace")
            self.got_sn = True
        elif kind == "K":
            reason = p[1:].decode("utf-8", "replace") or "kicked"
            self.end_session("kicked: " + reason)

    @staticmethod
    def z_fields(p):
        """Vehicle, sequence number and latency of a "Z" packet, as far as it carries them."""
        m = re.match(rb"Z[a-z]:(\d+-\d+)(?::|$)", p)
        if not m:
            return {}
        out = {"vehicle": m.group(1).decode("ascii")}
        try:
            body = json.loads(p[m.end():])
        except ValueError:
            return out
        if isinstance(body, dict):
            if isinstance(body.get("seq"), int):
                out["seq"] = body["seq"]
            if isinstance(body.get("sent"), (int, float)):
                out["latencyMs"] = round(time.time() * 1000 - body["sent"], 3)
        return out

    # -- session -------------------------------------------------------------------------------
    def on_map(self, path):
        if not self.joining:
            self.rec.write("map_ignored", map=path)
            return
        self.joining = False
        level = level_name(path)
        if level is None:
            self.rec.write("map_invalid", map=path)
            return
        if self.streaming:
            self.stop_stream("map change")
        self.map, self.level = path, level
        self.phase = "loading"
        self.phase_until = time.monotonic() + self.cfg["mapLoadSeconds"]
        self.rec.write("map_load", map=path, level=level)

    def session_tick(self, now):
        if self.phase == "loading" and now >= self.phase_until:
            self.phase = "ready"
            self.phase_until = now + self.cfg["settleSeconds"]
            self.rec.write("world_ready", map=self.map)
        if self.phase == "ready" and now >= self.phase_until and self.state == "connected":
            if not self.cfg["sendReady"]:
                self.phase = "held"
                self.rec.write("ready_withheld", map=self.map)
                return
            self.queue(b"H" + self.map.encode("utf-8"), "H", data="H" + self.map)
            self.phase = "synced"
            self.anchor("synced", now)
            self.rec.write("synced", map=self.map)
        if self.phase == "synced" and not self.streaming and self.player_id >= 0:
            if self.cfg["streamStart"] == "synced":
                self.start_stream(now, "synced")
            elif self.got_sn:
                self.start_stream(now, "Sn")
            elif self.launcher_state == "ingame":
                self.start_stream(now, "state ingame")

    def end_session(self, reason):
        if not self.session_active():
            return
        if self.streaming:
            self.stop_stream(reason)
        self.rec.write("session_end", reason=reason)
        self.reset_session()
        self.player_id = -1

    def start_stream(self, now, reason):
        self.streaming = True
        self.stream_t0 = now
        self.vehicles = [Vehicle(i) for i in range(self.cfg["vehicles"])]
        self.anchor("stream", now)
        self.rec.write("stream_start", reason=reason, playerId=self.player_id, vehicles=len(self.vehicles))
        for v in self.vehicles:
            v.next_z = now
            v.next_e = now
            if self.cfg["announceVehicles"]:
                self.send_spawn(v, now)
        self.next_chat = now + self.cfg["chatEvery"]
        self.next_listener = now

    def stop_stream(self, reason):
        self.streaming = False
        self.vehicles = []
        self.rec.write("stream_stop", reason=reason)

    def stream_tick(self, now):
        interval = 1.0 / self.cfg["zRate"]
        e_every = self.cfg["electricsEvery"]
        for v in self.vehicles:
            if now >= v.next_z:
                self.send_motion(v, now)
                v.next_z += interval
                if now - v.next_z > interval:   # more than one interval behind: skip, as a game frame would
                    v.next_z = now + interval
            if e_every > 0 and now >= v.next_e:
                self.send_electrics(v, now)
                v.next_e = now + e_every
        if self.cfg["chatEvery"] > 0 and now >= self.next_chat:
            self.chat_n += 1
            name = self.own_name or self.cfg["name"]
            line = "C:%s: lap %d, all good here" % (name, self.chat_n)
            self.queue(line.encode("utf-8"), "C", data=line)
            self.next_chat = now + self.cfg["chatEvery"]
        if self.cfg["listenerEvery"] > 0 and now >= self.next_listener:
            self.send_listener(now)
            self.next_listener = now + self.cfg["listenerEvery"]

    def send_listener(self, now):
        """The camera 6 m behind and 2 m above the first vehicle, looking along its heading."""
        v = self.vehicles[0] if self.vehicles else Vehicle(0)
        pos, rot, vel, _ = self.pose(v, now - self.stream_t0)
        speed = math.hypot(vel[0], vel[1]) or 1.0
        fwd = [vel[0] / speed, vel[1] / speed, 0.0]
        right = [fwd[1], -fwd[0], 0.0]
        cam = [pos[0] - 6 * fwd[0], pos[1] - 6 * fwd[1], pos[2] + 2]
        body = {"pos": [round(x, 3) for x in cam], "fwd": [round(x, 4) for x in fwd],
                "right": [round(x, 4) for x in right], "me": [round(x, 3) for x in pos]}
        payload = "DV:listener" + json.dumps(body, separators=(",", ":"))
        self.queue(payload.encode("utf-8"), "DV:listener", data=payload)

    # -- vehicle packets -----------------------------------------------------------------------
    def pose(self, v, t):
        """A car driving a circle: 40 m radius plus 10 m per vehicle, 15 m/s."""
        r = 40.0 + 10.0 * v.vid
        w = 15.0 / r
        a = w * t + v.vid
        heading = a + math.pi / 2
        pos = [r * math.cos(a), r * math.sin(a) - 200.0, 0.512 + 0.01 * math.sin(3 * t)]
        rot = [0.00123 * math.sin(t), -0.00234 * math.cos(t), math.sin(heading / 2), math.cos(heading / 2)]
        vel = [-r * w * math.sin(a), r * w * math.cos(a), 0.012 * math.cos(3 * t)]
        rvel = [0.0012 * math.cos(t), -0.0003, w]
        return pos, rot, vel, rvel

    def stamp(self, v, kind):
        v.seq[kind] += 1
        return ',"seq":%d,"sent":%d}' % (v.seq[kind], int(time.time() * 1000))

    def send_motion(self, v, now):
        t = now - self.stream_t0
        pos, rot, vel, rvel = self.pose(v, t)
        ping = self.ping_ms / 1000.0 if 0 <= self.ping_ms < 10_000 else 0.0
        inputs = [0.05 * math.sin(t), 0.42, 0, 0, 0, 3, 4]
        body = ('{"pos":%s,"rot":%s,"vel":%s,"rvel":%s,"tim":%s,"ping":%s,"in":%s'
                % (nums(pos, 3), nums(rot, 5), nums(vel, 3), nums(rvel, 4), num(t, 4), num(ping, 3),
                   nums(inputs, 3)))
        head = "Zp:%d-%d:" % (self.player_id, v.vid)
        tail = self.stamp(v, "Zp")
        every = self.cfg["bigZEvery"]
        if every and v.seq["Zp"] % every == 0:
            # A vehicle with more going on (damage, many parts) sends larger states; these are
            # the ones the launcher compresses before they go out by UDP.
            room = self.cfg["bigZBytes"] - len(head) - len(body) - len(tail) - len(',"dmg":""')
            if room > 0:
                rng = random.Random(v.seq["Zp"] * 131 + v.vid)
                body += ',"dmg":"%s"' % rng.randbytes((room + 1) // 2).hex()[:room]
        payload = (head + body + tail).encode("ascii")
        self.queue(payload, "Zp", vehicle="%d-%d" % (self.player_id, v.vid), seq=v.seq["Zp"])

    def send_electrics(self, v, now):
        signal_on = int(now - self.stream_t0) % 10 < 2
        body = '{"ls":1,"ts":%d,"hz":0,"h":0,"fog":0,"lb":0,"ig":2,"g":3' % (1 if signal_on else 0)
        payload = ("Ze:%d-%d:" % (self.player_id, v.vid) + body + self.stamp(v, "Ze")).encode("ascii")
        self.queue(payload, "Ze", vehicle="%d-%d" % (self.player_id, v.vid), seq=v.seq["Ze"])

    def send_spawn(self, v, now):
        pos, rot, _, _ = self.pose(v, 0.0)
        tmp = self.next_temp_vid
        self.next_temp_vid += 1
        name = self.own_name or self.cfg["name"]
        body = {"jbm": "pickup",
                "vcf": {"model": "pickup", "partConfigFilename": "vehicles/pickup/d15_4wd_A.pc",
                        "parts": {"pickup_body": "pickup_body", "pickup_engine": "pickup_engine_v8_4wd"},
                        "vars": {}, "paints": [{"baseColor": [0.8, 0.1, 0.1, 1.2], "metallic": 0.2,
                                                "roughness": 0.5, "clearcoat": 0.8, "clearcoatRoughness": 0.1}]},
                "pos": [round(x, 3) for x in pos], "rot": [round(x, 5) for x in rot]}
        text = "Os:USER:%s:%d-%d:%s" % (name, self.player_id, tmp, json.dumps(body, separators=(",", ":")))
        self.queue(text.encode("utf-8"), "Os", data=text)


def main():
    ap = argparse.ArgumentParser(description="Scripted stand-in for the game with the Drovelin mod.")
    ap.add_argument("--config", help="configuration file (default: %s beside the executable)" % CONFIG_NAME)
    args = ap.parse_args()
    try:
        path = os.path.abspath(find_config(args.config))
        cfg = load_config(path)
        client = GameClient(cfg, path)
    except (ConfigError, OSError) as e:
        print("game client: %s" % e, file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: client.stop("SIGTERM"))
    signal.signal(signal.SIGINT, lambda *_: client.stop("SIGINT"))
    client.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
