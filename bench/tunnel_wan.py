#!/usr/bin/env python3
"""The tunnel across wide-area paths against a wireguard-go client, side by side.

    sudo PYTHONPATH=tests python3 bench/tunnel_wan.py [--quick] [--contended]
    sudo PYTHONPATH=tests python3 bench/tunnel_wan.py --rtt MS [--loss PCT] [--size BYTES]
    sudo PYTHONPATH=tests python3 bench/tunnel_wan.py --sweep [--kernel-cc NAME]

One hub (tests/support/hub.py) serves both clients in one run: our tunnel
(tunnel_driver: Up, Forward, data through its loopback forwards) and a
wireguard-go interface in the same client namespace carrying kernel TCP
("kernel"). The conditions: the short path (the hub's own endpoint, no
relay), then through the WAN emulator (tests/support/wan) with round trips of
20, 60 and 150 ms, and 0.5 % loss at 60 ms, each with a 1 Gbit/s bottleneck
whose drop-tail queue holds one rate x round trip. Both clients reach the
hub through the same relay. Each condition measures:

- downloads and uploads, one connection and --conns at once (8), each
  transfer moving --size bytes (default 64 MiB; shared among the connections)
  or stopping after --seconds, whichever comes first (an upload's rate counts
  only what the hub received, its end included); the clients take turns
  within each of --rounds rounds (5), medians; MB = 10^6 bytes;
- 1-byte round trips through the hub's echo service, idle and beside a bulk
  download through the same client (bench/tunnel_kit.py), p99;
- the tunnel process's peak memory (a fresh tunnel per condition);
- the relay's own counters: it must drop nothing itself (sock_drops) and send
  on time, or the figures measure the relay.

--kernel-cc NAME gives the kernel client's connections that congestion
control (an upload's sender; downloads are sent by the hub's kernel, the same
for both clients); by default they take the kernel's own, which the table
names: loss-based like ours (cubic, Debian's default) or not (bbr, which
does not slow down for random loss).

--rtt MS runs one condition (0: the short path). --sweep measures only the
round trips beside a bulk download, at SWEEP_MS round trips from 5 to 200 ms
(no loss), each download given twelve round trips (a second at least) to
settle before the pings, 80 of them per turn (400 per client and round
trip), and prints their p99 table. --contended pins both
clients to two CPUs shared with 8 busy loops. --quick: one round, 2-second
transfers, fewer round trips, for a look during development. Besides the
tables, one machine-readable line per figure:

  RESULT rtt_ms=60 loss_pct=0 conns=1 dir=download ours=... kernel=... ratio=...
  RESULT rtt_ms=60 loss_pct=0 kind=rtt_under_load ours_p99_ms=... kernel_p99_ms=... ratio=...
  RESULT rtt_ms=60 loss_pct=0 kind=peak_memory ours_mib=...

(rtt_ms=0: the short path.) Needs root, wireguard-go and a test build
(ZORVAN_BIN_DIR, default build/test/bin).
"""

import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support.hub import Hub, gen_keypair  # noqa: E402
from support import netns  # noqa: E402
from support.netns import sh  # noqa: E402
from support.tunneldrv import Driver, sink  # noqa: E402
from tunnel_kit import (BULK_PORT, COUNT_PORT, Services, download, p99, parallel_rounds, rate_of,  # noqa: E402
                        round_trips, rounds_of, upload)

MiB = 1 << 20
RATE_MBIT = 1000
CONDITIONS = [(0, 0.0), (20, 0.0), (60, 0.0), (150, 0.0), (60, 0.5)]  # (rtt ms, loss %); 0 ms: direct
# --sweep's round trips (ms): not only round numbers, denser where the path's
# queue and the tunnel's round trips are alike.
SWEEP_MS = [5, 9, 14, 20, 26, 30, 37, 48, 65, 90, 130, 200]


def label(rtt, loss):
    if rtt == 0:
        return "short path"
    return "%d ms%s" % (rtt, ", %g %% loss" % loss if loss else "")


def pin(pid, cpus):
    """Pins every thread of pid to cpus."""
    sh("taskset", "-a", "-p", "-c", ",".join(map(str, cpus)), str(pid))


