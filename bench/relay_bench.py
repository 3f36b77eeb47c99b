#!/usr/bin/env python3
"""The launcher's own cost of relaying the game's vehicle packets: CPU seconds per 100,000 "Z"
packets (half of them padded above 1,000 bytes, so that they are compressed) from scripted game A
through launcher A, the game server peer and launcher B into scripted game B, and heap allocations
per packet. Baseline in the same run, on the same path with the same hops: the same games and the
same game server peer with a minimal C++ forwarder (bench/relay_forwarder.cpp) in place of each
launcher.

CPU is the launchers' (or forwarders') user + system time from /proc over the window in which the
packets arrive at game B; allocations are counted by bench_alloc_count, preloaded into both kinds
of relay alike. Only the relays are measured, not the games or the server.

    DROVELIN_LAUNCHER=build/linux/bin/drovelin-launcher \\
    DROVELIN_FORWARDER=build/linux/bin/bench_relay_forwarder \\
    DROVELIN_ALLOC_LIB=build/linux/lib/libbench_alloc_count.so python3 bench/relay_bench.py [packets]
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tools", "game_client"))
from join_net import Net, Player  # noqa: E402
from harness import request, wait_for  # noqa: E402
import fake_install  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
FORWARDER_KEYS = ["bench-forwarder-a", "bench-forwarder-b"]
VEHICLES, Z_RATE = 20, 100.0   # 2,000 packets a second from game A


def sender_behaviour():
    return {"mapLoadSeconds": 0.1, "settleSeconds": 0.1, "vehicles": VEHICLES, "zRate": Z_RATE,
            "bigZEvery": 2, "bigZBytes": 1200, "electricsEvery": 0, "chatEvery": 0,
            "announceVehicles": False, "recordEachZ": False}


def receiver_behaviour():
    return {"mapLoadSeconds": 0.1, "settleSeconds": 0.1, "vehicles": 0, "electricsEvery": 0, "chatEvery": 0}


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK   # utime, stime


class AllocCounter:
    """Reads a relay's allocation count through the preloaded counter (SIGUSR2 → file)."""

    def __init__(self, path):
        self.path = path
        self.asked = 0

    def read(self, pid):
        self.asked += 1
        os.kill(pid, signal.SIGUSR2)

        def answered():
            try:
                with open(self.path) as f:
                    count, seq = f.read().split()
                return int(count) if int(seq) == self.asked else None
            except (OSError, ValueError):
                return None
        return wait_for(answered, 5, "allocation count of %d" % pid)


def game_stats(records_path):
    """The scripted game's counters, through its control endpoint (port in its "start" record)."""
    with open(records_path, encoding="utf-8") as f:
        port = [json.loads(line) for line in f if '"start"' in line][-1]["control"]
    status, _, body = request("http://127.0.0.1:%d" % port, "GET", "/stats")
    assert status == 200, body
    return json.loads(body)


def received_z(records_path):
    if not os.path.exists(records_path):   # the game has not started yet
        return 0
    return game_stats(records_path)["counts"].get("received", {}).get("Zp", 0)


def measure(relays, receiver_record, packets, allocs):
    """CPU seconds and allocations of `relays` (pid → AllocCounter) while `packets` Z packets
    arrive at the receiving game; returns (packets, cpu, allocations)."""
    wait_for(lambda: received_z(receiver_record) > 200, 60, "packets flowing")
    time.sleep(1.0)
    z0 = received_z(receiver_record)
    a0 = {pid: c.read(pid) for pid, c in allocs.items()}
    c0 = sum(cpu_seconds(pid) for pid in relays)
    t0 = time.time()
    limit = t0 + 3 * packets / (VEHICLES * Z_RATE) + 30
    while received_z(receiver_record) - z0 < packets and time.time() < limit:
        time.sleep(0.5)
    c1 = sum(cpu_seconds(pid) for pid in relays)
    z1 = received_z(receiver_record)
    a1 = {pid: c.read(pid) for pid, c in allocs.items()}
    return z1 - z0, c1 - c0, sum(a1[p] - a0[p] for p in a1), time.time() - t0


