"""Tests for the network simulator: it runs as its own process between plain sockets and an echo
server of the test, and the tests measure what passes.

    cd tools/netsim && python3 -m unittest -v test_netsim
"""
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "netsim.py")


class Echo:
    """A TCP and UDP echo server on one port; UDP datagrams are echoed at once."""

    def __init__(self):
        self.tcp = socket.socket()
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen()
        self.port = self.tcp.getsockname()[1]
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", self.port))
        self.udp_peers = set()
        threading.Thread(target=self.serve_tcp, daemon=True).start()
        threading.Thread(target=self.serve_udp, daemon=True).start()

    def serve_tcp(self):
        while True:
            try:
                c, _ = self.tcp.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(c,), daemon=True).start()

    @staticmethod
    def echo(c):
        with c:
            while True:
                data = c.recv(65536)
                if not data:
                    return
                c.sendall(data)

    def serve_udp(self):
        while True:
            try:
                data, addr = self.udp.recvfrom(65536)
            except OSError:
                return
            self.udp_peers.add(addr)
            self.udp.sendto(data, addr)

    def close(self):
        self.tcp.close()
        self.udp.close()


class Sim:
    def __init__(self, target_port, *args):
        self.proc = subprocess.Popen([sys.executable, SIM, "--target", "127.0.0.1:%d" % target_port, *args],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("netsim at 127.0.0.1:"), line
        self.port = int(line.split()[2].rsplit(":", 1)[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class NetSim(unittest.TestCase):
    def setUp(self):
        self.echo = Echo()
        self.addCleanup(self.echo.close)

    def sim(self, *args):
        s = Sim(self.echo.port, *args)
        self.addCleanup(s.stop)
        return s

    def udp_round_trips(self, sim, n, gap=0.002):
        """Sends n numbered datagrams and collects the echoes: {number: [round trip, ...]}."""
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        u.bind(("127.0.0.1", 0))
        got = {}
        sent = {}
        u.settimeout(0.001)
        order = []

        def drain():
            while True:
                try:
                    data = u.recv(100)
                except (socket.timeout, BlockingIOError):
                    return
                k = struct.unpack("<I", data[:4])[0]
                got.setdefault(k, []).append(time.monotonic() - sent[k])
                order.append(k)
        for i in range(n):
            sent[i] = time.monotonic()
            u.sendto(struct.pack("<I", i) + b"x" * 20, ("127.0.0.1", sim.port))
            deadline = time.monotonic() + gap
            while time.monotonic() < deadline:
                drain()
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            drain()
        return got, order

    def test_tcp_keeps_order_and_bytes_and_waits_the_delay_each_way(self):
        sim = self.sim("--delay", "0.05", "--jitter", "0.015", "--seed", "3", "--loss", "0.5")
        c = socket.create_connection(("127.0.0.1", sim.port), timeout=5)
        self.addCleanup(c.close)
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        rtts, echoed = [], b""
        payload = b""
        for i in range(60):
            chunk = struct.pack("<I", i) * 64
            payload += chunk
            t0 = time.monotonic()
            c.sendall(chunk)
            part = b""
            while len(part) < len(chunk):
                part += c.recv(65536)
            rtts.append(time.monotonic() - t0)
            echoed += part
        self.assertEqual(echoed, payload, "TCP lost, duplicated or reordered bytes (UDP loss must not apply)")
        # two ways of 50 +- 15 ms
        self.assertGreaterEqual(min(rtts), 0.069)
        self.assertLessEqual(max(rtts), 0.25)   # a busy machine adds its own delay
        self.assertTrue(0.09 <= statistics.mean(rtts) <= 0.115, statistics.mean(rtts))

    def test_udp_loss_reordering_duplicates_and_delay(self):
        sim = self.sim("--delay", "0.03", "--jitter", "0.01", "--seed", "5", "--loss", "0.05", "--reorder", "0.05",
                       "--duplicate", "0.05")
        n = 1500
        got, order = self.udp_round_trips(sim, n)
        # each way: lost with 5 %, so a round trip with about 9.75 %
        lost = n - len(got)
        self.assertTrue(0.06 * n <= lost <= 0.14 * n, lost)
        dups = sum(len(v) - 1 for v in got.values())
        self.assertTrue(0.05 * n <= dups <= 0.16 * n, dups)
        reordered = sum(1 for a, b in zip(order, order[1:]) if b < a)
        self.assertGreater(reordered, 0.02 * n)
        firsts = [v[0] for v in got.values()]
        self.assertGreaterEqual(min(firsts), 0.039)
        self.assertTrue(0.055 <= statistics.median(firsts) <= 0.075, statistics.median(firsts))
        # every client address has its own upstream socket
        self.assertEqual(len(self.echo.udp_peers), 1)

    def test_a_seed_gives_the_same_fates(self):
        fates = []
        for _ in range(2):
            sim = self.sim("--seed", "9", "--loss", "0.2")
            got, _ = self.udp_round_trips(sim, 300, gap=0.001)
            fates.append(sorted(got))
            sim.stop()
        self.assertEqual(fates[0], fates[1])
        other = self.sim("--seed", "10", "--loss", "0.2")
        got, _ = self.udp_round_trips(other, 300, gap=0.001)
        self.assertNotEqual(sorted(got), fates[0])


if __name__ == "__main__":
    unittest.main()
