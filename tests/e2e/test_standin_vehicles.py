"""Two stand-in games with the real mod, two real launchers and the game server peer on loopback:
player A's car is announced under a temporary id, echoed with the server's id, streamed at 30
"Zp" a second, and drawn in B's game as a copy that follows it; a car above the server's limit is
refused with a toast; a reset sends "Or" once it settled. A car deleted while its "Os" is in flight
gets "Od" for the id the echo brings; a car revving in place keeps 30 "Zp" a second, a parked one
sends one a second; after a reset no "Zp" goes out before its "Or"."""
import json
import math
import os
import re
import time
import unittest

from harness import wait_for
from join_net import Net
from test_standin_session import StandinPlayer


INFLIGHT = r"""
local M = {}
function M.onUpdate()
  local v = rawget(_G, 'drovelin_vehicles')
  if not v or not M.watch then return end
  local rec = v.getOwn(M.watch)
  if rec and rec.tmp and not rec.vid then
    M.tmp = rec.tmp
    be:getObjectByID(M.watch):delete()
    M.watch = nil
  end
end
return M
"""


BOX = ("local b = be:getObjectByID(%d):getSpawnWorldOOBB() local c, h = b:getCenter(), b:getHalfExtents() "
       "local a = {} for i = 0, 2 do local v = b:getAxis(i) a[i + 1] = {v.x, v.y, v.z} end "
       "return {c = {c.x, c.y, c.z}, a = a, h = {h.x, h.y, h.z}}")


def box_of(game, vid):
    """The car's oriented box as the game reports it: centre, unit axes, half extents."""
    return game.lua(BOX % vid)


