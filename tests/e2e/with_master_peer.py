#!/usr/bin/env python3
"""Runs a command with a master peer on loopback: DROVELIN_MASTER_PEER holds its address.
Usage: with_master_peer.py CONFIG [--wine] -- COMMAND...
With --wine the command runs under Wine with its output sent through a file (Wine's helper
processes would otherwise keep the pipes of the caller open)."""
import os
import subprocess
import sys

import wine as winerun

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "..", "tools", "master_peer", "master_peer.py")


def start_peer(config):
    proc = subprocess.Popen([sys.executable, PEER, "--config", config], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("master peer at "):
        proc.kill()
        raise SystemExit("master peer did not start: %r" % line)
    return proc, line.strip()[len("master peer at "):]


def main():
    args = sys.argv[1:]
    config = args.pop(0)
    wine = False
    if args and args[0] == "--wine":
        wine = True
        args.pop(0)
    if args and args[0] == "--":
        args.pop(0)
    peer, url = start_peer(config)
    env = dict(os.environ, DROVELIN_MASTER_PEER=url)
    try:
        if wine:
            code = winerun.run(args, env)
        else:
            code = subprocess.run(args, env=env, timeout=600).returncode
    finally:
        peer.kill()
        peer.wait()
    sys.exit(code)


if __name__ == "__main__":
    main()
