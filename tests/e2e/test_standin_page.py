"""The in-game box's page in Debian's chromium (tests/e2e/page/box_host.mjs), with app.js read from
the archive the real launcher installed into the game stand-in: what the box shows for the
engine's records (the mute placeholder, unread "99+", staff shields and actions, voice buttons,
the sync note, a refusal, a bridge that is down), outside texts shown as text, what its
buttons call in the engine, the chat log keeping its end in view unless the player scrolled up,
and the collapsed flag kept across reloads of the interface. Screenshots go to the page
artefacts."""
import json
import os
import time
import unittest

from box_page import BoxPage
from harness import request, wait_for
from join_net import Net
from test_standin import StandinCase
from test_standin_chat import lua_text
from test_standin_session import StandinPlayer

XSS_NAME = '<img src=x onerror="window.__pwned=1">'


def lua_json(value):
    """A Lua expression for a JSON value (through the mod's own decoder)."""
    text = json.dumps(value)
    return "require('drovelin/json').decode(%s)" % ('"' + "".join("\\%d" % b for b in text.encode()) + '"')


class BoxPageStates(StandinCase):
    def setUp(self):
        super().setUp()
        self.l = self.launcher()
        wait_for(lambda: os.path.exists(os.path.join(self.user, "settings", "drovelin", "bridge.json")), what="hint")
        self.s = self.standin({"speed": 1})
        wait_for(lambda: self.status(self.l)["bridge"]["modConnected"], timeout=20, what="the hello")
        self.page = BoxPage(self.s)
        self.addCleanup(self.page.close)

    def trigger(self, event, value):
        self.s.lua("guihooks.trigger('%s', %s)" % (event, lua_json(value)))

    def on_server(self, **extra):
        """The engine's own status pushes held, and a synced status given instead."""
        self.s.lua("drovelin_ui.statusEvery = 1e9")
        st = {"bridge": "connected", "refused": False, "launcherState": "ingame", "detail": "", "phase": "synced",
              "synced": True, "server": {"name": "Box <b>Server</b>", "host": "127.0.0.1", "port": 30814},
              "username": "me", "playerId": 2, "hint": "", "ping": 42, "udp": True, "count": 4, "max": 8,
              "chatKey": "t", "talkKey": "g", "playersKey": "y", "serverListKey": "u"}
        st.update(extra)
        self.status_record = st
        self.trigger("DrovelinStatus", st)
        wait_for(lambda: self.page.texts(".dv-title") == ["Box <b>Server</b>"], 10, "the server's name")

    def placeholder(self):
        return self.page.attr(".dv-input", "placeholder")

    def log(self, what):
        return self.page.eval("(l => %s)(document.querySelector('.dv-log'))" % what)

    def log_gap(self):
        """How far the log's end is below what it shows, in pixels."""
        return self.log("l.scrollHeight - l.scrollTop - l.clientHeight")

    def chat_from(self, first, last, name="bob"):
        self.s.lua("for i = %d, %d do drovelin_chat.onPacket('C:%s: line ' .. i) end" % (first, last, name))
        wait_for(lambda: len(self.page.texts(".dv-line")) == last, 10, "%d lines" % last)

    def reload(self, storage=True):
        """The game's interface loads the box again; it shows the engine's own (idle) status first."""
        self.page.call(op="reload", storage=storage)
        wait_for(lambda: self.page.texts(".dv-offtext"), 10, "the engine's status after the reload")

    def test_off_a_server_the_bar_and_the_server_list_button(self):
        wait_for(lambda: self.page.texts(".dv-offtext") == ["Press U or Server list to pick a server."], 10, "the bar")
        self.page.shot("box-off-server")
        self.page.click(".dv-serverlist-bar")
        wait_for(lambda: any("drovelin_ui.openLauncher()" in c for c in self.page.calls()), 10, "the call")
        wait_for(lambda: [r for r in self.s.records("ui") if r["event"] == "toastrMsg"], 10, "the toast")
        # the server-list key does the same
        self.s.lua("standin.input.key('u', true)")
        wait_for(lambda: len([r for r in self.s.records("ui") if r["event"] == "toastrMsg"]) == 2, 10, "second toast")
        # a refusal shows; with the bridge down and no refusal the box hides
        self.s.lua("drovelin_ui.statusEvery = 1e9")
        self.trigger("DrovelinStatus", {"bridge": "disconnected", "refused": True, "phase": "idle",
                                        "hint": "The launcher refused this game: <i>old secret</i>"})
        wait_for(lambda: self.page.texts(".dv-offtext") == ["The launcher refused this game: <i>old secret</i>"], 10,
                 "the refusal")
        self.page.shot("box-refused")
        self.trigger("DrovelinStatus", {"bridge": "disconnected", "refused": False, "phase": "idle", "hint": "x"})
        wait_for(lambda: self.page.eval("getComputedStyle(document.querySelector('.dv-box')).display") == "none", 10,
                 "hidden")
        # the engine's own pushes again, then the launcher really goes away: the box hides
        self.s.lua("drovelin_ui.statusEvery = 2")
        wait_for(lambda: self.page.eval("getComputedStyle(document.querySelector('.dv-box')).display") != "none", 10,
                 "shown again")
        self.l.kill()
        wait_for(lambda: self.page.eval("getComputedStyle(document.querySelector('.dv-box')).display") == "none", 15,
                 "hidden without the launcher")
        self.assertEqual(self.page.problems(), [])

    def test_mute_placeholders_unread_and_the_sync_note(self):
        self.on_server()
        self.assertEqual(self.placeholder(), "Press T to chat")
        now = time.time()
        for until, role, reason, want in ((now + 30, "", "", "You are muted for 1 minute"),
                                          (now + 3 * 3600, "", "spam", "You are muted for 3 hours: spam"),
                                          (now + 72 * 3600, "", "", "You are muted for 3 days"),
                                          (0, "", "", "You are muted"),
                                          (now + 30, "moderator", "x", "You are muted for 1 minute. Only commands work.")):
            with self.subTest(want=want):
                self.trigger("DrovelinModeration", {"role": role, "commands": [], "players": [],
                                                    "muted": {"reason": reason, "until": until}})
                wait_for(lambda: self.placeholder() == want, 10, want)
        self.page.shot("box-muted")
        self.assertEqual(self.page.eval("document.querySelector('.dv-input').disabled"), False, "staff can type")
        self.trigger("DrovelinModeration", {"role": "", "commands": [], "players": [], "muted": {"until": 0}})
        wait_for(lambda: self.page.eval("document.querySelector('.dv-input').disabled") is True, 10, "disabled")

        # unread while the chat is hidden: "99+" above 99, cleared by showing the chat
        self.page.click(".dv-collapse-btn")
        self.s.lua("for i = 1, 120 do drovelin_chat.onPacket('C:bob: line ' .. i) end")
        wait_for(lambda: self.page.texts(".dv-unread") == ["99+"], 10, "99+")
        self.page.shot("box-unread")
        self.page.click(".dv-collapse-btn")
        wait_for(lambda: self.page.texts(".dv-unread") == [], 10, "cleared")
        # the lines reach the page as events of their own: under load the last ones can still be
        # on their way when the badge clears
        wait_for(lambda: len(self.page.texts(".dv-line")) >= 120, 10, "all 120 lines")
        self.assertEqual(len(self.page.texts(".dv-line")), 120)

        # the sync note slides in and keeps its number while it slides away
        self.trigger("DrovelinSync", {"waiting": 3})
        wait_for(lambda: self.page.texts(".dv-sync") == ["Sync required Stop to load 3 cars"], 10, "the note")
        self.assertEqual(self.page.eval("document.querySelector('.dv-sync').style.top"), "-44px")
        self.page.shot("box-sync")
        self.trigger("DrovelinSync", {"waiting": 0})
        wait_for(lambda: self.page.eval("document.querySelector('.dv-sync').style.top") == "0px", 10, "slid away")
        self.assertEqual(self.page.texts(".dv-sync"), ["Sync required Stop to load 3 cars"])
        self.assertEqual(self.page.problems(), [])

    def test_a_moderators_shields_actions_and_voice_buttons(self):
        self.on_server()
        players = [{"id": 2, "name": "me", "ping": 20, "udp": True, "synced": True, "self": True, "role": "moderator"},
                   {"id": 3, "name": "ann", "ping": 30, "udp": True, "synced": True, "self": False, "role": "admin"},
                   {"id": 4, "name": "bob", "ping": 250, "udp": False, "synced": True, "self": False, "role": "moderator"},
                   {"id": 5, "name": "cat", "ping": -1, "udp": True, "synced": False, "self": False},
                   {"id": 6, "name": XSS_NAME, "ping": 0.5, "udp": True, "synced": True, "self": False}]
        self.trigger("DrovelinPlayers", {"count": 5, "max": 8, "players": players})
        self.trigger("DrovelinModeration", {"role": "moderator", "commands": ["kick", "mute", "unmute", "ban"],
                                            "players": [{"id": p["id"], "name": p["name"], "steamId": "7656%d" % p["id"],
                                                         "role": p.get("role", ""), "muted": p["id"] == 5}
                                                        for p in players]})
        self.trigger("DrovelinVoice", {"server": True, "enabled": True, "mode": "ptt", "talking": [3], "muted": [4]})
        self.page.click(".dv-players-btn")
        wait_for(lambda: len(self.page.texts(".dv-player")) == 5, 10, "the rows")
        self.assertEqual(self.page.texts(".dv-pname"), [p["name"] for p in players])
        shields = self.page.eval("Array.from(document.querySelectorAll('.dv-player')).map("
                                 "r => !!r.querySelector('.dv-shield'))")
        self.assertEqual(shields, [False, False, False, True, True], "no shield for self, an admin or a moderator")
        self.assertEqual(self.page.texts(".dv-pping"), ["20 ms", "30 ms", "250 ms", "\u2013 ms", "<1 ms"])
        self.page.click(".dv-player[data-id='5'] .dv-shield")
        self.assertEqual(self.page.texts(".dv-action"), ["Kick", "Unmute", "Ban 1 day", "Ban"])
        self.page.click(".dv-player[data-id='6'] .dv-shield")
        self.assertEqual(self.page.texts(".dv-action"), ["Kick", "Mute 10 min", "Ban 1 day", "Ban"])
        self.page.click(".dv-action:text-is('Mute 10 min')")
        self.assertEqual(self.page.texts(".dv-question"), ["Mute %s for 10 minutes?" % XSS_NAME])
        self.page.shot("box-staff-question")
        self.page.click(".dv-confirm")
        wait_for(lambda: any('drovelin_moderation.runFromUI("mute", "#6", "10m")' in c for c in self.page.calls()), 10,
                 "the command")
        # speakers: amber while talking, crossed while muted; a click asks the voice engine
        self.page.click(".dv-players-btn")
        classes = self.page.eval("Array.from(document.querySelectorAll('.dv-player')).map(r => "
                                 "(r.querySelector('.dv-speaker') || {className: ''}).className)")
        self.assertIn("dv-talking", classes[1])
        self.assertIn("dv-voice-muted", classes[2])
        self.assertEqual(self.page.attr(".dv-player[data-id='4'] .dv-speaker", "title"), "Hear bob again")
        self.assertEqual(self.page.attr(".dv-player[data-id='2'] .dv-speaker", "title"), "Hold G to talk")
        self.page.click(".dv-player[data-id='6'] .dv-speaker")
        wait_for(lambda: any("drovelin_voice.setMuted(6, true)" in c for c in self.page.calls()), 10, "voice mute")
        self.page.shot("box-players")
        self.assertIsNone(self.page.eval("window.__pwned"))
        self.assertEqual(self.page.eval("document.querySelectorAll('drovelin-hud img, drovelin-hud b').length"), 0)
        self.assertEqual(self.page.problems(), [])

    def test_the_log_keeps_its_end_in_view_unless_the_player_scrolled_up(self):
        self.on_server()
        self.trigger("DrovelinPlayers", {"count": 2, "max": 8, "players": [
            {"id": 2, "name": "me", "ping": 20, "udp": True, "synced": True, "self": True},
            {"id": 3, "name": "ann", "ping": 30, "udp": True, "synced": True, "self": False}]})
        self.chat_from(1, 40)
        wait_for(lambda: self.log_gap() <= 1, 10, "the end in view")
        # rows above the log take height and shrink it: its end stays in view
        for what, event, value, sel in (
                ("the talkers", "DrovelinVoice", {"server": True, "enabled": True, "mode": "ptt", "talking": [3]},
                 ".dv-talkers"),
                ("a notice", "DrovelinStatus", dict(self.status_record, udp=False), ".dv-notice")):
            with self.subTest(what):
                height = self.log("l.clientHeight")
                self.trigger(event, value)
                wait_for(lambda: self.page.texts(sel) and self.log("l.clientHeight") < height, 10, what)
                wait_for(lambda: self.log_gap() <= 1, 5, "the end in view under " + what)
        self.page.shot("box-log-end")

        # the player scrolled up: other players' lines leave the log where it is, an own line
        # brings the end back
        self.log("l.scrollTop = 0")
        time.sleep(0.3)
        self.chat_from(41, 50)
        time.sleep(0.5)
        self.assertEqual(self.log("l.scrollTop"), 0)
        self.trigger("DrovelinChatMessage", {"kind": "self", "name": "me", "text": "mine", "time": time.time()})
        wait_for(lambda: self.log_gap() <= 1, 10, "the end after an own line")
        # within 24 px of the end it follows again
        self.log("l.scrollTop = l.scrollHeight - l.clientHeight - 10")
        time.sleep(0.3)
        self.chat_from(52, 60)
        wait_for(lambda: self.log_gap() <= 1, 10, "the end after scrolling back near it")
        self.assertEqual(self.page.problems(), [])

    def test_a_live_line_the_history_already_holds_shows_once(self):
        self.on_server()
        self.chat_from(1, 3)
        history = self.s.lua("return drovelin_chat.getHistory()")
        self.assertEqual([h["seq"] for h in history], sorted({h["seq"] for h in history}), "numbered, rising")
        # the history and the newest live line cross: the line comes again after the history
        self.trigger("DrovelinChatHistory", {"messages": history})
        self.trigger("DrovelinChatMessage", history[-1])
        self.trigger("DrovelinChatMessage", history[0])
        time.sleep(0.5)
        self.assertEqual(self.page.texts(".dv-line .dv-text"), ["line 1", "line 2", "line 3"])
        self.chat_from(4, 4)
        self.assertEqual(self.page.texts(".dv-line .dv-text")[-1], "line 4")
        self.assertEqual(self.page.problems(), [])

    def test_the_collapse_flag_is_stored_and_restored(self):
        stored = lambda: self.page.eval("localStorage.getItem('drovelin.hud.collapsed')")
        shown = lambda: (self.page.eval("document.querySelectorAll('.dv-body').length"),
                         self.page.attr(".dv-collapse-btn", "title"))
        self.on_server()
        self.assertIsNone(stored())
        self.assertEqual(shown(), (1, "Hide the chat"))
        for want, title in (("1", "Show the chat"), ("0", "Hide the chat")):
            with self.subTest(stored=want):
                self.page.click(".dv-collapse-btn")
                self.assertEqual(stored(), want)
                self.reload()
                self.on_server()
                self.assertEqual(shown(), (1 if want == "0" else 0, title))
        # storage the page cannot use leaves the box expanded
        self.page.click(".dv-collapse-btn")
        self.assertEqual(stored(), "1")
        self.reload(storage=False)
        self.on_server()
        self.assertEqual(shown(), (1, "Hide the chat"))
        self.page.click(".dv-collapse-btn")
        self.assertEqual(shown(), (0, "Show the chat"))
        self.assertEqual(self.page.problems(), [])

    def test_outside_texts_stay_text(self):
        self.on_server()
        self.s.lua("drovelin_chat.onPacket(%s)" % ('"' + "".join("\\%d" % b for b in (
            "C:%s: <b>bold</b> \"); os.exit() -- ]]" % XSS_NAME).encode()) + '"'))
        wait_for(lambda: self.page.texts(".dv-text"), 10, "the line")
        self.assertEqual(self.page.texts(".dv-name"), [XSS_NAME + ": "])
        self.assertEqual(self.page.texts(".dv-text"), ['<b>bold</b> "); os.exit() -- ]]'])
        self.assertIsNone(self.page.eval("window.__pwned"))
        self.assertEqual(self.page.eval("document.querySelectorAll('drovelin-hud img, drovelin-hud b').length"), 0)
        self.page.shot("box-outside-text")
        self.assertEqual(self.page.problems(), [])

    def chat_lines_from(self, names):
        """One chat line from each name, through the mod's chat as the server's packets."""
        for n in names:
            packet = "C:%s: hello" % n
            self.s.lua("drovelin_chat.onPacket(%s)" % ('"' + "".join("\\%d" % b for b in packet.encode()) + '"'))

    def test_name_colours_speakers_and_ping_bars(self):
        self.on_server()
        # each name's colour class by the hash of its UTF-16 units (signed 32-bit, absolute, mod 6)
        names = [("cat", 0), ("bob", 1), ("eve", 2), ("hal", 3), ("\U0001F600 racer", 4), ("ann", 5),
                 ("a_very_long_player_name_1234", 0), ("Zo\u00eb", 4), ("\u00d6lfahrer", 2)]
        self.chat_lines_from([n for n, _ in names])
        self.trigger("DrovelinChatMessage", {"kind": "self", "name": "me", "text": "mine", "time": time.time()})
        wait_for(lambda: len(self.page.texts(".dv-line")) == len(names) + 1, 10, "the lines")
        shown = self.page.eval("Array.from(document.querySelectorAll('.dv-name')).map(e => "
                               "[e.textContent, e.className.split(' ').filter(c => /^dv-name-/.test(c))[0], "
                               "getComputedStyle(e).color])")
        plain = self.page.eval("getComputedStyle(document.querySelector('.dv-text')).color")
        self.assertEqual([(t, c) for t, c, _ in shown],
                         [(n + ": ", "dv-name-%d" % i) for n, i in names] + [("me: ", "dv-name-self")])
        colour = {}
        for _, cls, rgb in shown:
            self.assertEqual(colour.setdefault(cls, rgb), rgb, "one colour per class")
        self.assertEqual(len(set(colour.values())), 7, colour)
        self.assertNotIn(plain, colour.values(), "names stand out from the text")

        # speakers: amber while talking, red and crossed while muted (muted wins), plain otherwise
        players = [{"id": 2, "name": "me", "self": True}, {"id": 3, "name": "ann"}, {"id": 4, "name": "bob"},
                   {"id": 5, "name": "cat"}, {"id": 6, "name": "dan"}]
        for p in players:
            p.update({"ping": 20, "udp": True, "synced": True, "self": p.get("self", False)})
        self.trigger("DrovelinPlayers", {"count": 5, "max": 8, "players": players})
        voice = {"server": True, "enabled": True, "mode": "ptt", "sending": False, "talking": [3, 6], "muted": [4, 6]}
        self.trigger("DrovelinVoice", voice)
        self.page.click(".dv-players-btn")
        wait_for(lambda: len(self.page.texts(".dv-player")) == 5, 10, "the rows")

        def speakers():
            return self.page.eval(
                "Array.from(document.querySelectorAll('.dv-player')).map(r => { const b = r.querySelector('.dv-speaker');"
                " return [getComputedStyle(b).color, getComputedStyle(b.querySelector('.dv-cross')).display !== 'none',"
                " getComputedStyle(b.querySelector('.dv-waves')).display !== 'none'] })")
        got = speakers()
        for (name, want), (rgb, crossed, waves) in zip((("me", "plain"), ("ann", "amber"), ("bob", "muted"),
                                                        ("cat", "plain"), ("dan", "muted")), got):
            with self.subTest(speaker=name):
                self.assertEqual((crossed, waves), (want == "muted", want != "muted"))
                self.assertEqual(looks(rgb), {"plain": "grey", "amber": "amber", "muted": "red"}[want], rgb)
        self.trigger("DrovelinVoice", dict(voice, sending=True))
        wait_for(lambda: looks(speakers()[0][0]) == "amber", 10, "own speaker amber while sending")
        self.page.shot("box-speakers")

        # the ping's signal bars: three, two or one in the ping's colour, none lit while unknown
        self.page.click(".dv-players-btn")
        for ping, bars, look in ((42, 3, "green"), (150, 2, "amber"), (250, 1, "red"), (-1, 0, None)):
            with self.subTest(ping=ping):
                self.trigger("DrovelinStatus", dict(self.status_record, ping=ping))
                wait_for(lambda: self.page.eval("document.querySelectorAll('.dv-head .dv-bar.dv-bar-on').length") == bars,
                         10, "%d bars" % bars)
                lit = self.page.eval("Array.from(document.querySelectorAll('.dv-head .dv-bar')).map(b => "
                                     "[b.classList.contains('dv-bar-on'), getComputedStyle(b).backgroundColor, "
                                     "b.getBoundingClientRect().height])")
                self.assertEqual(len(lit), 3)
                self.assertEqual([h for _, _, h in lit], sorted(h for _, _, h in lit), "bars grow")
                self.assertLess(lit[0][2], lit[2][2])
                for on, rgb, _ in lit:
                    self.assertEqual(looks(rgb) if on else "dim", look if on else "dim", rgb)
        self.page.shot("box-ping-bars")
        self.assertEqual(self.page.problems(), [])

    def test_angular_expressions_in_outside_texts_stay_text(self):
        self.on_server()
        self.trigger("DrovelinStatus", dict(self.status_record, server={"name": "{{1+1}} server", "host": "127.0.0.1",
                                                                         "port": 30814}))
        wait_for(lambda: self.page.texts(".dv-title") == ["{{1+1}} server"], 10, "the server's name")
        self.chat_lines_from(["{{1+1}}"])
        self.s.lua("drovelin_chat.onPacket('C:ann: {{7*6}} and {{constructor}}')")
        wait_for(lambda: len(self.page.texts(".dv-line")) == 2, 10, "the lines")
        self.assertEqual(self.page.texts(".dv-name"), ["{{1+1}}: ", "ann: "])
        self.assertEqual(self.page.texts(".dv-text"), ["hello", "{{7*6}} and {{constructor}}"])
        players = [{"id": 2, "name": "me", "self": True}, {"id": 7, "name": "{{1+1}}", "self": False}]
        for p in players:
            p.update({"ping": 20, "udp": True, "synced": True})
        self.trigger("DrovelinPlayers", {"count": 2, "max": 8, "players": players})
        self.trigger("DrovelinModeration", {"role": "admin", "commands": ["kick"], "players": [
            {"id": 7, "name": "{{1+1}}", "steamId": "765", "role": "", "muted": False}]})
        self.trigger("DrovelinVoice", {"server": True, "enabled": True, "mode": "ptt", "talking": [7], "muted": []})
        self.page.click(".dv-players-btn")
        wait_for(lambda: self.page.texts(".dv-pname") == ["me", "{{1+1}}"], 10, "the rows")
        self.assertEqual(self.page.texts(".dv-talkers"), ["{{1+1}}"])
        for sel, attr, want in ((".dv-player[data-id='7'] .dv-pname", "title", "{{1+1}}, SteamID64 765"),
                                (".dv-player[data-id='7'] .dv-speaker", "title", "Mute {{1+1}} for you only"),
                                (".dv-player[data-id='7'] .dv-shield", "title", "Kick, mute or ban {{1+1}}"),
                                (".dv-title", "title", "{{1+1}} server (127.0.0.1:30814), playing as me")):
            with self.subTest(sel=sel):
                self.assertEqual(self.page.attr(sel, attr), want)
        self.page.click(".dv-player[data-id='7'] .dv-shield")
        self.page.click(".dv-action:text-is('Kick')")
        self.assertEqual(self.page.texts(".dv-question"), ["Kick {{1+1}}?"])
        self.page.shot("box-angular-text")
        self.assertEqual(self.page.problems(), [])


