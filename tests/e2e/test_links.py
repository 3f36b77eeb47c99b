"""Join links end to end: a second start with a drovelin:// link hands the link to the running
launcher, which joins at once when signed in, or keeps the link waiting until the player has
signed in and answers it. Real launchers, master peer and game server peer over loopback."""
import json
import os
import subprocess
import unittest
import urllib.parse

from harness import fake_browser, request, wait_for
from join_net import Net, Player

EXE = os.environ["DROVELIN_LAUNCHER"]
GAME = {"mapLoadSeconds": 0.2, "settleSeconds": 0.1, "zRate": 10}


class Links(unittest.TestCase):
    def setUp(self):
        self.net = Net({"srv-open": {"name": "Open Server"}})
        self.addCleanup(self.net.close)
        self.peer = self.net.peers["srv-open"]
        self.addr = "127.0.0.1:%d" % self.net.ports["srv-open"]

    def player(self, name):
        p = Player(self.net, name, GAME)
        # A recording browser and xdg-mime, first on the path of everything this home starts.
        bindir, self.opened = fake_browser(p.home)
        self.xdg_calls = os.path.join(p.home.root, "xdg-mime.txt")
        with open(os.path.join(bindir, "xdg-mime"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % self.xdg_calls)
        os.chmod(os.path.join(bindir, "xdg-mime"), 0o755)
        env = p.home.env
        p.home.env = lambda **extra: env(PATH=bindir + os.pathsep + os.environ["PATH"], **extra)
        return p

    def second_start(self, p, *args):
        """A second start in the same home, as the system would run it for a link."""
        return subprocess.run([EXE, "--data-dir", p.home.data, *args], env=p.home.env(), capture_output=True,
                              text=True, timeout=20)

    def log_has(self, p, text):
        return text in p.launcher.log_text()

    def test_signed_in_launcher_joins_at_once(self):
        p = self.player("a")
        p.start()
        # The running launcher registered itself as the link handler, with its data folder.
        entry = os.path.join(p.home.root, ".local", "share", "applications", "drovelin-launcher.desktop")
        with open(entry) as f:
            text = f.read()
        self.assertIn("\nMimeType=x-scheme-handler/drovelin;\n", text)
        self.assertIn('\nExec="%s" "--data-dir" "%s" %%u\n' % (os.path.realpath(EXE), os.path.abspath(p.home.data)),
                      text)
        with open(self.xdg_calls) as f:
            self.assertEqual(f.read(), "default drovelin-launcher.desktop x-scheme-handler/drovelin\n")
        self.assertIn("drovelin:// links now open ", p.launcher.log_text())

        res = self.second_start(p, "DROVELIN://join/%s/?from=web" % self.addr)
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, "", ""))
        st = p.wait_state("ingame", 40)
        self.assertEqual(st["server"]["address"], self.addr)
        wait_for(lambda: self.peer.players(), 10, "player on the server")
        self.assertIn("join link to %s" % self.addr, p.launcher.log_text())
        self.assertNotIn("link", p.status())

        # The same link again only notes that the player is there already.
        res = self.second_start(p, "drovelin://join/" + self.addr)
        self.assertEqual(res.returncode, 0, res.stderr)
        wait_for(lambda: self.log_has(p, "the join link is for %s, which you are on already" % self.addr), 10,
                 "the already-there line")
        self.assertEqual(p.status()["state"]["state"], "ingame")
        self.assertEqual(len(self.peer.players()), 1)

        # A malformed link never reaches the running launcher: the second start fails with the reason.
        res = self.second_start(p, "drovelin://join/bad_host:1")
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stderr, 'drovelin-launcher: the Drovelin link has no valid server address ("bad_host:1")\n')
        # The hand-over route refuses bad links with the parser's message too.
        code, body = p.launcher.api("POST", "/api/show", body={"link": "drovelin://open/x"})
        self.assertEqual((code, body), (400, {"error": "unknown Drovelin link (expected drovelin://join/<host>:<port>)"}))
        self.assertEqual(p.launcher.quit(), 0)

    def test_signed_out_link_waits_for_sign_in_and_answer(self):
        p = self.player("b")
        p.start(login=False)
        res = self.second_start(p, "drovelin://join/" + self.addr)
        self.assertEqual((res.returncode, res.stderr), (0, ""))
        link = wait_for(lambda: p.status().get("link"), 20, "the waiting link")
        self.assertEqual(link["address"], self.addr)
        self.assertEqual(link["reason"], "login")
        self.assertEqual(link["name"], "Open Server")  # from the master's list
        self.assertEqual(p.status()["state"]["state"], "idle")
        self.assertIn("the join link to %s waits until you sign in" % self.addr, p.launcher.log_text())
        self.assertEqual(p.api("POST", "/api/link", {"id": link["id"], "join": True}),
                         (400, {"error": "please sign in first"}))
        self.assertEqual(p.status()["link"]["id"], link["id"])

        # Sign in through the master's Steam flow, then answer the link.
        self.assertEqual(p.api("POST", "/api/steam/start", {"remember": False}), (200, {"ok": True}))
        steam_url = p.status()["steamUrl"]
        return_to = urllib.parse.parse_qs(urllib.parse.urlsplit(steam_url).query)["openid.return_to"][0]
        flow = urllib.parse.parse_qs(urllib.parse.urlsplit(return_to).query)["flow"][0]
        status, _, body = request(self.net.master.url, "GET", "/_peer/steam/return?flow=" + urllib.parse.quote(flow))
        self.assertEqual(status, 200)
        back = urllib.parse.urlsplit(json.loads(body)["url"])
        status, _, _ = request("http://" + back.netloc, "GET", back.path + "?" + back.query)
        self.assertEqual(status, 200)
        wait_for(lambda: p.status()["user"], 10, "signed in")

        self.assertEqual(p.api("POST", "/api/link", {"id": link["id"], "join": True}), (200, {"ok": True}))
        p.wait_state("ingame", 40)
        wait_for(lambda: self.peer.players(), 10, "player on the server")
        self.assertNotIn("link", p.status())
        self.assertEqual(p.api("POST", "/api/link", {"id": link["id"], "join": True}),
                         (400, {"error": "that join link is no longer open"}))
        self.assertEqual(p.api("POST", "/api/link", {"id": "x", "join": True}),
                         (400, {"error": "invalid request body"}))

        # A link to another server while playing waits with reason "busy"; cancelling drops it.
        res = self.second_start(p, "drovelin://join/other.example:30815")
        self.assertEqual(res.returncode, 0, res.stderr)
        busy = wait_for(lambda: p.status().get("link"), 20, "the busy link")
        self.assertEqual((busy["reason"], busy["address"]), ("busy", "other.example:30815"))
        self.assertGreater(busy["id"], link["id"])
        self.assertNotIn("name", busy)
        self.assertEqual(p.api("POST", "/api/link", {"id": busy["id"], "join": False}), (200, {"ok": True}))
        self.assertIn("join link to other.example:30815 cancelled", p.launcher.log_text())
        self.assertEqual(p.status()["state"]["state"], "ingame")
        self.assertEqual(p.launcher.quit(), 0)


if __name__ == "__main__":
    unittest.main()