class BusyLoops:
    """n processes that spin on cpus, for a contended machine."""

    def __init__(self, n, cpus):
        self.procs = [subprocess.Popen(["taskset", "-c", ",".join(map(str, cpus)),
                                        sys.executable, "-c", "while True: pass"],
                                       start_new_session=True) for _ in range(n)]

    def close(self):
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()


def kernel_connect(hub, host, port, cc):
    """A connection of the kernel client, with congestion control cc (None:
    the namespace's default). It matters for uploads: downloads are sent by
    the hub's kernel, the same for both clients."""
    def connect():
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        try:
            s.settimeout(60)
            if cc:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, cc.encode())
            s.connect((host, port))
            return s
        except BaseException:
            s.close()
            raise
    return netns.run_in_netns(hub.client_ns, connect)


def measure(hub, priv, kernel_if, endpoint, args, cpus, transfers=True, settle=None):
    """One condition: both clients through endpoint. Returns its figures
    (without transfers: the round trips and the tunnel's peak memory only)."""
    h = hub.hub_address
    sh("ip", "netns", "exec", hub.client_ns, "wg", "set", kernel_if.ifname,
       "peer", hub.public_key, "endpoint", endpoint)
    out = {}
    with Driver(hub, priv, endpoint=endpoint, forward="%s:%d" % (h, hub.echo_port)) as d:
        d.forward_port()
        if cpus:
            pin(d.proc.pid, cpus)
        ports = {p: int(d.command("forward %s:%d" % (h, p)).split()[1]) for p in (BULK_PORT, COUNT_PORT)}

        def ours(port):
            return lambda: hub.connect_client("127.0.0.1", ports[port], 60)

        def kernel(port):
            return lambda: kernel_connect(hub, h, port, args.kernel_cc)

        directions = (("download", BULK_PORT, download), ("upload", COUNT_PORT, upload)) if transfers else ()
        for direction, port, fn in directions:
            clients = {"ours": ours(port), "kernel": kernel(port)}
            one = rounds_of(clients, rate_of(lambda s: fn(s, args.size, args.seconds)), args.rounds)
            out[1, direction] = {k: statistics.median(v) for k, v in one.items()}
            many = parallel_rounds(clients, lambda s: fn(s, args.size // args.conns, args.seconds),
                                   args.conns, args.rounds)
            out[args.conns, direction] = {k: statistics.median(v[0]) for k, v in many.items()}

        clients = {
            "ours": (d.connect(), ("127.0.0.1", ports[BULK_PORT])),
            "kernel": (hub.connect_client(h, hub.echo_port), (h, BULK_PORT)),
        }
        times, rates = round_trips(hub, clients, args.rounds, args.pings, args.gap_ms / 1000,
                                   args.settle if settle is None else settle)
        out["rtt"] = {(name, cond): (statistics.median(v), p99(v)) for (name, cond), v in times.items()}
        out["bulk"] = {k: statistics.median(v) for k, v in rates.items()}
        out["maxrss_mib"] = int(d.command("maxrss").split()[1]) / 1024
    return out


def p99_under_load(r):
    """A condition's p99 round trips beside a bulk download: ours, the kernel client's, their ratio."""
    ours, kern = r["rtt"]["ours", "load"][1], r["rtt"]["kernel", "load"][1]
    return ours, kern, ours / kern


def rtt_result(rtt, loss, r):
    return ("RESULT rtt_ms=%g loss_pct=%g kind=rtt_under_load ours_p99_ms=%.2f kernel_p99_ms=%.2f ratio=%.2f"
            % ((rtt, loss) + p99_under_load(r)))


def print_sweep(results, args, default_cc, t_start):
    print("1-byte round trips beside a bulk download across round trips, %d rounds of %d; %d Mbit/s bottleneck"
          " through the relay; the hub's downloads with %s" % (args.rounds, args.pings, RATE_MBIT, default_cc))
    print("%-8s %9s %9s %9s %9s %9s %7s %9s %9s" % ("rtt ms", "ours idle", "kern idle", "ours med", "kern med",
                                                  "ours p99", "kern p99", "ratio", "peak MiB"))
    for (rtt, loss), r in results.items():
        t = r["rtt"]
        print("%-8g %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %7.2f %9.1f"
              % ((rtt, t["ours", "idle"][0], t["kernel", "idle"][0], t["ours", "load"][0], t["kernel", "load"][0])
                 + p99_under_load(r) + (r["maxrss_mib"],)))
    worst_rtt, worst = max(((rtt, p99_under_load(r)[2]) for (rtt, _), r in results.items()), key=lambda x: x[1])
    print("(idle and under load: medians; worst p99 ratio %.2f at %g ms)" % (worst, worst_rtt))
    print()
    for (rtt, loss), r in results.items():
        print(rtt_result(rtt, loss, r))
    print("RESULT kind=sweep worst_ratio=%.2f worst_rtt_ms=%g" % (worst, worst_rtt))
    print("# whole run: %.0f s" % (time.monotonic() - t_start))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rtt", type=float, help="one condition: this round trip in ms (0: the short path)")
    ap.add_argument("--loss", type=float, default=0.0, help="with --rtt: loss in %% each way")
    ap.add_argument("--size", type=int, default=64 * MiB, help="bytes per transfer at most")
    ap.add_argument("--seconds", type=float, default=5.0, help="seconds per transfer at most")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--conns", type=int, default=8)
    ap.add_argument("--pings", type=int, help="round trips per turn (40; 80 with --sweep)")
    ap.add_argument("--gap-ms", type=float, default=5.0)
    ap.add_argument("--settle", type=float, default=1.0, help="seconds a download runs before pinging")
    ap.add_argument("--sweep", action="store_true",
                    help="round trips beside a bulk download only, from 5 to 200 ms")
    ap.add_argument("--contended", action="store_true",
                    help="both clients on two CPUs shared with 8 busy loops")
    ap.add_argument("--quick", action="store_true", help="one round, short transfers")
    ap.add_argument("--kernel-cc", metavar="NAME",
                    help="the kernel client's congestion control (default: the kernel's own default)")
    args = ap.parse_args()
    if args.pings is None:
        # A sweep's p99 rests on twice as many round trips: with 200 the p99
        # is the second slowest, and single late replies on either side
        # decide it.
        args.pings = 80 if args.sweep else 40
    if args.quick:
        args.rounds, args.seconds, args.pings = 1, 2.0, 20
    if args.sweep and args.rtt is not None:
        ap.error("--sweep measures its own round trips; leave out --rtt")
    if args.sweep:
        conditions = [(rtt, 0.0) for rtt in SWEEP_MS]
    else:
        conditions = CONDITIONS if args.rtt is None else [(args.rtt, args.loss)]

    cpus = sorted(os.sched_getaffinity(0))[-2:] if args.contended else None
    priv, pub = gen_keypair()
    results, relay = {}, {}
    t_start = time.monotonic()
    busy = None
    with Hub(pub) as hub, Services(hub):
        wan = hub.start_wan(rate_mbit=RATE_MBIT)
        kernel_if = hub.add_wg_client()
        if cpus:
            pin(kernel_if.proc.pid, cpus)
            busy = BusyLoops(8, cpus)
        try:
            default_cc = sh("ip", "netns", "exec", hub.client_ns, "sysctl", "-n",
                            "net.ipv4.tcp_congestion_control").strip()
            with hub.connect_client(hub.hub_address, hub.sink_port, 60) as s:
                sink(s, 128 << 20)  # warms the hub up; not counted
            for rtt, loss in conditions:
                if rtt == 0:
                    endpoint = hub.endpoint
                else:
                    endpoint = wan.endpoint
                    wan.set(rtt_ms=rtt, loss_pct=loss)
                before = wan.stats(reset_peaks=True)
                t0 = time.monotonic()
                # A sweep's download settles for twelve round trips, a second at least.
                results[rtt, loss] = measure(hub, priv, kernel_if, endpoint, args, cpus, transfers=not args.sweep,
                                             settle=max(args.settle, 12 * rtt / 1000) if args.sweep else None)
                after = wan.stats()
                relay[rtt, loss] = {k: after[k] - before.get(k, 0) if not k.startswith(("up_max", "down_max"))
                                    else after[k] for k in after}
                print("# %s done in %.0f s" % (label(rtt, loss), time.monotonic() - t0), file=sys.stderr, flush=True)
        finally:
            if busy:
                busy.close()

    if args.sweep:
        print_sweep(results, args, default_cc, t_start)
        return
    print("tunnel across wide-area paths%s: %d round(s), medians; transfers of at most %d bytes or %g s;"
          " %d Mbit/s bottleneck through the relay; MB = 10^6 bytes; the kernel client's uploads with %s%s"
          % (" (contended: 8 busy loops on the clients' 2 CPUs)" if cpus else "", args.rounds, args.size,
             args.seconds, RATE_MBIT, args.kernel_cc or default_cc, "" if args.kernel_cc else " (the default)"))
    print("%-20s %5s %-9s %10s %10s %7s" % ("path", "conns", "direction", "ours MB/s", "kernel MB/s", "ratio"))
    lines = []
    for (rtt, loss), r in results.items():
        for conns in (1, args.conns):
            for direction in ("download", "upload"):
                o, k = r[conns, direction]["ours"], r[conns, direction]["kernel"]
                print("%-20s %5d %-9s %10.1f %10.1f %7.2f" % (label(rtt, loss), conns, direction, o, k, o / k))
                lines.append("RESULT rtt_ms=%g loss_pct=%g conns=%d dir=%s ours=%.1f kernel=%.1f ratio=%.2f"
                             % (rtt, loss, conns, direction, o, k, o / k))
    print()
    print("1-byte round trips, %d per turn, idle and beside a bulk download (ms)" % args.pings)
    print("%-20s %9s %9s %9s %9s %9s %9s %7s" % ("path", "ours med", "kern med", "ours med", "kern med",
                                                 "ours p99", "kern p99", "p99"))
    print("%-20s %19s %19s %19s %7s" % ("", "idle", "under load", "under load", "ratio"))
    for (rtt, loss), r in results.items():
        t = r["rtt"]
        print("%-20s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %7.2f"
              % ((label(rtt, loss), t["ours", "idle"][0], t["kernel", "idle"][0], t["ours", "load"][0],
                  t["kernel", "load"][0]) + p99_under_load(r)))
        lines.append(rtt_result(rtt, loss, r))
    print()
    print("%-20s %12s %16s %16s %10s %10s %12s %12s" % ("path", "peak MiB", "bulk ours MB/s", "bulk kern MB/s",
                                                 "relay drop", "queue drop", "late >1 ms", "max late ms"))
    for (rtt, loss), r in results.items():
        st = relay[rtt, loss]
        own = st["up_sock_drops"] + st["down_sock_drops"] + st["up_send_errors"] + st["down_send_errors"]
        sent = st["up_fwd"] + st["down_fwd"]
        late = "%.2f %%" % (100 * (st["up_late_1ms"] + st["down_late_1ms"]) / sent) if rtt and sent else "-"
        max_late = "%.1f" % (max(st["up_max_late_us"], st["down_max_late_us"]) / 1000) if rtt else "-"
        print("%-20s %12.1f %16.1f %16.1f %10s %10s %12s %12s"
              % (label(rtt, loss), r["maxrss_mib"], r["bulk"]["ours"], r["bulk"]["kernel"],
                 own if rtt else "-", st["up_queue_drops"] + st["down_queue_drops"] if rtt else "-", late,
                 max_late))
        lines.append("RESULT rtt_ms=%g loss_pct=%g kind=peak_memory ours_mib=%.1f" % (rtt, loss, r["maxrss_mib"]))
    print("(relay drop: datagrams the relay itself lost or could not send, which must be 0; late >1 ms:"
          " the share of datagrams it sent more than 1 ms after their time, which should be small)")
    print()
    for line in lines:
        print(line)
    print("# whole run: %.0f s" % (time.monotonic() - t_start))


if __name__ == "__main__":
    main()