def looks(rgb):
    """A computed CSS colour by its hue: "green", "amber", "red", or "grey" / "dim" when it has
    little colour or is mostly transparent."""
    parts = [float(x) for x in rgb[rgb.index("(") + 1:rgb.index(")")].split(",")]
    r, g, b = (x / 255 for x in parts[:3])
    if len(parts) > 3 and parts[3] < 0.5:
        return "dim"
    hi, lo = max(r, g, b), min(r, g, b)
    if hi - lo < 0.15:
        return "grey"
    if hi == r:
        hue = (60 * (g - b) / (hi - lo)) % 360
    elif hi == g:
        hue = 60 * (b - r) / (hi - lo) + 120
    else:
        hue = 60 * (r - g) / (hi - lo) + 240
    if hue < 15 or hue >= 345:
        return "red"
    if 25 <= hue <= 60:
        return "amber"
    if 90 <= hue <= 150:
        return "green"
    return "hue %d" % hue


class BoxPageFromThePeer(unittest.TestCase):
    """The same page cases, produced by the game server peer and real launchers: an admin's staff
    commands typed as chat, the "Sm" records the peer sends, and a player whose account name is
    markup."""

    def setUp(self):
        self.net = Net({"srv": {"name": "Peer Box", "staff": {"admin": "admin", "keeper": "moderator"},
                                 "playerUpdates": True}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv"]
        for name, password in (("keeper", "keeper-pass"), (XSS_NAME, "x-pass")):
            status, _, body = request(self.net.master.url, "POST", "/api/v1/auth/register",
                                      body={"username": name, "password": password})
            self.assertEqual(status, 200, body)
        self.admin = self.player("admin", "admin:admin-pass", page=False)
        self.keeper = self.player("keeper", "keeper:keeper-pass")
        self.x = self.player("x", XSS_NAME + ":x-pass")
        self.ids = {p["name"]: p["id"] for p in self.peer.players()}
        self.assertEqual(sorted(self.ids), sorted(["admin", "keeper", XSS_NAME]))

    def player(self, name, login, page=True):
        p = StandinPlayer(self.net, name, {"speed": 1, "loadSeconds": 0.3})
        p.start(login=login)
        self.assertEqual(p.api("POST", "/api/play", {}), (200, {"ok": True}))
        g = p.start_game()
        wait_for(lambda: p.status()["bridge"]["modConnected"], 20, "the mod's hello")
        box = None
        if page:
            box = BoxPage(g)
            self.addCleanup(box.close)
        self.assertEqual(p.api("POST", "/api/join", {"serverId": "srv"}), (200, {"ok": True}))
        p.wait_state("ingame", 60)
        wait_for(lambda: g.lua("return drovelin_session.getPhase()") == "synced", 20, "synced")
        return g, box

    def staff_command(self, line):
        """The admin types a staff command; the peer acts on it and sends everyone's "Sm"."""
        g, _ = self.admin
        self.assertTrue(g.lua("return drovelin_chat.send(%s)" % lua_text(line)))
        wait_for(lambda: any(d == b"C:admin: " + line.encode() for _, d in self.peer.received(self.ids["admin"])), 15,
                 "the command at the server")

    def test_the_mute_placeholders_from_the_peers_mutes(self):
        _, box = self.x
        wait_for(lambda: box.attr(".dv-input", "placeholder") == "Press T to chat", 15, "not muted")
        target = self.ids[XSS_NAME]
        for duration, want in (("30s", "You are muted for 1 minute: muted by admin"),
                               ("3h", "You are muted for 3 hours: muted by admin"),
                               ("72h", "You are muted for 3 days: muted by admin")):
            with self.subTest(duration=duration):
                self.staff_command("/mute #%d %s" % (target, duration))
                wait_for(lambda: box.attr(".dv-input", "placeholder") == want, 15, want)
        box.shot("box-peer-muted")
        self.staff_command("/unmute #%d" % target)
        wait_for(lambda: box.attr(".dv-input", "placeholder") == "Press T to chat", 15, "unmuted")
        self.assertIsNone(box.eval("window.__pwned"))
        self.assertEqual(box.problems(), [])

    def test_a_moderators_view_of_an_admin_and_a_muted_player_named_in_markup(self):
        self.staff_command("/mute #%d 10m" % self.ids[XSS_NAME])
        g, box = self.keeper
        box.click(".dv-players-btn")
        wait_for(lambda: len(box.texts(".dv-player")) == 3, 15, "the rows")
        self.assertEqual(sorted(box.texts(".dv-pname")), sorted(["admin", "keeper", XSS_NAME]))
        row = ".dv-player[data-id='%d']"
        shield = lambda pid: box.eval("!!document.querySelector(\"%s .dv-shield\")" % (row % pid))
        self.assertFalse(shield(self.ids["admin"]), "a shield next to an admin")
        self.assertFalse(shield(self.ids["keeper"]), "a shield next to oneself")
        # the moderator's players come with the peer's next "Sm": the muted flag is in it
        wait_for(lambda: shield(self.ids[XSS_NAME]), 15, "the shield next to the player")
        wait_for(lambda: [p for p in g.lua("return drovelin_moderation.getState().players") or []
                          if p.get("muted")], 15, "the mute in the moderator's record")
        box.click("%s .dv-shield" % (row % self.ids[XSS_NAME]))
        self.assertEqual(box.texts(".dv-action"), ["Kick", "Unmute"])
        box.shot("box-peer-moderator")
        self.assertIsNone(box.eval("window.__pwned"))
        self.assertEqual(box.eval("document.querySelectorAll('drovelin-hud img, drovelin-hud b').length"), 0)
        self.assertEqual(box.problems(), [])


if __name__ == "__main__":
    unittest.main()
