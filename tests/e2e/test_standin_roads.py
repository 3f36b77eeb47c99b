"""The road network upload through the real launcher: the game server peer asks the stand-in game
(with the real mod and a seeded network of 20,000 nodes) for the level's roads while the player
drives; the pieces come back paced below the server's flood guard and put together give the JSON
that the network encodes to (worked out here independently); a request for another level is left
unanswered; a level without roads is answered after 30 s of game time."""
import decimal
import json
import math
import time
import unittest

from harness import wait_for
from join_net import Net
from test_standin_session import StandinPlayer

MAP = "/levels/gridmap_v2/info.json"
GAME_VERSION = "0.34.2.0.17000"
NO_ROADS = "the game has no AI roads on this map"
FLOOD_LIMIT = 256 * 1024


def num(x, decimals):
    # LuaJIT's own number formatting rounds an exact tie away from zero (285.125 -> 285.13)
    s = format(decimal.Decimal(x).quantize(decimal.Decimal(1).scaleb(-decimals), decimal.ROUND_HALF_UP), "f")
    if decimals:
        s = s.rstrip("0").rstrip(".")
    return "0" if s == "-0" else s


def is_number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x)


def flag(v):
    return v is True or (is_number(v) and v == 1) or v in ("1", "true")


def valid_pos(p):
    return isinstance(p, dict) and all(is_number(p.get(k)) and abs(p[k]) <= 99999 for k in "xyz")


def half_width(r):
    return min(max(r, 0.1), 200) if is_number(r) else None


def encode(nodes, map_path, rhd=False):
    """The answer the mod must give for this network, by the rules of the upload."""
    names = sorted(n for n, node in nodes.items() if valid_pos(node.get("pos")))
    index = {n: i for i, n in enumerate(names)}

    def hw(node):
        w = half_width(node.get("radius"))
        return 2 if w is None else w

    out_nodes = []
    for n in names:
        node = nodes[n]
        p, normal = node["pos"], node.get("normal")
        nx, ny = (normal["x"], normal["y"]) if isinstance(normal, dict) and is_number(normal.get("x")) \
            and is_number(normal.get("y")) else (0, 0)
        out_nodes += [num(p["x"], 2), num(p["y"], 2), num(p["z"], 2), num(hw(node), 2), num(nx, 3), num(ny, 3)]
    edges, ends, lanes, seen = [], [], [], set()
    for n in names:
        links = nodes[n].get("links")
        if not isinstance(links, dict):
            continue
        for other in sorted(links):
            link = links[other]
            if not isinstance(link, dict) or other == n:
                continue
            a, b = (other, n) if link.get("inNode") == other else (n, other)
            if a not in index or b not in index or a == b:
                continue
            key = frozenset((a, b))
            if key in seen:
                continue
            seen.add(key)
            flags = (1 if flag(link.get("oneWay")) else 0) + \
                (2 if link.get("type") == "private" or flag(link.get("gatedRoad")) else 0) + \
                (4 if flag(link.get("hiddenInNavi")) else 0)
            d = link.get("drivability")
            d = min(max(d, 0), 100) if is_number(d) else 1
            s = link.get("speedLimit")
            s = s if is_number(s) and 0 <= s <= 150 else 0
            lane_text = link.get("lanes")
            if isinstance(lane_text, str) and lane_text and set(lane_text) <= set("+-"):
                if lane_text not in lanes:
                    lanes.append(lane_text)
                lane = lanes.index(lane_text)
            else:
                lane = -1
            road = len(edges) // 6
            edges += [str(index[a]), str(index[b]), num(d, 3), num(s, 2), str(flags), str(lane)]
            na, nb = nodes[a], nodes[b]
            sp = link["inPos"] if link.get("inPos") is not None else na["pos"]
            ep = link["outPos"] if link.get("outPos") is not None else nb["pos"]
            sw = half_width(link.get("inRadius"))
            ew = half_width(link.get("outRadius"))
            sw = hw(na) if sw is None else sw
            ew = hw(nb) if ew is None else ew
            if valid_pos(sp) and valid_pos(ep):
                def apart(p, q):
                    return sum(abs(p[k] - q[k]) for k in "xyz")
                if apart(sp, na["pos"]) > 0.05 or apart(ep, nb["pos"]) > 0.05 or abs(sw - hw(na)) > 0.05 \
                        or abs(ew - hw(nb)) > 0.05:
                    ends += [str(road)] + [num(v, 2) for v in (sp["x"], sp["y"], sp["z"], sw, ep["x"], ep["y"],
                                                                ep["z"], ew)]
    return ('{"v":1,"map":%s,"gv":%s,"rhd":%s,"nodes":[%s],"edges":[%s],"lanes":[%s],"ends":[%s]}' % (
        json.dumps(map_path), json.dumps(GAME_VERSION), "true" if rhd else "false", ",".join(out_nodes),
        ",".join(edges), ",".join(json.dumps(x) for x in lanes), ",".join(ends)))


