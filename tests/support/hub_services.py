"""TCP services that run inside the hub's network namespace.

    python3 hub_services.py ADDRESS[,ADDRESS...] EVENTS_FILE

echo   (port 7):  sends back everything it reads.
sink   (port 9):  repeatedly reads an 8-byte big-endian length n and n bytes,
                  then answers with the 32-byte SHA-256 of those n bytes.
source (port 19): repeatedly reads an 8-byte big-endian length n, then sends n
                  random bytes followed by their 32-byte SHA-256.

Every connection's opening and closing is appended to EVENTS_FILE as a JSON
line ({"service", "event": "open"|"close", "id", "in", "out"}), so a test can
see when the far end of a relayed connection went away. "ready" is printed on
standard output once every service listens.
"""

import hashlib
import json
import os
import socket
import struct
import sys
import threading

ECHO, SINK, SOURCE = 7, 9, 19
CHUNK = 1 << 20

_lock = threading.Lock()
_next_id = [0]


def _event(path, **fields):
    line = json.dumps(fields) + "\n"
    with _lock:
        with open(path, "a") as f:
            f.write(line)


def _read_exact(conn, n):
    buf = bytearray()
    while len(buf) < n:
        b = conn.recv(min(CHUNK, n - len(buf)))
        if not b:
            return None
        buf += b
    return bytes(buf)


def _echo(conn, counts):
    while True:
        b = conn.recv(CHUNK)
        if not b:
            return
        counts["in"] += len(b)
        conn.sendall(b)
        counts["out"] += len(b)


def _requests(conn):
    """The lengths asked for on conn: each an 8-byte big-endian count."""
    while True:
        hdr = _read_exact(conn, 8)
        if hdr is None:
            return
        yield struct.unpack(">Q", hdr)[0]


def _sink(conn, counts):
    for n in _requests(conn):
        h = hashlib.sha256()
        left = n
        while left:
            b = conn.recv(min(CHUNK, left))
            if not b:
                return
            h.update(b)
            left -= len(b)
            counts["in"] += len(b)
        conn.sendall(h.digest())


def _source(conn, counts):
    for n in _requests(conn):
        h = hashlib.sha256()
        left = n
        while left:
            b = os.urandom(min(CHUNK, left))
            h.update(b)
            conn.sendall(b)
            left -= len(b)
            counts["out"] += len(b)
        conn.sendall(h.digest())


def _serve(addr, port, name, handler, events):
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    srv = socket.create_server((addr, port), family=family, backlog=64)

    def accept_loop():
        while True:
            conn, _ = srv.accept()
            with _lock:
                _next_id[0] += 1
                cid = _next_id[0]
            threading.Thread(target=_conn, args=(conn, cid), daemon=True).start()

    def _conn(conn, cid):
        counts = {"in": 0, "out": 0}
        _event(events, service=name, event="open", id=cid, **counts)
        try:
            handler(conn, counts)
        except OSError:
            pass
        finally:
            conn.close()
            _event(events, service=name, event="close", id=cid, **counts)

    threading.Thread(target=accept_loop, daemon=True).start()


def main():
    addrs, events = sys.argv[1].split(","), sys.argv[2]
    for addr in addrs:
        _serve(addr, ECHO, "echo", _echo, events)
        _serve(addr, SINK, "sink", _sink, events)
        _serve(addr, SOURCE, "source", _source, events)
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
