"""Chat between two stand-in games with the real mod, two real launchers and the game server
peer: a line sent in one game arrives in both games' chat unchanged (quotes, backslashes, "]]",
script-like text, emoji), cut at 500 bytes without splitting a character; the kinds of lines
("self" for the player's own echo, "server" for the server's own, staff roles) and the 201st line
dropping the oldest; a join says "Joining" once; events sent by one game's mods reach the other
game's handlers, also when one of them unregisters itself; the other player's car 450 m from the
camera gets a half-faded name tag with its distance, a traffic bot gets one only within 40 m, and
the tag of a player whom the launcher's voice engine hears talking is amber."""
import math
import os
import subprocess
import unittest

from harness import wait_for
from join_net import Net
from test_standin_session import StandinPlayer

TEXTS = [
    'say "hi" \\ back\\slash ]] [[ ]=]',
    '"); os.exit() --',
    "emoji \U0001F600 and \u00e9\u00e8 accents",
    "<img src=x onerror=alert(1)>",
]


def lua_text(s):
    """A Lua string literal for any text: every byte as a decimal escape."""
    return '"' + "".join("\\%d" % b for b in s.encode("utf-8")) + '"'


def join_player(test, name, microphone=None, login=True):
    """A launcher and its stand-in game synced on the test's server "srv", signed in as the
    master's "demo" unless `login` names another account. With a microphone
    (sox's arguments after the format) the launcher's sound devices are files and voice chat
    sends when it hears something."""
    p = StandinPlayer(test.net, name, {"speed": 1, "loadSeconds": 0.3})
    if microphone:
        files = os.path.join(p.home.root, "voice")
        os.makedirs(files)
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", os.path.join(files, "microphone.wav"),
                        *microphone], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.env["DROVELIN_VOICE_FILES"] = files
    p.start(login=login)
    if microphone:
        test.assertEqual(p.api("POST", "/api/voice", {"mode": "vad"})[0], 200)
    test.assertEqual(p.api("POST", "/api/play", {}), (200, {"ok": True}))
    g = p.start_game()
    wait_for(lambda: p.status()["bridge"]["modConnected"], 20, "the mod's hello")
    test.assertEqual(p.api("POST", "/api/join", {"serverId": "srv"}), (200, {"ok": True}))
    p.wait_state("ingame", 60)
    wait_for(lambda: g.lua("return drovelin_session.getPhase()") == "synced", 20, "synced")
    # the join says so once, in the history and in what the box was sent
    test.assertEqual([e["text"] for e in g.lua("return drovelin_chat.getHistory()") if "Joining" in e["text"]],
                     ["Joining %s ..." % test.server_name])
    test.assertEqual(len([r for r in g.records("ui") if r["event"] == "DrovelinChatMessage"
                          and "Joining" in r["data"]["text"]]), 1)
    return p, g


def placed_car(g):
    """The position of the car the mod put in for the player, once its placement ended."""
    car = wait_for(lambda: (lambda i: i if i >= 0 else None)(g.lua("return be:getPlayerVehicleID(0)")), 15, "the car")
    wait_for(lambda: g.lua("return drovelin_vehicles.getPlacement() == nil"), 15, "the placement to end")
    return car, g.lua("local p = standin.state.vehicles[%d].pose.pos return {p[1], p[2], p[3]}" % car)


