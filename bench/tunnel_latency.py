#!/usr/bin/env python3
"""Round-trip time through the user-space tunnel against a wireguard-go client,
idle and while a bulk download runs through the same tunnel.

    sudo PYTHONPATH=tests python3 bench/tunnel_latency.py [--pings N] [--rounds R] [--gap-ms G]

One hub (tests/support/hub.py) serves both clients in one run, as in
bench/tunnel_throughput.py: our tunnel (tunnel_driver: Up, Forward, one forward
to the hub's echo service and one to a bulk source) and a wireguard-go
interface in the same client namespace carrying kernel TCP. Each client keeps
one connection to the echo service, as an interactive session would, and
sends it 1-byte messages, G ms apart, timing each until its echo is back: N
messages per turn, (a) on an idle tunnel and (b) while another connection
through the same tunnel downloads without pause. The clients take turns
within each of R rounds, each round starting with the other one. Prints the
median and 99th percentile of each client's round trips and the ratios
ours/kernel (goal: at most 1.0), and the rate of the bulk download during the
loaded turns.

The bulk source and the reader of the download run as processes of their own
(bench/tunnel_kit.py), so that neither holds up the echo service or the
timing loop.

Needs root, wireguard-go and a build (ZORVAN_BIN_DIR, default build/test/bin).
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support.hub import Hub, gen_keypair  # noqa: E402
from support.tunneldrv import Driver, sink  # noqa: E402
from tunnel_kit import BULK_PORT, Services, p99, round_trips  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pings", type=int, default=400)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--gap-ms", type=float, default=5.0)
    ap.add_argument("--settle", type=float, default=1.0, help="seconds a download runs before pinging")
    args = ap.parse_args()

    priv, pub = gen_keypair()
    with Hub(pub) as hub:
        hub.add_wg_client()
        with Services(hub):
            with hub.connect_client(hub.hub_address, hub.sink_port, 60) as s:
                sink(s, 128 << 20)  # warms the hub up; not counted

            with Driver(hub, priv, forward="%s:%d" % (hub.hub_address, hub.echo_port)) as d:
                d.forward_port()
                bulk_port = int(d.command("forward %s:%d" % (hub.hub_address, BULK_PORT)).split()[1])
                clients = {
                    "ours": (d.connect(), ("127.0.0.1", bulk_port)),
                    "kernel": (hub.connect_client(hub.hub_address, hub.echo_port), (hub.hub_address, BULK_PORT)),
                }
                times, rates = round_trips(hub, clients, args.rounds, args.pings, args.gap_ms / 1000, args.settle)

    print("tunnel latency: 1-byte round trips through the echo service, %d per turn, %d rounds, %.1f ms apart"
          % (args.pings, args.rounds, args.gap_ms))
    print("%-11s %11s %11s %11s %11s %8s %8s" % ("", "ours med", "ours p99", "kernel med", "kernel p99",
                                                  "ratio", "p99 ratio"))
    for cond, label in (("idle", "idle"), ("load", "under load")):
        o, k = times["ours", cond], times["kernel", cond]
        om, op, km, kp = statistics.median(o), p99(o), statistics.median(k), p99(k)
        print("%-11s %8.3f ms %8.3f ms %8.3f ms %8.3f ms %8.2f %8.2f" % (label, om, op, km, kp, om / km, op / kp))
    print("bulk download during the loaded turns (median): ours %.1f MB/s, kernel %.1f MB/s"
          % (statistics.median(rates["ours"]), statistics.median(rates["kernel"])))


if __name__ == "__main__":
    main()