def boxes_overlap(p, q):
    """Whether two oriented boxes overlap: none of the 15 separating axes (the six face normals
    and the nine cross products of their edges) parts them."""
    def dot(u, v):
        return sum(x * y for x, y in zip(u, v))

    def cross(u, v):
        return [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
    d = [q["c"][i] - p["c"][i] for i in range(3)]
    axes = p["a"] + q["a"] + [cross(u, v) for u in p["a"] for v in q["a"]]
    for axis in axes:
        if dot(axis, axis) < 1e-12:
            continue                      # parallel edges: no axis
        reach = sum(b["h"][i] * abs(dot(b["a"][i], axis)) for b in (p, q) for i in range(3))
        if abs(dot(d, axis)) > reach:
            return False
    return True


def zp_clocks(peer, pid, key):
    """The arrival times at the peer of every "Zp" for `key` sent by player `pid`."""
    return [at for at, d in peer.received_at(pid) if d.startswith(b"Zp:" + key + b":")]


class Players(unittest.TestCase):
    def player(self, name):
        p = StandinPlayer(self.net, name, {"speed": 1, "loadSeconds": 0.3, "recordPoses": True})
        # deletes a watched car in the frame its "Os" goes out (the echo can come a frame later at
        # the earliest), so the delete is surely in flight
        os.makedirs(os.path.join(p.user_folder, "lua", "ge", "extensions", "probe"), exist_ok=True)
        with open(os.path.join(p.user_folder, "lua", "ge", "extensions", "probe", "inflight.lua"), "w") as f:
            f.write(INFLIGHT)
        p.start()
        self.assertEqual(p.api("POST", "/api/play", {}), (200, {"ok": True}))
        g = p.start_game()
        wait_for(lambda: p.status()["bridge"]["modConnected"], 20, "the mod's hello")
        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv"}), (200, {"ok": True}))
        p.wait_state("ingame", 60)
        return p, g


class TwoGames(Players):
    def setUp(self):
        self.net = Net({"srv": {"name": "Cars", "vehicleLimit": 1}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv"]

    def test_a_car_is_announced_streamed_and_followed_in_the_other_game(self):
        a, ga = self.player("a")
        b, gb = self.player("b")
        ids = sorted(x["id"] for x in self.peer.players())
        pid_a = ids[0]
        # B watches from where A drives
        gb.lua("standin.state.camera = {0, 60, 5}")
        # A's car is the one the mod put in when A joined
        car = wait_for(lambda: (lambda i: i if i >= 0 else None)(ga.lua("return be:getPlayerVehicleID(0)")), 15,
                       "A's car")
        wait_for(lambda: [v for v in self.peer.get("/vehicles")["vehicles"] if v["pid"] == pid_a], 15,
                 "the car on the server")
        sent = [d for via, d in self.peer.received(pid_a) if d.startswith(b"Os:")]
        self.assertTrue(sent[0].startswith(b"Os:USER:"), sent[0])
        self.assertIn(b":%d-100001:{" % pid_a, sent[0])
        wait_for(lambda: ga.lua("return drovelin_vehicles.getServerId(%d)" % car) == "%d-0" % pid_a, 10, "the echo")
        copy = wait_for(lambda: [r for r in gb.records("vehicle_spawned") if r["name"].startswith("dvremote_%d_0_" % pid_a)],
                        15, "the copy in B's game")[0]
        # B's own car landed on a spot clear of A's (spot 0 is A's: B's went beside it)
        car_b = wait_for(lambda: (lambda i: i if i >= 0 else None)(gb.lua("return be:getPlayerVehicleID(0)")), 15,
                         "B's car")
        # both games may have asked before either car was in; the check after 0.5 s moves B's car on
        wait_for(lambda: gb.lua("return drovelin_vehicles.getPlacement() == nil"), 15, "B's placement to end")
        wait_for(lambda: ga.lua("return drovelin_vehicles.getPlacement() == nil"), 15, "A's placement to end")
        pos_a = ga.lua("local p = be:getObjectByID(%d):getPosition() return {p.x, p.y}" % car)
        pos_b = gb.lua("local p = be:getObjectByID(%d):getPosition() return {p.x, p.y}" % car_b)
        self.assertGreater(math.dist(pos_a, pos_b), 4.0, (pos_a, pos_b))
        # a car is 4.6 m long, so clear centres are not enough: the boxes must not overlap
        box_a, box_b = box_of(ga, car), box_of(gb, car_b)
        self.assertFalse(boxes_overlap(box_a, box_b), (box_a, box_b))
        # (the check itself sees a car 4.2 m behind A's, centre to centre, as overlapping)
        behind = dict(box_a, c=[box_a["c"][i] - 4.2 * box_a["a"][1][i] for i in range(3)])
        self.assertTrue(boxes_overlap(box_a, behind))
        # A drives: a start to 20 m/s, then a slalom
        ga.lua("return standin.setDriver(%d, 'start', {speed = 20})" % car)
        time.sleep(8)
        ga.lua("return standin.setDriver(%d, 'slalom', {speed = 20, amplitude = 0.06, period = 4})" % car)
        t0 = time.monotonic()
        time.sleep(6)
        # 30 "Zp" a second while moving
        zp = [d for via, d in self.peer.received(pid_a) if d.startswith(b"Zp:%d-0:" % pid_a)]
        self.assertGreater(len(zp), 30 * 12)
        # B's copy against A's car at the same instants (both games record the shared clock)
        truth = [(r["clock"], r["pos"]) for r in ga.records("pose") if r["id"] == car]
        drawn = [(r["clock"], r["pos"]) for r in gb.records("pose") if r["id"] == copy["id"]]
        errs = []
        j = 0
        for clock, pos in drawn:
            if clock < t0:
                continue
            while j + 1 < len(truth) and truth[j + 1][0] <= clock:
                j += 1
            if j + 1 >= len(truth):
                break
            (c0, p0), (c1, p1) = truth[j], truth[j + 1]
            k = (clock - c0) / (c1 - c0) if c1 > c0 else 0
            tx, ty = p0[0] + (p1[0] - p0[0]) * k, p0[1] + (p1[1] - p0[1]) * k
            errs.append(((pos[0] - tx) ** 2 + (pos[1] - ty) ** 2) ** 0.5)
        self.assertGreater(len(errs), 200)
        rms = (sum(e * e for e in errs) / len(errs)) ** 0.5
        print("\n      loopback slalom at 20 m/s: copy RMS %.2f m, largest %.2f m over %d frames" % (rms, max(errs), len(errs)))
        self.assertLess(rms, 2.0)
        self.assertEqual([r for r in gb.records() if r["kind"] in ("vehicle_error", "hook_error")], [])
        self.assertEqual([r for r in ga.records() if r["kind"] in ("vehicle_error", "hook_error")], [])

        # a second car is above the server's limit: refused with the toast, and gone
        second = ga.lua("return standin.spawnVehicle('pickup', {pos = {20, 0, 0.5}})")
        wait_for(lambda: [r for r in ga.records("ui") if r["event"] == "toastrMsg" and
                          r["data"]["msg"] == "The server rejected your vehicle (vehicle limit reached?)"], 15, "the toast")
        wait_for(lambda: second in [r["id"] for r in ga.records("vehicle_deleted")], 5, "the refused car deleted")

        # a reset: "Or" after 3 frames and 0.05 s, no "Zp" in between
        before = len(self.peer.received(pid_a))
        ga.lua("be:getObjectByID(%d):requestReset()" % car)
        got = wait_for(lambda: [d for via, d in self.peer.received(pid_a)[before:] if d.startswith(b"Or:")], 10, "the Or")
        self.assertTrue(got[0].startswith(b"Or:%d-0:{\"pos\":" % pid_a), got[0])

        # the copy drives like A's car: traction control off, a realistic gearbox in A's gearbox
        # mode; A backs away in R and the copy follows in R
        def copy_drivetrain():
            return gb.lua("return select(2, standin.vehicleRun(%d, \"local s = controller.mainController.getState() "
                          "return table.concat({s.mode, electrics.values.tcs, s.gearboxBehavior}, ' ')\"))" % copy["id"])
        wait_for(lambda: copy_drivetrain() == "D 0 realistic", 10, "the copy in D without traction control")
        ga.lua("return standin.vehicleRun(%d, \"standin_vehicle.driver = nil "
               "controller.mainController.setGearboxMode('R') input.event('throttle', 0.3)\")" % car)
        wait_for(lambda: copy_drivetrain() == "R 0 realistic", 10, "the copy in R")
        self.assertEqual([r for r in gb.records() if r["kind"] in ("vehicle_error", "hook_error")], [])



    def test_a_copy_driving_into_the_players_car_is_eased_and_a_reset_into_it_goes_through_a_ghost(self):
        a, ga = self.player("a")
        b, gb = self.player("b")
        pid_a = sorted(x["id"] for x in self.peer.players())[0]
        car = wait_for(lambda: (lambda i: i if i >= 0 else None)(ga.lua("return be:getPlayerVehicleID(0)")), 15,
                       "A's car")
        copy = wait_for(lambda: [r for r in gb.records("vehicle_spawned") if r["name"].startswith("dvremote_%d_0_" % pid_a)],
                        15, "the copy in B's game")[0]["id"]
        car_b = wait_for(lambda: (lambda i: i if i >= 0 else None)(gb.lua("return be:getPlayerVehicleID(0)")), 15,
                         "B's car")
        wait_for(lambda: gb.lua("return drovelin_vehicles.getPlacement() == nil"), 15, "B's placement to end")
        # A rolls off slowly; in B's game, B's car is put 15 m ahead of the copy on its way
        ga.lua("return standin.setDriver(%d, 'start', {speed = 3})" % car)
        heading = wait_for(lambda: (lambda v: v if math.hypot(v[2], v[3]) > 1 else None)(gb.lua(
            "local o = be:getObjectByID(%d) local p = o:getPosition() local vx, vy = o:getVelocityXYZ() "
            "return {p.x, p.y, vx, vy}" % copy)), 15, "the copy moving")
        x, y, vx, vy = heading

        def logged(text):
            return [r for r in gb.records("log") if text in r.get("msg", "")]
        # (B's placement may have touched A's copy already: only touches from here on count)
        touches = len(logged("touches a car"))
        k = 15 / math.hypot(vx, vy)
        gb.lua("be:getObjectByID(%d):setPosRot(%f, %f, 0.6, 0, 0, 0, 1)" % (car_b, x + vx * k, y + vy * k))
        # the copy meets B's car: the game's collision record lists them, the correction eases
        wait_for(lambda: logged("touches a car")[touches:], 20, "the touch in B's game")
        self.assertIn("(listed): correction share 0.2", logged("touches a car")[touches]["msg"])
        ga.lua("return standin.setDriver(%d, 'stop', {})" % car)
        time.sleep(1.0)
        # A resets where it stands: in B's game that pose lies in B's car, so the copy first
        # becomes a ghost, then lands
        ga.lua("be:getObjectByID(%d):requestReset()" % car)
        wait_for(lambda: [r for r in gb.records("vehicle_ghost") if r["id"] == copy and r["ghost"]], 10, "the ghost")
        self.assertEqual([r for r in gb.records("vehicle_ghost") if r["id"] == copy and not r["ghost"]], [])
        # A drives on and clears B's car: 0.25 s later the copy is solid again
        ga.lua("return standin.setDriver(%d, 'start', {speed = 8})" % car)
        wait_for(lambda: [r for r in gb.records("vehicle_ghost") if r["id"] == copy and not r["ghost"]], 15,
                 "the ghost's end")
        self.assertEqual([r for r in gb.records() if r["kind"] in ("vehicle_error", "hook_error")], [])

class OneGame(Players):
    """One player on a server without a vehicle limit."""

    def setUp(self):
        self.net = Net({"srv": {"name": "Cars"}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv"]

    def test_a_car_deleted_in_flight_send_rates_at_rest_and_revving_and_a_quiet_reset(self):
        a, ga = self.player("a")
        pid_a = self.peer.players()[0]["id"]
        # the car the mod put in when A joined: vehicle 0
        car = wait_for(lambda: (lambda i: i if i >= 0 else None)(ga.lua("return be:getPlayerVehicleID(0)")), 15,
                       "A's car")
        key = wait_for(lambda: ga.lua("return drovelin_vehicles.getServerId(%d)" % car), 10, "the server's id").encode()
        self.assertEqual(key, b"%d-0" % pid_a)
        ga.lua("extensions.load('probe_inflight')")
        # deleted in the frame its "Os" went out: the echo's id gets "Od", and the server keeps only car 0
        gone = ga.lua("local id = standin.spawnVehicle('pickup', {pos = {20, 0, 0.5}}) probe_inflight.watch = id "
                      "return id")
        wait_for(lambda: ga.lua("return probe_inflight.tmp") == 100002, 10, "the car deleted with its Os in flight")
        wait_for(lambda: [d for _, d in self.peer.received(pid_a) if d == b"Od:%d-1" % pid_a], 10, "Od for vid 1")
        wait_for(lambda: [v["vid"] for v in self.peer.get("/vehicles")["vehicles"]] == [0], 5,
                 "the server without the car")
        self.assertIsNone(ga.lua("return drovelin_vehicles.getOwn(%d)" % gone))
        # parked: one "Zp" a second once it has been at rest for 1 s
        time.sleep(3)
        t0 = time.monotonic()
        time.sleep(5)
        parked = [c for c in zp_clocks(self.peer, pid_a, key) if t0 <= c <= t0 + 5]
        self.assertIn(len(parked), range(4, 7), parked)
        # revving in neutral: standing still, throttle above 0.02, 30 a second
        ga.lua("return standin.vehicleRun(%d, \"standin_vehicle.driver = nil standin_vehicle.gear = 0 "
               "input.event('throttle', 0.6)\")" % car)
        time.sleep(1)
        t0 = time.monotonic()
        time.sleep(4)
        revving = [c for c in zp_clocks(self.peer, pid_a, key) if t0 <= c <= t0 + 4]
        self.assertIn(len(revving), range(4 * 30 - 8, 4 * 30 + 3))
        speed = ga.lua("local x, y = be:getObjectByID(%d):getVelocityXYZ() return math.sqrt(x * x + y * y)" % car)
        self.assertLess(speed, 0.05)

        # a reset: no "Zp" between the reset and its "Or", which carries the pose of a frame at least
        # 0.05 s of game time later (3 frames of physics at 60 a second)
        ga.lua("return standin.vehicleRun(%d, \"input.event('throttle', 0)\")" % car)
        before = len(self.peer.received(pid_a))
        g0 = ga.lua("be:getObjectByID(%d):requestReset() return drovelin_util.gameTime" % car)
        got = wait_for(lambda: [d for _, d in self.peer.received(pid_a)[before:] if d.startswith(b"Or:")], 10, "the Or")
        self.assertTrue(got[0].startswith(b"Or:" + key + b":{"), got[0])
        tim = float(re.search(rb'"tim":([-0-9.e]+)', got[0]).group(1))
        self.assertGreaterEqual(tim - g0, 0.05 - 1e-6)
        after = [d for _, d in self.peer.received(pid_a)[before:]]
        first_or = next(i for i, d in enumerate(after) if d.startswith(b"Or:"))
        # the game resets the car in the vehicles' step of the next frame, after the game engine's
        # update: a "Zp" of that frame (stamped a frame after g0; the car stands, so no pose lag)
        # comes before the reset; none of a later frame may come before the "Or"
        stamps = [float(re.search(rb'"tim":([-0-9.e]+)', d).group(1)) for d in after[:first_or]
                  if d.startswith(b"Zp:" + key + b":")]
        self.assertEqual([t for t in stamps if t > g0 + 0.025], [], g0)
        # the stream goes on after the "Or"
        wait_for(lambda: [d for d in [x for _, x in self.peer.received(pid_a)[before:]][first_or + 1:]
                          if d.startswith(b"Zp:" + key + b":")], 5, "Zp after the Or")
        self.assertEqual([r for r in ga.records() if r["kind"] in ("vehicle_error", "hook_error")], [])

# The model's part configurations as the game lists them; each game lists them in its own order.
BOT_CONFIGS = {
    "pickup_base": {"Type": "Traffic", "Population": 10}, "pickup_police": {"Type": "Police"},
    "pickup_taxi": {"Type": "PropTraffic", "Population": 5}, "pickup_van": {"Type": "PropTraffic", "Population": 15},
    "pickup_long": {"Type": "PropTraffic", "Population": 30},
}
# The game's paint table the bots' paints come from (each game fills it in its own order).
BOT_PAINTS = {"white": [0.9, 0.9, 0.9, 1], "red": [0.7, 0.05, 0.05, 1], "blue": [0.05, 0.15, 0.6, 1],
              "black": [0.02, 0.02, 0.02, 1], "green": [0.1, 0.5, 0.1, 1]}


class ServerBots(unittest.TestCase):
    """The server's bots (player 255, "vcf" "*") drawn in two games: the same car and paint in both, driving."""

    def setUp(self):
        self.net = Net({"srv": {"name": "Bots", "bots": [
            {"model": "pickup", "center": [0, 40, 0], "radius": 20, "speed": 10},
            {"model": "pickup", "center": [0, -40, 0], "radius": 15, "speed": 8}]}})
        self.addCleanup(self.net.close)

    def player(self, name, order):
        p = StandinPlayer(self.net, name, {"speed": 1, "loadSeconds": 0.3, "recordPoses": True})
        p.start()
        self.assertEqual(p.api("POST", "/api/play", {}), (200, {"ok": True}))
        g = p.start_game()
        wait_for(lambda: p.status()["bridge"]["modConnected"], 20, "the mod's hello")
        # the configurations in this game's own order
        g.lua("standin.state.models = {pickup = {configs = {%s}}}" % ", ".join(
            "%s = {Type = '%s'%s}" % (k, BOT_CONFIGS[k]["Type"], ", Population = %d" % BOT_CONFIGS[k]["Population"]
                                       if "Population" in BOT_CONFIGS[k] else "") for k in order))
        paints = sorted(BOT_PAINTS, reverse=order != sorted(order))
        g.lua("standin.state.paints = {pickup = {%s}}" % ", ".join(
            "%s = {baseColor = {%s}}" % (k, ", ".join(str(x) for x in BOT_PAINTS[k])) for k in paints))
        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv"}), (200, {"ok": True}))
        p.wait_state("ingame", 60)
        return p, g

    def test_each_bot_is_the_same_car_in_both_games_and_drives_its_circle(self):
        names = sorted(BOT_CONFIGS)
        _, ga = self.player("a", names)
        _, gb = self.player("b", list(reversed(names)))
        picked = {}
        for g in (ga, gb):
            copies = wait_for(lambda g=g: (lambda c: c if len(c) == 2 else None)(
                [r for r in g.records("vehicle_spawned") if r["name"].startswith("dvremote_255_")]), 20, "both bots")
            picked[g] = {r["name"].split("_")[2]: json.loads(r["config"])["partConfigFilename"] for r in copies}
        print("\n      bots drawn: %s" % picked[ga])
        self.assertEqual(picked[ga], picked[gb])
        # police cars are never picked; a bot with a text "vcf" "*" gets a part configuration
        self.assertTrue(set(picked[ga].values()) <= {"pickup_taxi", "pickup_van", "pickup_long"}, picked[ga])
        # and the same paint, three times, from the game's paint table sorted by name
        drawn = {g: {r["name"].split("_")[2]: [r.get("paint"), r.get("paint2"), r.get("paint3")]
                     for r in g.records("vehicle_spawned") if r["name"].startswith("dvremote_255_")} for g in (ga, gb)}
        self.assertEqual(drawn[ga], drawn[gb])
        keys = sorted(BOT_PAINTS)
        for vid, got in drawn[ga].items():
            want = keys[int(((int(vid) + 1) * (math.sqrt(2) - 1)) % 1 * len(keys))]
            self.assertEqual(got, [{"baseColor": BOT_PAINTS[want]}] * 3, vid)
        time.sleep(6)
        # bot 0 drives its 20 m circle at 10 m/s in both games
        for g in (ga, gb):
            copy = [r for r in g.records("vehicle_spawned") if r["name"].startswith("dvremote_255_0_")][0]["id"]
            poses = [r for r in g.records("pose") if r["id"] == copy][-60:]
            for r in poses:
                self.assertAlmostEqual(math.hypot(r["pos"][0], r["pos"][1] - 40), 20, delta=1.5)
                self.assertAlmostEqual(math.hypot(r["vel"][0], r["vel"][1]), 10, delta=1.5)
                # on the road: the stand-in's reference node is 0.6 m over the bottom of its box
                self.assertAlmostEqual(r["pos"][2], 0.6, delta=0.05)
            self.assertEqual([r for r in g.records() if r["kind"] in ("vehicle_error", "hook_error")], [])
            self.assertEqual([r for r in g.records("vehicle_teleport") if r["id"] == copy and
                              r["frame"] > poses[0]["frame"]], [])


if __name__ == "__main__":
    unittest.main()
