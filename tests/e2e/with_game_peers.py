#!/usr/bin/env python3
"""Runs a command next to two game server peers on loopback, with a mods folder of real zip
archives made for the run. The command sees:
  DROVELIN_GAME_PEER, DROVELIN_GAME_CONTROL        an open server (host:port, control URL)
  DROVELIN_GAME_PEER_PW, DROVELIN_GAME_CONTROL_PW  the same with the password "secret"
  DROVELIN_GAME_PEER_BARE, DROVELIN_GAME_CONTROL_BARE  an open server without mods
  DROVELIN_GAME_MODS                               the folder holding the servers' archives
Usage: with_game_peers.py [--wine] -- COMMAND...   (with --wine the command runs under Wine)."""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile

import wine as winerun

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "..", "tools", "game_server_peer", "game_server_peer.py")


def make_mods(folder):
    os.makedirs(folder)
    rnd = random.Random(7)
    for name, files in (("alpha.zip", 40), ("beta.zip", 3), ("refused.zip", 2), ("locked.zip", 2)):
        with zipfile.ZipFile(os.path.join(folder, name), "w", zipfile.ZIP_DEFLATED) as z:
            for i in range(files):
                # Part text, part noise, so the archive is neither tiny nor all compressible.
                body = ("vehicle %s part %d\n" % (name, i)).encode() * 200 + bytes(rnd.getrandbits(8) for _ in range(6000))
                z.writestr("vehicles/%s/part%03d.jbeam" % (name[:-4], i), body)


def start_peer(config_path):
    proc = subprocess.Popen([sys.executable, PEER, "--config", config_path], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("game server peer at "):
        proc.kill()
        raise SystemExit("game server peer did not start: %r" % line)
    addr, control = line.strip()[len("game server peer at "):].split(" control ")
    return proc, addr, control


def main():
    args = sys.argv[1:]
    wine = bool(args) and args[0] == "--wine"
    if wine:
        args.pop(0)
    if args and args[0] == "--":
        args.pop(0)
    tmp = tempfile.mkdtemp(prefix="drovelin-peers-")
    procs = []
    try:
        mods = os.path.join(tmp, "mods")
        make_mods(mods)
        base = {"keys": ["dev-key", "dev-key-2"], "map": "/levels/west_coast_usa/info.json", "modsDir": "mods",
                "refuse": ["refused.zip"], "protected": ["locked.zip"], "voice": {"enabled": True, "range": 40}}
        env = dict(os.environ, DROVELIN_GAME_MODS=mods)
        bare = {k: v for k, v in base.items() if k not in ("modsDir", "refuse", "protected")}
        for suffix, config in (("", base), ("_PW", dict(base, password="secret")), ("_BARE", bare)):
            path = os.path.join(tmp, "server%s.json" % suffix)
            with open(path, "w") as f:
                json.dump(config, f)
            proc, addr, control = start_peer(path)
            procs.append(proc)
            env["DROVELIN_GAME_PEER" + suffix] = addr
            env["DROVELIN_GAME_CONTROL" + suffix] = control
        if wine:
            if "DROVELIN_GAME_MODS" in env:
                env["DROVELIN_GAME_MODS"] = "Z:" + env["DROVELIN_GAME_MODS"].replace("/", "\\")
            code = winerun.run(args, env)
        else:
            code = subprocess.run(args, env=env, timeout=900).returncode
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(code)


if __name__ == "__main__":
    main()
