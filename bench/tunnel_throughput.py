#!/usr/bin/env python3
"""Throughput of the user-space tunnel against a wireguard-go client, side by side.

    sudo PYTHONPATH=tests python3 bench/tunnel_throughput.py [--mib N] [--rounds R]

One hub (tests/support/hub.py) serves both clients in one run: our tunnel
(tunnel_driver: Up, WaitReady, Forward, data through the loopback forward)
and a wireguard-go interface in the same client namespace carrying kernel TCP.
Each direction moves N MiB through the hub's source (download) and sink
(upload) services, R rounds, best round kept. Prints both figures and their
ratio (goal: at least 1.0), the tunnel process's peak memory (goal: at most
16 MiB) and the time from Up to the first byte through the forward.

Needs root, wireguard-go and a build (ZORVAN_BIN_DIR, default build/test/bin).
"""

import argparse
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support.hub import Hub, gen_keypair  # noqa: E402
from support.tunneldrv import Driver, sink, source  # noqa: E402

MiB = 1 << 20


def timed(fn, sock, n):
    t0 = time.monotonic()
    ours, theirs = fn(sock, n)
    dt = time.monotonic() - t0
    if ours != theirs:
        raise SystemExit("data changed on the way: %s != %s" % (ours, theirs))
    return n / dt / 1e6


def best_of(connect, fn, n, rounds):
    rates = []
    for _ in range(rounds):
        with connect() as s:
            rates.append(timed(fn, s, n))
    return max(rates)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    n = args.mib * MiB

    priv, pub = gen_keypair()
    with Hub(pub) as hub:
        hub.add_wg_client()
        kernel = {
            "download": best_of(lambda: hub.connect_client(hub.hub_address, hub.source_port, 60), source, n,
                                args.rounds),
            "upload": best_of(lambda: hub.connect_client(hub.hub_address, hub.sink_port, 60), sink, n,
                              args.rounds),
        }

        # Time from Up to the first byte through the forward.
        with Driver(hub, priv, wait_ready="%s:%d" % (hub.hub_address, hub.ssh_port),
                    forward="%s:%d" % (hub.hub_address, hub.source_port)) as d:
            d.forward_port()
            s = d.connect()
            with s:
                s.sendall(struct.pack(">Q", 1))
                s.recv(1)
                first_byte_ms = (time.monotonic_ns() - d.started_ns) / 1e6

        ours = {}
        with Driver(hub, priv, forward="%s:%d" % (hub.hub_address, hub.source_port)) as d:
            d.forward_port()
            ours["download"] = best_of(d.connect, source, n, args.rounds)
            rss_down = int(d.command("maxrss").split()[1])
        with Driver(hub, priv, forward="%s:%d" % (hub.hub_address, hub.sink_port)) as d:
            d.forward_port()
            ours["upload"] = best_of(d.connect, sink, n, args.rounds)
            rss_up = int(d.command("maxrss").split()[1])

    print("tunnel throughput, %d MiB per transfer, best of %d" % (args.mib, args.rounds))
    print("%-10s %14s %14s %8s" % ("direction", "ours MB/s", "kernel MB/s", "ratio"))
    for k in ("download", "upload"):
        print("%-10s %14.1f %14.1f %8.2f" % (k, ours[k], kernel[k], ours[k] / kernel[k]))
    print("peak memory of the tunnel process: %.1f MiB (download run), %.1f MiB (upload run); goal <= 16 MiB"
          % (rss_down / 1024, rss_up / 1024))
    print("time from Up to the first byte through the forward: %.1f ms" % first_byte_ms)


if __name__ == "__main__":
    main()
