#!/usr/bin/env python3
"""Pieces the tunnel benchmarks share: clients taking turns, connections at
once, 1-byte round trips, a bulk download in a process of its own, and the
hub-side services those need.

Run as a program it is one of those processes (started by the benchmarks):
    tunnel_kit.py --serve ADDR     in the hub's namespace: BULK_PORT sends the
                                   same random MiB over and over; COUNT_PORT
                                   reads frames (a 4-byte big-endian length and
                                   as many bytes) and answers an empty one with
                                   the count of bytes so far (8 bytes)
    tunnel_kit.py --drain HOST PORT   reads from HOST:PORT until its standard
                                   input ends, then prints the bytes and seconds
"""

import argparse
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

BULK_PORT = 5001
COUNT_PORT = 5002
CHUNK = 1 << 20
_HERE = os.path.abspath(__file__)


# ---- turns and connections at once

def rounds_of(clients, measure, rounds):
    """Runs the clients in turn, rounds times, each round starting with the
    other one. clients: name -> connect(); measure(sock) -> MB/s. Returns
    each one's rates."""
    rates = {name: [] for name in clients}
    order = list(clients)
    for _ in range(rounds):
        for name in order:
            with clients[name]() as s:
                rates[name].append(measure(s))
        order.reverse()
    return rates


def parallel(connect, work, conns):
    """conns connections at once, each running work(sock) -> bytes moved;
    returns the aggregate rate (MB/s) and each connection's own rate."""
    socks = [connect() for _ in range(conns)]
    start = threading.Barrier(conns + 1)
    rates, moved, errors = [None] * conns, [0] * conns, []

    def run(i):
        start.wait()
        try:
            t0 = time.monotonic()
            moved[i] = work(socks[i])
            rates[i] = moved[i] / (time.monotonic() - t0) / 1e6
        except BaseException as e:  # reported below, on the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(conns)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.monotonic()
    for t in threads:
        t.join()
    dt = time.monotonic() - t0
    for s in socks:
        s.close()
    if errors:
        raise errors[0]
    return sum(moved) / dt / 1e6, rates


def parallel_rounds(clients, work, conns, rounds):
    """As rounds_of, with conns connections at once each running work;
    returns each one's aggregate rates and fastest/slowest ratios."""
    out = {name: ([], []) for name in clients}
    order = list(clients)
    for _ in range(rounds):
        for name in order:
            total, each = parallel(clients[name], work, conns)
            out[name][0].append(total)
            out[name][1].append(max(each) / min(each))
        order.reverse()
    return out


# ---- transfers bounded by size and time, against the services of --serve

def download(sock, size, seconds):
    """Reads from the bulk service until size bytes came or seconds passed; returns the bytes read."""
    buf = bytearray(CHUNK)
    got = 0
    deadline = time.monotonic() + seconds
    while got < size and time.monotonic() < deadline:
        n = sock.recv_into(buf, min(CHUNK, size - got))
        if n == 0:
            raise ConnectionError("the bulk source ended after %d bytes" % got)
        got += n
    return got


_BLOCK = os.urandom(CHUNK)
FRAME = 64 << 10


def upload(sock, size, seconds):
    """Sends to the counting service until size bytes went or seconds passed,
    then waits for its count; returns the bytes that arrived. (The data goes
    in frames that each say their length, an empty one last: a forward need
    not pass on a half-closed connection.)"""
    view = memoryview(_BLOCK)
    sent = 0
    deadline = time.monotonic() + seconds
    while sent < size and time.monotonic() < deadline:
        n = min(FRAME, size - sent)
        sock.sendall(struct.pack(">I", n))
        sock.sendall(view[:n])
        sent += n
    sock.sendall(struct.pack(">I", 0))
    answer = b""
    while len(answer) < 8:
        b = sock.recv(8 - len(answer))
        if not b:
            raise ConnectionError("the counting service did not answer")
        answer += b
    got = struct.unpack(">Q", answer)[0]
    if got != sent:
        raise SystemExit("the counting service got %d of %d bytes" % (got, sent))
    return got


