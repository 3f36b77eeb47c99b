#!/usr/bin/env python3
"""Game-to-game path of a session: a "Z" vehicle packet from scripted game A through launcher A,
the game server peer and launcher B into scripted game B, measured from both games' records
(send and receive times of each sequence number). Baseline in the same run: the same packets
from a sender through a plain UDP relay process to a receiver on loopback.

    DROVELIN_LAUNCHER=build/linux/bin/drovelin-launcher python3 bench/join_bench.py
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import textwrap
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from join_net import Net, Player  # noqa: E402
from harness import wait_for  # noqa: E402


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def session_run(rate, vehicles, seconds):
    net = Net({"srv": {"name": "Bench"}})
    try:
        behaviour = {"mapLoadSeconds": 0.1, "settleSeconds": 0.1, "zRate": rate, "vehicles": vehicles,
                     "bigZEvery": 0, "electricsEvery": 0, "chatEvery": 0, "recordEachZ": True}
        a = Player(net, "a", behaviour)
        b = Player(net, "b", dict(behaviour, zRate=1))
        for p in (a, b):
            p.start()
            p.api("POST", "/api/join", {"serverId": "srv"})
        for p in (a, b):
            p.wait_state("ingame", 40)
        pa = a.status()["state"]["playerId"]
        time.sleep(1.0)
        start = time.time()
        time.sleep(seconds)
        end = time.time()
        time.sleep(1.0)   # let the last packets arrive
        sent = {}
        for r in a.game_records():
            if r["ev"] == "send" and r.get("kind") == "Zp" and start <= r["t"] < end:
                sent[(r["vehicle"], r["seq"])] = r["t"]
        got = {}
        for r in b.game_records():
            if r["ev"] == "recv" and r.get("kind") == "Zp" and str(r.get("vehicle", "")).startswith("%d-" % pa):
                got[(r["vehicle"], r.get("seq"))] = r["t"]
        lat = [(got[k] - t) * 1e6 for k, t in sent.items() if k in got]
        return len(sent), len(lat), lat
    finally:
        net.close()


RELAY = textwrap.dedent("""
    import socket, sys
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1], flush=True)
    peers = []
    while True:
        data, addr = s.recvfrom(65536)
        if data == b"hello":
            peers.append(addr)
            continue
        for p in peers:
            if p != addr:
                s.sendto(data, p)
""")


def baseline_run(rate, vehicles, seconds, size=250):
    relay = subprocess.Popen([sys.executable, "-c", RELAY], stdout=subprocess.PIPE, text=True)
    try:
        port = int(relay.stdout.readline())
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rx.bind(("127.0.0.1", 0))
        rx.sendto(b"hello", ("127.0.0.1", port))
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tx.bind(("127.0.0.1", 0))
        tx.sendto(b"hello", ("127.0.0.1", port))
        time.sleep(0.2)
        sent, got = {}, {}
        rx.settimeout(0.2)
        stop = threading.Event()

        def receive():
            while not stop.is_set():
                try:
                    data = rx.recv(65536)
                except socket.timeout:
                    continue
                got[int(data.split(b":")[1])] = time.time()
        receiver = threading.Thread(target=receive)
        receiver.start()
        interval = 1.0 / (rate * vehicles)
        n = int(seconds * rate * vehicles)
        next_at = time.time()
        for seq in range(n):
            now = time.time()
            if now < next_at:
                time.sleep(next_at - now)
            next_at += interval
            sent[seq] = time.time()
            tx.sendto(b"Zp:%d:" % seq + b"x" * size, ("127.0.0.1", port))
        time.sleep(1)
        stop.set()
        receiver.join()
        lat = [(got[k] - t) * 1e6 for k, t in sent.items() if k in got]
        return len(sent), len(lat), lat
    finally:
        relay.kill()
        relay.wait()


def report(name, sent, got, lat):
    if not lat:
        print("%-34s sent %6d  received %6d" % (name, sent, got))
        return None
    p50, p99 = percentile(lat, 50), percentile(lat, 99)
    print("%-34s sent %6d  received %6d (%.2f %% lost)  p50 %7.0f us  p99 %7.0f us" % (
        name, sent, got, 100.0 * (sent - got) / max(sent, 1), p50, p99))
    return p50


def main():
    if "DROVELIN_LAUNCHER" not in os.environ:
        raise SystemExit("set DROVELIN_LAUNCHER to the launcher executable")
    print("== latency: one vehicle at 30 packets/s for 10 s")
    base = report("baseline (UDP relay)", *baseline_run(30, 1, 10))
    ours = report("game A -> launchers -> game B", *session_run(30, 1, 10))
    if base and ours:
        print("p50 ratio (session / baseline): %.1f" % (ours / base))
    for rate, vehicles in ((100, 5), (200, 10)):
        print("== throughput: %d vehicles at %d packets/s (%d packets/s) for 5 s" % (vehicles, rate, rate * vehicles))
        report("baseline (UDP relay)", *baseline_run(rate, vehicles, 5))
        report("game A -> launchers -> game B", *session_run(rate, vehicles, 5))


if __name__ == "__main__":
    main()
