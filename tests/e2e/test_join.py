"""Joining game servers end to end: launchers signed in with --login and then driven only through
their HTTP API, the master and game server peers, and the scripted game started by the launcher
as BeamNG.drive. Everything over real loopback sockets."""
import hashlib
import json
import os
import shutil
import struct
import time
import unittest
import urllib.request
import wave

from harness import wait_for
from join_net import MAP, Net, Player, make_mod


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def fds_of(pid, kind):
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith(kind):
                n += 1
        except OSError:
            pass
    return n


def mods_folder(test, name):
    """A folder of server mods under build/ (the game server peer serves it), removed after the test."""
    path = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "build",
                                        "e2e-%s-mods-%d" % (name, os.getpid())))
    os.makedirs(path, exist_ok=True)
    test.addCleanup(shutil.rmtree, path, True)
    return path


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class PasswordServerWithMods(unittest.TestCase):
    def setUp(self):
        self.tmp_mods = None
        self.mods = mods_folder(self, "join")
        self.hash_a = make_mod(os.path.join(self.mods, "allowed_car.zip"), 6, 1)
        self.hash_b = make_mod(os.path.join(self.mods, "new_track.zip"), 12, 2, vehicles=False)
        self.net = Net({"srv-pw": {"name": "Locked <b>Server</b>", "password": "secret", "modsDir": self.mods,
                                   "owner": "owner-1"}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv-pw"]

    def test_join_password_consent_game_and_kick(self):
        p = Player(self.net, "a", {"mapLoadSeconds": 0.3, "settleSeconds": 0.1, "zRate": 20})
        # The first mod was allowed before and the player already has it in the game's folder.
        os.makedirs(os.path.join(p.user_folder, "mods", "drovelin"), exist_ok=True)
        shutil.copy(os.path.join(self.mods, "allowed_car.zip"), os.path.join(p.user_folder, "mods", "drovelin"))
        with open(os.path.join(p.user_folder, "mods", "drovelin", "stray.zip"), "wb") as f:
            f.write(b"not the server's")
        os.makedirs(p.home.data, exist_ok=True)
        with open(os.path.join(p.home.data, "allowed-mods.json"), "w") as f:
            json.dump({"version": 1, "mods": [{"sha256": self.hash_a, "name": "allowed_car.zip", "size": 1,
                                               "server": "elsewhere", "approved": "2026-01-01T00:00:00Z"}]}, f)
        l = p.start()
        self.assertEqual(p.status()["allowedMods"], 1)
        # Hold the game back until the server's early packets are queued: no hint file yet.
        hint = os.path.join(p.user_folder, "settings", "drovelin", "bridge.json")
        wait_for(lambda: os.path.exists(hint), 10, "bridge hint")
        os.remove(hint)

        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv-pw"}), (200, {"ok": True}))
        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv-pw"}),
                         (400, {"error": "already connected to a server; disconnect first"}))
        # The listed server has a password: asked before connecting.
        req = wait_for(lambda: p.status().get("password"), 20, "password request")
        self.assertEqual(p.status()["state"]["state"], "password")
        self.assertNotIn("wrong", req)
        self.assertEqual(req["server"]["name"], "Locked <b>Server</b>")
        self.assertEqual(p.api("POST", "/api/password", {"id": req["id"] + 1, "password": "x"}),
                         (400, {"error": "this question is no longer open"}))
        self.assertEqual(p.api("POST", "/api/password", {"id": req["id"], "password": "nope"}), (200, {"ok": True}))
        req2 = wait_for(lambda: (p.status().get("password") or {}).get("wrong") and p.status()["password"], 20,
                        "second password request")
        self.assertGreater(req2["id"], req["id"])
        self.assertEqual(p.api("POST", "/api/password", {"id": req2["id"], "password": "  secret "}), (200, {"ok": True}))

        consent = wait_for(lambda: p.status().get("consent"), 30, "consent request")
        self.assertEqual(p.status()["state"]["state"], "consent")
        self.assertEqual(consent["owner"], "owner-1")
        self.assertTrue(consent["registered"])
        self.assertTrue(consent["listed"])
        by_name = {m["name"]: m for m in consent["mods"]}
        self.assertEqual(set(by_name), {"allowed_car.zip", "new_track.zip"})
        self.assertTrue(by_name["allowed_car.zip"]["allowed"])
        self.assertFalse(by_name["new_track.zip"]["allowed"])
        self.assertEqual(by_name["new_track.zip"]["sha256"], self.hash_b)
        self.assertEqual(by_name["new_track.zip"]["contents"],
                         {"files": 13, "scripts": 1, "uiCode": 0, "vehicles": False, "levels": False})
        self.assertEqual(p.api("POST", "/api/consent", {"id": consent["id"], "allow": True}), (200, {"ok": True}))

        # The game is started by the launcher; it waits for the hint, so the server's early
        # packets queue in the launcher meanwhile.
        try:
            wait_for(lambda: p.status()["state"]["detail"] == "Starting BeamNG.drive\u2026"
                     or p.game_events("start"), 30, "game start")
        except AssertionError:
            raise AssertionError("no game start; state %r; log:\n%s" % (p.status()["state"], l.log_text()[-3000:]))
        pid = wait_for(lambda: [x["id"] for x in self.peer.players()], 10, "player on the server")[0]
        for payload in (b"Eearly-1", b"Eearly-2", b"Eearly-3"):
            self.peer.send_frame(pid, payload)
        self.peer.send_udp(pid, b"Zearly-udp")
        time.sleep(0.3)
        self.assertEqual(p.api("POST", "/api/detect", {})[0], 200)   # writes the hint again

        st = p.wait_state("ingame", 40)
        self.assertEqual(st["detail"], "Playing on Locked <b>Server</b>")
        self.assertEqual(st["map"], MAP)

        # The server saw two handshakes: a ticket and the wrong password, then a fresh ticket
        # and the right one.
        shakes = [h for h in self.peer.handshakes() if len(h) >= 3]
        self.assertEqual(len(shakes), 2, shakes)
        self.assertTrue(all(h[0].startswith(b"VC") for h in shakes))
        self.assertNotEqual(shakes[0][1], shakes[1][1], "the second attempt reused the join ticket")
        self.assertEqual(shakes[0][2], b"Wnope")
        self.assertEqual(shakes[1][2], b"Wsecret")
        tcp = [d for via, d in self.peer.received(pid) if via == "tcp"]
        self.assertEqual(tcp[:3], [b"SR", b"fnew_track.zip", b"Done"])
        self.assertTrue(any(d.startswith(b"H") for d in tcp), "H did not reach the server")

        # The game's server-mod folder holds exactly the server's mods, byte for byte.
        folder = os.path.join(p.user_folder, "mods", "drovelin")
        self.assertEqual(sorted(os.listdir(folder)), ["allowed_car.zip", "new_track.zip"])
        for name in ("allowed_car.zip", "new_track.zip"):
            self.assertEqual(sha256_file(os.path.join(folder, name)), sha256_file(os.path.join(self.mods, name)))
        with open(os.path.join(p.home.data, "allowed-mods.json")) as f:
            allowed = {m["sha256"]: m for m in json.load(f)["mods"]}
        self.assertEqual(set(allowed), {self.hash_a, self.hash_b})
        self.assertEqual(allowed[self.hash_b]["server"], "Locked <b>Server</b>")
        self.assertEqual(allowed[self.hash_b]["owner"], "owner-1")

        # The game got hello, join with the map and the mods, "M", then the early packets in order.
        controls = [r["name"] for r in p.game_events("control")]
        self.assertIn("hello", controls)
        join = p.game_events("join")[0]
        self.assertEqual(join["map"], MAP)
        self.assertEqual(join["mods"], ["allowed_car.zip", "new_track.zip"])
        self.assertEqual(join["modsDir"], "mods/drovelin")
        self.assertEqual(join["playerId"], pid)
        recv = [r for r in p.game_records() if r["ev"] == "recv"]
        kinds = [r.get("data", "") for r in recv]
        first = kinds.index("M" + MAP)
        self.assertEqual(kinds[first + 1:first + 4], ["Eearly-1", "Eearly-2", "Eearly-3"])
        self.assertNotIn("Zearly-udp", kinds)

        # Nothing secret in the log.
        log = l.log_text()
        for ticket in (shakes[0][1], shakes[1][1]):
            self.assertNotIn(ticket.decode(), log)
        for secret in ("secret", "nope"):
            self.assertNotIn("W" + secret, log)
        with open(os.path.join(p.user_folder, "settings", "drovelin", "bridge.json")) as f:
            self.assertNotIn(json.load(f)["secret"], log)

        # A kick ends the session with the player's sentence; the game hears "leave".
        self.peer.post("/kick", {"player": pid, "reason": "Be nice"})
        st = p.wait_state("error", 20)
        self.assertEqual(st["detail"], "Kicked from the server: Be nice")
        self.assertEqual(st["playerId"], -1)
        leave = wait_for(lambda: p.game_events("leave"), 10, "leave in the game")[0]
        self.assertEqual(leave["reason"], "Kicked from the server: Be nice")
        self.assertTrue(leave["kicked"])
        self.assertEqual(l.quit(), 0)

    def test_refused_consent_and_empty_password(self):
        p = Player(self.net, "b")
        p.start()
        self.assertEqual(p.api("POST", "/api/join", {"address": "127.0.0.1:%d" % self.net.ports["srv-pw"]}),
                         (200, {"ok": True}))
        req = wait_for(lambda: p.status().get("password"), 20, "password request")
        self.assertEqual(req["server"]["address"], "127.0.0.1:%d" % self.net.ports["srv-pw"])
        self.assertEqual(p.api("POST", "/api/password", {"id": req["id"], "password": " "}), (200, {"ok": True}))
        st = p.wait_state("idle", 20, "Join cancelled")
        self.assertEqual(st["playerId"], -1)
        with open(os.path.join(p.home.data, "launcher.json")) as f:
            self.assertEqual(json.load(f)["lastDirect"], "127.0.0.1:%d" % self.net.ports["srv-pw"])

        # Again, with the password this time, and "no" to the mods: nothing is installed.
        p.api("POST", "/api/join", {"serverId": "srv-pw"})
        req = wait_for(lambda: p.status().get("password"), 20, "password request")
        p.api("POST", "/api/password", {"id": req["id"], "password": "secret"})
        consent = wait_for(lambda: p.status().get("consent"), 30, "consent request")
        self.assertTrue(all(not m["allowed"] for m in consent["mods"]))
        p.api("POST", "/api/consent", {"id": consent["id"], "allow": False})
        p.wait_state("idle", 20, "You did not allow the server's mods, so you did not join")
        folder = os.path.join(p.user_folder, "mods", "drovelin")
        self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [])
        self.assertEqual(p.status()["allowedMods"], 0)
        self.assertEqual(p.launcher.quit(), 0)


