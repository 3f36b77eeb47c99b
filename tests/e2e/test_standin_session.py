"""The mod's session in the game stand-in with the real launcher, master peer and game server peer:
a join switches the game's mods live (the player's own off through the shared record, a server mod
that was there but off on, one that the launcher copied in meanwhile announced to the mod manager),
ends a running mission and drag race and hides the play-mode markers, loads a level found only in
a server mod, sends "H" 1 s after the world is ready and the launcher reaches "ingame"; slow motion
goes back to 1; a map change loads the new level; a kick ends the session with the launcher's
sentence, undoes the single-player switches, and the own mods come back one per frame 5 s later; a
join to the level already loaded with no mod switched keeps it; a launcher that is killed leaves
the player with a toast."""
import importlib.util
import json
import os
import shutil
import signal
import sys
import unittest
import zipfile

from harness import wait_for
from join_net import Net, Player

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "game_standin"))
from standin_client import Standin  # noqa: E402
# The stand-in's fake install, beside the scripted game's module of the same name.
_spec = importlib.util.spec_from_file_location("standin_fake_install",
                                               os.path.join(ROOT, "tools", "game_standin", "fake_install.py"))
_standin_install = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_standin_install)
make_fake_install = _standin_install.make_fake_install
from test_join import mods_folder  # noqa: E402

STANDIN = os.environ["DROVELIN_GAME_STANDIN"]
RING = "/levels/dv_test_ring/info.json"
GRID = "/levels/gridmap_v2/info.json"
OWN_MODS = ("my_own_car", "my_own_map")


def write_zip(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)


