#!/usr/bin/env python3
"""An update restart of an installed launcher, against a cold start, in the same run.

Restart: an installed 1.0.1 (installed by a copy of itself, as a user's download would) has 1.0.2
ready from the feed peer; a poller reads /api/status every 100 ms as the page does. Measured: from
the restart request until 1.0.2 answers the status on the same address and token (install into
app-1.0.2, hand-over through the starter, first start of 1.0.2, UI server taken over).
Baseline: a cold start of the same installed 1.0.2 until it answers on its new address.
Median of 5 of each.

    DROVELIN_LAUNCHER_1_0_1=... DROVELIN_LAUNCHER_1_0_2=... DROVELIN_TEST_UPDATE_KEY=... \\
        python3 bench/restart_bench.py
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Home, request  # noqa: E402

EXE = os.environ.get("DROVELIN_LAUNCHER_1_0_1", os.path.join(ROOT, "build", "linux", "bin", "launcher_v1_0_1"))
EXE_1_0_2 = os.environ.get("DROVELIN_LAUNCHER_1_0_2", os.path.join(ROOT, "build", "linux", "bin", "launcher_v1_0_2"))
KEY = os.environ.get("DROVELIN_TEST_UPDATE_KEY", os.path.join(ROOT, "build", "linux", "test-keys", "update-feed.key"))
PEER = os.path.join(ROOT, "tools", "feed_peer", "feed_peer.py")


def wait(pred, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.005)
    raise RuntimeError("timed out")


def read_instance(home):
    try:
        with open(home.path("instance.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def status(base, token):
    try:
        code, _, body = request(base, "GET", "/api/status", token=token, timeout=2)
        return json.loads(body) if code == 200 else None
    except OSError:
        return None


def one_round():
    home = Home()
    peer = None
    try:
        root = os.path.join(home.root, "programs", "Drovelin")
        env = home.env(DROVELIN_INSTALL_ROOT=root)
        folder = os.path.join(home.root, "peer")
        peer = subprocess.Popen([sys.executable, PEER, "--dir", folder, "--key-file", KEY, "--release",
                                 "1.0.2=" + EXE_1_0_2], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        feed = json.loads(peer.stdout.readline())["http"] + "/s/gated/1.0.2/0/feed.json"
        args = ["--no-window", "--data-dir", home.data, "--update-url", feed]
        subprocess.run([EXE, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        first = wait(lambda: read_instance(home))
        base, token = first["baseUrl"], first["token"]
        open(os.path.join(folder, "gate-open"), "w").close()
        request(base, "POST", "/api/update", token=token, body={"action": "check"})
        wait(lambda: ((status(base, token) or {}).get("update", {}).get("state") == "ready"))

        stop = threading.Event()

        def poll():  # the page's polling
            while not stop.is_set():
                status(base, token)
                time.sleep(0.1)
        poller = threading.Thread(target=poll)
        poller.start()
        t0 = time.perf_counter()
        request(base, "POST", "/api/update", token=token, body={"action": "restart"})
        wait(lambda: (status(base, token) or {}).get("update", {}).get("current") == "1.0.2")
        restart = time.perf_counter() - t0
        stop.set()
        poller.join()
        request(base, "POST", "/api/quit", token=token, body={})
        wait(lambda: read_instance(home) is None)

        # The same installed version, started cold.
        t0 = time.perf_counter()
        proc = subprocess.Popen([os.path.join(root, "app-1.0.2", "drovelin-launcher"), "--no-window", "--no-update",
                                 "--data-dir", home.data], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        inst = wait(lambda: read_instance(home))
        wait(lambda: status(inst["baseUrl"], inst["token"]))
        cold = time.perf_counter() - t0
        request(inst["baseUrl"], "POST", "/api/quit", token=inst["token"], body={})
        proc.wait(30)
        return restart, cold
    finally:
        inst = read_instance(home)
        if inst:
            try:
                os.kill(inst["pid"], 9)
            except OSError:
                pass
        if peer:
            peer.stdin.close()
            peer.terminate()
            peer.wait(10)
            peer.stdout.close()
        home.cleanup()


def main():
    rounds = [one_round() for _ in range(5)]
    restart = statistics.median(r for r, _ in rounds)
    cold = statistics.median(c for _, c in rounds)
    print("update restart of an installed launcher (median of 5)")
    print("  restart request to 1.0.2 answering on the same address  %7.3f s" % restart)
    print("  cold start of 1.0.2 to its first answer (baseline)        %7.3f s" % cold)
    print("  ratio restart / cold start                                %7.2f" % (restart / cold))


if __name__ == "__main__":
    main()
