"""Small helpers for tests that make their own network namespaces.

Names are unique per run (a short random suffix) and at most 15 characters,
so tests can run side by side. Sockets can be opened inside a namespace from
the test process itself: the network namespace is per thread on Linux, and a
socket keeps the namespace it was made in.
"""

import ctypes
import os
import secrets
import socket
import subprocess
import threading

CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)


def unique(prefix, length=15):
    """A name that starts with prefix and is unique for this run."""
    name = prefix + secrets.token_hex(4)
    assert len(name) <= length, name
    return name


def sh(*args, check=True, input=None, timeout=30):
    """Runs a command; returns its standard output as text."""
    p = subprocess.run(list(args), input=input, capture_output=True, timeout=timeout)
    if check and p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), p.returncode,
                                                   p.stderr.decode(errors="replace").strip()))
    return p.stdout.decode(errors="replace")


def require_root():
    if os.geteuid() != 0:
        raise RuntimeError("network-namespace tests need root")
    if not os.path.exists("/dev/net/tun"):
        raise RuntimeError("network-namespace tests need /dev/net/tun")


def run_in_netns(ns, fn):
    """Runs fn() on a thread that has entered network namespace ns; returns its result."""
    out = {}

    def body():
        try:
            fd = os.open("/run/netns/" + ns, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    e = ctypes.get_errno()
                    raise OSError(e, "setns %s: %s" % (ns, os.strerror(e)))
            finally:
                os.close(fd)
            out["value"] = fn()
        except BaseException as e:  # handed back to the caller
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def connect_in(ns, host, port, timeout=10.0):
    """A TCP connection made from inside namespace ns."""
    return run_in_netns(ns, lambda: socket.create_connection((host, port), timeout=timeout))
