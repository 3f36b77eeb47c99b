#!/usr/bin/env python3
"""Two stand-in games with the real Drovelin mod on one demo server, on this machine's loopback.

A master server peer, a game server peer (with two traffic bots), and two launchers signed in as
"demo", each with its own home and a fake BeamNG.drive install whose game is the stand-in
(tools/game_standin) running the mod the launcher carries. Both launchers join; the mod puts each
player's car on a free spot; A's car drives a slalom, then a curve; B's camera follows A's car as
B's game draws it. Every few seconds it prints where A's car is and how far B's copy of it is.

    python3 tools/demo/two_games.py [--seconds N]

It needs the Linux build (scripts/run.sh or `cmake --build --preset linux`). Each launcher's UI
address is printed; Ctrl+C (or the end of --seconds) ends everything. The stand-in's car is a
planar rigid body: it shows the mod's algorithms, not soft bodies or the game's own timing.
"""
import argparse
import math
import os
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
os.environ.setdefault("DROVELIN_LAUNCHER", os.path.join(ROOT, "build", "linux", "bin", "drovelin-launcher"))
os.environ.setdefault("DROVELIN_GAME_STANDIN", os.path.join(ROOT, "build", "linux", "bin", "drovelin-game-standin"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import wait_for  # noqa: E402
from join_net import Net  # noqa: E402
from test_standin_session import StandinPlayer  # noqa: E402

BOTS = [{"model": "pickup", "center": [0, 120, 0], "radius": 40, "speed": 12},
        {"model": "pickup", "center": [-150, 0, 0], "radius": 25, "speed": 9}]


def player(net, name):
    p = StandinPlayer(net, name, {"speed": 1, "fps": 60, "loadSeconds": 0.5})
    p.start()
    print("%s's launcher: %s" % (name, p.launcher.url), flush=True)
    code, _ = p.api("POST", "/api/play", {})
    assert code == 200, "the launcher did not start the game"
    g = p.start_game()
    wait_for(lambda: p.status()["bridge"]["modConnected"], 30, "the mod's hello")
    code, _ = p.api("POST", "/api/join", {"serverId": "two"})
    assert code == 200, "the launcher did not join"
    p.wait_state("ingame", 60)
    print("%s is in the game" % name, flush=True)
    return p, g


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=float, default=0, help="end after this many seconds (0: at Ctrl+C)")
    args = ap.parse_args()
    for exe in (os.environ["DROVELIN_LAUNCHER"], os.environ["DROVELIN_GAME_STANDIN"]):
        if not os.path.exists(exe):
            sys.exit("%s is missing: build the linux preset first" % exe)
    net = Net({"two": {"name": "Drovelin Two Games", "bots": BOTS}})
    try:
        _, ga = player(net, "A")
        _, gb = player(net, "B")
        car = wait_for(lambda: (lambda i: i if i >= 0 else None)(ga.lua("return be:getPlayerVehicleID(0)")), 30,
                       "A's car")
        key = wait_for(lambda: ga.lua("return drovelin_vehicles.getServerId(%d)" % car), 30, "A's car on the server")
        copy_prefix = "dvremote_%s_" % key.replace("-", "_")
        gb.lua("standin.state.cameraFollow = '%s'" % copy_prefix)
        copy = wait_for(lambda: gb.lua("return drovelin_vehicles.getGameId('%s')" % key), 30, "A's car in B's game")
        print("A's car is %s on the server; B draws it as vehicle %d" % (key, copy), flush=True)
        plan = [("start", "speed = 20", 8), ("slalom", "speed = 20, amplitude = 0.06, period = 4", 16),
                ("curve", "speed = 25, steer = 0.03", 12), ("stop", "", 6)]
        start = time.monotonic()
        while True:
            for kind, params, seconds in plan:
                ga.lua("return standin.setDriver(%d, '%s', {%s})" % (car, kind, params))
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    time.sleep(2.5)
                    a = ga.lua("local p = be:getObjectByID(%d):getPosition() return {p.x, p.y}" % car)
                    b = gb.lua("local o = be:getObjectByID(%d) if not o then return nil end "
                               "local p = o:getPosition() return {p.x, p.y}" % copy)
                    apart = "%.2f m" % math.dist(a, b) if b else "not drawn"
                    print("  %-7s A's car at (%7.1f, %7.1f); B's copy %s from it (read a moment apart)" % (
                        kind, a[0], a[1], apart), flush=True)
                    if args.seconds and time.monotonic() - start >= args.seconds:
                        return 0
    except KeyboardInterrupt:
        return 0
    finally:
        net.close()


if __name__ == "__main__":
    sys.exit(main())