def rate_of(work):
    """measure(sock) for rounds_of: the rate of one work(sock) -> bytes."""
    def measure(sock):
        t0 = time.monotonic()
        n = work(sock)
        return n / (time.monotonic() - t0) / 1e6
    return measure


# ---- 1-byte round trips

def pings(sock, n, gap):
    """n round trips of one byte through an echo service; their times in ms."""
    times = []
    for _ in range(n):
        t0 = time.perf_counter_ns()
        sock.sendall(b"x")
        if sock.recv(1) != b"x":
            raise SystemExit("the echo service answered something else")
        times.append((time.perf_counter_ns() - t0) / 1e6)
        time.sleep(gap)
    return times


def round_trips(hub, clients, rounds, n, gap, settle):
    """1-byte round trips, idle and beside a bulk download through the same
    client, the clients taking turns as rounds_of does. clients: name ->
    (a connection to an echo service, (host, port) of a bulk source as that
    client reaches it). Returns the times in ms by (name, "idle" | "load")
    and the rates of the bulk downloads by name; closes the connections."""
    for sock, _ in clients.values():
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pings(sock, 20, 0.001)  # the first exchanges are not counted
    times = {(name, cond): [] for name in clients for cond in ("idle", "load")}
    rates = {name: [] for name in clients}
    order = list(clients)
    for _ in range(rounds):
        for name in order:
            sock, bulk_at = clients[name]
            times[name, "idle"] += pings(sock, n, gap)
            b = Bulk(hub, *bulk_at)
            time.sleep(settle)
            times[name, "load"] += pings(sock, n, gap)
            rates[name].append(b.stop())
        order.reverse()
    for sock, _ in clients.values():
        sock.close()
    return times, rates


def p99(values):
    return statistics.quantiles(values, n=100, method="inclusive")[98]


# ---- processes of their own

def _read_into(conn, view):
    """Fills view from conn; its bytes, or None when conn ended first."""
    got = 0
    while got < len(view):
        k = conn.recv_into(view[got:])
        if k == 0:
            return None
        got += k
    return bytes(view[:4]) if len(view) == 4 else b""


def serve(addr):
    """The bulk source (BULK_PORT) and the counting sink (COUNT_PORT)."""
    block = os.urandom(CHUNK)

    def feed(conn):
        try:
            while True:
                conn.sendall(block)
        except OSError:
            pass
        finally:
            conn.close()

    def count(conn):
        buf = bytearray(FRAME)
        view = memoryview(buf)
        n = 0
        try:
            while True:
                hdr = _read_into(conn, view[:4])
                if hdr is None:
                    break
                k = struct.unpack(">I", hdr)[0]
                if k == 0:
                    conn.sendall(struct.pack(">Q", n))
                    n = 0
                    continue
                if _read_into(conn, view[:k]) is None:
                    break
                n += k
        except OSError:
            pass
        finally:
            conn.close()

    def accept(srv, handler):
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    for port, handler in ((BULK_PORT, feed), (COUNT_PORT, count)):
        srv = socket.create_server((addr, port), backlog=64)
        threading.Thread(target=accept, args=(srv, handler), daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


class Services:
    """The services of serve() in the hub's namespace."""

    def __init__(self, hub):
        self.proc = subprocess.Popen(["ip", "netns", "exec", hub.hub_ns, sys.executable, _HERE,
                                      "--serve", hub.hub_address],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
        if self.proc.stdout.readline().strip() != b"ready":
            self.close()
            raise SystemExit("the hub-side bench services did not start")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc.stdout.close()
        self.proc = None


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
    """A download from a bulk source through one client, in a process of its own."""

    def __init__(self, hub, host, port):
        self.proc = subprocess.Popen(hub.client_cmd([sys.executable, _HERE, "--drain", host, str(port)]),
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--serve", metavar="ADDR")
    ap.add_argument("--drain", nargs=2, metavar=("HOST", "PORT"))
    args = ap.parse_args()
    if args.serve:
        serve(args.serve)
    elif args.drain:
        drain(args.drain[0], int(args.drain[1]))
    else:
        ap.error("--serve or --drain")


if __name__ == "__main__":
    main()
