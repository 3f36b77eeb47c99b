#!/usr/bin/env python3
"""The mod's script time per frame with 1, 8 and 32 remote copies, against the stand-in's frame
without the mod, in the same run.

Each case runs the game stand-in stepped by this script (virtual time, 60 frames a second) with
the same number of vehicles: once with the carried mod steering them as other players' copies
(a probe extension hands the mod a "Zp" per copy and frame, as the bridge would), once without
the mod (the probe only moves the same vehicles' drivers). The difference per frame is the mod's
cost on this plant.

    DROVELIN_GAME_STANDIN=build/linux/bin/drovelin-game-standin python3 bench/copies_bench.py [ARCHIVE]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "game_standin"))
from standin_client import Standin  # noqa: E402

STANDIN = os.environ.get("DROVELIN_GAME_STANDIN", os.path.join(ROOT, "build", "linux", "bin", "drovelin-game-standin"))
ARCHIVE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "linux", "generated", "mod", "drovelin.zip")
FRAMES = 600

PROBE = r"""
local M = {n = 0, t = 0}
function M.onUpdate(dt)
  M.t = M.t + dt
  local v = rawget(_G, 'drovelin_vehicles')
  if not v then return end
  for i = 1, M.n do
    local x = i * 6
    local y = 20 * M.t
    v.onPacket(string.format('Zp:5-%d:{"pos":[%.3f,%.3f,0.6],"rot":[0,0,-1,0],"vel":[0,20,0],"rvel":[0,0,0],"tim":%.4f,"ping":0.05,"in":[0,0.2,0,0,0,1,4]}',
      i, x, y, M.t))
  end
end
return M
"""


def run(copies, with_mod):
    work = tempfile.mkdtemp(prefix="drovelin-copies-")
    try:
        user = os.path.join(work, "user")
        os.makedirs(os.path.join(user, "mods"))
        os.makedirs(os.path.join(user, "lua", "ge", "extensions", "probe"))
        with open(os.path.join(user, "lua", "ge", "extensions", "probe", "copies.lua"), "w") as f:
            f.write(PROBE)
        if with_mod:
            shutil.copy(ARCHIVE, os.path.join(user, "mods", "drovelin.zip"))
        record = os.path.join(work, "record.jsonl")
        conf = os.path.join(work, "config.json")
        with open(conf, "w") as f:
            json.dump({"userFolder": user, "record": record, "speed": 0, "off": ["socket"], "spawnStall": 0,
                       "level": "/levels/gridmap_v2/main.level.json"}, f)
        proc = subprocess.Popen([STANDIN, "--config", conf])
        s = Standin(record)
        try:
            s.lua("extensions.load('probe_copies')")
            s.lua("standin.state.camera = {0, 0, 5}")
            if with_mod:
                for i in range(1, copies + 1):
                    s.lua("drovelin_vehicles.onPacket('Os:USER:bob:5-%d:{\"jbm\":\"pickup\",\"vcf\":{},"
                          "\"pos\":[%d,0,0.6],\"rot\":[0,0,0,1]}')" % (i, i * 6))
                s.lua("probe_copies.n = %d" % copies)
                s.call(cmd="step", frames=copies + 60, dt=1 / 60)
                spawned = s.lua("local n = 0 for _ in pairs(standin.state.vehicles) do n = n + 1 end return n")
                assert spawned == copies, (spawned, copies)
            else:
                for i in range(1, copies + 1):
                    vid = s.lua("return standin.spawnVehicle('pickup', {pos = {%d, 0, 0.6}, vehicleName = 'car%d'})" % (i * 6, i))
                    s.lua("return standin.setDriver(%d, 'start', {speed = 20})" % vid)
                s.call(cmd="step", frames=60, dt=1 / 60)
            t0 = time.perf_counter()
            s.call(cmd="step", frames=FRAMES, dt=1 / 60)
            per_frame = (time.perf_counter() - t0) / FRAMES
            errors = [r for r in s.records() if r["kind"] in ("vehicle_error", "hook_error")]
            assert not errors, errors[:3]
            return per_frame
        finally:
            s.quit()
            proc.wait(10)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    print("mod script time per frame with remote copies, against the stand-in's frame without the mod "
          "(%d frames, same vehicles)" % FRAMES)
    for n in (1, 8, 32):
        base = min(run(n, False) for _ in range(2))
        mod = min(run(n, True) for _ in range(2))
        print("  %2d copies: frame without the mod %.3f ms, with the mod %.3f ms: the mod adds %.3f ms a frame "
              "(%.2f x the frame without it)" % (n, base * 1e3, mod * 1e3, (mod - base) * 1e3, mod / base))
    return 0


if __name__ == "__main__":
    sys.exit(main())
