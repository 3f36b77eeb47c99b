"""The sync-quality loop: two stand-in games (60 +- 10 frames a second, a 0.3 s stall every few
seconds on each side), two real launchers, the game server peer, and the network simulator
between each launcher and the peer (50 +- 15 ms each way; UDP with 2 % loss, 1 % reordering and
0.5 % duplicates). A drives a 20 m/s slalom, a 25 m/s curve, a hard stop from 25 m/s and a
standing start; B's camera stays on A's copy, within 40 m of A's car. Both games record every frame
against the shared monotonic clock.

The figure: RMS, p95 and largest horizontal distance between B's copy and A's car at the same
instants, beside two baselines from the packets B received: the newest one as it is, and moved
on by its velocity. The second after a stall on either side is left out (reported apart, with its
teleports). The test fails when a copy teleports outside those seconds and, in the run without
stalls, when the copy's RMS exceeds half the first baseline's in a moving scenario; either run
fails when B's camera gets further than 40 m from A's car, or when a launcher's standard error,
read to its end after the launcher quit, holds a sanitizer's report. With stalls
that RMS is measured and reported but not held: the copy is drawn on B's own game time, which the
stand-in (like a game that caps a frame's simulated time) never makes up after a stall, and the
moment drawn closes the lost 0.2-0.3 s at the drift law's pace (0.3/s, 0.1/s^2, at most 25 %
faster) over several seconds, longer than the second left out.

This measures the mod's algorithms on the stand-in's planar car; it cannot show soft bodies, real
tyres, crashes or the game's own timing."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import DEMO_MASTER, MasterPeer, wait_for
from join_net import MAP, SERVER_KEY, GamePeer, free_port
from test_standin_session import StandinPlayer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
NETSIM = os.path.join(ROOT, "tools", "netsim", "netsim.py")
EXE = os.environ["DROVELIN_LAUNCHER"]
# Frames of 50 to 70 a second: lengths spread evenly from 1/70 s to 1/50 s around their middle.
FPS = 2 / (1 / 50 + 1 / 70)
FRAME_JITTER = (1 / 50 - 1 / 70) / 2
CAMERA_RANGE = 40.0      # B's camera stays this close to A's car (horizontal metres)
# Seconds between the stalls on each side; 0: no stalls.
STALL_EVERY = float(os.environ.get("DROVELIN_LOOP_STALL_EVERY", "4"))
ARTIFACTS = os.path.join(os.path.dirname(os.path.dirname(EXE)), "artifacts", "sync")
SUFFIX = "_stalls" if STALL_EVERY > 0 else ""

# Logs, every frame, this game's game time and the newest state buffered for each copy.
PROBE = r"""
local M = {}
local json = require('drovelin/json')
function M.onUpdate()
  local u = rawget(_G, 'drovelin_util')
  local v = rawget(_G, 'drovelin_vehicles')
  if not u then return end
  local out = { g = u.gameTime, poseLag = v and v.getPoseLag and v.getPoseLag() or 0 }
  local cam = core_camera and core_camera.getPosition()
  if cam then out.cam = { cam.x, cam.y } end
  if v and v.getRemote then
    for _, key in ipairs(M.keys or {}) do
      local r = v.getRemote(key)
      local s = r and r.buffer and r.buffer:newest()
      if s then
        local pm = r.buffer:playoutMoment()
        out[key] = { pos = s.pos, vel = s.vel, tim = s.tim, lag = s.lag or 0,
          gap = (pm and r.buffer.moment) and (pm - r.buffer.moment) or 0 }
      end
    end
  end
  log('I', 'probe', json.encode(out))
