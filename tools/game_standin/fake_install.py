#!/usr/bin/env python3
"""Makes a fake BeamNG.drive install that runs the game stand-in, so that the launcher's own game
start runs the real mod.

Its "Bin64/BeamNG.drive.x64.exe" is a shell script that runs the stand-in's host with the
configuration "Bin64/game_standin.json" beside it, under the script's own path as argv[0]: the
launcher starts that file in the install folder and recognises the running game by the base name
of argv[0], so both see it as the game.

    from fake_install import make_fake_install
    fake = make_fake_install(install_dir, user_folder, standin_exe, config={"speed": 4})
    fake.exe, fake.config, fake.record

    python3 fake_install.py INSTALL_DIR --user-folder DIR --standin EXE [--config JSON]
"""
import argparse
import collections
import json
import os
import shlex
import sys

BIN64 = "Bin64"
EXE64 = "BeamNG.drive.x64.exe"
CONFIG_NAME = "game_standin.json"
RECORD_NAME = "game_standin.jsonl"

FakeInstall = collections.namedtuple("FakeInstall", "root exe config record")

SCRIPT = """#!/bin/bash
# Stands in for BeamNG.drive: runs the game stand-in with the configuration beside this file,
# under this file's path as argv[0], so that process lists show it as the game.
here="$(cd "$(dirname "$0")" && pwd)"
exec -a "$0" {standin} --config "$here/{config}"
"""


def make_fake_install(root, user_folder, standin, config=None, record=None):
    """Creates (or refreshes) the fake install in `root`. `config` holds further stand-in
    settings (README.md); `record` defaults to game_standin.jsonl in `root`."""
    root = os.path.abspath(root)
    bin64 = os.path.join(root, BIN64)
    os.makedirs(bin64, exist_ok=True)
    conf = dict(config or {})
    conf["userFolder"] = os.path.abspath(user_folder)
    conf["record"] = os.path.abspath(record or os.path.join(root, RECORD_NAME))
    config_path = os.path.join(bin64, CONFIG_NAME)
    with open(config_path, "w", encoding="utf-8") as f:
        json.dump(conf, f, indent=2)
    exe = os.path.join(bin64, EXE64)
    with open(exe, "w", encoding="utf-8") as f:
        f.write(SCRIPT.format(standin=shlex.quote(os.path.abspath(standin)), config=CONFIG_NAME))
    os.chmod(exe, 0o755)
    return FakeInstall(root, exe, config_path, conf["record"])


def main():
    ap = argparse.ArgumentParser(description="Make a fake BeamNG.drive install that runs the game stand-in.")
    ap.add_argument("root", help="install folder to create")
    ap.add_argument("--user-folder", required=True, help="the game's user folder")
    ap.add_argument("--standin", required=True, help="the stand-in's host executable (drovelin-game-standin)")
    ap.add_argument("--config", default="{}", help="further stand-in settings, as a JSON object")
    args = ap.parse_args()
    conf = json.loads(args.config)
    if not isinstance(conf, dict):
        ap.error("--config must be a JSON object")
    print(make_fake_install(args.root, args.user_folder, args.standin, conf).exe)
    return 0


if __name__ == "__main__":
    sys.exit(main())