class ChatBetweenGames(unittest.TestCase):
    def setUp(self):
        self.server_name = "Chat"
        self.net = Net({"srv": {"name": self.server_name}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv"]

    def player(self, name, login=True):
        return join_player(self, name, login=login)

    @staticmethod
    def chat_texts(g):
        return [r["data"]["text"] for r in g.records("ui") if r["event"] == "DrovelinChatMessage"
                and r["data"]["kind"] in ("chat", "self")]

    def test_lines_arrive_unchanged_in_both_games_and_long_ones_are_cut_whole(self):
        _, ga = self.player("a")
        _, gb = self.player("b")
        long_text = "x" * 498 + "\U0001F600" + "tail"    # the emoji spans bytes 499..502
        for text in TEXTS + [long_text]:
            self.assertTrue(ga.lua("return drovelin_chat.sendFromUI(%s)" % lua_text(text)))
        want = TEXTS + ["x" * 498]
        for g in (ga, gb):
            wait_for(lambda: len(self.chat_texts(g)) >= len(want), 20, "the lines")
            self.assertEqual(self.chat_texts(g), want)
        # the sender sees its own line as the server's echo, not twice
        self.assertEqual(len(ga.lua("return drovelin_chat.getHistory()")), len([
            r for r in ga.records("ui") if r["event"] == "DrovelinChatMessage"]))
        for g in (ga, gb):
            self.assertEqual(g.records("hook_error"), [])
            self.assertEqual([m for lvl, m in g.logs() if lvl == "E"], [])

    def test_line_kinds_and_the_201st_line(self):
        _, ga = self.player("a", login="admin:admin-pass")
        _, gb = self.player("b")
        name_a, name_b = (g.lua("return drovelin_session.getOwnName()") for g in (ga, gb))
        self.assertEqual((name_a, name_b), ("admin", "demo"))
        pid_b = gb.lua("return drovelin_session.getPlayerId()")

        def lines(g, text):
            return [(e["kind"], e["name"], e.get("role")) for e in g.lua("return drovelin_chat.getHistory()")
                    if e["text"] == text] or None
        # "self" is the server's echo of the player's own line, in that player's game only
        self.assertTrue(ga.lua("return drovelin_chat.send('mine')"))
        self.assertEqual(wait_for(lambda: lines(ga, "mine"), 20, "A's echo"), [("self", name_a, None)])
        self.assertEqual(wait_for(lambda: lines(gb, "mine"), 20, "the line in B"), [("chat", name_a, None)])
        # lines the server sends to B
        for name, role_letter, text, want in (("Server", "", "restart at noon", ("server", "Server", None)),
                                              ("Server", "a", "from the admin", ("chat", "Server", "admin")),
                                              (name_a, "m", "from a moderator", ("chat", name_a, "moderator")),
                                              (name_b, "", "under the own name", ("self", name_b, None))):
            with self.subTest(text=text):
                self.peer.send_frame(pid_b, ("C%s:%s: %s" % (role_letter, name, text)).encode())
                self.assertEqual(wait_for(lambda: lines(gb, text), 20, "the line"), [want])
        # the 201st line drops the oldest
        for i in range(1, 202):
            self.peer.send_frame(pid_b, ("C:%s: n %d" % (name_a, i)).encode())
        wait_for(lambda: gb.lua("local h = drovelin_chat.getHistory() return h[#h].text") == "n 201", 30,
                 "the 201st line")
        history = gb.lua("return drovelin_chat.getHistory()")
        self.assertEqual([e["text"] for e in history], ["n %d" % i for i in range(2, 202)])
        for g in (ga, gb):
            self.assertEqual(g.records("hook_error"), [])

    def test_events_reach_the_other_games_handlers(self):
        _, ga = self.player("a")
        _, gb = self.player("b")
        gb.lua("standin.got = {} drovelin_events.register('Race', function(d) standin.got[#standin.got + 1] = d end)")
        self.assertTrue(ga.lua("return drovelin_events.send('Race', {lap = 3})"))
        self.assertFalse(ga.lua("return drovelin_events.send('Ra:ce', 'x')"))
        self.assertTrue(ga.lua("return drovelin_events.send('Race', %s)" % lua_text('"quoted" \\ ]]')))
        got = wait_for(lambda: (lambda x: x if x and len(x) == 2 else None)(gb.lua("return standin.got")), 20,
                       "the events")
        self.assertEqual(got, ['{"lap":3}', '"quoted" \\ ]]'])

    def test_a_handler_that_unregisters_itself_leaves_the_others_running(self):
        _, ga = self.player("a")
        _, gb = self.player("b")
        gb.lua("standin.got = {} "
               "local function once(d) standin.got[#standin.got + 1] = 'once ' .. d "
               "drovelin_events.unregister('Lap', once) end "
               "drovelin_events.register('Lap', once) "
               "drovelin_events.register('Lap', function(d) standin.got[#standin.got + 1] = 'every ' .. d end)")
        for n in ("1", "2", "3"):
            self.assertTrue(ga.lua("return drovelin_events.send('Lap', '%s')" % n))
        got = wait_for(lambda: (lambda x: x if x and len(x) >= 4 else None)(gb.lua("return standin.got")), 20,
                       "the events")
        self.assertEqual(got, ["once 1", "every 1", "every 2", "every 3"])
        self.assertEqual([m for lvl, m in gb.logs() if "event handler" in m], [])

    def test_a_car_450_m_away_gets_a_half_faded_tag_with_its_distance(self):
        _, ga = self.player("a")
        _, gb = self.player("b")
        # A's car is the one the mod put in when A joined: it goes 450 m out once its placement ended
        car = wait_for(lambda: (lambda i: i if i >= 0 else None)(ga.lua("return be:getPlayerVehicleID(0)")), 15,
                       "A's car")
        wait_for(lambda: ga.lua("return drovelin_vehicles.getPlacement() == nil"), 15, "A's placement to end")
        ga.lua("be:getObjectByID(%d):setPosRot(450, 0, 0.5, 0, 0, 0, 1)" % car)
        # B's own car goes beside it (a copy farther than 400 m from the camera and from every own
        # car is switched off), while B's camera stays 450 m away
        car_b = wait_for(lambda: (lambda i: i if i >= 0 else None)(gb.lua("return be:getPlayerVehicleID(0)")), 15,
                         "B's car")
        wait_for(lambda: gb.lua("return drovelin_vehicles.getPlacement() == nil"), 15, "B's placement to end")
        gb.lua("be:getObjectByID(%d):setPosRot(450, 30, 0.5, 0, 0, 0, 1)" % car_b)
        pos = ga.lua("local p = standin.state.vehicles[%d].pose.pos return {p[1], p[2], p[3]}" % car)
        # B's camera level with the tag (2 m above the car), 450 m from it
        gb.lua("standin.state.camera = {%r, %r, %r}" % (pos[0] - 450, pos[1], pos[2] + 2))

        def tag():
            draws = gb.lua("return standin.state.draws") or []
            # the copy's tag once it reached the car's new place (before, it showed at the spawn)
            return [d for d in draws if d["text"].startswith("demo (")] or None
        draws = wait_for(tag, 30, "the name tag")
        self.assertEqual(len(draws), 1)
        self.assertEqual(draws[0]["text"], "demo (450m)")
        self.assertTrue(math.isclose(draws[0]["fg"]["a"], 0.5, abs_tol=0.005), draws[0])
        self.assertTrue(math.isclose(draws[0]["bg"]["a"], draws[0]["fg"]["a"] * 160 / 255, abs_tol=1e-6), draws[0])
        self.assertEqual(gb.records("hook_error"), [])

    def test_a_traffic_bot_gets_a_tag_only_within_40_m(self):
        _, g = self.player("a")
        pid = self.peer.players()[0]["id"]
        self.peer.send_frame(pid, b'Os:USER:traffic:255-0:{"jbm":"pickup","pos":[500,0,0.5],"rot":[0,0,0,1]}')
        bot = wait_for(lambda: [r for r in g.records("vehicle_spawned") if r["name"].startswith("dvremote_255_0")],
                       20, "the bot's copy")[0]
        pos = g.lua("local p = standin.state.vehicles[%d].pose.pos return {p[1], p[2], p[3]}" % bot["id"])

        def tags_from(dx):
            g.lua("standin.state.camera = {%r, %r, %r}" % (pos[0] - dx, pos[1], pos[2] + 2))
            t0 = g.lua("return standin.state.now")
            wait_for(lambda: g.lua("return standin.state.now") > t0 + 0.2, 10, "a few frames")
            return [d["text"] for d in (g.lua("return standin.state.draws") or [])]
        self.assertEqual(tags_from(41), [], "a bot 41 m away")
        self.assertEqual(tags_from(39), ["traffic"], "a bot 39 m away, without its distance")
        self.assertEqual(g.records("hook_error"), [])


class TalkingPlayersTags(unittest.TestCase):
    """Voice chat through the launchers' voice engines: A's microphone hears a tone all along,
    B's hears nothing; each game's name tag of the other player."""

    def setUp(self):
        self.server_name = "Voice"
        self.net = Net({"srv": {"name": self.server_name, "voice": {"enabled": True, "range": 0}}})
        self.addCleanup(self.net.close)

    def test_the_tag_of_a_player_who_talks_is_amber(self):
        _, gb = join_player(self, "b", ["trim", "0", "1"])
        _, ga = join_player(self, "a", ["synth", "60", "sine", "440", "vol", "0.25"])
        talker = ga.lua("return drovelin_session.getPlayerId()")
        # the voice engine's talking list reaches B's mod
        wait_for(lambda: gb.lua("return drovelin_voice.isTalking(%d)" % talker), 30, "B's game to hear A")
        self.assertEqual(gb.lua("return drovelin_voice.getState().talking"), [talker])
        self.assertFalse(ga.lua("return drovelin_voice.isTalking(%d)" % gb.lua("return drovelin_session.getPlayerId()")))
        for viewer, other, text, colour in (
                (gb, ga, "(( %s ))", (1.0, 0.78, 0.24)),
                (ga, gb, "%s", (1.0, 1.0, 1.0))):
            name = other.lua("return drovelin_session.getOwnName()")
            with self.subTest(tag=text % name):
                _, pos = placed_car(other)
                viewer.lua("standin.state.camera = {%r, %r, %r}" % (pos[0] - 20, pos[1], pos[2] + 2))
                draws = wait_for(lambda: [d for d in viewer.lua("return standin.state.draws") or []
                                          if d["text"] == text % name] or None, 20, "the tag")
                fg = draws[0]["fg"]
                self.assertEqual(tuple(round(fg[k], 3) for k in ("r", "g", "b")), colour, draws[0])
                self.assertGreaterEqual(fg["a"], 0.75)
        for g in (ga, gb):
            self.assertEqual(g.records("hook_error"), [])


if __name__ == "__main__":
    unittest.main()
