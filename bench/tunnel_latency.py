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
(this script, started with --serve-bulk and --drain), so that neither holds up
the echo service or the timing loop.

Needs root, wireguard-go and a build (ZORVAN_BIN_DIR, default build/test/bin).
"""

import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support.hub import Hub, gen_keypair  # noqa: E402
from support.tunneldrv import Driver, sink  # noqa: E402

BULK_PORT = 5001
CHUNK = 1 << 20


def serve_bulk(addr, port):
    """Sends the same random MiB over and over to everyone who connects."""
    block = os.urandom(CHUNK)
    srv = socket.create_server((addr, port), backlog=16)

    def feed(conn):
        try:
            while True:
                conn.sendall(block)
        except OSError:
            pass
        finally:
            conn.close()

    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=feed, args=(conn,), daemon=True).start()


def drain(host, port):
    """Reads from host:port until standard input ends; then prints the bytes
    read and the seconds it took."""
    s = socket.create_connection((host, port), timeout=30)
    s.settimeout(None)
    stop = threading.Event()

    def watch_stdin():
        sys.stdin.read()
        stop.set()
        s.shutdown(socket.SHUT_RDWR)

    threading.Thread(target=watch_stdin, daemon=True).start()
    buf = bytearray(CHUNK)
    got = 0
    t0 = time.monotonic()
    print("ready", flush=True)
    try:
        while not stop.is_set():
            n = s.recv_into(buf)
            if n == 0:
                break
            got += n
    except OSError:
        pass
    print(got, time.monotonic() - t0, flush=True)


class Bulk:
    """A download from the hub's bulk source through one client, in a process of its own."""

    def __init__(self, hub, host, port):
        self.proc = subprocess.Popen(hub.client_cmd([sys.executable, os.path.abspath(__file__),
                                                     "--drain", host, str(port)]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if self.proc.stdout.readline().strip() != b"ready":
            raise SystemExit("the bulk download did not start")

    def stop(self):
        """Ends the download; returns its rate in MB/s."""
        self.proc.stdin.close()
        out = self.proc.stdout.readline().split()
        self.proc.wait(30)
        self.proc.stdout.close()
        n, secs = int(out[0]), float(out[1])
        return n / secs / 1e6


def pings(sock, n, gap):
    """n round trips of one byte through the echo service; their times in ms."""
    times = []
    for _ in range(n):
        t0 = time.perf_counter_ns()
        sock.sendall(b"x")
        if sock.recv(1) != b"x":
            raise SystemExit("the echo service answered something else")
        times.append((time.perf_counter_ns() - t0) / 1e6)
        time.sleep(gap)
    return times


def p99(values):
    return statistics.quantiles(values, n=100, method="inclusive")[98]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pings", type=int, default=400)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--gap-ms", type=float, default=5.0)
    ap.add_argument("--settle", type=float, default=1.0, help="seconds a download runs before pinging")
    ap.add_argument("--serve-bulk", nargs=2, metavar=("ADDR", "PORT"), help=argparse.SUPPRESS)
    ap.add_argument("--drain", nargs=2, metavar=("HOST", "PORT"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve_bulk:
        serve_bulk(args.serve_bulk[0], int(args.serve_bulk[1]))
        return
    if args.drain:
        drain(args.drain[0], int(args.drain[1]))
        return

    priv, pub = gen_keypair()
    with Hub(pub) as hub:
        hub.add_wg_client()
        server = subprocess.Popen(["ip", "netns", "exec", hub.hub_ns, sys.executable, os.path.abspath(__file__),
                                   "--serve-bulk", hub.hub_address, str(BULK_PORT)],
                                  stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            if server.stdout.readline().strip() != b"ready":
                raise SystemExit("the bulk source did not start")
            with hub.connect_client(hub.hub_address, hub.sink_port, 60) as s:
                sink(s, 128 << 20)  # warms the hub up; not counted

            with Driver(hub, priv, forward="%s:%d" % (hub.hub_address, hub.echo_port)) as d:
                d.forward_port()
                bulk_port = int(d.command("forward %s:%d" % (hub.hub_address, BULK_PORT)).split()[1])
                clients = {
                    "ours": (d.connect(), ("127.0.0.1", bulk_port)),
                    "kernel": (hub.connect_client(hub.hub_address, hub.echo_port), (hub.hub_address, BULK_PORT)),
                }
                for sock, _ in clients.values():
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    pings(sock, 20, 0.001)  # the first exchanges are not counted
                times = {(name, cond): [] for name in clients for cond in ("idle", "load")}
                rates = {name: [] for name in clients}
                order = list(clients)
                for _ in range(args.rounds):
                    for name in order:
                        sock, bulk_at = clients[name]
                        times[name, "idle"] += pings(sock, args.pings, args.gap_ms / 1000)
                        b = Bulk(hub, *bulk_at)
                        time.sleep(args.settle)
                        times[name, "load"] += pings(sock, args.pings, args.gap_ms / 1000)
                        rates[name].append(b.stop())
                    order.reverse()
                for sock, _ in clients.values():
                    sock.close()
        finally:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()
            server.stdout.close()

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
