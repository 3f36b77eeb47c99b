#!/usr/bin/env python3
"""Runs a command next to a private PulseAudio daemon that gives it real sound devices: a null
sink "Test speakers" (whose monitor source records what is played) and a pipe source "Test
microphone" fed from a named pipe. The command sees:
  PULSE_SERVER         the daemon's socket (nothing else on the machine is used)
  DROVELIN_TEST_PIPE   the named pipe behind the pipe source (48 kHz, 16-bit, mono)
Usage: with_pulse.py [--wine] -- COMMAND...   (with --wine the command runs under Wine, whose
winmm then reaches the same daemon)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import wine as winerun

CONFIG = """load-module module-native-protocol-unix auth-anonymous=1 socket={dir}/native
load-module module-null-sink sink_name=drovelin_null rate=48000 channels=2 sink_properties=device.description=Test_speakers
load-module module-pipe-source source_name=drovelin_pipe file={dir}/mic.fifo format=s16le rate=48000 channels=1 source_properties=device.description=Test_microphone
set-default-sink drovelin_null
set-default-source drovelin_pipe
"""


def start(tmp):
    """Starts the daemon in `tmp`; answers the process and the environment that reaches it."""
    with open(os.path.join(tmp, "daemon.pa"), "w") as f:
        f.write(CONFIG.format(dir=tmp))
    env = dict(os.environ, HOME=tmp, XDG_RUNTIME_DIR=os.path.join(tmp, "run"),
               PULSE_RUNTIME_PATH=os.path.join(tmp, "run"), PULSE_STATE_PATH=os.path.join(tmp, "state"))
    for d in ("run", "state"):
        os.makedirs(os.path.join(tmp, d), mode=0o700, exist_ok=True)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    log = open(os.path.join(tmp, "daemon.log"), "w")
    proc = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                             "--disable-shm=yes", "--log-target=stderr", "-F", os.path.join(tmp, "daemon.pa")],
                            env=env, stdout=log, stderr=log)
    server = "unix:" + os.path.join(tmp, "native")
    until = time.time() + 20
    while time.time() < until:
        if proc.poll() is not None:
            raise SystemExit("with_pulse.py: pulseaudio ended at start (see %s)" % log.name)
        ok = subprocess.run(["pactl", "--server", server, "info"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode == 0 if shutil.which("pactl") else \
            os.path.exists(os.path.join(tmp, "native"))
        if ok:
            break
        time.sleep(0.1)
    else:
        proc.kill()
        raise SystemExit("with_pulse.py: pulseaudio did not come up")
    return proc, dict(os.environ, PULSE_SERVER=server, DROVELIN_TEST_PIPE=os.path.join(tmp, "mic.fifo"))


def main():
    args = sys.argv[1:]
    use_wine = bool(args) and args[0] == "--wine"
    if use_wine:
        args.pop(0)
    if args and args[0] == "--":
        args.pop(0)
    # A short path under /var/tmp: socket paths are limited to about 100 bytes.
    tmp = tempfile.mkdtemp(prefix="drovelin-pa-", dir="/var/tmp")
    proc = None
    try:
        proc, env = start(tmp)
        if use_wine:
            return winerun.run(args, env)
        return subprocess.run(args, env=env).returncode
    finally:
        if proc:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