def launcher_run(packets, alloc_lib, tmp):
    net = Net({"srv": {"name": "Bench", "keys": FORWARDER_KEYS}})
    try:
        a = Player(net, "a", sender_behaviour())
        b = Player(net, "b", receiver_behaviour())
        allocs = {}
        for p in (a, b):
            path = os.path.join(tmp, "allocs-launcher-" + p.name)
            base_env = p.home.env
            p.home.env = lambda base_env=base_env, path=path, **kw: dict(
                base_env(**kw), LD_PRELOAD=alloc_lib, DROVELIN_BENCH_ALLOC_FILE=path)
            p.start()
            allocs[p.launcher.proc.pid] = AllocCounter(path)
        for p in (b, a):
            p.api("POST", "/api/join", {"serverId": "srv"})
            p.wait_state("ingame", 60)
        return measure(list(allocs), b.install.record, packets, allocs)
    finally:
        net.close()


def forwarder_run(packets, forwarder, alloc_lib, tmp):
    net = Net({"srv": {"name": "Bench", "keys": FORWARDER_KEYS}})
    procs = []
    try:
        addr = net.peers["srv"].addr
        allocs, installs = {}, {}
        for name, key, behaviour in (("b", FORWARDER_KEYS[1], receiver_behaviour()),
                                     ("a", FORWARDER_KEYS[0], sender_behaviour())):
            user = os.path.join(tmp, "fwd-user-" + name)
            os.makedirs(user, exist_ok=True)
            path = os.path.join(tmp, "allocs-forwarder-" + name)
            env = dict(os.environ, LD_PRELOAD=alloc_lib, DROVELIN_BENCH_ALLOC_FILE=path)
            fwd = subprocess.Popen([forwarder, addr, key, user], stdout=subprocess.PIPE, text=True, env=env)
            procs.append(fwd)
            line = fwd.stdout.readline()
            assert line.startswith("forwarder ready"), line
            allocs[fwd.pid] = AllocCounter(path)
            install = fake_install.make_fake_install(os.path.join(tmp, "fwd-game-" + name), user, behaviour=behaviour)
            installs[name] = install
            procs.append(subprocess.Popen([install.exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        return measure(list(allocs), installs["b"].record, packets, allocs)
    finally:
        for p in procs:
            p.kill()
            p.wait()
        net.close()


def main():
    packets = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    launcher = os.environ.get("DROVELIN_LAUNCHER")
    forwarder = os.environ.get("DROVELIN_FORWARDER")
    alloc_lib = os.environ.get("DROVELIN_ALLOC_LIB")
    if not (launcher and forwarder and alloc_lib):
        raise SystemExit("set DROVELIN_LAUNCHER, DROVELIN_FORWARDER and DROVELIN_ALLOC_LIB (bench/run.sh does)")
    alloc_lib = os.path.abspath(alloc_lib)
    with tempfile.TemporaryDirectory(prefix="drovelin-relay-bench-") as tmp:
        print("== relay: %d \"Z\" packets (every second one %d bytes) game A -> relay A -> game server peer -> "
              "relay B -> game B, offered at %d packets/s" % (packets, 1200, VEHICLES * Z_RATE))
        results = {}
        for name, run in (("launcher", lambda: launcher_run(packets, alloc_lib, tmp)),
                          ("forwarder", lambda: forwarder_run(packets, forwarder, alloc_lib, tmp))):
            got, cpu, allocs, secs = run()
            per100k = cpu / max(got, 1) * 100_000
            results[name] = (per100k, allocs / max(got, 1))
            print("%-10s %7d packets arrived in %5.1f s; relays' CPU %6.2f s (%.2f s per 100k packets); "
                  "%.2f allocations per packet" % (name, got, secs, cpu, per100k, allocs / max(got, 1)))
        (lc, la), (fc, fa) = results["launcher"], results["forwarder"]
        print("relay: launcher CPU s/100k packets %.2f vs forwarder %.2f (ratio %.2f)" % (lc, fc, lc / fc if fc else 0))
        print("relay: allocations per packet, both relays: launcher %.2f vs forwarder %.2f" % (la, fa))


if __name__ == "__main__":
    main()
