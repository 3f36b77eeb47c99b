"""The game server peer's traffic bots: vehicles of player id 255 that the server drives itself.

Each bot is configured as {"model", "center": [x, y, z], "radius", "speed"} in the peer's "bots"
list and drives that circle counter-clockwise at its speed, starting at the circle's point east
of the middle. Its spawn text ("Os", role "BOT", owner "server", vehicle id = its place in the
list, "vcf" "*" so every game picks the same part configuration for it) goes to each player among
the cars present; its motion ("Zp", 30 a second) goes by UDP to every player that finished joining.
Positions are on the ground: the games lift a bot's car onto its wheels themselves.
"""
import json
import math
import threading
import time

BOT_PID = 255
RATE = 30.0                # "Zp" a second


class BotConfigError(Exception):
    pass


def check(raw):
    """The bots of a configuration's "bots" value, or BotConfigError."""
    if raw is None:
        return []
    if not isinstance(raw, list):
        raise BotConfigError("bots must be a list")
    out = []
    for i, b in enumerate(raw):
        if not isinstance(b, dict):
            raise BotConfigError("bot %d must be an object" % i)
        c = b.get("center", [0, 0, 0])
        nums = [b.get("radius"), b.get("speed")] + (list(c) if isinstance(c, list) else [None])
        if not (isinstance(c, list) and len(c) == 3 and all(isinstance(x, (int, float)) and math.isfinite(x)
                                                         for x in nums)):
            raise BotConfigError("bot %d needs center [x, y, z], radius and speed as numbers" % i)
        if b["radius"] <= 0 or not 0 <= b["speed"] <= 100:
            raise BotConfigError("bot %d: radius above 0 and speed 0 to 100 m/s" % i)
        out.append({"model": str(b.get("model", "pickup")), "center": [float(x) for x in c],
                    "radius": float(b["radius"]), "speed": float(b["speed"])})
    return out


def pose(bot, t):
    """The bot's state at t seconds of its drive: pos, rot (the game's quaternion), vel, rvel."""
    cx, cy, cz = bot["center"]
    r, v = bot["radius"], bot["speed"]
    w = v / r
    a = w * t
    x, y = cx + r * math.cos(a), cy + r * math.sin(a)
    dx, dy = -math.sin(a), math.cos(a)            # counter-clockwise
    # the game's forward is (0, -1, 0) turned by the yaw h about up: (sin h, -cos h)
    h = math.atan2(dx, -dy)
    rot = [0.0, 0.0, -math.sin(h / 2), math.cos(h / 2)]
    return {"pos": [x, y, cz], "rot": rot, "vel": [dx * v, dy * v, 0.0], "rvel": [0.0, 0.0, w]}


def num(x, decimals):
    s = ("%." + str(decimals) + "f") % x
    s = s.rstrip("0").rstrip(".") if "." in s else s
    return "0" if s in ("-0", "") else s


def state_text(vid, st, tim):
    vec = lambda v, d: "[" + ",".join(num(x, d) for x in v) + "]"  # noqa: E731 - a one-line writer
    return ('Zp:%d-%d:{"pos":%s,"rot":%s,"vel":%s,"rvel":%s,"tim":%s,"ping":0}' % (
        BOT_PID, vid, vec(st["pos"], 3), vec(st["rot"], 5), vec(st["vel"], 3), vec(st["rvel"], 4),
        num(tim, 4))).encode()


class Bots:
    """Drives the configured bots on a thread of its own (start, stop joins it)."""

    def __init__(self, bots, targets, send_udp):
        self.bots = bots
        self.targets = targets          # () -> UDP addresses of the players whose world is ready
        self.send_udp = send_udp        # (payload, addr) -> None
        self.t0 = time.monotonic()
        self.stopping = threading.Event()
        self.thread = None

    def spawn_texts(self):
        """The "Os" of every bot, as its drive stands now."""
        t = time.monotonic() - self.t0
        out = []
        for vid, b in enumerate(self.bots):
            st = pose(b, t)
            data = {"jbm": b["model"], "vcf": "*", "pos": st["pos"], "rot": st["rot"]}
            out.append(("Os:BOT:server:%d-%d:" % (BOT_PID, vid)).encode() +
                       json.dumps(data, separators=(",", ":")).encode())
        return out

    def start(self):
        if self.bots:
            self.thread = threading.Thread(target=self.run, name="bots")
            self.thread.start()

    def run(self):
        n = 0
        while not self.stopping.is_set():
            n += 1
            t = time.monotonic() - self.t0
            addrs = [a for a in self.targets() if a is not None]
            for vid, b in enumerate(self.bots):
                payload = state_text(vid, pose(b, t), t)
                for addr in addrs:
                    self.send_udp(payload, addr)
            # on a fixed schedule, so a slow round does not slow the stream
            self.stopping.wait(max(0.0, self.t0 + n / RATE - time.monotonic()))

    def stop(self):
        self.stopping.set()
        if self.thread is not None:
            self.thread.join(5)
