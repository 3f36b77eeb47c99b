"""The in-game box's engine side in the stand-in with the real mod, installed by the real launcher:
the chat key and the keyboard hand-over while typing (the interface types and is first responder,
Escape blocked on filter 0 and freed 0.5 s after the chat closes, at once at mission end); the
box added once per join to a freeroam layout and never to another type, and kept out once the
player removed it; the keys line and the status record's hint; the server-list key opening the
launcher."""
import json
import os
import unittest

from harness import wait_for
from test_standin import StandinCase

FREEROAM = "ui/layouts/freeroam.uilayout.json"
SCENARIO = "ui/layouts/scenario.uilayout.json"


class BoxInStandin(StandinCase):
    def connected_game(self, config):
        l = self.launcher()
        wait_for(lambda: os.path.exists(os.path.join(self.user, "settings", "drovelin", "bridge.json")), what="hint")
        s = self.standin(config)
        wait_for(lambda: self.status(l)["bridge"]["modConnected"], timeout=20, what="the hello")
        return l, s

    @staticmethod
    def ui(s, event):
        return [r for r in s.records("ui") if r["event"] == event]

    def test_typing_hands_the_keyboard_over_and_gives_escape_back(self):
        l, s = self.connected_game({"speed": 1})
        self.assertEqual(s.lua("return standin.input.key('t', true)"), "drovelin_chat")
        self.assertEqual(len(self.ui(s, "DrovelinFocusChat")), 1)
        self.assertFalse(s.lua("return standin.input.blocked('toggleMenues')"))

        self.assertTrue(s.lua("return drovelin_ui.setTyping(true)"))
        st = s.lua("local st = standin.input.state return {st.cefTyping, st.firstResponder}")
        self.assertEqual(st, [True, True])
        self.assertTrue(s.lua("return standin.input.blocked('toggleMenues')"))
        self.assertEqual(s.lua("return standin.input.state.groups.drovelinChatTyping"), ["toggleMenues"])
        self.assertEqual([(r["filter"], r["group"], r["on"]) for r in s.records("action_filter")],
                         [(0, "drovelinChatTyping", True)])
        self.assertTrue(s.lua("return drovelin_ui.typingFocus(true, true)"))
        self.assertIn(("D", "chat input after the chat key: page focused true, input focused true, UI first "
                            "responder true"), s.logs())

        # the chat closes: the game has its keys back at once, Escape 0.5 s later
        self.assertFalse(s.lua("return drovelin_ui.setTyping(false)"))
        off = [r for r in s.records("cef_typing") if not r["on"]][-1]
        freed = wait_for(lambda: [r for r in s.records("action_filter") if not r["on"]], 5, "Escape freed")[0]
        self.assertTrue(0.45 <= freed["t"] - off["t"] <= 0.6, (off["t"], freed["t"]))
        self.assertFalse(s.lua("return standin.input.blocked('toggleMenues')"))

        # typing again within the 0.5 s keeps Escape blocked; a mission end frees it at once
        s.lua("drovelin_ui.setTyping(true) drovelin_ui.setTyping(false) drovelin_ui.setTyping(true)")
        s.lua("standin.hook('onClientEndMission', '/levels/gridmap_v2/main.level.json')")
        self.assertFalse(s.lua("return standin.input.blocked('toggleMenues')"))
        self.assertFalse(s.lua("return standin.input.state.cefTyping"))
        self.assertFalse(s.lua("return drovelin_ui.isTyping()"))
        self.assertEqual(s.records("hook_error"), [])

    def test_the_box_goes_once_per_join_into_a_freeroam_layout_only(self):
        l, s = self.connected_game({"speed": 4, "level": "/levels/gridmap_v2/main.level.json"})
        s.lua("standin.input.setLayout({filename = '%s', type = 'freeroam', apps = {{appName = 'speedo'}}})" % FREEROAM)
        s.lua("standin.input.setLayout({filename = '%s', type = 'scenario'})" % SCENARIO)
        s.lua("standin.input.useLayout('%s')" % SCENARIO)
        t0 = s.lua("return standin.state.now")
        wait_for(lambda: s.lua("return standin.state.now") > t0 + 6, 10, "6 s of game time")
        self.assertEqual(s.records("layout_add"), [], "added to a scenario layout")

        s.lua("standin.input.useLayout('%s')" % FREEROAM)
        add = wait_for(lambda: s.records("layout_add"), 10, "the box added")
        self.assertEqual([(r["file"], r["app"], r["placement"]) for r in add], [(FREEROAM, "drovelinHud", {
            "left": "180px", "bottom": "10px", "width": "440px", "height": "270px"})])
        self.assertEqual(len(s.records("layouts_changed")), 1)
        self.assertIn(("I", "added the Drovelin box to the UI layout " + FREEROAM), s.logs())

        # the player removes it: it stays out until the next join
        s.lua("standin.input.removeApp('%s', 'drovelinHud')" % FREEROAM)
        t1 = s.lua("return standin.state.now")
        wait_for(lambda: s.lua("return standin.state.now") > t1 + 6, 10, "6 s of game time")
        self.assertEqual(len(s.records("layout_add")), 1)
        s.lua("drovelin_ui.resetHud()")            # what the session does at each join
        wait_for(lambda: len(s.records("layout_add")) == 2, 10, "added again after the next join")
        t2 = s.lua("return standin.state.now")
        wait_for(lambda: s.lua("return standin.state.now") > t2 + 6, 10, "6 s of game time")
        self.assertEqual(len(s.records("layout_add")), 2, "added twice in one join")
        apps = s.lua("return standin.input.state.layouts['%s'].apps" % FREEROAM)
        self.assertEqual([a["appName"] for a in apps], ["speedo", "drovelinHud"])

    def test_the_layouts_are_files_in_the_games_file_system(self):
        # the player's saved layouts, written before the game starts, as the game keeps them
        saved = os.path.join(self.user, "settings", "ui_apps", "layouts")
        os.makedirs(saved)
        files = {"settings/ui_apps/layouts/mine.uilayout.json": {"type": "freeroam", "apps": [{"appName": "tacho"}]},
                 "settings/ui_apps/layouts/race.uilayout.json": {"type": "scenario", "apps": []},
                 "settings/ui_apps/layouts/notes.json": {"type": "freeroam", "apps": []}}
        for name, layout in files.items():
            with open(os.path.join(self.user, name), "w") as f:
                json.dump(layout, f)
        l, s = self.connected_game({"speed": 4, "level": "/levels/gridmap_v2/main.level.json"})
        available = s.lua("local out = {} for _, l in ipairs(ui_appLayouts.getAvailableLayouts()) do "
                          "out[#out + 1] = {l.filename, l.type, #l.apps} end return out")
        self.assertEqual(available, [["settings/ui_apps/layouts/mine.uilayout.json", "freeroam", 1],
                                     ["settings/ui_apps/layouts/race.uilayout.json", "scenario", 0]])
        mine = "settings/ui_apps/layouts/mine.uilayout.json"
        s.lua("standin.input.useLayout('%s')" % mine)
        wait_for(lambda: s.records("layout_add"), 10, "the box added")
        # the game saved the layout with the box in it
        with open(os.path.join(self.user, mine)) as f:
            on_disk = json.load(f)
        self.assertEqual([a["appName"] for a in on_disk["apps"]], ["tacho", "drovelinHud"])
        self.assertEqual(on_disk["apps"][1]["placement"]["width"], "440px")
        self.assertEqual(s.lua("return ui_appLayouts.getCurrentLayout().apps[2].appName"), "drovelinHud")

        # the player's editor saves the layout without the box: read back from the file, and the
        # box is not added again in this join
        with open(os.path.join(self.user, mine), "w") as f:
            json.dump({"type": "freeroam", "apps": [{"appName": "tacho"}]}, f)
        self.assertEqual(s.lua("return #ui_appLayouts.getCurrentLayout().apps"), 1)
        t0 = s.lua("return standin.state.now")
        wait_for(lambda: s.lua("return standin.state.now") > t0 + 6, 10, "6 s of game time")
        self.assertEqual(len(s.records("layout_add")), 1)
        # a layout the test sets is a file as well
        s.lua("standin.input.setLayout({filename = '%s', type = 'freeroam'})" % FREEROAM)
        with open(os.path.join(self.user, FREEROAM)) as f:
            self.assertEqual(json.load(f), {"type": "freeroam", "apps": []})
        self.assertEqual(s.records("hook_error"), [])

    def test_keys_line_status_hint_and_the_server_list_key(self):
        l, s = self.connected_game({"speed": 1})
        self.assertEqual(s.lua("return drovelin_ui.keysLine()"), "Keys: T chat, Y player list, U server list.")
        st = s.lua("return drovelin_ui.getStatus()")
        self.assertEqual((st["bridge"], st["phase"], st["hint"], st["chatKey"], st["talkKey"], st["playersKey"],
                          st["serverListKey"], st["ping"], st["count"]),
                         ("connected", "idle", "Press U or Server list to pick a server.", "t", "g", "y", "u", -1, 0))
        s.lua("standin.input.bind('drovelin_players', '') standin.input.bind('drovelin_serverlist', 'f10')")
        self.assertEqual(s.lua("return drovelin_ui.keysLine()"), "Keys: T chat, f10 server list.")
        self.assertEqual(s.lua("return drovelin_ui.getStatus().hint"), "Press f10 or Server list to pick a server.")
        s.lua("standin.input.bind('drovelin_chat', '') standin.input.bind('drovelin_serverlist', '')")
        self.assertIsNone(s.lua("return drovelin_ui.keysLine()"))
        self.assertEqual(s.lua("return drovelin_ui.getStatus().hint"), "Press Server list to pick a server.")

        # the server-list key sends "show" to the launcher, which takes it as a request for its
        # window (without one it says where its UI is)
        s.lua("standin.input.bind('drovelin_serverlist', 'u')")
        sent = s.lua("return drovelin_bridge.getStats().sent")
        asked, no_window = "the game asked for the launcher window", "not opening a window (--no-window)"
        self.assertEqual([l.log_text().count(x) for x in (asked, no_window)], [0, 0])
        self.assertEqual(s.lua("return standin.input.key('u', true)"), "drovelin_serverlist")
        self.assertEqual(s.lua("return drovelin_bridge.getStats().sent"), sent + 1)
        wait_for(lambda: [l.log_text().count(x) for x in (asked, no_window)] == [1, 1], 10, "the launcher's window asked for")
        toasts = [r["data"] for r in self.ui(s, "toastrMsg")]
        self.assertEqual([(t["type"], t["msg"], t["config"]["timeOut"]) for t in toasts],
                         [("info", "Opening the Drovelin launcher. If it stays hidden, press Alt+Tab.", 6000)])
        # without the launcher: a warning instead, the box's hint says to start it
        l.kill()
        wait_for(lambda: s.lua("return drovelin_bridge.getState()") != "connected", 10, "the launcher gone")
        self.assertFalse(s.lua("return drovelin_ui.openLauncher()"))
        self.assertEqual(self.ui(s, "toastrMsg")[-1]["data"]["msg"], "Start the Drovelin launcher to pick a server.")
        self.assertEqual(s.lua("return drovelin_ui.getStatus().hint"), "Start the Drovelin launcher to play online.")
        self.assertEqual(s.records("action_error"), [])
        self.assertEqual(s.records("hook_error"), [])


if __name__ == "__main__":
    unittest.main()
