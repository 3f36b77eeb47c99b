"""The in-game box in two stand-in games with real launchers and the game server peer, each box in
Debian's chromium with app.js from the archive its launcher installed: the chat key hands the
keyboard to the box (the interface types, "maincef" first responder, Escape blocked on filter 0
under "drovelinChatTyping"), a line typed in one box reaches the other box unchanged and a long
one is cut at 500 bytes on a character boundary, Escape is freed 0.5 s after the chat closes,
the keyboard goes back after 10 s without a key when the game keeps its keys; the keys line; an
admin's mute from the player list reaches the server as "/mute #id 10m" and the muted player's
box says so; the speaker button mutes the other player in the launcher's voice engine; the
Server list button opens the launcher; the push-to-talk key's press and release go out, the
listener every 0.1 s, and a press reaches the launcher's voice engine; with a file microphone the
launcher sends while the key is held and for the tail after its release; "Sync required" slides in
while the player drives and another player's car waits, and out once it is spawned; the box goes
into the layout again at the next join, not before. Screenshots go to the page artefacts."""
import os
import subprocess
import time
import unittest

from box_page import BoxPage
from harness import wait_for
from join_net import Net
from test_standin_session import StandinPlayer

TEXTS = ['say "hi" \\ back\\slash ]] [[', '"); os.exit() --', "emoji \U0001F600 ok",
         '<img src=x onerror="window.__pwned=1"> <b>b</b>', "{{1+1}} {{constructor}}"]
FREEROAM = "ui/layouts/freeroam.uilayout.json"