class StandinPlayer(Player):
    """A launcher whose game install runs the stand-in with the real mod."""

    def __init__(self, net, name, config):
        super().__init__(net, name)
        self.install = make_fake_install(self.install.root, self.user_folder, STANDIN, config=config)
        self.game = None

    def start_game(self):
        self.game = Standin(self.install.record, timeout=30)
        self.net.cleanups.append(self.game.quit)
        return self.game

    def stop(self):
        if self.launcher:
            self.launcher.kill()
        if self.game:
            try:
                os.kill(self.game.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass


class SessionInStandin(unittest.TestCase):
    def setUp(self):
        mods = mods_folder(self, "standin-session")
        # The server's level exists only inside its mod.
        write_zip(os.path.join(mods, "ring_track.zip"), {
            "levels/dv_test_ring/info.json": json.dumps({"title": "Test ring"}),
            "levels/dv_test_ring/main.level.json": "{}",
        })
        # A server mod the player has from an earlier session, switched off since.
        self.server_paint = os.path.join(mods, "server_paint.zip")
        write_zip(self.server_paint, {"vehicles/common/paint.json": "{}"})
        # A server without mods on one of the game's own levels.
        self.net = Net({"srv": {"name": "Ring Server", "modsDir": mods, "map": RING},
                        "grid": {"name": "Grid Server", "map": GRID}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv"]

    def player_with_own_mod(self):
        p = StandinPlayer(self.net, "a", {"speed": 1, "loadSeconds": 0.5})
        db = {}
        for name in OWN_MODS:
            write_zip(os.path.join(p.user_folder, "mods", name + ".zip"), {"vehicles/%s/a.jbeam" % name: "{}"})
            db[name] = {"active": True, "fullpath": "/mods/%s.zip" % name, "modname": name, "filename": name + ".zip"}
        os.makedirs(os.path.join(p.user_folder, "mods", "drovelin"), exist_ok=True)
        shutil.copy(self.server_paint, os.path.join(p.user_folder, "mods", "drovelin", "server_paint.zip"))
        db["server_paint"] = {"active": False, "fullpath": "/mods/drovelin/server_paint.zip", "modname": "server_paint",
                              "filename": "server_paint.zip"}
        with open(os.path.join(p.user_folder, "mods", "db.json"), "w") as f:
            json.dump({"header": {"version": 1.1}, "mods": db}, f)
        return p

    def db(self, p):
        with open(os.path.join(p.user_folder, "mods", "db.json")) as f:
            return {name: e.get("active") for name, e in json.load(f)["mods"].items()}

    def record_file(self, p):
        with open(os.path.join(p.user_folder, "settings", "drovelin", "mods-off.json")) as f:
            return json.load(f)

    def join_to_ingame(self, p, server="srv", before_join=None):
        """Starts the launcher and the game and joins; `before_join(game)` runs once the mod said
        hello. A server with mods asks for consent."""
        l = p.start()
        self.assertEqual(p.api("POST", "/api/play", {}), (200, {"ok": True}))
        s = p.start_game()
        wait_for(lambda: p.status()["bridge"]["modConnected"], 20, "the mod's hello")
        if before_join:
            before_join(s)
        self.assertEqual(p.api("POST", "/api/join", {"serverId": server}), (200, {"ok": True}))
        if server == "srv":
            consent = wait_for(lambda: p.status().get("consent"), 30, "consent request")
            p.api("POST", "/api/consent", {"id": consent["id"], "allow": True})
        p.wait_state("ingame", 60)
        pid = [x["id"] for x in self.net.peers[server].players()][0]
        return l, s, pid

    def test_join_switches_mods_live_loads_the_servers_level_and_a_kick_restores_own_mods(self):
        p = self.player_with_own_mod()

        def single_player_running(game):
            game.lua("standin.state.mission = 'dv_test_mission' standin.state.dragStarted = true")
        l, s, pid = self.join_to_ingame(p, before_join=single_player_running)

        # Mods: the player's own off through the record, the server's that was off on, the one
        # copied in while the game ran announced to the mod manager (and so mounted), the
        # launcher's own untouched.
        self.assertEqual(self.db(p), {"drovelin": True, "my_own_car": False, "my_own_map": False, "ring_track": True,
                                      "server_paint": True})
        self.assertEqual(self.record_file(p), {"off": list(OWN_MODS)})
        ops = [(r["op"], r.get("name") or r.get("path")) for r in s.records("modmanager")]
        self.assertEqual(ops, [("deactivate", "my_own_car"), ("deactivate", "my_own_map"), ("activate", "server_paint"),
                               ("changed", "/mods/drovelin/ring_track.zip")])
        mounted = [r["path"] for r in s.records("mounted")]
        for path in ("/mods/drovelin/server_paint.zip", "/mods/drovelin/ring_track.zip"):
            self.assertIn(path, mounted)

        # The level of the server's mod loaded without a vehicle, traffic off; "H" 1 s after it.
        self.assertEqual([r["path"] for r in s.records("freeroam")], ["levels/dv_test_ring/"])
        self.assertEqual([r["vehicle"] for r in s.records("freeroam")], [False])
        level = [r for r in s.records("level")][-1]
        self.assertEqual(level["path"], "/levels/dv_test_ring/main.level.json")
        sent = [r for r in s.records("log") if r["msg"] == "world ready on dv_test_ring, sent H"]
        self.assertEqual(len(sent), 1)
        self.assertTrue(0.95 <= sent[0]["t"] - level["t"] <= 1.2, (level["t"], sent[0]["t"]))
        self.assertEqual(s.lua("return freeroam_freeroam.spawningOptionsHelper.trafficMode"), "disabled")
        tcp = [d for via, d in self.peer.received(pid) if via == "tcp"]
        self.assertEqual([d for d in tcp if d.startswith(b"H")], [b"H" + RING.encode()])
        self.assertEqual(s.lua("return drovelin_session.getPhase()"), "synced")
        # Single-player activities went off once the session began: the running mission and drag
        # race ended, markers hidden on the map and the big map, drift spots in multiplayer mode.
        self.assertEqual(s.lua("return {standin.state.mission == nil, standin.state.dragStarted}"), [True, False])
        solo = {r["call"] for r in s.records("solo")}
        self.assertTrue({"gameplay_missions_missionManager.stopForegroundMissionInstantly",
                         "gameplay_drag_core.onPlayerLeftDragArea", "gameplay_playmodeMarkers.clear",
                         "gameplay_rawPois.clear", "freeroam_bigMapPoiProvider.forceSend",
                         "gameplay_drift_freeroam_driftSpots.onMultiplayerGamemodeStarted"} <= solo, solo)
        self.assertIs(s.lua("return gameplay_playmodeMarkers.validPlaymodeMarkersStates.freeroam"), False)
        self.assertFalse(s.lua("return extensions.isExtensionLoaded('gameplay_speedTraps')"))

        # Slow motion goes back to real time at once, with the game's own message.
        s.lua("simTimeAuthority.setInstant(0.5)")
        wait_for(lambda: [r["speed"] for r in s.records("sim_speed")] == [0.5, 1], 5, "speed back to 1")
        self.assertIn("Slow motion is off on multiplayer servers",
                      [r["data"]["txt"] for r in s.records("ui") if r["event"] == "ui_message"])

        # The server changes the map: the game loads the new level and says "H" for it.
        self.peer.post("/behaviour", {"map": GRID})
        wait_for(lambda: [d for via, d in self.peer.received(pid) if via == "tcp" and d == b"H" + GRID.encode()],
                 20, "H for the new map")
        self.assertEqual([r["path"] for r in s.records("freeroam")], ["levels/dv_test_ring/", "levels/gridmap_v2/"])
        self.assertEqual(s.records("level")[-1]["path"], "/levels/gridmap_v2/main.level.json")
        p.wait_state("ingame", 20)
        self.assertEqual(s.lua("return drovelin_session.getPhase()"), "synced")
        self.assertNotIn("session ended", " ".join(m for _, m in s.logs()))

        # A kick: the launcher's sentence ends the session; 5 s later the own mods come back,
        # one per frame.
        self.peer.post("/kick", {"player": pid, "reason": "Be nice"})
        ended = wait_for(lambda: [r for r in s.records("log")
                                  if r["msg"] == "chat: Disconnected: Kicked from the server: Be nice"], 20,
                         "the session's end in the game")[0]
        back = wait_for(lambda: (lambda b: b if len(b) == len(OWN_MODS) else None)(
            [r for r in s.records("modmanager") if r["op"] == "activate" and r["t"] >= ended["t"]]), 15, "own mods back")
        self.assertEqual([r["name"] for r in back], list(OWN_MODS))
        # 5 s counted in frames from the one that handled the leave
        self.assertTrue(4.95 <= back[0]["t"] - ended["t"] <= 6.0, (ended["t"], back[0]["t"]))
        self.assertEqual(back[1]["frame"], back[0]["frame"] + 1, back)
        wait_for(lambda: self.record_file(p) == {"off": []}, 5, "the record emptied")
        self.assertEqual([self.db(p)[n] for n in OWN_MODS], [True, True])
        self.assertIn(("I", "mods: switched 2 of the player's own mods back on"), s.logs())
        # The single-player switches undone: markers back in free roam and both maps rebuilt,
        # drift spots in their own mode, the speed-trap extension loaded on the loaded level.
        self.assertIn(("I", "single-player activities back on"), s.logs())
        undone = {r["call"] for r in s.records("solo") if r["t"] >= ended["t"]}
        self.assertEqual(undone, {"gameplay_drift_freeroam_driftSpots.onMultiplayerGamemodeStopped",
                                  "gameplay_playmodeMarkers.clear", "gameplay_rawPois.clear",
                                  "freeroam_bigMapPoiProvider.forceSend"})
        self.assertIs(s.lua("return gameplay_playmodeMarkers.validPlaymodeMarkersStates.freeroam"), True)
        self.assertTrue(s.lua("return extensions.isExtensionLoaded('gameplay_speedTraps')"))
        self.assertEqual(s.lua("return drovelin_session.getPhase()"), "idle")
        self.assertEqual(s.lua("return freeroam_freeroam.spawningOptionsHelper.trafficMode"), "traffic")
        self.assertEqual(s.records("hook_error"), [])
        self.assertEqual([m for lvl, m in s.logs() if lvl == "E"], [])

    def test_a_join_to_the_level_already_loaded_with_no_mod_switched_keeps_it(self):
        p = StandinPlayer(self.net, "a", {"speed": 1, "loadSeconds": 0.5,
                                          "level": "/levels/gridmap_v2/main.level.json"})
        _, s, pid = self.join_to_ingame(p, server="grid")
        self.assertEqual(s.records("freeroam") + s.records("load_level"), [])
        self.assertEqual([r["path"] for r in s.records("level")], ["/levels/gridmap_v2/main.level.json"])
        self.assertIn(("I", "level gridmap_v2 is loaded already and no mod changed; it stays"), s.logs())
        joining = [r for r in s.records("log") if r["msg"] == "chat: Joining Grid Server ..."]
        sent = [r for r in s.records("log") if r["msg"] == "world ready on gridmap_v2, sent H"]
        self.assertEqual((len(joining), len(sent)), (1, 1))
        # "M" follows the join at once; "H" after the settle time
        self.assertTrue(0.95 <= sent[0]["t"] - joining[0]["t"] <= 1.3, (joining[0]["t"], sent[0]["t"]))
        self.assertEqual([d for via, d in self.net.peers["grid"].received(pid) if d.startswith(b"H")],
                         [b"H" + GRID.encode()])
        self.assertEqual(s.lua("return drovelin_session.getPhase()"), "synced")
        self.assertEqual(s.records("hook_error"), [])

    def test_a_killed_launcher_ends_the_session_with_a_toast(self):
        p = self.player_with_own_mod()
        l, s, _ = self.join_to_ingame(p)
        l.proc.send_signal(signal.SIGKILL)
        l.proc.wait()
        toast = wait_for(lambda: [r for r in s.records("ui") if r["event"] == "toastrMsg"
                                  and r["data"]["msg"] == "Lost the connection to the Drovelin launcher, so you "
                                                          "left the server."], 15, "the toast")
        self.assertEqual(toast[0]["data"]["config"]["timeOut"], 10000)
        self.assertIn(("I", "session ended: launcher connection lost (closed by launcher)"), s.logs())
        # without a launcher the own mods come back 5 s later
        wait_for(lambda: self.db(p)["my_own_car"] is True, 15, "own mods back")
        self.assertEqual(s.records("hook_error"), [])


if __name__ == "__main__":
    unittest.main()
