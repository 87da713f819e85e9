"""Runs the tunnel driver (Up, WaitReady, Forward as the commands do) inside a
hub's client namespace, and moves data through its forward.

    with Driver(hub, priv, forward=hub.hub_address + ":7") as d:
        s = d.connect()              # a connection to the forward, from the client namespace
        echo_roundtrip(s, 1 << 20)
"""

import hashlib
import os
import select
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time


def built_program(name):
    """The path of a program the test build made (CTest's bin folder, else
    the checkout's build/test/bin)."""
    bindir = os.environ.get("ZORVAN_BIN_DIR")
    if not bindir:
        src = os.environ.get("ZORVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
        bindir = os.path.join(src, "build", "test", "bin")
    path = os.path.join(bindir, name)
    if not os.path.exists(path):
        raise RuntimeError(name + " is not built: " + path)
    return path


def driver_path():
    return built_program("tunnel_driver")


class Driver:
    def __init__(self, hub, private_key, address=None, hub_key=None, endpoint=None, allowed_ips=None,
                 keepalive=None, wait_ready=None, wait_seconds=None, forward=None, extra=(),
                 log_stderr=False):
        self.hub = hub
        self._keydir = tempfile.mkdtemp(prefix="ztun-")
        keyfile = os.path.join(self._keydir, "wg.key")
        fd = os.open(keyfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(private_key + "\n")
        args = [driver_path(), "--key-file", keyfile,
                "--address", address or hub.client_address + "/32",
                "--hub-key", hub_key or hub.public_key,
                "--endpoint", endpoint or hub.endpoint,
                "--allowed-ips", allowed_ips if allowed_ips is not None else hub.hub_address + "/32"]
        if keepalive is not None:
            args += ["--keepalive", str(keepalive)]
        if wait_ready:
            args += ["--wait-ready", wait_ready]
        if wait_seconds is not None:
            args += ["--wait-seconds", str(wait_seconds)]
        if forward:
            args += ["--forward", forward]
        if log_stderr:
            args += ["--log-stderr"]
        args += list(extra)
        self.stderr_path = os.path.join(self._keydir, "stderr")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(hub.client_cmd(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._err)
        self._buf = b""
        self.lines = []
        self.port = None
        self.started_ns = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def readline(self, timeout=60.0):
        """The driver's next line of output (without the line feed); None at its end."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no line from the driver within %.1fs; so far %r" % (timeout, self.lines))
            r, _, _ = select.select([fd], [], [], left)
            if r:
                chunk = os.read(fd, 4096)
                if not chunk:
                    if self._buf:
                        line, self._buf = self._buf, b""
                        self.lines.append(line.decode())
                        return line.decode()
                    return None
                self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        line = line.decode()
        self.lines.append(line)
        if line.startswith("started "):
            self.started_ns = int(line.split()[1])
        return line

    def until(self, *prefixes, timeout=60.0):
        """Reads lines until one starts with one of prefixes or with "error:"; returns it."""
        while True:
            line = self.readline(timeout)
            if line is None:
                raise RuntimeError("the driver ended early: %r %s" % (self.lines, self.stderr()))
            if line.startswith(prefixes) or line.startswith("error:"):
                if line.startswith("port "):
                    self.port = int(line.split()[1])
                return line

    def forward_port(self, timeout=60.0):
        line = self.until("port ", timeout=timeout)
        if not line.startswith("port "):
            raise RuntimeError("forward failed: %s (%s)" % (line, self.stderr()))
        return self.port

    def command(self, cmd, timeout=30.0):
        self.proc.stdin.write((cmd + "\n").encode())
        self.proc.stdin.flush()
        return self.readline(timeout)

    def connect(self, timeout=30.0):
        return self.hub.connect_client("127.0.0.1", self.port, timeout=timeout)

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def stderr(self):
        self._err.flush()
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def close(self):
        if self._err.closed:
            return
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        self._err.close()
        for name in os.listdir(self._keydir):
            os.unlink(os.path.join(self._keydir, name))
        os.rmdir(self._keydir)


# ---- data through the hub's services (see hub_services.py)

def echo_roundtrip(sock, n, chunk=1 << 20):
    """Sends n random bytes to the echo service and reads them back at the same
    time; returns (sha256 sent, sha256 received, bytes received)."""
    sent_h = hashlib.sha256()
    got_h = hashlib.sha256()
    got = [0]
    err = []

    def reader():
        try:
            while got[0] < n:
                b = sock.recv(chunk)
                if not b:
                    break
                got_h.update(b)
                got[0] += len(b)
        except OSError as e:
            err.append(e)

    t = threading.Thread(target=reader)
    t.start()
    left = n
    try:
        while left:
            b = os.urandom(min(chunk, left))
            sent_h.update(b)
            sock.sendall(b)
            left -= len(b)
    finally:
        t.join()
    if err:
        raise err[0]
    return sent_h.hexdigest(), got_h.hexdigest(), got[0]


def sink(sock, n, chunk=1 << 20):
    """Sends n random bytes to the sink service; returns (our sha256, the sink's sha256)."""
    h = hashlib.sha256()
    sock.sendall(struct.pack(">Q", n))
    left = n
    while left:
        b = os.urandom(min(chunk, left))
        h.update(b)
        sock.sendall(b)
        left -= len(b)
    digest = recv_exact(sock, 32)
    return h.hexdigest(), digest.hex()


def source(sock, n, chunk=1 << 20):
    """Asks the source service for n bytes; returns (sha256 of what came, the source's sha256)."""
    sock.sendall(struct.pack(">Q", n))
    h = hashlib.sha256()
    left = n
    while left:
        b = sock.recv(min(chunk, left))
        if not b:
            raise ConnectionError("the source ended after %d of %d bytes" % (n - left, n))
        h.update(b)
        left -= len(b)
    return h.hexdigest(), recv_exact(sock, 32).hex()


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        b = sock.recv(n - len(buf))
        if not b:
            raise ConnectionError("connection ended after %d of %d bytes" % (len(buf), n))
        buf += b
    return buf


def closed_within(sock, timeout):
    """True when the far end closes (EOF or reset) within timeout seconds."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            b = sock.recv(1 << 16)
            if not b:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    return False
