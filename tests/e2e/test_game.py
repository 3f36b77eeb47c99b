"""The game as the launcher sees it, end to end: detection through a Steam folder in the private
home, the warnings for missing folders, and Play starting a fake game executable (a compiled
program named like the game, so /proc shows it) in the install folder."""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Home, Launcher, wait_for

EXE = os.environ["DROVELIN_LAUNCHER"]
HERE = os.path.dirname(os.path.abspath(__file__))


def build_fake_game(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["cc", "-O1", "-o", path, os.path.join(HERE, "fixtures", "fake_game.c")], check=True)


def mod_frame(payload):
    return struct.pack("<i", len(payload)) + payload


def read_frames(conn, n):
    """The next `n` frames the launcher sends to the mod."""
    buf, out = b"", []
    while len(out) < n:
        chunk = conn.recv(65536)
        if not chunk:
            break
        buf += chunk
        while len(buf) >= 4 and len(buf) >= 4 + struct.unpack("<i", buf[:4])[0]:
            size = struct.unpack("<i", buf[:4])[0]
            out.append(buf[4:4 + size])
            buf = buf[4 + size:]
    return out


class Game(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def start(self, env=None):
        l = Launcher(EXE, self.home, env=env or self.home.env())
        self.addCleanup(l.kill)
        return l

    def status(self, l):
        code, st = l.api("GET", "/api/status")
        self.assertEqual(code, 200)
        return st

    def test_warnings_without_steam_or_folders(self):
        l = self.start()
        st = self.status(l)
        user = st["game"]["detected"]["userFolder"]
        self.assertTrue(user.endswith("/BeamNG/BeamNG.drive/current"), user)
        self.assertFalse(st["game"]["detected"]["userFolderExists"])
        self.assertEqual(st["warnings"], [
            "BeamNG.drive was not found through Steam. Set the install folder in Settings (only needed to start the "
            "game without Steam).",
            "The BeamNG.drive user folder " + user + " does not exist. Start the game once or set the folder in "
            "Settings."])
        self.assertEqual(l.api("POST", "/api/play", body={}),
                         (400, {"error": "Steam was not found and the BeamNG.drive install folder is not set"}))

    def test_a_connected_game_without_a_process_counts_as_running(self):
        """The scripted game's mod on the bridge and no game process in sight: the status says the
        game runs, Play fails, and neither Play nor a refresh touches the game's mod switches."""
        user = os.path.join(self.home.root, "user")
        os.makedirs(os.path.join(user, "mods"))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        l = self.start(env=self.home.env(DROVELIN_BRIDGE_PORT=str(port)))
        self.assertEqual(l.api("POST", "/api/settings", body={"userFolder": user})[0], 200)
        with open(os.path.join(user, "settings", "drovelin", "bridge.json")) as f:
            secret = json.load(f)["secret"]
        with socket.create_connection(("127.0.0.1", port), timeout=20) as conn:
            hello = json.dumps({"modVersion": "1.0.0", "gameVersion": "0.32", "secret": secret}).encode()
            conn.sendall(mod_frame(b"DV:hello" + hello))
            self.assertEqual([f[:f.index(b"{")] for f in read_frames(conn, 3)], [b"DV:hello", b"DV:state", b"DV:voice"])
            # The game's mods as a server session left them: the player's own mod off and recorded.
            db = (b'{"mods":{"my_car":{"active":false,"fullpath":"/mods/my_car.zip"},'
                  b'"srv":{"active":true,"fullpath":"/mods/drovelin/srv.zip"}}}')
            record = b'{"off":["my_car"]}'
            files = {os.path.join(user, "mods", "db.json"): db,
                     os.path.join(user, "settings", "drovelin", "mods-off.json"): record}
            for path, data in files.items():
                with open(path, "wb") as f:
                    f.write(data)
            st = self.status(l)
            self.assertTrue(st["bridge"]["modConnected"])
            self.assertTrue(st["game"]["running"])
            self.assertEqual(l.api("POST", "/api/detect", body={})[0], 200)
            self.assertEqual(l.api("POST", "/api/play", body={}), (400, {"error": "BeamNG.drive is already running"}))
            for path, data in files.items():
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data, path)
            self.assertNotIn("starting BeamNG.drive", l.log_text())
        # The mod gone and no game running: the next refresh brings the player's mods back.
        wait_for(lambda: not self.status(l)["bridge"]["modConnected"], 10, "the mod to go")
        self.assertFalse(self.status(l)["game"]["running"])
        self.assertEqual(l.api("POST", "/api/detect", body={})[0], 200)
        with open(os.path.join(user, "settings", "drovelin", "mods-off.json"), "rb") as f:
            self.assertEqual(f.read(), b'{"off":[]}')
        self.assertEqual(l.quit(), 0)

    def test_detection_through_a_steam_library(self):
        steam = os.path.join(self.home.root, ".local", "share", "Steam")
        library = os.path.join(self.home.root, "games")
        os.makedirs(os.path.join(steam, "steamapps"))
        os.makedirs(os.path.join(library, "steamapps", "common", "BeamNG Custom"))
        with open(os.path.join(steam, "steamapps", "libraryfolders.vdf"), "w") as f:
            f.write('"libraryfolders"\n{\n "0" { "path" "%s" "apps" { "228980" "1" } }\n'
                    ' "1" { "path" "%s" "apps" { "284160" "123" } }\n}\n' % (steam, library))
        with open(os.path.join(library, "steamapps", "appmanifest_284160.acf"), "w") as f:
            f.write('"AppState"\n{\n "appid" "284160"\n "installdir" "BeamNG Custom"\n}\n')
        user = os.path.join(self.home.root, ".local", "share", "BeamNG", "BeamNG.drive", "current")
        os.makedirs(user)
        l = self.start()
        st = self.status(l)
        install = os.path.join(library, "steamapps", "common", "BeamNG Custom")
        self.assertEqual(st["game"]["detected"], {"installDir": install, "userFolder": user, "userFolderExists": True})
        self.assertEqual((st["game"]["installDir"], st["game"]["userFolder"]), (install, user))
        self.assertEqual(st["warnings"], [])
        self.assertIn("BeamNG.drive install: " + install, l.log_text())
        # Folders chosen in Settings win over detection; the detected ones stay visible.
        mine = os.path.join(self.home.root, "my-user-folder")
        os.makedirs(mine)
        code, _ = l.api("POST", "/api/settings", body={"userFolder": mine})
        self.assertEqual(code, 200)
        st = self.status(l)
        self.assertEqual(st["game"]["userFolder"], mine)
        self.assertEqual(st["game"]["detected"]["userFolder"], user)
        code, st = l.api("POST", "/api/detect", body={})
        self.assertEqual((code, st["game"]["userFolder"]), (200, mine))

    def test_play_starts_the_game_in_its_folder_once(self):
        install = os.path.join(self.home.root, "BeamNG.drive")
        build_fake_game(os.path.join(install, "Bin64", "BeamNG.drive.x64.exe"))
        user = os.path.join(self.home.root, "user")
        os.makedirs(user)
        os.makedirs(self.home.data)
        with open(self.home.path("launcher.json"), "w") as f:
            json.dump({"installDir": install, "userFolder": user}, f)
        report = os.path.join(self.home.root, "game-report.txt")
        l = self.start(env=self.home.env(FAKE_GAME_REPORT=report))
        self.assertFalse(self.status(l)["game"]["running"])
        self.assertEqual(l.api("POST", "/api/play", body={}), (200, {"ok": True}))
        try:
            def report_lines():
                if not os.path.exists(report):
                    return None
                with open(report) as f:
                    lines = f.read().split("\n")
                return lines if len(lines) == 3 else None
            cwd, argc = wait_for(report_lines, what="the game")[:2]
            self.assertEqual((cwd, argc), (install, "1"))  # its own folder, no arguments
            wait_for(lambda: self.status(l)["game"]["running"], timeout=3, what="the running test")
            self.assertEqual(l.api("POST", "/api/play", body={}), (400, {"error": "BeamNG.drive is already running"}))
            self.assertIn("starting BeamNG.drive\u2026", l.log_text())
        finally:
            subprocess.run(["pkill", "-f", os.path.join(install, "Bin64", "BeamNG.drive.x64.exe")])

    def test_concurrent_requests_leave_the_game_files_whole(self):
        """Twenty requests that edit the game's files at once (Play and Detect both switch the mods
        back for playing alone and Play repairs the game's settings): the files end parsed, in
        the state one pass leaves them, with no temporary file beside them."""
        user = os.path.join(self.home.root, "user")
        for d in ("mods", os.path.join("settings", "drovelin")):
            os.makedirs(os.path.join(user, d))
        os.makedirs(self.home.data)
        with open(self.home.path("launcher.json"), "w") as f:
            json.dump({"userFolder": user}, f)
        db_path = os.path.join(user, "mods", "db.json")
        record_path = os.path.join(user, "settings", "drovelin", "mods-off.json")
        settings_path = os.path.join(user, "settings", "settings.json")

        def after_a_session():
            # The files as a server session leaves them: the player's mods off and recorded, the
            # server's on, the game's settings switched off after an update.
            mods = {"own%d" % i: {"active": False, "fullpath": "/mods/own%d.zip" % i} for i in range(6)}
            mods.update({"srv%d" % i: {"active": True, "fullpath": "/mods/drovelin/srv%d.zip" % i} for i in range(6)})
            mods["drovelin"] = {"active": False, "fullpath": "/mods/drovelin.zip"}
            mods["kept_off"] = {"active": False, "fullpath": "/mods/kept_off.zip"}
            with open(db_path, "w") as f:
                json.dump({"header": {"version": 1.10}, "mods": mods}, f)
            with open(record_path, "w") as f:
                json.dump({"off": ["own%d" % i for i in range(6)]}, f)
            with open(settings_path, "w") as f:
                json.dump({"disableModsAfterUpdate": True, "other": 5}, f)

        l = self.start()
        self.status(l)
        for round_ in range(3):
            after_a_session()
            answers = []
            lock = threading.Lock()

            def call(path):
                got = l.api("POST", path, body={})
                with lock:
                    answers.append((path, got[0]))

            threads = [threading.Thread(target=call, args=("/api/play" if i % 2 else "/api/detect",)) for i in range(20)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            # Play fails at the start itself (no Steam, no install folder), after its edits.
            self.assertEqual(sorted(answers), sorted([("/api/detect", 200)] * 10 + [("/api/play", 400)] * 10))
            with open(db_path) as f:
                db = json.load(f)
            active = {name: entry.get("active") for name, entry in db["mods"].items()}
            want = {"own%d" % i: True for i in range(6)}
            want.update({"srv%d" % i: False for i in range(6)})
            want.update(drovelin=True, kept_off=False)
            self.assertEqual(active, want, "round %d" % round_)
            with open(record_path) as f:
                self.assertEqual(json.load(f), {"off": []})
            with open(settings_path) as f:
                self.assertEqual(json.load(f), {"disableModsAfterUpdate": False, "other": 5})
            leftovers = [os.path.join(d, n) for d, _, names in os.walk(user) for n in names if n.endswith(".tmp")]
            self.assertEqual(leftovers, [])
        # Each round's switch and repairs were made by one pass: the passes after it found
        # nothing left to change.
        log = l.log_text()
        self.assertNotIn("warning: switching the game's mods", log)
        self.assertEqual(log.count("game mods for playing alone: 6 of your own switched back on, 6 server mods "
                                   "switched off"), 3, log)
        self.assertEqual(log.count("re-enabled BeamNG.drive mods (the game turned them off after an update)"), 3)
        self.assertEqual(log.count("re-activated the Drovelin mod in the game's mod manager"), 3)


if __name__ == "__main__":
    unittest.main()
