"""The real mod in the game stand-in against the real launcher: the launcher installs its carried
archive, starts the fake game, the stand-in mounts the archive and the mod connects with the
hint's secret; a stale secret is refused and accepted once the hint is right again; warnings reach
launcher.log within the mod's budget; a launcher that goes away leaves the mod retrying."""
import json
import os
import shutil
import signal
import socket
import sys
import time
import unittest

from harness import Home, Launcher, wait_for

EXE = os.environ["DROVELIN_LAUNCHER"]
STANDIN = os.environ["DROVELIN_GAME_STANDIN"]
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "game_standin"))
from fake_install import make_fake_install  # noqa: E402
from standin_client import Standin, read_record  # noqa: E402
import subprocess  # noqa: E402

# The mod's extensions in their load order.
MOD_EXTENSIONS = ["drovelin_util", "drovelin_bridge", "drovelin_mods", "drovelin_events", "drovelin_chat",
                  "drovelin_vehicles", "drovelin_session", "drovelin_voice", "drovelin_moderation", "drovelin_roads",
                  "drovelin_nametags", "drovelin_solo", "drovelin_ui"]
ARCHIVE = os.path.join(os.path.dirname(os.path.dirname(EXE)), "generated", "mod", "drovelin.zip")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StandinCase(unittest.TestCase):
    """A private home, a user folder and a bridge port; the launcher and stand-in helpers."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.user = os.path.join(self.home.root, "user")
        os.makedirs(self.user)
        self.bridge_port = free_port()

    def launcher(self, install=None):
        os.makedirs(self.home.data, exist_ok=True)
        settings = {"userFolder": self.user}
        if install:
            settings["installDir"] = install
        with open(self.home.path("launcher.json"), "w") as f:
            json.dump(settings, f)
        l = Launcher(EXE, self.home, env=self.home.env(DROVELIN_BRIDGE_PORT=str(self.bridge_port)))
        self.addCleanup(l.kill)
        return l

    def standin(self, config):
        """The stand-in started by the test itself (not through the launcher)."""
        conf = dict(config)
        conf["userFolder"] = self.user
        conf["record"] = os.path.join(self.home.root, "standin-%d.jsonl" % time.monotonic_ns())
        path = conf["record"] + ".config"
        with open(path, "w") as f:
            json.dump(conf, f)
        proc = subprocess.Popen([STANDIN, "--config", path], stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_process, proc)
        s = Standin(conf["record"])
        self.addCleanup(s.quit)
        return s

    @staticmethod
    def stop_process(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc.stderr:
            proc.stderr.close()

    def status(self, l):
        code, st = l.api("GET", "/api/status")
        self.assertEqual(code, 200)
        return st

    def hint(self):
        with open(os.path.join(self.user, "settings", "drovelin", "bridge.json")) as f:
            return json.load(f)

class ModInStandin(StandinCase):
    def test_the_launchers_game_start_runs_the_installed_mod_which_connects(self):
        install = os.path.join(self.home.root, "BeamNG.drive")
        fake = make_fake_install(install, self.user, STANDIN, config={"speed": 1})
        l = self.launcher(install)
        self.assertEqual(l.api("POST", "/api/play", body={}), (200, {"ok": True}))
        s = Standin(fake.record)
        self.addCleanup(s.quit)
        # the pid is the stand-in's own: it runs under the game's name
        with open("/proc/%d/cmdline" % s.pid, "rb") as f:
            self.assertEqual(f.read().split(b"\0")[0].decode(), fake.exe)
        st = wait_for(lambda: (lambda st: st if st["bridge"]["modConnected"] else None)(self.status(l)),
                      timeout=20, what="the mod's hello")
        self.assertEqual(st["bridge"]["modVersion"], "1.0.0")
        self.assertEqual(st["bridge"]["gameVersion"], "0.34.2.0.17000")
        # the launcher installed the very bytes it carries, and the stand-in mounted them
        with open(os.path.join(self.user, "mods", "drovelin.zip"), "rb") as a, open(ARCHIVE, "rb") as b:
            self.assertEqual(a.read(), b.read())
        mounted = s.records("mounted")
        self.assertEqual([(m["path"], m["name"]) for m in mounted], [("/mods/drovelin.zip", "drovelin")])
        with open(os.path.join(self.user, "mods", "db.json")) as f:
            self.assertIs(json.load(f)["mods"]["drovelin"]["active"], True)
        self.assertEqual([r["name"] for r in s.records("extension_loaded")], MOD_EXTENSIONS)
        self.assertIn(("I", "bridge connected to launcher at 127.0.0.1:%d" % self.bridge_port), s.logs())
        self.assertEqual(s.records("hook_error"), [])
        self.assertIn("bridge: mod hello (mod 1.0.0, game 0.34.2.0.17000)", l.log_text())
        # the mod received the launcher's hello and state
        wait_for(lambda: s.lua("return drovelin_bridge.getStats().received") >= 2, timeout=10,
                 what="the launcher's hello and state in the mod")

    def test_a_stale_secret_is_refused_then_accepted_once_the_hint_is_right(self):
        l = self.launcher()
        hint = wait_for(lambda: os.path.exists(os.path.join(self.user, "settings", "drovelin", "bridge.json"))
                        and self.hint(), what="the hint")
        stale = dict(hint, secret=("0" if hint["secret"][0] != "0" else "1") + hint["secret"][1:])
        path = os.path.join(self.user, "settings", "drovelin", "bridge.json")
        with open(path, "w") as f:
            json.dump(stale, f)
        s = self.standin({"speed": 4})
        reason = ("the Drovelin launcher refused this connection: the secret in settings/drovelin/bridge.json does "
                  "not match (was the launcher restarted?)")
        wait_for(lambda: ("W", reason) in s.logs(), timeout=20, what="the refusal")
        wait_for(lambda: "wrong secret" in l.log_text(), what="the launcher's refusal line")
        self.assertFalse(self.status(l)["bridge"]["modConnected"])
        with open(path, "w") as f:
            json.dump(hint, f)
        wait_for(lambda: self.status(l)["bridge"]["modConnected"], timeout=20, what="the accepted hello")
        accepted = ("I", "the launcher accepted this game at 127.0.0.1:%d" % self.bridge_port)
        wait_for(lambda: accepted in s.logs(), timeout=10, what="the mod's acceptance line")
        logs = s.logs()
        self.assertEqual(logs.count(("W", reason)), 1, "refusal logged once")
        self.assertEqual(logs.count(accepted), 1)
        # attempts after the refusal came 5 s of game time apart
        tcp = [r["t"] for r in s.records("socket")]
        gaps = [b - a for a, b in zip(tcp, tcp[1:])]
        self.assertTrue(gaps and all(4.9 <= g <= 5.2 for g in gaps), gaps)

    def test_warnings_reach_the_launcher_log_within_the_budget(self):
        l = self.launcher()
        wait_for(lambda: os.path.exists(os.path.join(self.user, "settings", "drovelin", "bridge.json")), what="hint")
        s = self.standin({"speed": 1})
        wait_for(lambda: self.status(l)["bridge"]["modConnected"], timeout=20, what="the hello")
        s.lua("for i = 1, 25 do drovelin_util.log('W', 'budget check ' .. i) end")
        wait_for(lambda: "budget check 20" in l.log_text(), timeout=10, what="the forwarded warnings")
        time.sleep(0.5)
        lines = [x for x in l.log_text().splitlines() if "[game] budget check" in x]
        self.assertEqual(len(lines), 20, lines)
        self.assertEqual([x.split(" ", 2)[2] for x in lines], ["[W] [game] budget check %d" % i for i in range(1, 21)])

    def test_a_launcher_that_goes_away_leaves_the_mod_retrying_every_2_s(self):
        l = self.launcher()
        wait_for(lambda: os.path.exists(os.path.join(self.user, "settings", "drovelin", "bridge.json")), what="hint")
        s = self.standin({"speed": 4})
        wait_for(lambda: self.status(l)["bridge"]["modConnected"], timeout=20, what="the hello")
        before = len(s.records("socket"))
        l.proc.send_signal(signal.SIGKILL)
        l.proc.wait()
        wait_for(lambda: any(m.startswith("bridge disconnected: ") for _, m in s.logs()), timeout=10,
                 what="the disconnection")
        wait_for(lambda: len(s.records("socket")) >= before + 3, timeout=10, what="three more attempts")
        tcp = [r["t"] for r in s.records("socket")][before:]
        gaps = [b - a for a, b in zip(tcp, tcp[1:])]
        self.assertTrue(all(1.95 <= g <= 2.1 for g in gaps), gaps)
        self.assertEqual(sum(1 for _, m in s.logs() if m.startswith("bridge disconnected")), 1)
        self.assertIn(s.lua("return drovelin_bridge.getState()"), ("disconnected", "connecting"))


class StandinTime(StandinCase):
    """The mod's clocks under the stand-in's virtual time, frames stepped by the test; no launcher."""

    def standin_with_mod(self, config):
        os.makedirs(os.path.join(self.user, "mods"))
        shutil.copy(ARCHIVE, os.path.join(self.user, "mods", "drovelin.zip"))
        return self.standin(dict(config, speed=0))

    def test_stalls_and_a_stray_high_resolution_clock(self):
        s = self.standin_with_mod({})
        times = []
        for _ in range(30):
            s.call(cmd="step", frames=60)
            times.append(s.lua("return drovelin_util.realTime"))
        # os.clockhp() 15 % fast for two 10 s windows: one "W" line, then the clock uses dtRaw
        s.call(cmd="set", clockhpScale=1.15)
        for _ in range(30):
            s.call(cmd="step", frames=60)
            times.append(s.lua("return drovelin_util.realTime"))
        stray = [m for lvl, m in s.logs() if m.startswith("os.clockhp() counted")]
        self.assertEqual(len(stray), 1, stray)
        self.assertRegex(stray[0], r"^os\.clockhp\(\) counted 11\.\d s while the frames took 10\.0 s, twice in a "
                                   r"row: the clock uses dtRaw$")
        self.assertIn(("W", stray[0]), s.logs())
        # a stall of 1.5 s: logged once, after 10 s, with what the game passed of it
        s.call(cmd="set", stall=1.5)
        for _ in range(15):
            s.call(cmd="step", frames=60)
            times.append(s.lua("return drovelin_util.realTime"))
        stalls = [m for _, m in s.logs() if m.startswith("a frame took")]
        self.assertEqual(len(stalls), 1, stalls)
        self.assertRegex(stalls[0], r"^a frame took 1\.5\d s; the game passed 0\.\d\d s of it at once, \d\.\d\d s over "
                                    r"the next 2 s and \d+\.\d\d s over the next 10 s$")
        self.assertEqual(times, sorted(times), "realTime went back")
        self.assertEqual(s.records("hook_error"), [])

    def test_switched_off_services_are_skipped(self):
        s = self.standin_with_mod({"off": ["socket", "os.clockhp", "guihooks", "beamng_versiond", "simTimeAuthority"]})
        s.call(cmd="step", frames=600)
        self.assertEqual(s.lua("return drovelin_bridge.getState()"), "disconnected")
        self.assertEqual(s.lua("return drovelin_util.gameVersion()"), "0.34.2")
        self.assertEqual(s.lua("return drovelin_util.toast('info', 'x')"), False)
        self.assertGreater(s.lua("return drovelin_util.realTime"), 9.5)
        self.assertEqual(s.records("hook_error"), [])
        self.assertEqual(s.records("socket"), [])
        # the entry point again: nothing is loaded twice
        s.lua("standin.mountAll()")
        s.lua("local f = assert(loadstring(readFile('/scripts/drovelin/modScript.lua'))) f()")
        self.assertEqual([r["name"] for r in s.records("extension_loaded")], MOD_EXTENSIONS)
        # a level change keeps the manual extensions
        s.lua("standin.changeLevel('/levels/gridmap_v2/info.json')")
        self.assertEqual(s.records("extension_unloaded"), [])

    def test_extension_loader_dependencies_hooks_and_level_changes(self):
        ext = os.path.join(self.user, "lua", "ge", "extensions", "probe")
        os.makedirs(ext)
        with open(os.path.join(ext, "first.lua"), "w") as f:
            f.write("local M = {dependencies = {'probe_second'}}\n"
                    "M.seen = {}\n"
                    "function M.onUpdate() M.seen[#M.seen + 1] = 'first' end\n"
                    "function M.onClientStartMission(path) M.mission = path end\n"
                    "return M\n")
        with open(os.path.join(ext, "second.lua"), "w") as f:
            f.write("local M = {}\n"
                    "function M.onUpdate() local s = probe_first and probe_first.seen\n"
                    "  if s then s[#s + 1] = 'second' end end\n"
                    "return M\n")
        s = self.standin_with_mod({})
        s.lua("extensions.load('probe_first')")
        self.assertEqual([r["name"] for r in s.records("extension_loaded")],
                         MOD_EXTENSIONS + ["probe_second", "probe_first"])
        s.call(cmd="step", frames=2)
        # a dependency updates before the extension that needs it
        self.assertEqual(s.lua("return probe_first.seen"), ["second", "first", "second", "first"])
        s.lua("standin.changeLevel('/levels/gridmap_v2/info.json')")
        self.assertEqual(sorted(r["name"] for r in s.records("extension_unloaded")), ["probe_first", "probe_second"])
        self.assertEqual(s.lua("return {extensions.isExtensionLoaded('drovelin_util'), "
                               "extensions.isExtensionLoaded('drovelin_bridge'), "
                               "extensions.isExtensionLoaded('probe_first')}"), [True, True, False])
        # a missing extension: the loader raises, the entry point's way of loading logs and goes on
        ok = s.lua("return (pcall(extensions.load, 'probe_missing'))")
        self.assertIs(ok, False)


class StandinVehicles(StandinCase):
    """The stand-in's vehicles under virtual time: each in a Lua state of its own, a planar car
    driven by its inputs, and the mod's per-vehicle extension reporting through code text."""

    def standin_with_mod(self, config):
        os.makedirs(os.path.join(self.user, "mods"))
        shutil.copy(ARCHIVE, os.path.join(self.user, "mods", "drovelin.zip"))
        return self.standin(dict(config, speed=0, off=["socket"], level="/levels/gridmap_v2/main.level.json"))

    def state(self, s, vid):
        return s.lua("local v = be:getObjectByID(%d) local p = v:getPosition() local vx, vy = v:getVelocityXYZ() "
                     "return {p.x, p.y, math.sqrt(vx * vx + vy * vy)}" % vid)

    def test_a_car_drives_stops_and_reports_through_its_own_state(self):
        s = self.standin_with_mod({})
        s.call(cmd="step", frames=5)
        vid = s.lua("return standin.spawnVehicle('pickup', {pos = {0, 0, 0.5}, rot = {0, 0, 0, 1}})")
        # the spawn turned the rotation by (0, 0, 1, 0): the car faces +y
        s.lua("return standin.setDriver(%d, 'start', {speed = 25})" % vid)
        s.call(cmd="step", frames=60 * 14, dt=1 / 60)
        x, y, speed = self.state(s, vid)
        self.assertAlmostEqual(x, 0, places=3)
        self.assertGreater(y, 150)
        self.assertTrue(24 <= speed <= 26.5, speed)
        # a hard stop from 25 m/s: the grip limit decides the distance (about v^2 / 2 g)
        s.lua("return standin.setDriver(%d, 'stop', {})" % vid)
        s.call(cmd="step", frames=60 * 6, dt=1 / 60)
        x2, y2, speed2 = self.state(s, vid)
        self.assertEqual(speed2, 0)
        self.assertTrue(25 <= y2 - y <= 45, y2 - y)
        # a curve at 20 m/s stays under the grip limit: the radius is about v^2 / a and stable
        s.lua("return standin.setDriver(%d, 'slalom', {speed = 20, amplitude = 0.05, period = 1000})" % vid)
        s.call(cmd="step", frames=60 * 10, dt=1 / 60)
        self.assertTrue(19 <= self.state(s, vid)[2] <= 21, self.state(s, vid))
        # the vehicle's state is its own: the game engine's globals are not there
        self.assertEqual(s.lua("local ok, r = standin.vehicleRun(%d, 'return tostring(drovelin_util)') return r" % vid),
                         "nil")
        # the mod took it as an own car; its per-vehicle extension reported the configuration
        # and the inputs as code text, run by the game engine
        own = s.lua("local o = drovelin_vehicles.getOwn(%d) return {o.model, o.cfg ~= nil, o.inputs and o.inputs.g}" % vid)
        self.assertEqual(own, ["pickup", True, 1])
        self.assertEqual([r for r in s.records() if r["kind"] in ("vehicle_error", "hook_error")], [])
        spawned = s.records("vehicle_spawned")
        self.assertEqual([(r["id"], r["model"]) for r in spawned], [(vid, "pickup")])
        # a spawn stalls the game: the frame after it was longer
        self.assertIn(0.05, [r["seconds"] for r in s.records("stall")])

    def test_scripts_after_physics_and_a_deleted_car(self):
        s = self.standin_with_mod({"scriptsAfterPhysics": True})
        vid = s.lua("return standin.spawnVehicle('pickup', {pos = {0, 0, 0.5}})")
        s.call(cmd="step", frames=10)
        s.lua("be:getObjectByID(%d):delete()" % vid)
        s.call(cmd="step", frames=2)
        self.assertIsNone(s.lua("return be:getObjectByID(%d)" % vid))
        self.assertEqual([r["id"] for r in s.records("vehicle_deleted")], [vid])
        self.assertIsNone(s.lua("return drovelin_vehicles.getOwn(%d)" % vid))

    def test_collision_records_boxes_damage_and_ghosts(self):
        s = self.standin_with_mod({})
        a = s.lua("return standin.spawnVehicle('pickup', {pos = {0, 0, 0.6}, rot = {0, 0, 0, 1}})")
        b = s.lua("return standin.spawnVehicle('pickup', {pos = {0.5, 15, 0.6}, rot = {0, 0, 0, 1}})")
        s.call(cmd="step", frames=2, dt=1 / 60)
        # the box: 1.9 by 4.6 by 1.5 m around the car, its long axis along the car (+y here)
        box = s.lua("local o = be:getObjectByID(%d):getSpawnWorldOOBB() local c, h, f = o:getCenter(), "
                    "o:getHalfExtents(), o:getAxis(1) return {c.x, c.y, c.z, h.x, h.y, h.z, f.x, f.y}" % b)
        for got, want in zip(box, [0.5, 15, 0.75, 0.95, 2.3, 0.75, 0, 1]):
            self.assertAlmostEqual(got, want, places=4)
        self.assertEqual(s.lua("return next(map.objects[%d].objectCollisions) == nil" % a), True)
        # A drives into B, which stands: listed both ways, and both damaged by the closing speed
        s.lua("return standin.setDriver(%d, 'start', {speed = 8})" % a)
        for _ in range(60 * 6):
            s.call(cmd="step", frames=1, dt=1 / 60)
            if s.records("collision"):
                break
        hit = s.records("collision")
        self.assertEqual([(r["a"], r["b"]) for r in hit], [(a, b)])
        self.assertGreater(hit[0]["speed"], 1)
        self.assertEqual(s.lua("return {map.objects[%d].objectCollisions[%d], map.objects[%d].objectCollisions[%d]}"
                               % (a, b, b, a)), [1, 1])
        damage = s.lua("return {be:getObjectByID(%d):getSectionDamageSum(), be:getObjectByID(%d):getSectionDamageSum()}"
                       % (a, b))
        self.assertAlmostEqual(damage[0], 100 * hit[0]["speed"], places=3)
        self.assertEqual(damage[0], damage[1])
        # still overlapping next frame: listed, no second hit
        s.call(cmd="step", frames=1, dt=1 / 60)
        self.assertEqual(len(s.records("collision")), 1)
        # a ghost touches nothing
        s.lua("return standin.vehicleRun(%d, 'obj:setGhostEnabled(true)')" % b)
        s.call(cmd="step", frames=1, dt=1 / 60)
        self.assertEqual(s.lua("return next(map.objects[%d].objectCollisions) == nil" % a), True)
        self.assertEqual([(r["id"], r["ghost"]) for r in s.records("vehicle_ghost")], [(b, True)])
        # switched off, the game tells no damage and no box
        s.call(cmd="set", off=["getSectionDamageSum", "getSpawnWorldOOBB"])
        self.assertEqual(s.lua("local o = be:getObjectByID(%d) return {o:getSectionDamageSum() == nil, "
                               "o:getSpawnWorldOOBB() == nil}" % a), [True, True])
        self.assertEqual([r for r in s.records() if r["kind"] in ("vehicle_error", "hook_error")], [])

    def test_camera_modes_and_the_vehicle_switch_hook(self):
        s = self.standin_with_mod({})
        a = s.lua("return standin.spawnVehicle('pickup', {pos = {0, 0, 0.6}, rot = {0, 0, 0, 1}})")
        s.lua("return standin.setDriver(%d, 'start', {speed = 10})" % a)
        s.call(cmd="step", frames=60, dt=1 / 60)
        cam = "local p = core_camera.getPosition() return {p.x, p.y, p.z, commands.isFreeCamera()}"
        x, y, z, free = s.lua(cam)
        self.assertFalse(free)
        s.lua("commands.setFreeCamera()")
        s.call(cmd="step", frames=60, dt=1 / 60)
        # the free camera stays where it took over while the car drives on
        self.assertEqual(s.lua(cam), [x, y, z, True])
        s.lua("commands.setGameCamera()")
        x2, y2, _, free2 = s.lua(cam)
        self.assertFalse(free2)
        self.assertGreater(y2, y + 2)
        self.assertEqual([r["mode"] for r in s.records("camera")], ["free", "game"])
        # entering another vehicle tells the extensions, as the game does
        b = s.lua("return standin.spawnVehicle('pickup', {pos = {30, 0, 0.6}, vehicleName = 'other'})")
        s.lua("standin_seen = {} drovelin_util.onVehicleSwitched = function(o, n, p) standin_seen = {o, n, p} end")
        s.lua("be:enterVehicle(0, be:getObjectByID(%d))" % b)
        self.assertEqual(s.lua("return standin_seen"), [a, b, 0])

