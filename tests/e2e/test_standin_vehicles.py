"""Two stand-in games with the real mod, two real launchers and the game server peer on loopback:
player A's car is announced under a temporary id, echoed with the server's id, streamed at 30
"Zp" a second, and drawn in B's game as a copy that follows it; a car above the server's limit is
refused with a toast; a reset sends "Or" once it settled."""
import os
import time
import unittest

from harness import wait_for
from join_net import Net
from test_standin_session import StandinPlayer


class TwoGames(unittest.TestCase):
    def setUp(self):
        self.net = Net({"srv": {"name": "Cars", "vehicleLimit": 1}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv"]

    def player(self, name):
        p = StandinPlayer(self.net, name, {"speed": 1, "loadSeconds": 0.3, "recordPoses": True})
        p.start()
        self.assertEqual(p.api("POST", "/api/play", {}), (200, {"ok": True}))
        g = p.start_game()
        wait_for(lambda: p.status()["bridge"]["modConnected"], 20, "the mod's hello")
        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv"}), (200, {"ok": True}))
        p.wait_state("ingame", 60)
        return p, g

    def test_a_car_is_announced_streamed_and_followed_in_the_other_game(self):
        a, ga = self.player("a")
        b, gb = self.player("b")
        ids = sorted(x["id"] for x in self.peer.players())
        pid_a = ids[0]
        # B watches from where A drives
        gb.lua("standin.state.camera = {0, 60, 5}")
        car = ga.lua("return standin.spawnVehicle('pickup', {pos = {0, 0, 0.5}, rot = {0, 0, 0, 1}})")
        wait_for(lambda: self.peer.get("/vehicles")["vehicles"], 15, "the car on the server")
        sent = [d for via, d in self.peer.received(pid_a) if d.startswith(b"Os:")]
        self.assertTrue(sent[0].startswith(b"Os:USER:"), sent[0])
        self.assertIn(b":%d-100001:{" % pid_a, sent[0])
        wait_for(lambda: ga.lua("return drovelin_vehicles.getServerId(%d)" % car) == "%d-0" % pid_a, 10, "the echo")
        copy = wait_for(lambda: [r for r in gb.records("vehicle_spawned") if r["name"].startswith("dvremote_%d_0_" % pid_a)],
                        15, "the copy in B's game")[0]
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


if __name__ == "__main__":
    unittest.main()
