#!/usr/bin/env python3
"""Checks the carried mod archive a build made (<build>/generated/mod/drovelin.zip):

- it holds exactly the package files of mod/ (dot files left out), under their paths, in path
  order, each deflated, dated 2025-01-01 00:00:00, with the mode 0644, and with the files' bytes;
- the launcher's own zip reader (zipnames_probe) reads the same names in the same order;
- building it again from the same files gives the same bytes;
- the UI app record, the input actions and their default keys are what the game reads them as.

    modzip_check.py ROOT BUILD_DIR PROBE
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT, BUILD, PROBE = sys.argv[1:4]
del sys.argv[1:4]
ARCHIVE = os.path.join(BUILD, "generated", "mod", "drovelin.zip")
MOD = os.path.join(ROOT, "mod")


def package_files():
    out = []
    for folder, dirs, files in os.walk(MOD):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for f in files:
            if not f.startswith("."):
                out.append(os.path.relpath(os.path.join(folder, f), MOD).replace(os.sep, "/"))
    return sorted(out)


# The package's fixed layout: the game and the launcher find the mod's parts by these paths, so a
# file added to or missing from mod/ is a fault, not a matter of taste.
EXTENSIONS = ["util", "bridge", "session", "vehicles", "chat", "moderation", "mods", "events", "nametags",
              "roads", "solo", "ui", "voice"]
LAYOUT = sorted(
    ["scripts/drovelin/modScript.lua", "README.md", "NOTES.md",
     "lua/vehicle/extensions/drovelin/vehicle.lua",
     "lua/ge/extensions/core/input/actions/drovelin.json", "lua/ge/extensions/core/input/actions/drovelin_voice.json",
     "settings/inputmaps/keyboard_drovelin.json", "settings/inputmaps/keyboard_drovelin_voice.json",
     "ui/modules/apps/Drovelin/app.js", "ui/modules/apps/Drovelin/app.json", "ui/modules/apps/Drovelin/app.png"]
    + ["lua/common/drovelin/%s.lua" % n for n in ("json", "framing", "protocol", "mathx")]
    + ["lua/ge/extensions/drovelin/%s.lua" % n for n in EXTENSIONS])


class CarriedArchive(unittest.TestCase):
    def test_the_package_has_its_fixed_layout(self):
        self.assertEqual(len(LAYOUT), 28)
        self.assertEqual(package_files(), LAYOUT)

    def test_entries(self):
        want = package_files()
        self.assertIn("scripts/drovelin/modScript.lua", want)
        with zipfile.ZipFile(ARCHIVE) as z:
            infos = z.infolist()
            self.assertEqual([i.filename for i in infos], want)
            for i in infos:
                with self.subTest(entry=i.filename):
                    self.assertEqual(i.compress_type, zipfile.ZIP_DEFLATED)
                    self.assertEqual(i.date_time, (2025, 1, 1, 0, 0, 0))
                    self.assertEqual(i.external_attr >> 16, 0o100644)
                    with open(os.path.join(MOD, i.filename), "rb") as f:
                        self.assertEqual(z.read(i), f.read())
            self.assertIsNone(z.testzip())

    def test_the_launchers_reader_sees_the_same_names(self):
        out = subprocess.run([PROBE, ARCHIVE], capture_output=True, text=True, check=True).stdout
        line = json.loads(out.splitlines()[0])
        self.assertNotIn("error", line)
        names = [bytes.fromhex(h).decode() for h in line["names"]]
        with zipfile.ZipFile(ARCHIVE) as z:
            self.assertEqual(names, z.namelist())

    def test_rebuilding_gives_the_same_bytes(self):
        files = [os.path.join(MOD, n) for n in reversed(package_files())]  # order given must not matter
        with tempfile.TemporaryDirectory() as tmp:
            again = os.path.join(tmp, "again.zip")
            subprocess.run([sys.executable, os.path.join(ROOT, "cmake", "modzip.py"), again, MOD, *files], check=True)
            with open(again, "rb") as a, open(ARCHIVE, "rb") as b:
                self.assertEqual(a.read(), b.read())



def archived_json(name):
    with zipfile.ZipFile(ARCHIVE) as z:
        return json.loads(z.read(name))


ACTIONS = "lua/ge/extensions/core/input/actions/"
KEYMAPS = "settings/inputmaps/"
# action: file, order, title, default key (the key maps' file), press code, release code
ACTION_TABLE = [
    ("drovelin_chat", "drovelin.json", 90, "Drovelin: chat", "t", "keyboard_drovelin.json",
     "drovelin_ui.focusChat()", None),
    ("drovelin_ptt", "drovelin_voice.json", 91, "Drovelin: push-to-talk", "g", "keyboard_drovelin_voice.json",
     "drovelin_voice.ptt(true)", "drovelin_voice.ptt(false)"),
    ("drovelin_players", "drovelin.json", 92, "Drovelin: player list", "y", "keyboard_drovelin.json",
     "drovelin_ui.togglePlayers()", None),
    ("drovelin_serverlist", "drovelin.json", 93, "Drovelin: server list", "u", "keyboard_drovelin.json",
     "drovelin_ui.openLauncher()", None),
]


class PackageRecords(unittest.TestCase):
    def test_the_ui_app_record(self):
        app = archived_json("ui/modules/apps/Drovelin/app.json")
        self.assertEqual((app.get("name"), app.get("version"), app.get("directive"), app.get("domElement")),
                         ("Drovelin", "1.0.0", "drovelinHud", "<drovelin-hud></drovelin-hud>"))
        self.assertEqual(app.get("css"), {"left": "180px", "bottom": "10px", "width": "440px", "height": "270px"})
        self.assertEqual(app.get("types"), ["ui.apps.categories.gameplay"])
        # the directive app.js registers is the one the record names
        with zipfile.ZipFile(ARCHIVE) as z:
            js = z.read("ui/modules/apps/Drovelin/app.js").decode()
        self.assertIn(".directive('%s'," % app["directive"], js)

    def test_the_input_actions_and_their_default_keys(self):
        files = sorted({row[1] for row in ACTION_TABLE})
        actions = {}
        for f in files:
            for name, a in archived_json(ACTIONS + f).items():
                self.assertNotIn(name, actions, "%s defined twice" % name)
                actions[name] = (f, a)
        self.assertEqual(sorted(actions), sorted(row[0] for row in ACTION_TABLE), "the actions and no others")
        keys = {}
        for f in sorted({row[5] for row in ACTION_TABLE}):
            keymap = archived_json(KEYMAPS + f)
            self.assertEqual(keymap.get("devicetype"), "keyboard", f)
            for b in keymap["bindings"]:
                keys.setdefault(b["action"], []).append((f, b["control"]))
        for name, file, order, title, key, keyfile, down, up in ACTION_TABLE:
            with self.subTest(action=name):
                f, a = actions[name]
                self.assertEqual((f, a.get("order"), a.get("cat"), a.get("ctx"), a.get("title")),
                                 (file, order, "gameplay", "tlua", title))
                self.assertIn(down, a.get("onDown", ""))
                if up is None:
                    self.assertNotIn("onUp", a)
                else:
                    self.assertIn(up, a.get("onUp", ""))
                self.assertEqual(keys.get(name), [(keyfile, key)])
        self.assertEqual(sorted(keys), sorted(row[0] for row in ACTION_TABLE), "keys only for the actions")


if __name__ == "__main__":
    unittest.main()
