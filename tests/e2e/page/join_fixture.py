#!/usr/bin/env python3
"""A join network for the page's join tests, built with the end-to-end tests' own helpers: a
master peer listing one game server peer with a password and two mods (one allowed before and
already in the game's folder, one new with a Lua script), and a signed-in launcher whose game is
a fake install running the scripted game client.

Prints one JSON line with the addresses the page tests need, then waits; closing its standard
input (or ending it) stops everything it started."""
import json
import os
import shutil
import signal
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from harness import wait_for  # noqa: E402
from join_net import Net, Player, make_mod  # noqa: E402

SERVER = "srv-pw"
NAME = "Locked <b>Server</b>"


def main():
    mods = tempfile.mkdtemp(prefix="drovelin-page-mods-")
    net = None
    player = None
    try:
        hash_a = make_mod(os.path.join(mods, "allowed_car.zip"), 6, 1)
        make_mod(os.path.join(mods, "new_track.zip"), 12, 2, vehicles=False)
        net = Net({SERVER: {"name": NAME, "password": "secret", "modsDir": mods, "owner": "owner-1"}})
        # The game takes its time to load the map, so that the join cover shows while it does.
        player = Player(net, "page", {"mapLoadSeconds": 2.5, "settleSeconds": 0.5, "zRate": 5})
        folder = os.path.join(player.user_folder, "mods", "drovelin")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(os.path.join(mods, "allowed_car.zip"), folder)
        os.makedirs(player.home.data, exist_ok=True)
        with open(os.path.join(player.home.data, "allowed-mods.json"), "w") as f:
            json.dump({"version": 1, "mods": [{"sha256": hash_a, "name": "allowed_car.zip", "size": 1,
                                               "server": "elsewhere", "approved": "2026-01-01T00:00:00Z"}]}, f)
        launcher = player.start()
        wait_for(lambda: player.status()["allowedMods"] == 1, 10, "the allowed mod on record")
        print(json.dumps({
            "url": launcher.url, "base": launcher.base_url, "token": launcher.token,
            "control": net.peers[SERVER].control, "server": SERVER, "name": NAME,
            "port": net.ports[SERVER], "data": player.home.data, "userFolder": player.user_folder,
        }), flush=True)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        sys.stdin.read()
    finally:
        if player:
            # The game first: it holds the launcher's output pipes, which the launcher's stop reads to the end.
            for rec in player.game_events("start"):
                try:
                    os.kill(rec["pid"], signal.SIGKILL)
                except (ProcessLookupError, KeyError):
                    pass
            player.stop()
        if net:
            net.close()
        shutil.rmtree(mods, ignore_errors=True)


if __name__ == "__main__":
    main()
