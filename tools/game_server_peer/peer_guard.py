"""Two things a game server does with what a player sends: the flood guard (a player that sends
more than 256 KiB within any sliding second is kicked) and the road network answers of the mod
("E:DrovelinRoadsData:" + id:index:count:piece), whose pieces are put back together."""
import collections
import json
import threading
import time

FLOOD_LIMIT = 256 * 1024             # bytes a player may send within any one second
FLOOD_WINDOW = 1.0
FLOOD_REASON = "Kicked for flooding the server (more than 256 KiB in a second)"
ROADS_REQUEST = b"E:DrovelinRoads:"
ROADS_DATA = b"E:DrovelinRoadsData:"


class FloodGuard:
    """The bytes one player sent over the last second; remembers the most any second carried."""

    def __init__(self, limit=FLOOD_LIMIT, window=FLOOD_WINDOW, clock=time.monotonic):
        self.limit, self.window, self.clock = limit, window, clock
        self.lock = threading.Lock()
        self.recent = collections.deque()  # (time, bytes)
        self.total = 0
        self.most = 0

    def add(self, n):
        """Counts n bytes now; True when the last second now carries more than the limit."""
        now = self.clock()
        with self.lock:
            self.recent.append((now, n))
            self.total += n
            while self.recent and self.recent[0][0] <= now - self.window:
                self.total -= self.recent.popleft()[1]
            self.most = max(self.most, self.total)
            return self.total > self.limit

    def most_in_a_second(self):
        with self.lock:
            return self.most


class RoadsCollector:
    """The road network answers per player and request id, with each piece's arrival time."""

    def __init__(self, clock=time.monotonic):
        self.clock = clock
        self.lock = threading.Lock()
        self.answers = {}                  # (pid, id) -> answer dict

    def add(self, pid, plain):
        """Takes one "E:DrovelinRoadsData:" packet; False when it is malformed."""
        body = plain[len(ROADS_DATA):]
        parts = body.split(b":", 3)
        if len(parts) != 4 or not all(p.isdigit() for p in parts[:3]):
            return False
        rid, index, count = int(parts[0]), int(parts[1]), int(parts[2])
        piece = parts[3]
        with self.lock:
            a = self.answers.setdefault((pid, rid), {"id": rid, "count": count, "pieces": {}, "times": [],
                                                      "none": None, "text": None, "bad": []})
            if count == 0:
                a["none"] = piece.decode("utf-8", "replace")
                a["count"] = 0
                return True
            if count != a["count"] or index >= count or index in a["pieces"]:
                a["bad"].append("piece %d of %d" % (index, count))
                return False
            a["pieces"][index] = piece
            a["times"].append({"index": index, "bytes": len(piece), "time": self.clock()})
            if len(a["pieces"]) == count:
                a["text"] = b"".join(a["pieces"][i] for i in range(count)).decode("utf-8", "replace")
        return True

    def of(self, pid):
        with self.lock:
            return [{"id": a["id"], "count": a["count"], "received": len(a["pieces"]), "none": a["none"],
                     "text": a["text"], "pieces": list(a["times"]), "bad": list(a["bad"])}
                    for (p, _), a in sorted(self.answers.items()) if p == pid]


def roads_request(rid, map_path):
    """The server's request for the level's road network."""
    return ROADS_REQUEST + json.dumps({"v": 1, "id": rid, "map": map_path}, separators=(",", ":")).encode("utf-8")