class RoadsUpload(unittest.TestCase):
    def setUp(self):
        self.net = Net({"srv": {"name": "Traffic"}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv"]

    def player(self, name, config):
        p = StandinPlayer(self.net, name, config)
        p.start()
        self.assertEqual(p.api("POST", "/api/play", {}), (200, {"ok": True}))
        g = p.start_game()
        wait_for(lambda: p.status()["bridge"]["modConnected"], 20, "the mod's hello")
        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv"}), (200, {"ok": True}))
        p.wait_state("ingame", 60)
        wait_for(lambda: g.lua("return drovelin_session.getPhase()") == "synced", 20, "synced")
        pid = self.peer.players()[0]["id"]
        return p, g, pid

    def answers(self, pid):
        return self.peer.get("/roads?player=%d" % pid)["answers"]

    def test_the_network_arrives_paced_and_whole_while_the_player_drives(self):
        p, g, pid = self.player("a", {"speed": 1, "loadSeconds": 0.3})
        self.assertEqual(g.lua("return standin.map.generate({seed = 7, count = 20000})"), 20001)
        network = g.lua("return standin.map.state.network")
        car = g.lua("return standin.spawnVehicle('pickup', {pos = {0, 0, 0.5}, rot = {0, 0, 0, 1}})")
        g.lua("return standin.setDriver(%d, 'slalom', {speed = 15, amplitude = 0.05, period = 4})" % car)

        # another level: logged, no answer
        self.peer.post("/roads", {"player": pid, "id": 4, "map": "/levels/west_coast_usa/info.json"})
        wait_for(lambda: ("W", "the server asked for the roads of /levels/west_coast_usa/info.json, but gridmap_v2 "
                               "is loaded") in g.logs(), 10, "the refusal")

        self.peer.post("/roads", {"player": pid, "id": 11, "map": MAP})
        done = wait_for(lambda: [a for a in self.answers(pid) if a["text"]], 60, "the whole network")[0]
        want = encode(network, MAP)
        self.assertEqual(len(done["text"]), len(want))
        self.assertEqual(done["text"], want)
        doc = json.loads(done["text"])
        # the far node and its two roads are left out; a road listed in both of its nodes once
        self.assertEqual(len(doc["nodes"]), 20000 * 6)
        twice = sum(1 for n, node in network.items() for o in node["links"] if n in network[o]["links"])
        self.assertGreater(twice, 0, "the network has roads listed in both nodes")
        self.assertEqual(len(doc["edges"]) // 6, len({frozenset((n, o)) for n, node in network.items()
                                                      for o in node["links"] if "far" not in (n, o)}))
        self.assertTrue(any(e == 200 for n in network.values() for e in
                            [l.get("speedLimit") for l in n["links"].values()]), "a speed limit of 200 in the network")
        self.assertGreater(len(doc["ends"]), 0)
        self.assertEqual(done["count"], math.ceil(len(want) / 60000))
        self.assertEqual([a["id"] for a in self.answers(pid)], [11], "answered once, not for the other level")

        # paced: pieces at 180,000 bytes a second after a burst of at most two, so the flood
        # guard (256 KiB in any second) never tripped while the car drove
        times = [x["time"] for x in sorted(done["pieces"], key=lambda x: x["index"])]
        spread = times[-1] - times[0]
        self.assertGreater(spread, (done["count"] - 2) * 60000 / 180000 * 0.9, times)
        most = self.peer.get("/flood?player=%d" % pid)["mostInASecond"]
        self.assertLess(most, FLOOD_LIMIT)
        self.assertEqual([x["id"] for x in self.peer.players()], [pid], "the player is still there")
        self.assertIn(("I", "sending the roads of %s to the server: %d bytes in %d pieces" % (
            MAP, len(want), done["count"])), g.logs())
        self.assertEqual(g.records("hook_error"), [])

    def test_stalls_during_the_upload_keep_every_second_under_240000_bytes_and_the_car_on_the_server(self):
        p, g, pid = self.player("a", {"speed": 1, "loadSeconds": 0.3})
        # the car the mod put in when the player joined drives through the whole upload
        car = wait_for(lambda: (lambda i: i if i >= 0 else None)(g.lua("return be:getPlayerVehicleID(0)")), 15,
                       "the player's car")
        wait_for(lambda: g.lua("return drovelin_vehicles.getPlacement() == nil"), 15, "the placement to end")
        key = wait_for(lambda: g.lua("return drovelin_vehicles.getServerId(%d)" % car), 15, "the car's server id")
        g.lua("return standin.setDriver(%d, 'slalom', {speed = 15, amplitude = 0.05, period = 4})" % car)
        self.assertEqual(g.lua("return standin.map.generate({seed = 7, count = 20000})"), 20001)

        self.peer.post("/roads", {"player": pid, "id": 21, "map": MAP})
        # the game stalls now and then while it builds and sends: 0.15 .. 0.6 s every 0.5 .. 1.1 s
        stalls = [0.4, 0.15, 0.6, 0.3, 0.5, 0.2]
        deadline = time.monotonic() + 60
        n = 0
        while not [a for a in self.answers(pid) if a["text"]]:
            self.assertLess(time.monotonic(), deadline, ("the whole network in 60 s", self.peer.players(),
                                                        self.peer.get("/flood?player=%d" % pid),
                                                        [(a["received"], a["count"]) for a in self.answers(pid)]))
            g.call(cmd="set", stall=stalls[n % len(stalls)])
            time.sleep(0.5 + 0.1 * (n % 7))
            n += 1
        done = [a for a in self.answers(pid) if a["text"]][0]
        self.assertEqual(json.loads(done["text"])["map"], MAP)
        pieces = sorted(done["pieces"], key=lambda x: x["time"])
        self.assertEqual(len(pieces), done["count"])
        self.assertGreaterEqual(done["count"], 10)
        first, last = pieces[0]["time"], pieces[-1]["time"]
        taken = [r for r in g.records("stall") if first <= r["clock"] <= last]
        self.assertGreaterEqual(len(taken), 5, "stalls while the pieces went out")

        # every sliding second from a piece's arrival holds at most 240,000 bytes of pieces
        for x in pieces:
            in_second = sum(y["bytes"] for y in pieces if x["time"] <= y["time"] < x["time"] + 1.0)
            self.assertLessEqual(in_second, 240000, (x, [(y["index"], round(y["time"] - first, 3)) for y in pieces]))

        # the car kept reaching the server while the pieces went out: no gap in its "Zp" longer
        # than the longest stall and a frame's delay, and the player was never kicked
        zp = [at for at, d in self.peer.received_at(pid) if d.startswith(b"Zp:" + key.encode() + b":")]
        during = [at for at in zp if first <= at <= last]
        self.assertGreater(len(during), 10 * (last - first), "Zp a second during the upload")
        around = [at for at in zp if first - 1.0 <= at <= last + 1.0]
        gaps = [b - a for a, b in zip(around, around[1:])]
        self.assertLess(max(gaps), 1.0, gaps)
        self.assertLess(self.peer.get("/flood?player=%d" % pid)["mostInASecond"], FLOOD_LIMIT)
        self.assertEqual([x["id"] for x in self.peer.players()], [pid], "the player is still there")
        self.assertEqual(p.status()["state"]["state"], "ingame")
        self.assertEqual(g.records("hook_error"), [])

    def test_a_level_without_roads_is_answered_after_30_s(self):
        p, g, pid = self.player("a", {"speed": 8, "loadSeconds": 0.3})
        self.peer.post("/roads", {"player": pid, "id": 3, "map": MAP})
        answer = wait_for(lambda: [a for a in self.answers(pid) if a["none"]], 30, "the no-roads answer")[0]
        self.assertEqual((answer["id"], answer["count"], answer["none"]), (3, 0, NO_ROADS))
        asked = [r for r in g.records("log") if r["msg"] == "the server asked for the roads of " + MAP][0]
        gave_up = [r for r in g.records("log") if r["msg"] == "no AI roads on this map: no traffic bots"][0]
        # counted in the game's smoothed frame time, whose sum over a span differs from the record's
        # raw clock by the smoother's change over it: (its value at the start - at the end) x 0.7 / 0.3,
        # up to 0.2 s when the request comes soon after the loading stall, 0.05 s seen on a busy machine
        self.assertGreaterEqual(gave_up["t"] - asked["t"], 29.8)
        self.assertLess(gave_up["t"] - asked["t"], 31)


if __name__ == "__main__":
    unittest.main()
