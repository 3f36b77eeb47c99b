#!/usr/bin/env python3
"""A network between a launcher and a game server, for tests: a TCP and UDP proxy on one loopback
port that delays what passes, with a seeded random source.

    python3 netsim.py --target HOST:PORT [--port N] [--seed N] [--delay S] [--jitter S]
                      [--loss P] [--reorder P] [--duplicate P]

TCP: every chunk waits `delay` plus a uniform share of +-`jitter` seconds, but never leaves
before the chunk ahead of it (a stream keeps its order). UDP: every datagram waits the same way;
it is lost with probability `loss`; with probability `reorder` it waits one more `delay` so that
later ones pass it; with probability `duplicate` a second copy follows. Each client address gets
its own upstream UDP socket, so the server tells the clients apart. Both directions are treated
alike. When ready it prints one line:
    netsim at 127.0.0.1:<port> -> HOST:PORT
"""
import argparse
import asyncio
import random
import signal
import socket
import sys

HOST = "127.0.0.1"
CHUNK = 65536


class Shaper:
    """The delays and fates of one direction, from its own seeded random source."""

    def __init__(self, seed, delay, jitter, loss=0.0, reorder=0.0, duplicate=0.0):
        self.rng = random.Random(seed)
        self.delay, self.jitter = delay, jitter
        self.loss, self.reorder, self.duplicate = loss, reorder, duplicate

    def wait(self):
        return max(0.0, self.delay + self.rng.uniform(-self.jitter, self.jitter))

    def datagram(self):
        """The waits of one datagram's copies: [] when lost, one or two otherwise."""
        lost, reordered, doubled = (self.rng.random() < self.loss, self.rng.random() < self.reorder,
                                    self.rng.random() < self.duplicate)
        w = self.wait()
        if lost:
            return []
        if reordered:
            w += max(self.delay, 0.005)
        out = [w]
        if doubled:
            out.append(w + self.rng.uniform(0.0, max(self.jitter, 0.001)))
        return out


async def pump(reader, writer, shaper):
    """Copies one TCP direction, each chunk released at its time and never before the last."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def release():
        while True:
            item = await queue.get()
            if item is None:
                break
            at, data = item
            now = loop.time()
            if at > now:
                await asyncio.sleep(at - now)
            writer.write(data)
            try:
                await writer.drain()
            except ConnectionError:
                break
        try:
            writer.close()
        except Exception:  # noqa: BLE001 - already closed
            pass

    sender = asyncio.create_task(release())
    last = 0.0
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            last = max(last, loop.time() + shaper.wait())
            queue.put_nowait((last, data))
    except ConnectionError:
        pass
    queue.put_nowait(None)
    await sender


class Sim:
    def __init__(self, args):
        self.args = args
        self.target = (args.target_host, args.target_port)
        self.seq = 0
        self.udp_clients = {}            # client address -> upstream transport

    def shaper(self, udp):
        a = self.args
        self.seq += 1
        seed = a.seed * 1000 + self.seq
        if udp:
            return Shaper(seed, a.delay, a.jitter, a.loss, a.reorder, a.duplicate)
        return Shaper(seed, a.delay, a.jitter)

    async def on_tcp(self, reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(*self.target)
        except OSError:
            writer.close()
            return
        for w in (writer, up_writer):
            sock = w.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            await asyncio.gather(pump(reader, up_writer, self.shaper(False)),
                                 pump(up_reader, writer, self.shaper(False)))
        except asyncio.CancelledError:
            # the simulator is stopping
            for w in (writer, up_writer):
                w.close()

    def send_later(self, transport, data, addr, waits):
        loop = asyncio.get_running_loop()
        for w in waits:
            loop.call_later(w, self.send_now, transport, data, addr)

    @staticmethod
    def send_now(transport, data, addr):
        if not transport.is_closing():
            transport.sendto(data, addr)


class Downstream(asyncio.DatagramProtocol):
    """The listening UDP socket: datagrams from clients."""

    def __init__(self, sim):
        self.sim = sim
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        asyncio.ensure_future(self.forward(data, addr))

    async def forward(self, data, addr):
        sim = self.sim
        client = sim.udp_clients.get(addr)
        if client is None:
            loop = asyncio.get_running_loop()
            client = {"shaper": sim.shaper(True), "back": sim.shaper(True), "ready": asyncio.Event()}
            sim.udp_clients[addr] = client
            transport, _ = await loop.create_datagram_endpoint(
                lambda: Upstream(sim, self, addr, client), remote_addr=sim.target)
            client["transport"] = transport
            client["ready"].set()
        await client["ready"].wait()
        sim.send_later(client["transport"], data, None, client["shaper"].datagram())


class Upstream(asyncio.DatagramProtocol):
    """One client's socket towards the server: its datagrams go back to that client."""

    def __init__(self, sim, down, addr, client):
        self.sim, self.down, self.addr, self.client = sim, down, addr, client

    def datagram_received(self, data, _addr):
        self.sim.send_later(self.down.transport, data, self.addr, self.client["back"].datagram())


async def main_async(args):
    sim = Sim(args)
    loop = asyncio.get_running_loop()
    server = await asyncio.start_server(sim.on_tcp, HOST, args.port)
    port = server.sockets[0].getsockname()[1]
    await loop.create_datagram_endpoint(lambda: Downstream(sim), local_addr=(HOST, port))
    print("netsim at %s:%d -> %s:%d" % (HOST, port, args.target_host, args.target_port), flush=True)
    stop = asyncio.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(s, stop.set)
    await stop.wait()
    server.close()


def parse(argv):
    ap = argparse.ArgumentParser(description="Delay, jitter, loss, reordering and duplicates between a client and a server.")
    ap.add_argument("--target", required=True, help="HOST:PORT of the server")
    ap.add_argument("--port", type=int, default=0, help="the port to listen on (TCP and UDP); 0: any free one")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--delay", type=float, default=0.0, help="seconds each way")
    ap.add_argument("--jitter", type=float, default=0.0, help="the most the delay varies, in seconds")
    ap.add_argument("--loss", type=float, default=0.0, help="UDP loss probability")
    ap.add_argument("--reorder", type=float, default=0.0, help="UDP reordering probability")
    ap.add_argument("--duplicate", type=float, default=0.0, help="UDP duplicate probability")
    args = ap.parse_args(argv)
    host, _, port = args.target.rpartition(":")
    if not host or not port.isdigit():
        ap.error("--target must be HOST:PORT")
    args.target_host, args.target_port = host, int(port)
    for name in ("delay", "jitter"):
        if getattr(args, name) < 0:
            ap.error("--%s must not be negative" % name)
    for name in ("loss", "reorder", "duplicate"):
        if not 0.0 <= getattr(args, name) <= 1.0:
            ap.error("--%s must be a probability" % name)
    return args


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    asyncio.run(main_async(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