class BoxesOnAServer(unittest.TestCase):
    def setUp(self):
        self.net = Net({"srv": {"name": "Box Server", "staff": {"admin": "admin"},
                                 "playerUpdates": True, "voice": {"enabled": True}}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv"]
        self.players_by_name = {}

    def player(self, name, login):
        p = StandinPlayer(self.net, name, {"speed": 1, "loadSeconds": 0.3})
        p.start(login=login)
        self.assertEqual(p.api("POST", "/api/play", {}), (200, {"ok": True}))
        g = p.start_game()
        wait_for(lambda: p.status()["bridge"]["modConnected"], 20, "the mod's hello")
        box = BoxPage(g)
        self.addCleanup(box.close)
        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv"}), (200, {"ok": True}))
        p.wait_state("ingame", 60)
        wait_for(lambda: g.lua("return drovelin_session.getPhase()") == "synced", 20, "synced")
        self.players_by_name[name] = p
        return p, g, box

    @staticmethod
    def typing_state(g):
        return g.lua("local st = standin.input.state return {st.cefTyping, st.firstResponder, "
                     "standin.input.blocked('toggleMenues')}")

    def test_typing_chat_staff_actions_and_the_server_list(self):
        _, ga, boxa = self.player("a", "admin:admin-pass")
        _, gb, boxb = self.player("b", True)
        for box in (boxa, boxb):
            wait_for(lambda: "Keys: T chat, Y player list, U server list." in box.texts(".dv-text"), 15, "keys line")
            wait_for(lambda: box.texts(".dv-title") == ["Box Server"], 15, "the title")
            self.assertEqual([t for t in box.texts(".dv-text") if "Joining" in t], ["Joining Box Server ..."])

        for text in TEXTS:
            ga.lua("standin.input.key('t', true)")
            wait_for(lambda: boxa.eval("document.activeElement === document.querySelector('.dv-input')"), 10, "focus")
            self.assertEqual(self.typing_state(ga), [True, True, True])
            self.assertEqual(boxa.attr(".dv-input", "placeholder"), "Enter sends, Esc closes")
            boxa.call(op="type", sel=".dv-input", text=text)
            boxa.call(op="press", sel=".dv-input", key="Enter")
            # each box gets the line from the server's echo, so either may show it first
            wait_for(lambda: text in boxb.texts(".dv-text"), 15, "the line in the other box")
            wait_for(lambda: text in boxa.texts(".dv-text"), 15, "the line in the sender's box")
        # Escape comes back 0.5 s after the chat closed
        off = [r for r in ga.records("cef_typing") if not r["on"]][-1]
        freed = wait_for(lambda: [r for r in ga.records("action_filter") if not r["on"] and r["t"] >= off["t"]], 5,
                         "Escape freed")[0]
        self.assertTrue(0.45 <= freed["t"] - off["t"] <= 0.6, (off["t"], freed["t"]))
        self.assertEqual(self.typing_state(ga), [False, False, False])

        # a long line: the input holds 500 characters, the mod cuts at 500 bytes between characters
        long_text = "x" * 498 + "\U0001F600" + "tail"
        ga.lua("standin.input.key('t', true)")
        wait_for(lambda: boxa.eval("document.activeElement === document.querySelector('.dv-input')"), 10, "focus")
        boxa.call(op="fill", sel=".dv-input", text=long_text)
        boxa.call(op="press", sel=".dv-input", key="Enter")
        wait_for(lambda: "x" * 498 in boxb.texts(".dv-text"), 15, "the cut line")
        self.assertIsNone(boxb.eval("window.__pwned"))
        self.assertEqual(boxb.eval("document.querySelectorAll('.dv-line img, .dv-line b').length"), 0)
        boxb.shot("box-net-chat-b")

        # the game keeps its keys: after 10 s without a key the keyboard goes back to the car
        ga.lua("standin.input.state.keepKeys = true standin.input.state.firstResponder = false")
        ga.lua("standin.input.key('t', true)")
        on = wait_for(lambda: [r for r in ga.records("cef_typing") if r["on"]][-1:] if
                      len([r for r in ga.records("cef_typing") if r["on"]]) == len(TEXTS) + 2 else None, 10, "typing")[0]
        back = wait_for(lambda: [r for r in ga.records("cef_typing") if not r["on"] and r["t"] > on["t"]], 20,
                        "the keyboard back")[0]
        self.assertTrue(9.9 <= back["t"] - on["t"] <= 11, (on["t"], back["t"]))
        self.assertIn(("W", "chat input after the chat key: page focused true, input focused true, UI first "
                            "responder false"), ga.logs())
        ga.lua("standin.input.state.keepKeys = false")

        # the admin mutes the other player from the player list
        pid_b = [p["id"] for p in self.peer.players() if p["name"] == "demo"][0]
        boxa.click(".dv-players-btn")
        shield = ".dv-player[data-id='%d'] .dv-shield" % pid_b
        wait_for(lambda: boxa.eval("!!document.querySelector(\"%s\")" % shield), 15, "the shield")
        boxa.click(shield)
        self.assertEqual(boxa.texts(".dv-action"), ["Kick", "Mute 10 min", "Ban 1 day", "Ban", "IP ban"])
        boxa.click(".dv-action:text-is('Mute 10 min')")
        self.assertEqual(boxa.texts(".dv-question"), ["Mute demo for 10 minutes?"])
        boxa.shot("box-net-admin-question")
        boxa.click(".dv-confirm")
        pid_a = [p["id"] for p in self.peer.players() if p["name"] == "admin"][0]
        wait_for(lambda: any(d == b"C:admin: /mute #%d 10m" % pid_b for _, d in self.peer.received(pid_a)), 15,
                 "the command at the server")
        wait_for(lambda: (boxb.attr(".dv-input", "placeholder") or "").startswith("You are muted for 10 minutes"), 15,
                 "muted in B's box")
        self.assertEqual(boxb.attr(".dv-input", "placeholder"), "You are muted for 10 minutes: muted by admin")
        boxb.shot("box-net-muted-b")
        boxa.click(".dv-players-btn")
        boxa.click(shield)
        self.assertIn("Unmute", boxa.texts(".dv-action"))

        # voice: the other player's speaker button mutes them in the launcher's voice engine
        pa = self.players_by_name["a"]
        speaker = ".dv-player[data-id='%d'] .dv-speaker" % pid_b
        wait_for(lambda: boxa.eval("!!document.querySelector(\"%s\")" % speaker), 15, "the speaker")
        self.assertEqual(boxa.attr(speaker, "title"), "Mute demo for you only")
        boxa.click(speaker)
        wait_for(lambda: pa.status()["voice"]["muted"] == [pid_b], 15, "muted in the launcher")
        wait_for(lambda: boxa.attr(speaker, "title") == "Hear demo again", 15, "the button's new tip")
        self.assertIn("Voice chat is on: hold G to talk.", [e["text"] for e in ga.lua("return drovelin_chat.getHistory()")])

        # the Server list button asks the launcher to come forward
        boxa.click(".dv-menu-btn")
        boxa.click(".dv-serverlist")
        wait_for(lambda: [r for r in ga.records("ui") if r["event"] == "toastrMsg" and
                          r["data"]["msg"].startswith("Opening the Drovelin launcher")], 10, "the toast")
        wait_for(lambda: "the game asked for the launcher window" in pa.launcher.log_text(), 10, "show at the launcher")

        # the server's own lines, and a staff command the player may not run
        self.peer.send_frame(pid_b, b"C:Server: restart in 5 minutes")
        wait_for(lambda: [e for e in gb.lua("return drovelin_chat.getHistory()") if e["kind"] == "server"], 10,
                 "the server's line")
        self.assertFalse(gb.lua("return drovelin_moderation.run('ban', '#%d', '7d')" % pid_a))
        time.sleep(0.3)
        self.assertFalse(any(d.startswith(b"C:demo: /ban") for _, d in self.peer.received(pid_b)))

        # the voice mute belongs to the person: when the muted player leaves it is freed
        self.peer.post("/kick", {"player": pid_b, "reason": "bye"})
        wait_for(lambda: pa.status()["voice"]["muted"] == [], 15, "the mute freed")

        for g, box in ((ga, boxa), (gb, boxb)):
            self.assertEqual(box.problems(), [])
            self.assertEqual(g.records("hook_error"), [])
            self.assertEqual(g.records("action_error"), [])

    def test_push_to_talk_and_the_listener_every_tenth_of_a_second(self):
        p, g, box = self.player("a", True)
        wait_for(lambda: (g.lua("return drovelin_voice.getState()") or {}).get("server") is True, 20, "voice record")
        # the car the mod puts in after the join stalls the game while it spawns: measured after that
        wait_for(lambda: g.lua("return be:getPlayerVehicleID(0) >= 0 and drovelin_vehicles.getPlacement() == nil"),
                 20, "the player's car in place")
        # the "listener" and "ptt" messages the mod sends, with the game time each left at
        g.lua("standin.sent = {} local send = drovelin_bridge.sendControl "
              "drovelin_bridge.sendControl = function(n, t) if n == 'listener' or n == 'ptt' then "
              "standin.sent[#standin.sent + 1] = {n, standin.state.now, t.down} end return send(n, t) end")
        t0 = g.lua("return standin.state.now")
        wait_for(lambda: g.lua("return standin.state.now") > t0 + 1.5, 10, "1.5 s of game time")
        self.assertEqual(g.lua("return standin.input.key('g', true)"), "drovelin_ptt")
        self.assertEqual(g.lua("return standin.input.key('g', false)"), "drovelin_ptt")
        sent = g.lua("return standin.sent")
        self.assertEqual([x[2] for x in sent if x[0] == "ptt"], [True, False])
        times = [x[1] for x in sent if x[0] == "listener"]
        self.assertGreaterEqual(len(times), 13)
        gaps = [b - a for a, b in zip(times, times[1:])]
        # one every 0.1 s of the game's time, each sent in the first frame after it is due: a gap is
        # off by up to a frame, and a frame the machine made late is longer (0.12 s seen), while the
        # next gap is that much shorter, so the mean stays at 0.1 s
        self.assertTrue(all(0.05 <= x <= 0.15 for x in gaps), gaps)
        self.assertAlmostEqual(sum(gaps) / len(gaps), 0.1, delta=0.01, msg=gaps)
        self.assertEqual(box.problems(), [])
        self.assertEqual(g.records("hook_error"), [])

    def test_sync_note_while_driving_and_the_box_back_at_the_next_join(self):
        p, g, box = self.player("a", True)
        car = wait_for(lambda: g.lua("local id = be:getPlayerVehicleID(0) return id >= 0 and "
                                     "drovelin_vehicles.getPlacement() == nil and id or nil"), 20, "the car in place")
        pid = g.lua("return drovelin_vehicles.getPlayerId()")
        # the box goes into the player's freeroam layout once in this join; the player removes it
        g.lua("standin.input.setLayout({filename = '%s', type = 'freeroam'}) standin.input.useLayout('%s')"
              % (FREEROAM, FREEROAM))
        wait_for(lambda: g.records("layout_add"), 15, "the box in the layout")
        g.lua("standin.input.removeApp('%s', 'drovelinHud')" % FREEROAM)

        # the player drives when another player's car is announced: its copy waits, the box says so
        g.lua("standin.setDriver(%d, 'start', {speed = 8})" % car)
        speed = "local x, y = be:getObjectByID(%d):getVelocityXYZ() return math.sqrt(x * x + y * y)" % car
        wait_for(lambda: g.lua(speed) > 3, 15, "the car above 3 m/s")
        self.peer.send_frame(pid, b'Os:USER:zed:77-0:{"jbm":"pickup","pos":[30,30,0.5],"rot":[0,0,0,1]}')
        wait_for(lambda: box.texts(".dv-sync") == ["Sync required Stop to load 1 car"] and
                 box.eval("document.querySelector('.dv-sync').style.top") == "-44px", 15, "the sync note")
        copies = lambda: [r for r in g.records("vehicle_spawned") if r["name"].startswith("dvremote_77_0_")]
        self.assertEqual(copies(), [])
        self.assertEqual(g.lua("return drovelin_vehicles.waitingCopies()"), 1)
        box.shot("box-net-sync-required")
        # the car stops: the copy comes in and the note slides away, keeping its number meanwhile
        g.lua("standin.setDriver(%d, 'stop')" % car)
        wait_for(copies, 20, "the copy once the car stopped")
        wait_for(lambda: box.eval("document.querySelector('.dv-sync').style.top") == "0px", 10, "the note gone")
        self.assertEqual(box.texts(".dv-sync"), ["Sync required Stop to load 1 car"])

        # leaving keeps the box out of the layout; the next join puts it back once
        self.assertEqual(p.api("POST", "/api/disconnect", {}), (200, {"ok": True}))
        wait_for(lambda: g.lua("return drovelin_session.getPhase()") == "idle", 20, "off the server")
        t0 = g.lua("return standin.state.now")
        wait_for(lambda: g.lua("return standin.state.now") > t0 + 5, 10, "5 s of game time")
        self.assertEqual(len(g.records("layout_add")), 1, "added again without a join")
        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv"}), (200, {"ok": True}))
        wait_for(lambda: g.lua("return drovelin_session.getPhase()") == "synced", 30, "synced again")
        wait_for(lambda: len(g.records("layout_add")) == 2, 15, "the box back after the join")
        t1 = g.lua("return standin.state.now")
        wait_for(lambda: g.lua("return standin.state.now") > t1 + 5, 10, "5 s of game time")
        self.assertEqual(len(g.records("layout_add")), 2, "added twice in one join")
        apps = g.lua("return standin.input.state.layouts['%s'].apps" % FREEROAM)
        self.assertEqual([a["appName"] for a in apps], ["drovelinHud"])
        self.assertEqual(box.problems(), [])
        self.assertEqual(g.records("hook_error"), [])


class PushToTalkWithAMicrophone(unittest.TestCase):
    def test_the_launcher_sends_while_the_key_is_held_and_for_the_tail_after(self):
        net = Net({"srv": {"name": "Talk", "voice": {"enabled": True}}})
        self.addCleanup(net.close)
        p = StandinPlayer(net, "a", {"speed": 1, "loadSeconds": 0.3})
        # the launcher's microphone is a file with a tone all along: in push-to-talk mode only the
        # key decides whether it sends
        files = os.path.join(p.home.root, "voice")
        os.makedirs(files)
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", os.path.join(files, "microphone.wav"),
                        "synth", "120", "sine", "440", "vol", "0.25"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        p.env["DROVELIN_VOICE_FILES"] = files
        p.start()
        self.assertEqual(p.api("POST", "/api/voice", {"mode": "ptt"})[0], 200)
        self.assertEqual(p.api("POST", "/api/play", {}), (200, {"ok": True}))
        g = p.start_game()
        wait_for(lambda: p.status()["bridge"]["modConnected"], 20, "the mod's hello")
        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv"}), (200, {"ok": True}))
        p.wait_state("ingame", 60)
        wait_for(lambda: g.lua("return drovelin_session.getPhase()") == "synced", 20, "synced")
        wait_for(lambda: (g.lua("return drovelin_voice.getState()") or {}).get("server") is True, 20, "voice record")

        def sending():
            return p.status()["voice"]["sending"]

        # the tone alone sends nothing
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            self.assertIs(sending(), False)
            time.sleep(0.05)
        for press in range(2):
            with self.subTest(press=press):
                self.assertEqual(g.lua("return standin.input.key('g', true)"), "drovelin_ptt")
                wait_for(lambda: sending() is True, 5, "sending while the key is held")
                time.sleep(0.5)
                self.assertIs(sending(), True, "still sending while held")
                released = time.monotonic()
                self.assertEqual(g.lua("return standin.input.key('g', false)"), "drovelin_ptt")
                # the launcher keeps sending 300 ms after the release, then stops
                seen = []
                while time.monotonic() < released + 5:
                    seen.append((time.monotonic() - released, sending()))
                    if not seen[-1][1]:
                        break
                    time.sleep(0.02)
                stopped = [t for t, on in seen if not on]
                self.assertTrue(stopped, seen)
                # (less one 20 ms capture block: the tail is counted in blocks from the one that
                # saw the release)
                self.assertGreaterEqual(stopped[0], 0.28, seen)
                self.assertLess(stopped[0], 2.0, seen)
                self.assertTrue([t for t, on in seen if on and t >= 0.2], ("sending through the tail", seen))
                time.sleep(0.5)
                self.assertIs(sending(), False, "nothing after the tail")
        self.assertEqual(g.records("hook_error"), [])


class PushToTalkOnAServerWithoutVoice(unittest.TestCase):
    def test_the_key_reaches_the_launchers_voice_engine(self):
        net = Net({"srv": {"name": "Quiet", "voice": {"enabled": False}}})
        self.addCleanup(net.close)
        p = StandinPlayer(net, "a", {"speed": 1, "loadSeconds": 0.3})
        p.start()
        self.assertEqual(p.api("POST", "/api/play", {}), (200, {"ok": True}))
        g = p.start_game()
        wait_for(lambda: p.status()["bridge"]["modConnected"], 20, "the mod's hello")
        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv"}), (200, {"ok": True}))
        p.wait_state("ingame", 60)
        wait_for(lambda: g.lua("return drovelin_session.getPhase()") == "synced", 20, "synced")
        wait_for(lambda: (g.lua("return drovelin_voice.getState()") or {}).get("server") is False, 20, "voice record")
        g.lua("standin.input.key('g', true)")
        wait_for(lambda: "voice: push-to-talk pressed, but this server has voice chat off" in p.launcher.log_text(), 15,
                 "the press in the launcher's voice engine")
        g.lua("standin.input.key('g', false)")
        history = [e["text"] for e in g.lua("return drovelin_chat.getHistory()")]
        self.assertEqual(history.count("This server has voice chat off."), 1)
        g.lua("standin.input.key('g', true) standin.input.key('g', false)")
        history = [e["text"] for e in g.lua("return drovelin_chat.getHistory()")]
        self.assertEqual(history.count("This server has voice chat off."), 1, "once a session")
        self.assertEqual(g.records("hook_error"), [])

if __name__ == "__main__":
    unittest.main()