class TwoPlayers(unittest.TestCase):
    def setUp(self):
        self.net = Net({"srv-open": {"name": "Open Server"}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv-open"]

    def join_both(self, behaviour):
        players = [Player(self.net, n, behaviour) for n in ("a", "b")]
        for p in players:
            p.start()
            self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv-open"}), (200, {"ok": True}))
        for p in players:
            p.wait_state("ingame", 40)
        return players

    def z_from(self, records, sender_pid):
        return [r for r in records if r["ev"] == "recv" and r.get("kind", "").startswith("Z")
                and str(r.get("vehicle", "")).startswith("%d-" % sender_pid)]

    def test_packets_reach_the_other_game(self):
        a, b = self.join_both({"mapLoadSeconds": 0.2, "settleSeconds": 0.1, "zRate": 30, "bigZEvery": 5,
                               "chatEvery": 0.5})
        pa, pb = (p.status()["state"]["playerId"] for p in (a, b))
        got_b = wait_for(lambda: len(self.z_from(b.game_records(), pa)) > 30 and self.z_from(b.game_records(), pa),
                         20, "Z packets of A in B's game")
        wait_for(lambda: len(self.z_from(a.game_records(), pb)) > 30, 20, "Z packets of B in A's game")
        self.assertTrue(any(r["size"] >= 1200 for r in got_b), "large Z packets did not arrive")
        # They travelled by UDP with the player's prefix; the large ones compressed.
        udp = [d for via, d in self.peer.received(pa) if via == "udp" and len(d) > 4]
        self.assertTrue(udp, "no UDP packets from A")
        self.assertTrue(any(d.startswith(b"ABG:") for d in udp), "large Z packets were not compressed")
        self.assertTrue(any(d.startswith(b"Z") for d in udp))
        # Chat went by TCP and arrived too.
        wait_for(lambda: any(r["ev"] == "recv" and r.get("kind", "").startswith("C") for r in b.game_records()),
                 20, "chat from A in B's game")
        for p in (a, b):
            self.assertEqual(p.status()["state"]["state"], "ingame")
            self.assertEqual(p.launcher.quit(), 0)

    def test_session_runs_on_tcp_when_udp_is_blocked(self):
        self.peer.post("/behaviour", {"ignoreUdp": True})
        a, b = self.join_both({"mapLoadSeconds": 0.2, "settleSeconds": 0.1, "zRate": 20, "chatEvery": 0.3})
        def chats():
            return [r for r in b.game_records() if r["ev"] == "recv" and r.get("kind", "").startswith("C")]
        wait_for(lambda: len(chats()) >= 3, 20, "chat from A in B's game over TCP")
        self.assertEqual(self.peer.get("/stats")["udpRelayed"], 0)
        time.sleep(1)
        n = len(chats())
        wait_for(lambda: len(chats()) > n, 10, "more chat")
        for p in (a, b):
            self.assertEqual(p.status()["state"]["state"], "ingame")


class GameLeavesAndServerTexts(unittest.TestCase):
    """The game asking to leave, and texts from a server that are not UTF-8 (a map name, a kick
    reason): the launcher passes them on with replacement characters and keeps running."""

    def setUp(self):
        self.net = Net({"srv-open": {"name": "Open Server"}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv-open"]

    def game_send(self, p, payload):
        port = p.game_events("start")[-1]["control"]
        req = urllib.request.Request("http://127.0.0.1:%d/send" % port, method="POST",
                                     data=json.dumps({"payload": payload}).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)

    def controls(self, p, name):
        return [r for r in p.game_records() if r["ev"] == "control" and r["name"] == name]

    def test_leave_from_the_game_and_bytes_that_are_not_utf8(self):
        p = Player(self.net, "t", {"mapLoadSeconds": 0.2, "settleSeconds": 0.1, "zRate": 5})
        l = p.start()
        p.api("POST", "/api/join", {"serverId": "srv-open"})
        p.wait_state("ingame", 40)
        pid = p.status()["state"]["playerId"]

        # A map change whose name is Latin-1.
        self.peer.send_frame(pid, b"M/levels/caf\xe9/info.json")
        maps = wait_for(lambda: [c for c in self.controls(p, "map") if "caf" in c["data"].get("map", "")], 20,
                        "the new map in the game")
        self.assertEqual(maps[-1]["data"]["map"], "/levels/caf\ufffd/info.json")
        self.assertIn(p.status()["state"]["state"], ("loading", "ingame"))

        # The game asks to leave: the player left, nothing went wrong.
        self.game_send(p, "DV:leave{}")
        st = p.wait_state("idle", 20, "You left the server")
        self.assertEqual(st["playerId"], -1)
        leave = wait_for(lambda: p.game_events("leave"), 10, "leave in the game")[-1]
        self.assertEqual((leave["reason"], leave["kicked"]), ("You left the server", False))
        self.assertIn("[INFO] You left the server\n", l.log_text())

        # A kick whose reason is not UTF-8 ends the next visit with the reason as far as it reads.
        p.api("POST", "/api/join", {"serverId": "srv-open"})
        p.wait_state("ingame", 40)
        pid = p.status()["state"]["playerId"]
        self.peer.send_frame(pid, b"KBitte nicht dr\xe4ngeln")
        st = p.wait_state("error", 20)
        self.assertEqual(st["detail"], "Kicked from the server: Bitte nicht dr\ufffdngeln")
        leave = wait_for(lambda: p.game_events("leave")[1:], 10, "the second leave in the game")[-1]
        self.assertEqual((leave["reason"], leave["kicked"]), ("Kicked from the server: Bitte nicht dr\ufffdngeln", True))
        self.assertEqual(l.quit(), 0)


class OneArchiveUnderTwoNames(unittest.TestCase):
    def setUp(self):
        mods = mods_folder(self, "twin")
        self.hash = make_mod(os.path.join(mods, "twin_a.zip"), 3, 7)
        shutil.copy(os.path.join(mods, "twin_a.zip"), os.path.join(mods, "twin_b.zip"))
        self.net = Net({"srv-twins": {"name": "Twins", "modsDir": mods}})
        self.addCleanup(self.net.close)

    def test_allowing_counts_the_archive_once(self):
        p = Player(self.net, "w", {"mapLoadSeconds": 0.2, "settleSeconds": 0.1, "zRate": 5})
        l = p.start()
        p.api("POST", "/api/join", {"serverId": "srv-twins"})
        consent = wait_for(lambda: p.status().get("consent"), 30, "consent request")
        self.assertEqual(sorted(m["name"] for m in consent["mods"]), ["twin_a.zip", "twin_b.zip"])
        p.api("POST", "/api/consent", {"id": consent["id"], "allow": True})
        p.wait_state("ingame", 40)
        self.assertIn("you allowed 1 mod(s) from Twins", l.log_text())
        self.assertEqual(p.status()["allowedMods"], 1)
        self.assertEqual(sorted(os.listdir(os.path.join(p.user_folder, "mods", "drovelin"))),
                         ["twin_a.zip", "twin_b.zip"])
        self.assertEqual(l.quit(), 0)


class SwitchAndDisconnect(unittest.TestCase):
    def setUp(self):
        mods = mods_folder(self, "switch")
        make_mod(os.path.join(mods, "big_pack.zip"), 400, 3, size_noise=60000)   # about 24 MB
        self.net = Net({"srv-big": {"name": "Big Mods", "modsDir": mods}, "srv-plain": {"name": "Plain"}})
        self.addCleanup(self.net.close)

    def test_switch_mid_download_then_disconnect_leaves_nothing_behind(self):
        p = Player(self.net, "s", {"mapLoadSeconds": 0.2, "settleSeconds": 0.1, "zRate": 10})
        l = p.start()
        pid = l.proc.pid
        time.sleep(0.5)
        base_threads, base_socks = threads_of(pid), fds_of(pid, "socket:")
        # Pace the download (about 8 s in all) so the switch lands in the middle of it.
        self.net.peers["srv-big"].post("/behaviour", {"modBytesPerSecond": 3_000_000})
        p.api("POST", "/api/join", {"serverId": "srv-big"})
        wait_for(lambda: p.status()["state"]["state"] == "downloading", 30, "download")
        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv-plain", "switch": True}), (200, {"ok": True}))
        p.wait_state("ingame", 40)
        self.assertIn("leaving the current server to join another one", l.log_text())
        self.assertIn("[INFO] Switching servers\n", l.log_text())
        # No partial mod anywhere.
        for root, _, files in os.walk(p.home.data):
            self.assertFalse([f for f in files if f.endswith(".tmp") or f.startswith(".dvtmp")], root)
        for root, _, files in os.walk(os.path.join(p.user_folder, "mods")):
            self.assertFalse([f for f in files if f.startswith(".dvtmp")], root)

        self.assertEqual(p.api("POST", "/api/disconnect", {}), (200, {"ok": True}))
        p.wait_state("idle", 20, "Disconnected")
        leave = wait_for(lambda: p.game_events("leave"), 10, "leave in the game")[-1]
        self.assertEqual(leave["reason"], "Disconnected")
        self.assertFalse(leave["kicked"])
        # The sessions' threads and sockets are gone (the game's bridge connection stays).
        wait_for(lambda: threads_of(pid) <= base_threads + 2, 10, "session threads to end")
        wait_for(lambda: fds_of(pid, "socket:") <= base_socks + 1, 10, "session sockets to close")
        self.assertEqual(l.quit(), 0)


if __name__ == "__main__":
    unittest.main()


class VoiceChatOnAServer(unittest.TestCase):
    """Voice chat through a session: the launcher's sound devices are files (DROVELIN_VOICE_FILES),
    the server has voice chat with a range of 50 m, the game reports its listener and mutes."""

    def setUp(self):
        self.net = Net({"srv-voice": {"name": "Voice Server", "voice": {"enabled": True, "range": 50}}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv-voice"]

    @staticmethod
    def voice_states(p):
        return [r["data"] for r in p.game_records() if r["ev"] == "control" and r.get("name") == "voice"]

    def game_send(self, p, payload):
        port = next(r["control"] for r in p.game_records() if r["ev"] == "start")
        req = urllib.request.Request("http://127.0.0.1:%d/send" % port, data=json.dumps({"payload": payload}).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)

    def wait_logged(self, p, line):
        wait_for(lambda: line in p.launcher.log_text(), 20, "log line %r" % line)

    def test_voice_through_a_session_and_the_api(self):
        p = Player(self.net, "a", {"mapLoadSeconds": 0.2, "settleSeconds": 0.1, "zRate": 5, "chatEvery": 0,
                                   "listenerEvery": 0.1,
                                   "script": [{"after": "stream", "at": 0.5, "voicemute": {"pid": 7, "muted": True}}]})
        files = os.path.join(p.home.root, "voice")
        os.makedirs(files)
        with wave.open(os.path.join(files, "microphone.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(b"\0\0" * 48000)
        p.env["DROVELIN_VOICE_FILES"] = files
        p.start()
        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv-voice"}), (200, {"ok": True}))
        p.wait_state("ingame", 40)
        pid = p.status()["state"]["playerId"]

        # The game hears that this server has voice chat within 50 m, and its mute comes back.
        wait_for(lambda: any(v.get("server") is True and v.get("range") == 50 for v in self.voice_states(p)), 20,
                 "voice state with server voice on")
        wait_for(lambda: any(v.get("muted") == [7] for v in self.voice_states(p)), 20, "the mute in the voice state")
        self.assertEqual(p.api("GET", "/api/voice/state")[1]["muted"], [7])
        self.wait_logged(p, "voice: this server has voice chat on; voices carry 50 m")
        # The speakers play into their file in real time.
        wait_for(lambda: os.path.exists(os.path.join(files, "speakers.times")), 20, "speakers opened")

        # Voice frames from the server are the launcher's own: the game never sees them.
        frame = b"V" + bytes([9]) + struct.pack("<Hfff", 1, 1.0, 2.0, 3.0) + bytes([0xF8, 0xFF, 0xFE])
        for _ in range(5):
            self.peer.send_udp(pid, frame)
        self.peer.send_udp(pid, b"Vx")  # too short: dropped without a word
        # A bad voice settings packet is logged and changes nothing.
        self.peer.send_frame(pid, b'V{"enabled":true,"range":-1}')
        self.wait_logged(p, 'ignoring bad voice settings "V{\\"enabled\\":true,\\"range\\":-1}" from the server')
        time.sleep(0.5)
        kinds = {r.get("kind", "") for r in p.game_records() if r["ev"] == "recv"}
        self.assertFalse(any(k.startswith("V") for k in kinds), kinds)
        st = p.api("GET", "/api/voice/state")[1]
        self.assertEqual((st["server"], st["range"]), (True, 50))

        # The server turns voice off; push-to-talk then only earns a log line.
        self.peer.send_frame(pid, b'V{"enabled":false}')
        self.wait_logged(p, "voice: this server has voice chat off")
        self.game_send(p, 'DV:ptt{"down":true}')
        self.wait_logged(p, "voice: push-to-talk pressed, but this server has voice chat off")

        # Partial settings changes keep the other keys and log what the player would want to know.
        code, body = p.api("POST", "/api/voice", {"enabled": False})
        self.assertEqual(code, 200)
        self.assertEqual(body["settings"]["mode"], "ptt")
        self.assertEqual(body["inputs"], ["microphone.wav"])
        self.wait_logged(p, "voice chat turned off")
        self.assertEqual(p.api("POST", "/api/voice/test", {"on": True}), (400, {"error": "voice chat is off"}))
        code, body = p.api("POST", "/api/voice", {"enabled": True, "mode": "vad", "volume": 7})
        self.assertEqual(code, 200)
        self.assertEqual((body["settings"]["mode"], body["settings"]["volume"]), ("vad", 2))
        self.wait_logged(p, "voice chat on: voice activation, microphone Windows default, speakers Windows default")
        code, body = p.api("POST", "/api/voice", {"threshold": -20})
        self.assertEqual((body["settings"]["mode"], body["settings"]["volume"], body["settings"]["threshold"]),
                         ("vad", 2, -20))

        # The settings survive a restart.
        self.assertEqual(p.launcher.quit(), 0)
        p.start()
        code, body = p.api("GET", "/api/voice")
        self.assertEqual(code, 200)
        self.assertEqual((body["settings"]["enabled"], body["settings"]["mode"], body["settings"]["volume"],
                          body["settings"]["threshold"]), (True, "vad", 2, -20))
