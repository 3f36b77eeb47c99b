#!/usr/bin/env python3
"""Makes a fake BeamNG.drive install folder for tests and the demo.

Its "Bin64/BeamNG.drive.x64.exe" is a shell script that runs the scripted game client
(game_client.py) with the configuration "Bin64/game_client.json" beside it, under its own path as
argv[0]: the launcher starts that file in the install folder, and on Linux it recognises the
running game by the base name of argv[0] in /proc/<pid>/cmdline, so both see it as the game.

    from fake_install import make_fake_install
    fake = make_fake_install(install_dir, user_folder, behaviour={"mapLoadSeconds": 0.5})
    fake.exe, fake.config, fake.record

    python3 fake_install.py INSTALL_DIR --user-folder DIR [--record FILE] [--behaviour JSON]
                            [--startup-ini]
"""
import argparse
import collections
import json
import os
import shlex
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "game_client.py")
BIN64 = "Bin64"
EXE64 = "BeamNG.drive.x64.exe"
CONFIG_NAME = "game_client.json"
RECORD_NAME = "game_client.jsonl"

FakeInstall = collections.namedtuple("FakeInstall", "root exe config record")

SCRIPT = """#!/bin/bash
# Stands in for BeamNG.drive: runs the scripted game client with the configuration beside this
# file, under this file's path as argv[0], so that process lists show it as the game.
here="$(cd "$(dirname "$0")" && pwd)"
exec -a "$0" {python} {client} --config "$here/{config}"
"""


def make_fake_install(root, user_folder, record=None, behaviour=None, startup_ini=False, python=None):
    """Creates (or refreshes) the fake install in `root`. `behaviour` holds further configuration
    keys of the game client; `record` defaults to game_client.jsonl in `root`. With
    `startup_ini`, a startup.ini in `root` names the user folder as the game's UserPath."""
    root = os.path.abspath(root)
    bin64 = os.path.join(root, BIN64)
    os.makedirs(bin64, exist_ok=True)
    config = dict(behaviour or {})
    config["userFolder"] = os.path.abspath(user_folder)
    config["record"] = os.path.abspath(record or os.path.join(root, RECORD_NAME))
    config_path = os.path.join(bin64, CONFIG_NAME)
    with open(config_path, "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)
    exe = os.path.join(bin64, EXE64)
    text = SCRIPT.format(python=shlex.quote(python or sys.executable or "python3"),
                         client=shlex.quote(CLIENT), config=CONFIG_NAME)
    with open(exe, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(exe, 0o755)
    if startup_ini:
        with open(os.path.join(root, "startup.ini"), "w", encoding="utf-8") as f:
            f.write("[filesystem]\nUserPath = %s\n" % config["userFolder"])
    return FakeInstall(root, exe, config_path, config["record"])


def main():
    ap = argparse.ArgumentParser(description="Make a fake BeamNG.drive install that runs the scripted game client.")
    ap.add_argument("root", help="install folder to create")
    ap.add_argument("--user-folder", required=True, help="the game's user folder (where the launcher writes its hint)")
    ap.add_argument("--record", help="record file (default: game_client.jsonl in the install folder)")
    ap.add_argument("--behaviour", default="{}", help="further game client configuration, as a JSON object")
    ap.add_argument("--startup-ini", action="store_true", help="write a startup.ini naming the user folder")
    args = ap.parse_args()
    try:
        behaviour = json.loads(args.behaviour)
    except ValueError as e:
        ap.error("--behaviour is not JSON: %s" % e)
    if not isinstance(behaviour, dict):
        ap.error("--behaviour must be a JSON object")
    fake = make_fake_install(args.root, args.user_folder, args.record, behaviour, args.startup_ini)
    print(fake.exe)
    return 0


if __name__ == "__main__":
    sys.exit(main())
