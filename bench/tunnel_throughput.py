#!/usr/bin/env python3
"""Throughput of the user-space tunnel against a wireguard-go client, side by side.

    sudo PYTHONPATH=tests python3 bench/tunnel_throughput.py [--mib N] [--rounds R]

One hub (tests/support/hub.py) serves both clients in one run: our tunnel
(tunnel_driver: Up, WaitReady, Forward, data through the loopback forward)
and a wireguard-go interface in the same client namespace carrying kernel TCP.
Each direction moves N MiB through the hub's source (download) and sink
(upload) services, R rounds, the two clients taking turns within each round
so that both meet the hub in the same state (its wireguard-go is slower until
a first large transfer has warmed it up, which one untimed transfer does
first). Then the same with --conns connections at once (8 by default), each
moving N/conns MiB. Prints the median of each client's rounds and their ratio
(goal: at least 1.0), the best rounds, for the connections at once their
aggregate rate and the spread between the fastest and the slowest connection
(the median of the rounds' fastest/slowest ratios), the tunnel process's peak
memory (goal: at most 16 MiB) and the time from Up to the first byte through
the forward.

Needs root, wireguard-go and a build (ZORVAN_BIN_DIR, default build/test/bin).
"""

import argparse
import os
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support.hub import Hub, gen_keypair  # noqa: E402
from support.tunneldrv import Driver, sink, source  # noqa: E402
from tunnel_kit import parallel_rounds, rate_of, rounds_of  # noqa: E402

MiB = 1 << 20


def exact(fn, n):
    """work for tunnel_kit: n bytes through one of the hub's sink or source
    services, checked by their SHA-256; returns n."""
    def work(sock):
        ours, theirs = fn(sock, n)
        if ours != theirs:
            raise SystemExit("data changed on the way: %s != %s" % (ours, theirs))
        return n
    return work


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--conns", type=int, default=8)
    args = ap.parse_args()
    n = args.mib * MiB

    priv, pub = gen_keypair()
    with Hub(pub) as hub:
        hub.add_wg_client()

        def kernel(port):
            return lambda: hub.connect_client(hub.hub_address, port, 60)

        with kernel(hub.sink_port)() as s:
            exact(sink, n)(s)  # warms the hub up; not counted

        # Time from Up to the first byte through the forward.
        with Driver(hub, priv, wait_ready="%s:%d" % (hub.hub_address, hub.ssh_port),
                    forward="%s:%d" % (hub.hub_address, hub.source_port)) as d:
            d.forward_port()
            s = d.connect()
            with s:
                s.sendall(struct.pack(">Q", 1))
                s.recv(1)
                first_byte_ms = (time.monotonic_ns() - d.started_ns) / 1e6

        rates, many, rss = {}, {}, {}
        for direction, port, fn in (("download", hub.source_port, source), ("upload", hub.sink_port, sink)):
            with Driver(hub, priv, forward="%s:%d" % (hub.hub_address, port)) as d:
                d.forward_port()
                clients = {"ours": d.connect, "kernel": kernel(port)}
                rates[direction] = rounds_of(clients, rate_of(exact(fn, n)), args.rounds)
                many[direction] = parallel_rounds(clients, exact(fn, n // args.conns), args.conns, args.rounds)
                rss[direction] = int(d.command("maxrss").split()[1])

    print("tunnel throughput, %d MiB per transfer, median of %d rounds" % (args.mib, args.rounds))
    print("%-10s %14s %14s %8s" % ("direction", "ours MB/s", "kernel MB/s", "ratio"))
    for k in ("download", "upload"):
        ours, theirs = statistics.median(rates[k]["ours"]), statistics.median(rates[k]["kernel"])
        print("%-10s %14.1f %14.1f %8.2f" % (k, ours, theirs, ours / theirs))
    for k in ("download", "upload"):
        print("best %s round: ours %.1f MB/s, kernel %.1f MB/s" % (k, max(rates[k]["ours"]), max(rates[k]["kernel"])))
    print("%d connections at once, %d MiB in all per transfer" % (args.conns, args.mib))
    print("%-10s %14s %14s %8s %14s %14s" % ("direction", "ours MB/s", "kernel MB/s", "ratio",
                                           "ours spread", "kernel spread"))
    for k in ("download", "upload"):
        ours, theirs = statistics.median(many[k]["ours"][0]), statistics.median(many[k]["kernel"][0])
        print("%-10s %14.1f %14.1f %8.2f %14.2f %14.2f" % (k, ours, theirs, ours / theirs,
                                                        statistics.median(many[k]["ours"][1]),
                                                        statistics.median(many[k]["kernel"][1])))
    print("peak memory of the tunnel process: %.1f MiB (download run), %.1f MiB (upload run); goal <= 16 MiB"
          % (rss["download"] / 1024, rss["upload"] / 1024))
    print("time from Up to the first byte through the forward: %.1f ms" % first_byte_ms)


if __name__ == "__main__":
    main()
