"""Sign-in end to end: the launcher against the master peer over loopback HTTP, password sign-in
through --login, the Steam flow through the launcher's return page, the start-up session check,
and the server list."""
import json
import os
import unittest
import urllib.parse

from harness import Home, Launcher, MasterPeer, fake_browser, request, wait_for

EXE = os.environ["DROVELIN_LAUNCHER"]


class SignIn(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.peer = MasterPeer()
        self.addCleanup(self.peer.stop)
        bindir, self.opened = fake_browser(self.home)
        self.env = self.home.env(PATH=bindir + os.pathsep + os.environ["PATH"])

    def start(self, *args):
        l = Launcher(EXE, self.home, "--master", self.peer.url, *args, env=self.env)
        self.addCleanup(l.kill)
        return l

    def settings(self):
        with open(self.home.path("launcher.json")) as f:
            return json.load(f)

    def status(self, l):
        code, st = l.api("GET", "/api/status")
        self.assertEqual(code, 200)
        return st

    def steam_start(self, l, remember=True):
        code, body = l.api("POST", "/api/steam/start", body={"remember": remember})
        self.assertEqual((code, body), (200, {"ok": True}))
        st = self.status(l)
        self.assertTrue(st["steamPending"])
        def last_opened():
            if not os.path.exists(self.opened):
                return None
            with open(self.opened) as f:
                lines = f.read().split()
            return lines and lines[-1] == st["steamUrl"]
        wait_for(last_opened, what="the browser to open the Steam page")
        self.assertTrue(st["steamUrl"].startswith("https://steamcommunity.com/openid/login?"))
        return_to = urllib.parse.parse_qs(urllib.parse.urlsplit(st["steamUrl"]).query)["openid.return_to"][0]
        return urllib.parse.parse_qs(urllib.parse.urlsplit(return_to).query)["flow"][0]

    def steam_return(self, flow, error=None):
        q = "flow=" + urllib.parse.quote(flow) + ("&error=" + error if error else "")
        code, ret = self.peer.get("/_peer/steam/return?" + q)
        self.assertEqual(code, 200)
        return ret["url"]

    def visit(self, url):
        u = urllib.parse.urlsplit(url)
        status, headers, body = request("http://" + u.netloc, "GET", u.path + "?" + u.query)
        return status, headers, body.decode()

    def test_password_sign_in_through_the_command_line(self):
        l = self.start("--login", "demo:demo-pass")
        st = wait_for(lambda: (lambda s: s if s["user"] else None)(self.status(l)), what="signed-in user")
        self.assertEqual((st["user"]["username"], st["user"]["role"]), ("demo", "user"))
        # The user shows in the status a moment before the settings are saved and the line logged.
        wait_for(lambda: "logged in as demo (user)" in l.log_text(), what="the sign-in log line")
        saved = self.settings()
        self.assertEqual(saved["username"], "demo")
        self.assertNotIn("tokenProtected", saved)  # --login never remembers
        self.assertNotIn("demo-pass", l.log_text())

    def test_failed_and_unreachable_sign_in(self):
        l = self.start("--login", "demo:nope")
        wait_for(lambda: "error: --login demo: invalid username or password" in l.log_text(), what="login error")
        self.assertNotIn("nope", l.log_text().replace("--login demo: invalid", ""))
        self.assertEqual(l.quit(), 0)
        away = Launcher(EXE, self.home, "--master", "http://u:hunter2@127.0.0.1:9", "--login", "demo:x", env=self.env)
        self.addCleanup(away.kill)
        # The log file is shared with the run before: wait for this run's own error.
        wait_for(lambda: "a user name or password in the address is not allowed" in away.log_text(), what="login error")
        self.assertNotIn("hunter2", away.log_text())
        self.assertEqual(away.quit(), 0)
        down = Launcher(EXE, self.home, "--master", "http://127.0.0.1:9", "--login", "demo:x", env=self.env)
        self.addCleanup(down.kill)
        wait_for(lambda: "error: --login demo: could not reach Drovelin; check your internet connection and try again"
                 in down.log_text(), what="unreachable error")
        self.assertIn("[WARN] warning: could not reach the master server:", down.log_text())

    def test_steam_sign_in_remembered_restored_and_expired(self):
        l = self.start()
        flow = self.steam_start(l, remember=True)
        url = self.steam_return(flow)
        code, headers, page = self.visit(url)
        self.assertEqual(code, 200)
        self.assertIn("You&#39;re signed in", page)
        self.assertIn("Signed in to Drovelin as steamer&lt;b&gt;&amp;co. Go back to the launcher to play.", page)
        self.assertNotIn("<b>&co", page)
        self.assertEqual(headers["Referrer-Policy"], "no-referrer")
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        code, _, page = self.visit(url)  # the same return again
        self.assertEqual(code, 200)
        self.assertIn("This sign-in is already finished.", page)

        st = self.status(l)
        self.assertEqual(st["user"]["username"], "steamer<b>&co")
        self.assertTrue(st["user"]["avatar"].startswith("https://avatars.steamstatic.com/"))
        self.assertNotIn("steamPending", st)
        saved = self.settings()
        self.assertTrue(saved["tokenProtected"])
        self.assertNotIn("token", saved)
        self.assertEqual(l.quit(), 0)

        # A restart restores the session through the start-up check.
        l2 = self.start()
        st = wait_for(lambda: (lambda s: s if s["user"] else None)(self.status(l2)), what="restored session")
        self.assertEqual(st["user"]["username"], "steamer<b>&co")
        self.assertEqual(l2.quit(), 0)

        # The master forgets the session: the next start says so and drops the saved token.
        self.assertEqual(self.peer.post("/_peer/sessions/expire")[0], 200)
        l3 = self.start()
        st = wait_for(lambda: (lambda s: s if s.get("authNote") else None)(self.status(l3)), what="expiry note")
        self.assertEqual(st["authNote"], "Your session expired, please sign in again.")
        self.assertIsNone(st["user"])
        wait_for(lambda: "tokenProtected" not in self.settings(), what="token removed")

    def test_steam_cancel_stale_return_and_no_remember(self):
        l = self.start()
        flow = self.steam_start(l)
        url = self.steam_return(flow, error="cancelled")
        code, headers, page = self.visit(url)
        self.assertEqual(code, 400)
        self.assertIn("Sign-in failed", page)
        self.assertIn("Steam sign-in was cancelled. Go back to the Drovelin launcher and try again.", page)
        self.assertIn('class="card bad"', page)
        self.assertEqual(self.status(l)["authNote"], "Steam sign-in was cancelled. Please try again.")
        code, _, page = self.visit(url)
        self.assertEqual(code, 400)
        self.assertIn("This sign-in link has expired", page)

        # Cancel drops the pending sign-in; a return for it then finds nothing.
        flow = self.steam_start(l)
        self.assertEqual(l.api("POST", "/api/steam/cancel", body={})[0], 200)
        self.assertNotIn("steamPending", self.status(l))
        code, _, page = self.visit(self.steam_return(flow))
        self.assertEqual(code, 400)
        self.assertIn("This sign-in link has expired", page)

        # Without remember-me nothing is stored.
        flow = self.steam_start(l, remember=False)
        code, _, _ = self.visit(self.steam_return(flow))
        self.assertEqual(code, 200)
        self.assertEqual(self.status(l)["user"]["username"], "steamer<b>&co")
        self.assertNotIn("tokenProtected", self.settings())
        # Sign-out forgets the user.
        self.assertEqual(l.api("POST", "/api/logout", body={})[0], 200)
        self.assertIsNone(self.status(l)["user"])
        self.assertIn("logged out", l.log_text())

    def test_server_list_and_remembered_details(self):
        l = self.start("--login", "demo:demo-pass")
        wait_for(lambda: self.status(l)["user"], what="sign-in")
        l.api("POST", "/api/settings", body={"favorites": ["srv-3"]})
        code, body = l.api("GET", "/api/servers")
        self.assertEqual(code, 200)
        self.assertEqual([s["id"] for s in body["servers"]], ["srv-1", "srv-2", "srv-3", "srv-4"])
        self.assertEqual(body["servers"][2]["name"], "<i>Italy</i> Rally")
        self.assertTrue(body["servers"][1]["password"])
        known = self.settings()["known"]
        self.assertEqual(known, {"srv-3": {"name": "<i>Italy</i> Rally", "map": "/levels/italy/info.json",
                                           "host": "127.0.0.1", "port": 30816, "mode": "rally"}})
        _, st = l.api("GET", "/api/status")
        self.assertEqual(st["known"]["srv-3"]["name"], "<i>Italy</i> Rally")
        # The answer's strings cannot be read as markup.
        _, _, raw = request(l.base_url, "GET", "/api/servers", token=l.token)
        self.assertIn(b"\\u003ci\\u003eItaly\\u003c/i\\u003e", raw)

    def test_name_change_needs_a_user(self):
        l = self.start()
        code, body = l.api("POST", "/api/username", body={"username": "newname"})
        self.assertEqual((code, body), (400, {"error": "please sign in first"}))
        self.assertEqual(l.api("POST", "/api/steam/open", body={}), (400, {"error": "no Steam sign-in is in progress"}))
        self.assertEqual(l.quit(), 0)
        l2 = self.start("--login", "admin:admin-pass")
        wait_for(lambda: self.status(l2)["user"], what="sign-in")
        code, body = l2.api("POST", "/api/username", body={"username": "  chief  "})
        self.assertEqual((code, body["username"]), (200, "chief"))
        self.assertEqual(self.settings()["username"], "chief")
        self.assertIn("player name set to chief", l2.log_text())


if __name__ == "__main__":
    unittest.main()
