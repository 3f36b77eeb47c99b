"""Chat between two stand-in games with the real mod, two real launchers and the game server
peer: a line sent in one game arrives in both games' chat unchanged (quotes, backslashes, "]]",
script-like text, emoji), cut at 500 bytes without splitting a character; events sent by one
game's mods reach the other game's handlers; the other player's car 450 m from the camera gets a
half-faded name tag with its distance, and a traffic bot gets one only within 40 m."""
import math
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


class ChatBetweenGames(unittest.TestCase):
    def setUp(self):
        self.net = Net({"srv": {"name": "Chat"}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv"]

    def player(self, name):
        p = StandinPlayer(self.net, name, {"speed": 1, "loadSeconds": 0.3})
        p.start()
        self.assertEqual(p.api("POST", "/api/play", {}), (200, {"ok": True}))
        g = p.start_game()
        wait_for(lambda: p.status()["bridge"]["modConnected"], 20, "the mod's hello")
        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv"}), (200, {"ok": True}))
        p.wait_state("ingame", 60)
        wait_for(lambda: g.lua("return drovelin_session.getPhase()") == "synced", 20, "synced")
        return p, g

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


if __name__ == "__main__":
    unittest.main()
