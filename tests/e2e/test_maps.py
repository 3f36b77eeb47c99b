"""Map pictures end to end: the real launcher serves level previews out of a fake BeamNG.drive
install (a packed level and an unpacked one) and, for maps the install lacks, the small pictures
that the master peer keeps for listed servers, each asked of the master only once."""
import hashlib
import json
import os
import secrets
import struct
import unittest
import zipfile

from harness import DEMO_MASTER, Home, Launcher, MasterPeer, request, wait_for

EXE = os.environ["DROVELIN_LAUNCHER"]


def jpeg(width, height, pad=200):
    """The start of a baseline JPEG with the given frame size (enough for a header reader)."""
    app0 = b"\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    sof = b"\xff\xc0\x00\x11\x08" + struct.pack(">HH", height, width) + b"\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"
    return b"\xff\xd8" + app0 + sof + b"\x55" * pad + b"\xff\xd9"


UTAH = jpeg(1920, 1080, 5000)
CUSTOM = b"\x89PNG\r\n\x1a\n" + b"custom level" * 50
THUMB = jpeg(320, 180)
WIDE = jpeg(800, 450)
# The game's hand-written info.json: comments, a backslash path and trailing commas.
UTAH_INFO = b"""{
  // shown in the level selector
  "title": "Utah, USA",
  "previews": ["\\\\levels\\\\utah\\\\shots\\\\Main.jpg", /* the old one: "old.jpg" */],
}
"""


class MapPictures(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.install = os.path.join(self.home.root, "game")
        os.makedirs(os.path.join(self.install, "content", "levels"))
        self.utah_zip = os.path.join(self.install, "content", "levels", "utah.zip")
        with zipfile.ZipFile(self.utah_zip, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("levels/utah/info.json", UTAH_INFO)
            z.writestr("levels/utah/shots/main.jpg", UTAH)
            z.writestr("levels/utah/aaa_preview.png", CUSTOM)  # sorts first, but info.json names main.jpg
            z.writestr("levels/italy/italy_preview.jpg", THUMB)
        os.makedirs(os.path.join(self.install, "levels", "custom"))
        with open(os.path.join(self.install, "levels", "custom", "Custom_Preview.PNG"), "wb") as f:
            f.write(CUSTOM)

        # The master peer with two listed maps that the install does not have.
        pics = os.path.join(self.home.root, "pics")
        os.makedirs(pics)
        with open(DEMO_MASTER) as f:
            config = json.load(f)
        config["mapPreviews"] = []
        self.ids = {}
        for name, data in (("far_away", THUMB), ("wide", WIDE)):
            path = os.path.join(pics, name + ".jpg")
            with open(path, "wb") as f:
                f.write(data)
            config["mapPreviews"].append(path)
            self.ids[name] = hashlib.sha256(data).hexdigest()
        base = dict(config["servers"][0])
        config["servers"] = [
            dict(base, id="m-2", name="Far Away", map="/levels/far_away/info.json", mapPreview=self.ids["far_away"]),
            dict(base, id="m-1", name="Far Away, no picture", map="/levels/Far_Away/info.json"),
            dict(base, id="m-3", name="Wide", map="/levels/wide/info.json", mapPreview=self.ids["wide"]),
        ]
        config_path = os.path.join(self.home.root, "master.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        self.peer = MasterPeer(config_path)
        self.addCleanup(self.peer.stop)
        self.log_key = "maps/" + secrets.token_hex(6)

    def start(self, *args):
        l = Launcher(EXE, self.home, "--master", self.peer.url + "/s/" + self.log_key, *args)
        self.addCleanup(l.kill)
        code, body = l.api("POST", "/api/settings", body={"installDir": self.install})
        self.assertEqual(code, 200, body)
        return l

    def picture(self, l, name, method="GET", token=True):
        return request(l.base_url, method, "/api/map/preview?name=" + name, token=l.token if token else None)

    def master_asked(self, pid):
        code, log = self.peer.get("/_peer/log?key=" + self.log_key)
        self.assertEqual(code, 200)
        return sum(1 for r in log["requests"] if r["path"] == "/api/v1/map-previews/" + pid)

    def test_pictures_from_the_install(self):
        l = self.start()
        status, headers, body = self.picture(l, "utah")
        self.assertEqual(status, 200, body)
        self.assertEqual(body, UTAH)
        self.assertEqual(headers["Content-Type"], "image/jpeg")
        self.assertEqual(headers["Cache-Control"], "private, max-age=3600")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(headers["Content-Length"], str(len(UTAH)))

        status, headers, body = self.picture(l, "utah", method="HEAD")
        self.assertEqual((status, body, headers["Content-Length"]), (200, b"", str(len(UTAH))))

        # The answer is kept: the archive's removal does not matter for the rest of the run.
        os.remove(self.utah_zip)
        status, _, body = self.picture(l, "utah")
        self.assertEqual((status, body), (200, UTAH))

        status, headers, body = self.picture(l, "custom")
        self.assertEqual((status, headers["Content-Type"], body), (200, "image/png", CUSTOM))

        cases = [
            ("nowhere", "GET", True, 404, b'{"error":"no preview"}'),
            ("a..b", "GET", True, 400, b'{"error":"invalid map name"}\n'),
            ("..%2Flevels", "GET", True, 400, b'{"error":"invalid map name"}\n'),
            ("utah", "POST", True, 405, b'{"error":"GET required"}'),
            ("utah", "GET", False, 403, b'{"error":"forbidden"}'),
        ]
        for name, method, token, want_status, want_body in cases:
            with self.subTest(name=name, method=method, token=token):
                status, headers, body = self.picture(l, name, method=method, token=token)
                self.assertEqual((status, body), (want_status, want_body))
                self.assertEqual(headers["Cache-Control"], "no-store")
                self.assertEqual(headers["Content-Type"], "application/json")

    def test_pictures_from_the_master(self):
        l = self.start("--login", "demo:demo-pass")
        wait_for(lambda: l.api("GET", "/api/status")[1]["user"], what="the sign-in")
        code, listed = l.api("GET", "/api/servers")
        self.assertEqual(code, 200, listed)
        self.assertEqual(len(listed["servers"]), 3)

        for _ in range(3):
            status, headers, body = self.picture(l, "FAR_away")
            self.assertEqual((status, headers["Content-Type"], body), (200, "image/jpeg", THUMB))
        self.assertEqual(self.master_asked(self.ids["far_away"]), 1)

        # The install's own picture comes first, without asking the master.
        status, _, body = self.picture(l, "utah")
        self.assertEqual((status, body), (200, UTAH))

        # A picture larger than a thumbnail is refused and not kept.
        for _ in range(2):
            status, _, body = self.picture(l, "wide")
            self.assertEqual((status, body), (404, b'{"error":"no preview"}'))
        self.assertEqual(self.master_asked(self.ids["wide"]), 2)
        wait_for(lambda: "map picture for wide from the master: the master's map picture is not a small JPEG"
                 in l.log_text(), what="the refusal in the log")


if __name__ == "__main__":
    unittest.main()