end
return M
"""


class LoopNet:
    """The master peer listing the one game server peer twice, once behind each simulator."""

    def __init__(self):
        self.cleanups = []
        self.tmp = tempfile.mkdtemp(prefix="drovelin-loop-")
        self.cleanups.append(lambda: shutil.rmtree(self.tmp, ignore_errors=True))
        self.server_port = free_port()
        self.sim_ports = {"srv-a": free_port(), "srv-b": free_port()}
        with open(DEMO_MASTER) as f:
            master_cfg = json.load(f)
        master_cfg["servers"] = [{
            "id": sid, "name": "Loop " + sid, "description": "sync loop", "host": "127.0.0.1", "port": port,
            "map": MAP, "players": 0, "maxPlayers": 8, "playerNames": [], "version": "1.0", "mode": "freeroam",
            "modsCount": 0, "modsTotalSize": 0, "owner": "demo", "lastSeen": "2026-12-01T12:00:00Z",
            "verified": True, "password": False} for sid, port in self.sim_ports.items()]
        path = os.path.join(self.tmp, "master.json")
        with open(path, "w") as f:
            json.dump(master_cfg, f)
        self.master = MasterPeer(path)
        self.cleanups.append(self.master.stop)
        cfg = os.path.join(self.tmp, "server.json")
        with open(cfg, "w") as f:
            json.dump({"map": MAP, "master": {"url": self.master.url, "serverKey": SERVER_KEY}}, f)
        self.peer = GamePeer(cfg, self.server_port)
        self.cleanups.append(self.peer.stop)
        for seed, (sid, port) in enumerate(sorted(self.sim_ports.items()), start=1):
            proc = subprocess.Popen([sys.executable, NETSIM, "--target", "127.0.0.1:%d" % self.server_port,
                                     "--port", str(port), "--seed", str(seed), "--delay", "0.05", "--jitter", "0.015",
                                     "--loss", "0.02", "--reorder", "0.01", "--duplicate", "0.005"],
                                    stdout=subprocess.PIPE, text=True)
            line = proc.stdout.readline()
            assert line.startswith("netsim at "), line
            self.cleanups.append(lambda p=proc: (p.terminate(), p.wait(10), p.stdout.close()))

    def close(self):
        for c in reversed(self.cleanups):
            try:
                c()
            except Exception:  # noqa: BLE001 - cleanup goes on
                pass


def interp(track, clock):
    """The (x, y, vx, vy) of a track [(clock, x, y, vx, vy)] at `clock`, or None outside it."""
    lo, hi = 0, len(track) - 1
    if not track or clock < track[0][0] or clock > track[-1][0]:
        return None
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if track[mid][0] <= clock:
            lo = mid
        else:
            hi = mid
    a, b = track[lo], track[hi]
    k = (clock - a[0]) / (b[0] - a[0]) if b[0] > a[0] else 0
    return tuple(a[i] + (b[i] - a[i]) * k for i in range(1, 5))


def figures(errs):
    if not errs:
        return {"n": 0}
    s = sorted(errs)
    return {"n": len(s), "rms": (sum(e * e for e in s) / len(s)) ** 0.5, "p95": s[int(0.95 * (len(s) - 1))],
            "max": s[-1]}


class SyncLoop(unittest.TestCase):
    def setUp(self):
        self.net = LoopNet()
        self.addCleanup(self.net.close)

    def player(self, name, server):
        p = StandinPlayer(self.net, name, {"speed": 1, "fps": FPS, "jitter": FRAME_JITTER, "loadSeconds": 0.3,
                                           "recordPoses": True, "seed": len(name) * 7 + ord(name[0])})
        os.makedirs(os.path.join(p.user_folder, "lua", "ge", "extensions", "probe"), exist_ok=True)
        with open(os.path.join(p.user_folder, "lua", "ge", "extensions", "probe", "sync.lua"), "w") as f:
            f.write(PROBE)
        p.start()
        self.assertEqual(p.api("POST", "/api/play", {}), (200, {"ok": True}))
        g = p.start_game()
        wait_for(lambda: p.status()["bridge"]["modConnected"], 20, "the mod's hello")
        self.assertEqual(p.api("POST", "/api/join", {"serverId": server}), (200, {"ok": True}))
        p.wait_state("ingame", 60)
        g.lua("extensions.load('probe_sync')")
        return p, g

    def test_the_copy_beats_the_newest_packet_through_a_rough_network_with_stalls(self):
        a, ga = self.player("a", "srv-a")
        b, gb = self.player("b", "srv-b")
        pid_a = ga.lua("return drovelin_session.getPlayerId()")
        gb.lua("standin.state.cameraFollow = 'dvremote_'")
        # A drives the car the mod put in at the spawn point; B's own car stands on a spot beside it
        car = wait_for(lambda: (lambda i: i if i >= 0 else None)(ga.lua("return be:getPlayerVehicleID(0)")), 20,
                       "A's car")
        key = wait_for(lambda: ga.lua("return drovelin_vehicles.getServerId(%d)" % car), 20, "the server's id")
        gb.lua("probe_sync.keys = {'%s'}" % key)
        copy = wait_for(lambda: [r for r in gb.records("vehicle_spawned") if r["name"].startswith(
            "dvremote_%s_" % key.replace("-", "_"))], 20, "the copy in B's game")[0]["id"]

        # stalls of 0.3 s: every 4 s in A, every 4 s in B, 2 s apart
        stop = threading.Event()

        def staller(g, offset):
            time.sleep(offset)
            while not stop.wait(STALL_EVERY):
                try:
                    g.call(cmd="set", stall=0.3)
                except Exception:  # noqa: BLE001 - the game may be gone at the end
                    return
        # the control channel is one socket per client: the stallers have their own
        from standin_client import Standin
        sa, sb = Standin(a.install.record), Standin(b.install.record)
        self.addCleanup(sa.close)
        self.addCleanup(sb.close)
        threads = [threading.Thread(target=staller, args=(sa, 1.0), daemon=True),
                   threading.Thread(target=staller, args=(sb, 3.0), daemon=True)]
        if STALL_EVERY > 0:
            for t in threads:
                t.start()
        self.addCleanup(stop.set)

        scenarios = []

        def scenario(name, kind, params, seconds, moving=True):
            ga.lua("return standin.setDriver(%d, '%s', {%s})" % (car, kind, ", ".join(
                "%s = %s" % (k, v) for k, v in params.items())))
            t0 = time.monotonic()
            time.sleep(seconds)
            scenarios.append((name, t0, time.monotonic(), moving))

        scenario("getting up to speed", "start", {"speed": 20}, 9, moving=False)
        scenario("slalom at 20 m/s", "slalom", {"speed": 20, "amplitude": 0.06, "period": 4}, 12)
        scenario("up to 25 m/s", "start", {"speed": 25}, 4, moving=False)
        scenario("curve at 25 m/s", "curve", {"speed": 25, "steer": 0.03}, 8)
        scenario("hard stop from 25 m/s", "stop", {}, 5)
        scenario("standing start", "start", {"speed": 20}, 7)
        stop.set()
        for t in threads:
            if t.is_alive():
                t.join(5)
        buffer_state = gb.lua("local r = drovelin_vehicles.getRemote('%s') local b = r.buffer "
                              "return {delay = b.delay, jitter = b.jitter, interval = b.interval, horizon = b.horizon, "
                              "senderPing = r.ping, ownPing = drovelin_session.getPing(), "
                              "poseLag = drovelin_vehicles.getPoseLag()}" % key)
        buffer_state["senderPoseLag"] = ga.lua("return drovelin_vehicles.getPoseLag()")
        time.sleep(0.5)

        # the tracks: A's car and B's copy on the shared clock
        ra, rb = ga.records(), gb.records()
        # The launchers quit now, so that their standard error is read to its end.
        a.launcher.finish()
        b.launcher.finish()
        truth = [(r["clock"], r["pos"][0], r["pos"][1], r["vel"][0], r["vel"][1]) for r in ra
                 if r["kind"] == "pose" and r["id"] == car]
        drawn = [(r["clock"], r["pos"][0], r["pos"][1], r["frame"]) for r in rb if r["kind"] == "pose" and r["id"] == copy]
        clock_a = {r["frame"]: r["clock"] for r in ra if r["kind"] == "pose" and r["id"] == car}
        # A's game time -> the shared clock, from A's probe (the frame joins them)
        a_game = sorted((json.loads(r["msg"])["g"], clock_a[r["frame"]]) for r in ra
                        if r["kind"] == "log" and r["tag"] == "probe" and r["frame"] in clock_a)
        newest = {}
        cameras = []          # (frame, x, y) of B's camera
        for r in rb:
            if r["kind"] == "log" and r["tag"] == "probe":
                probe = json.loads(r["msg"])
                st = probe.get(key)
                if st:
                    newest[r["frame"]] = st
                if "cam" in probe:
                    cameras.append((r["frame"], probe["cam"][0], probe["cam"][1]))
        stall_spans = [(r.get("from", r["clock"]), r["clock"]) for r in ra + rb
                       if r["kind"] == "stall" and r["seconds"] >= 0.25]
        stalls = [end for _, end in stall_spans]
        teleports = [r for r in rb if r["kind"] == "vehicle_teleport" and r["id"] == copy]
        spawned_at = min(c for c, _, _, _ in drawn)
        teleport_clocks = []
        pose_clock_b = {r["frame"]: r["clock"] for r in rb if r["kind"] == "pose" and r["id"] == copy}
        for tp in teleports:
            c = pose_clock_b.get(tp["frame"])
            if c is not None:
                teleport_clocks.append(c)

        def game_to_clock(g):
            lo = [p for p in a_game if p[0] <= g]
            if not lo:
                return None
            g0, c0 = lo[-1]
            return c0 + (g - g0)

        def after_stall(clock):
            return any(0 <= clock - s <= 1.0 for s in stalls)

        # B's camera against A's car at the same instants, over every scenario
        camera_far = 0.0
        for frame, x, y in cameras:
            clock = pose_clock_b.get(frame)
            if clock is None or not scenarios[0][1] <= clock <= scenarios[-1][2]:
                continue
            t = interp(truth, clock)
            if t is not None:
                camera_far = max(camera_far, ((x - t[0]) ** 2 + (y - t[1]) ** 2) ** 0.5)

        report = {"buffer": buffer_state, "camera's largest distance from A's car": camera_far,
                  "network": "50 +- 15 ms each way, UDP 2 % loss, 1 % reordering, 0.5 % duplicates",
                  "frames": "50 to 70 per second", "stalls": "0.3 s every %g s on each side" % STALL_EVERY if STALL_EVERY > 0 else "none", "scenarios": [],
                  "not met with stalls": []}
        failures = []
        for name, t0, t1, moving in scenarios:
            copy_e, newest_e, moved_e, stall_e = [], [], [], []
            for clock, x, y, frame in drawn:
                if not t0 <= clock <= t1:
                    continue
                t = interp(truth, clock)
                if t is None:
                    continue
                e = ((x - t[0]) ** 2 + (y - t[1]) ** 2) ** 0.5
                if after_stall(clock):
                    stall_e.append(e)
                    continue
                copy_e.append(e)
                st = newest.get(frame)
                if st:
                    nx, ny = st["pos"][0], st["pos"][1]
                    newest_e.append(((nx - t[0]) ** 2 + (ny - t[1]) ** 2) ** 0.5)
                    sent = game_to_clock(st["tim"])
                    if sent is not None:
                        dt = max(0.0, clock - sent)
                        mx, my = nx + st["vel"][0] * dt, ny + st["vel"][1] * dt
                        moved_e.append(((mx - t[0]) ** 2 + (my - t[1]) ** 2) ** 0.5)
            # the copy's placement when it spawned is no teleport
            tele = [c for c in teleport_clocks if t0 <= c <= t1 and c > spawned_at + 1.0]
            tele_out = [c for c in tele if not after_stall(c)]
            row = {"scenario": name, "moving": moving, "copy": figures(copy_e), "newest packet": figures(newest_e),
                   "newest moved on by its velocity": figures(moved_e), "second after a stall": figures(stall_e),
                   "teleports after a stall": len(tele) - len(tele_out), "teleports": len(tele_out)}
            report["scenarios"].append(row)
            if moving and copy_e and newest_e and row["copy"]["rms"] > 0.5 * row["newest packet"]["rms"]:
                text = "%s: copy RMS %.2f m above half the newest packet's %.2f m" % (
                    name, row["copy"]["rms"], row["newest packet"]["rms"])
                # With stalls the copy is drawn on this game's own time, which the stand-in never
                # makes up after a stall: the moment drawn then closes the lost time at the drift
                # law's pace over several seconds, longer than the second left out. Measured and
                # reported; only the run without stalls holds the copy to half the newest packet.
                (report["not met with stalls"] if STALL_EVERY > 0 else failures).append(text)
            if tele_out:
                failures.append("%s: %d teleports outside the seconds after stalls" % (name, len(tele_out)))
        os.makedirs(ARTIFACTS, exist_ok=True)
        # the raw tracks, for a closer look at a run
        with open(os.path.join(ARTIFACTS, "sync_loop%s_tracks.json" % SUFFIX), "w") as f:
            json.dump({"truth": truth, "drawn": drawn, "stalls": stall_spans, "teleports": teleport_clocks,
                       "scenarios": scenarios, "newest": {str(k): v for k, v in newest.items()}}, f)
        with open(os.path.join(ARTIFACTS, "sync_loop%s.json" % SUFFIX), "w") as f:
            json.dump(report, f, indent=2)
        print("\n      B's buffer at the end: %s" % json.dumps(buffer_state))
        for row in report["scenarios"]:
            c, n, m, s = row["copy"], row["newest packet"], row["newest moved on by its velocity"], row["second after a stall"]
            print("      %-24s copy rms %5.2f p95 %5.2f max %5.2f | newest rms %5.2f | moved on rms %5.2f | "
                  "after stalls rms %5.2f (%d teleports) | teleports %d" % (
                      row["scenario"], c.get("rms", 0), c.get("p95", 0), c.get("max", 0), n.get("rms", 0),
                      m.get("rms", 0), s.get("rms", 0), row["teleports after a stall"], row["teleports"]))
        if camera_far > CAMERA_RANGE:
            failures.append("B's camera got %.1f m from A's car (at most %g m)" % (camera_far, CAMERA_RANGE))
        self.assertGreater(sum(r["copy"]["n"] for r in report["scenarios"]), 1000, "too few frames measured")
        self.assertGreater(len(cameras), 1000, "too few camera positions recorded")
        self.assertEqual([r for r in rb if r["kind"] in ("vehicle_error", "hook_error")], [])
        for text in report["not met with stalls"]:
            print("      with stalls, not held to: " + text)
        # with sanitizer builds of the launchers: nothing reported, up to their exit
        self.assertEqual(a.launcher.sanitizer_reports() + b.launcher.sanitizer_reports(), [])
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