class DefaultPort(StandinCase):
    """Uses the fixed port 47800: ctest runs it under a resource lock with every test whose
    launcher listens there."""

    def test_without_a_hint_the_mod_tries_47800_and_is_accepted_once_the_hint_is_written(self):
        # other programs on this machine may hold the port for a while; wait for it to be free
        def port_free():
            with socket.socket() as probe:
                try:
                    probe.bind(("127.0.0.1", 47800))
                    return True
                except OSError:
                    return False
        wait_for(port_free, timeout=120, what="port 47800 to be free")
        elsewhere = os.path.join(self.home.root, "launcher-user")
        os.makedirs(elsewhere)
        os.makedirs(self.home.data, exist_ok=True)
        with open(self.home.path("launcher.json"), "w") as f:
            json.dump({"userFolder": elsewhere}, f)
        l = Launcher(EXE, self.home)
        self.addCleanup(l.kill)
        bridge = self.status(l)["bridge"]
        self.assertEqual((bridge["listening"], bridge["port"]), (True, 47800),
                         "port 47800 is busy (another launcher?); run the test again")
        # the game's folder has the mod (as the launcher installed it elsewhere) but no hint
        os.makedirs(os.path.join(self.user, "mods"))
        shutil.copy(os.path.join(elsewhere, "mods", "drovelin.zip"), os.path.join(self.user, "mods", "drovelin.zip"))
        s = self.standin({"speed": 4})
        cannot = ("W", "cannot read /settings/drovelin/bridge.json (the Drovelin launcher writes it); trying port "
                       "47800 without the launcher's secret")
        refused = ("W", "the Drovelin launcher refused this connection: the game could not read "
                        "settings/drovelin/bridge.json")
        wait_for(lambda: refused in s.logs(), timeout=20, what="the refusal")
        wait_for(lambda: len(s.records("socket")) >= 3, timeout=20, what="two more attempts")
        hint = os.path.join(elsewhere, "settings", "drovelin", "bridge.json")
        os.makedirs(os.path.join(self.user, "settings", "drovelin"), exist_ok=True)
        shutil.copy(hint, os.path.join(self.user, "settings", "drovelin", "bridge.json"))
        accepted = ("I", "the launcher accepted this game at 127.0.0.1:47800")
        wait_for(lambda: accepted in s.logs(), timeout=20, what="the acceptance")
        self.assertTrue(self.status(l)["bridge"]["modConnected"])
        logs = s.logs()
        self.assertEqual((logs.count(cannot), logs.count(refused), logs.count(accepted)), (1, 1, 1))
        tcp = [r["t"] for r in s.records("socket")]
        gaps = [b - a for a, b in zip(tcp, tcp[1:])]
        # An attempt follows the previous one's end by 5 s; the launcher's refusal takes wall time,
        # which this game at speed 4 sees four times over (0.27 s once, on a busy machine).
        self.assertTrue(len(gaps) >= 2 and all(4.9 <= g <= 5.5 for g in gaps), gaps)
        self.assertIn("the game could not read settings/drovelin/bridge.json", l.log_text())


if __name__ == "__main__":
    unittest.main()
