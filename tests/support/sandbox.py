"""Sandbox control plane: a local stand-in for the marketplace's HTTPS API.

Run as a program it serves on 127.0.0.1 with a port from the OS and prints
one JSON line {"url": ..., "pid": ...} on standard output once it listens.
Imported, `Sandbox` starts that program as a child process and drives it
through the admin endpoints under /__sandbox/:

    from support.sandbox import Sandbox
    with Sandbox(seed="default") as sb:
        sb.script("GET", "/v1/me/instances", status=503, times=2)
        ...                       # run zorvan with ZORVAN_API=sb.url
        sb.requests()             # what arrived, in order

Answers come from, in this order:
1. the scripted queue of "METHOD path?query" (exact path and query),
2. the scripted queue of "METHOD path" (any query),
3. the stateful default routes of the modules in tests/support/routes/,
4. otherwise 404 {"detail": "not found"}.

A scripted answer is used once (or `times` times, -1 for every request until
the queues are reset), first in first out.
"""

from __future__ import annotations

import argparse
import base64
import collections
import copy
import importlib
import json
import os
import pkgutil
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADMIN = "/__sandbox/"


# ---------------------------------------------------------------------------
# Routing of the stateful default handlers
# ---------------------------------------------------------------------------


class Request:
    """What a route handler gets: one parsed request."""

    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target  # path with query, as sent
        parts = urllib.parse.urlsplit(target)
        self.path = parts.path
        self.query_string = parts.query
        # Every value of every query key, in order: {"limit": ["500"]}.
        self.query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        self.headers = headers  # dict, original case of the first spelling
        self.body = body  # bytes
        self.params = {}  # values of the {name} parts of the route's pattern
        try:
            self.json = json.loads(body) if body else None
        except ValueError:
            self.json = None

    def header(self, name, default=None):
        for k, v in self.headers.items():
            if k.lower() == name.lower():
                return v
        return default

    def arg(self, name, default=None):
        """The first value of a query key."""
        values = self.query.get(name)
        return values[0] if values else default

    def bearer(self):
        auth = self.header("Authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else None


class Router:
    """Default handlers by method and path pattern.

    A pattern is a path whose {name} parts match one path segment each
    (percent-escapes are decoded into req.params). A handler is
    handler(req, state) -> (status, body[, headers]) where body is a JSON
    value (dict, list, str, number, None for JSON null), bytes for a raw body,
    or NO_BODY for none. The state lock is held while a handler runs.
    """

    def __init__(self):
        self.routes = []

    def add(self, method, pattern, handler, auth=True):
        regex = "^" + re.sub(r"\\\{(\w+)\\\}", r"(?P<\1>[^/]+)", re.escape(pattern)) + "$"
        self.routes.append((method.upper(), re.compile(regex), handler, auth, pattern))

    def get(self, pattern, auth=True):
        return self._decorator("GET", pattern, auth)

    def post(self, pattern, auth=True):
        return self._decorator("POST", pattern, auth)

    def put(self, pattern, auth=True):
        return self._decorator("PUT", pattern, auth)

    def patch(self, pattern, auth=True):
        return self._decorator("PATCH", pattern, auth)

    def delete(self, pattern, auth=True):
        return self._decorator("DELETE", pattern, auth)

    def _decorator(self, method, pattern, auth):
        def wrap(fn):
            self.add(method, pattern, fn, auth)
            return fn

        return wrap

    def match(self, method, path):
        """(handler, params, auth) for the request, or a status: 404 or 405."""
        path_known = False
        for m, regex, handler, auth, _ in self.routes:
            found = regex.match(path)
            if not found:
                continue
            path_known = True
            if m == method:
                params = {k: urllib.parse.unquote(v) for k, v in found.groupdict().items()}
                return handler, params, auth
        return 405 if path_known else 404


class _NoBody:
    def __repr__(self):
        return "NO_BODY"


NO_BODY = _NoBody()


def error(status, detail):
    """A control-plane failure answer."""
    return status, {"detail": detail}


def load_routes(router):
    """Imports every module of tests/support/routes and lets it register."""
    here = os.path.dirname(os.path.abspath(__file__))
    folder = os.path.join(here, "routes")
    if os.path.dirname(here) not in sys.path:
        sys.path.insert(0, os.path.dirname(here))
    modules = []
    for info in sorted(pkgutil.iter_modules([folder]), key=lambda i: i.name):
        mod = importlib.import_module("support.routes." + info.name)
        if hasattr(mod, "register"):
            mod.register(router)
        modules.append(mod)
    return modules


def make_state(seed, modules):
    """The account state: seed.py's base, then each module's own seed()."""
    from support.routes import seed as seedmod

    state = seedmod.base_state(seed)
    for mod in modules:
        if mod is not seedmod and hasattr(mod, "seed"):
            mod.seed(state, seed)
    return state


# ---------------------------------------------------------------------------
# The server
# ---------------------------------------------------------------------------


class Script:
    """One scripted answer."""

    def __init__(self, entry, sid):
        self.id = sid
        self.method = entry["method"].upper()
        self.path = entry["path"]
        self.status = int(entry.get("status", 200))
        self.headers = dict(entry.get("headers") or {})
        self.delay = float(entry.get("delay") or 0)
        self.times = int(entry.get("times", 1))
        self.drop = bool(entry.get("drop"))
        self.break_off = bool(entry.get("break_off"))
        self.hold = entry.get("hold")
        self.body = None
        if "json" in entry:
            self.body = json.dumps(entry["json"]).encode()
            self.headers.setdefault("Content-Type", "application/json")
        elif entry.get("body_b64") is not None:
            self.body = base64.b64decode(entry["body_b64"])
        self.chunks = None
        if entry.get("chunks") is not None:
            self.chunks = [(base64.b64decode(c["data_b64"]), float(c.get("pause") or 0)) for c in entry["chunks"]]

    def describe(self):
        return {"id": self.id, "method": self.method, "path": self.path, "status": self.status, "times": self.times}


class Sandbox_Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, addr, seed, log_path):
        super().__init__(addr, Handler)
        self.lock = threading.RLock()  # guards state, scripts, log
        self.router = Router()
        self.modules = load_routes(self.router)
        self.seed = seed
        self.state = make_state(seed, self.modules)
        self.scripts = collections.defaultdict(collections.deque)
        self.next_id = 1
        self.log = []
        self.log_path = log_path
        self.log_file = open(log_path, "a", encoding="utf-8") if log_path else None
        self.holds = {}  # name -> threading.Event
        self.tls = None  # an SSLContext when serving HTTPS

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls is not None:
            # The handshake runs on the connection's own thread (Handler.setup).
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def hold_event(self, name):
        with self.lock:
            return self.holds.setdefault(name, threading.Event())

    def take_script(self, method, target):
        path = urllib.parse.urlsplit(target).path
        with self.lock:
            for key in (f"{method} {target}", f"{method} {path}"):
                queue = self.scripts.get(key)
                if queue:
                    entry = queue[0]
                    if entry.times > 0:
                        entry.times -= 1
                        if entry.times == 0:
                            queue.popleft()
                    return entry
        return None

    def record(self, entry):
        with self.lock:
            self.log.append(entry)
            if self.log_file:
                self.log_file.write(json.dumps(entry) + "\n")
                self.log_file.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sandbox"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet
        pass

    def setup(self):
        self.request.settimeout(120)
        if isinstance(self.request, ssl.SSLSocket):
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.close_connection = True
        super().setup()

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except OSError:
            self.close_connection = True

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def dispatch(self):
        body = self.read_body()
        if self.path.startswith(ADMIN):
            return self.admin(body)
        headers = {}
        for k, v in self.headers.items():
            if k in headers:
                headers[k] += ", " + v
            else:
                headers[k] = v
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = None
        self.server.record({
            "method": self.command,
            "path": self.path,
            "headers": headers,
            "body": body.decode("utf-8", "replace"),
            "json": parsed,
            "time": time.time(),
        })
        entry = self.server.take_script(self.command, self.path)
        if entry is not None:
            return self.answer_script(entry)
        return self.answer_default(Request(self.command, self.path, headers, body))

    # -- scripted answers --------------------------------------------------

    def answer_script(self, s):
        if s.delay:
            time.sleep(s.delay)
        if s.drop:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.send_response(s.status)
        for k, v in s.headers.items():
            self.send_header(k, v)
        if s.chunks is not None:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            for i, (data, pause) in enumerate(s.chunks):
                if s.hold and i == len(s.chunks) - 1:
                    self.server.hold_event(s.hold).wait()
                if pause:
                    time.sleep(pause)
                if data:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                    self.wfile.flush()
            if s.break_off:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        body = s.body or b""
        if s.break_off:
            # Promise more than is sent, then hang up.
            self.send_header("Content-Length", str(len(body) + 1024))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if s.status not in (204, 304) and not (100 <= s.status < 200):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    # -- default routes ----------------------------------------------------

    def answer_default(self, req):
        found = self.server.router.match(req.method, req.path)
        if isinstance(found, int):
            status, payload, headers = found, {"detail": "not found" if found == 404 else "method not allowed"}, {}
        else:
            handler, params, auth = found
            req.params = params
            with self.server.lock:
                if auth and req.bearer() not in self.server.state.get("api_keys", []):
                    result = error(401, "invalid or missing API key")
                else:
                    result = handler(req, self.server.state)
            status, payload = result[0], result[1]
            headers = dict(result[2]) if len(result) > 2 and result[2] else {}
        self.send_payload(status, payload, headers)

    def send_payload(self, status, payload, headers=None):
        headers = dict(headers or {})
        if payload is NO_BODY:
            data = b""
        elif isinstance(payload, (bytes, bytearray)):
            data = bytes(payload)
        else:
            data = json.dumps(payload).encode()
            headers.setdefault("Content-Type", "application/json")
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if status != 204:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data and status != 204 and self.command != "HEAD":
            self.wfile.write(data)

    # -- admin endpoints ---------------------------------------------------

    def admin(self, body):
        srv = self.server
        what = self.path[len(ADMIN):].split("?")[0]
        req = json.loads(body) if body else None
        with srv.lock:
            if what == "script" and self.command == "POST":
                entry = Script(req, srv.next_id)
                srv.next_id += 1
                srv.scripts[f"{entry.method} {entry.path}"].append(entry)
                if entry.hold:
                    srv.holds[entry.hold] = threading.Event()
                return self.send_payload(200, {"id": entry.id})
            if what == "script" and self.command == "DELETE":
                srv.scripts.clear()
                return self.send_payload(200, {})
            if what == "pending":
                pending = [e.describe() for q in srv.scripts.values() for e in q]
                return self.send_payload(200, pending)
            if what == "requests":
                return self.send_payload(200, srv.log)
            if what == "clear":
                srv.log.clear()
                return self.send_payload(200, {})
            if what == "state" and self.command == "GET":
                return self.send_payload(200, srv.state)
            if what == "state" and self.command in ("PUT", "PATCH"):
                if self.command == "PUT":
                    srv.state.clear()
                srv.state.update(req or {})
                return self.send_payload(200, srv.state)
            if what == "reseed":
                srv.state.clear()
                srv.state.update(make_state(req.get("seed", srv.seed), srv.modules))
                return self.send_payload(200, srv.state)
            if what == "release":
                srv.holds.setdefault(req["name"], threading.Event()).set()
                return self.send_payload(200, {})
        return self.send_payload(404, {"detail": "unknown admin call"})


def serve(argv=None):
    p = argparse.ArgumentParser(description="sandbox control plane")
    p.add_argument("--seed", default="default")
    p.add_argument("--log", help="append every request as a JSON line to this file")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert", help="serve HTTPS with this certificate chain (PEM)")
    p.add_argument("--key", help="the certificate's private key (PEM)")
    a = p.parse_args(argv)
    srv = Sandbox_Server(("127.0.0.1", a.port), a.seed, a.log)
    scheme = "http"
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        ctx.set_alpn_protocols(["http/1.1"])
        scheme = "https"
        srv.tls = ctx
    host, port = srv.server_address[:2]
    print(json.dumps({"url": f"{scheme}://{host}:{port}", "pid": os.getpid()}), flush=True)
    try:
        srv.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


# ---------------------------------------------------------------------------
# The client side that tests use
# ---------------------------------------------------------------------------


def _b64(data):
    if isinstance(data, str):
        data = data.encode()
    return base64.b64encode(bytes(data)).decode()


def make_test_ca(folder):
    """A throw-away CA and a server certificate for 127.0.0.1 and localhost.

    Returns (ca_cert, server_cert, server_key) paths."""

    def ossl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=sandbox test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    ossl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return (os.path.join(folder, "ca.pem"), os.path.join(folder, "server.pem"),
            os.path.join(folder, "server.key"))


class Sandbox:
    """A sandbox control plane in a child process, and its remote control."""

    def __init__(self, seed="default", https=None):
        self.seed = seed
        self.https = bool(https)
        self.dir = tempfile.mkdtemp(prefix="zorvan-sandbox-")
        self.log_path = os.path.join(self.dir, "requests.jsonl")
        self.ca_file = None
        self.proc = None
        self.url = None
        self._admin_ssl = None

    # -- lifetime -----------------------------------------------------------

    def start(self):
        here = os.path.dirname(os.path.abspath(__file__))
        cmd = [sys.executable, "-u", os.path.join(here, "sandbox.py"), "--seed", self.seed,
               "--log", self.log_path]
        if self.https:
            self.ca_file, cert, key = make_test_ca(self.dir)
            cmd += ["--cert", cert, "--key", key]
            self._admin_ssl = ssl.create_default_context(cafile=self.ca_file)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.path.dirname(here) + os.pathsep + env.get("PYTHONPATH", "")
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=env)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=10)
            raise RuntimeError(f"sandbox did not start (exit status {self.proc.returncode})")
        self.url = json.loads(line)["url"]
        return self

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- admin calls ----------------------------------------------------------

    def _admin(self, method, what, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(self.url + ADMIN + what, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30, context=self._admin_ssl) as r:
            return json.loads(r.read() or b"null")

    def script(self, method, path, status=200, json=None, body=None, headers=None,
               delay=0.0, chunks=None, times=1, hold=None, drop=False, break_off=False, **kw):
        """Queue an answer for "METHOD path" (path may include the query).

        json: a JSON value sent with Content-Type application/json (pass
          json=None explicitly through `json_null=True` to send null).
        body: raw bytes (or text) instead.
        headers: extra answer headers.
        delay: seconds to wait before answering.
        chunks: a chunked body: a list of pieces, each bytes/str or a pair
          (piece, seconds to pause before it).
        hold: a name; the last chunk waits until release(name).
        times: how many requests this answer serves; -1 for every one.
        drop: close the connection without any answer.
        break_off: hang up in the middle of the body.
        Returns the script's id."""
        entry = {"method": method, "path": path, "status": status, "headers": headers or {},
                 "delay": delay, "times": times, "hold": hold, "drop": drop, "break_off": break_off}
        if json is not None or kw.get("json_null"):
            entry["json"] = json
        elif body is not None:
            entry["body_b64"] = _b64(body)
        if chunks is not None:
            entry["chunks"] = []
            for c in chunks:
                data, pause = (c if isinstance(c, tuple) else (c, 0))
                entry["chunks"].append({"data_b64": _b64(data), "pause": pause})
        return self._admin("POST", "script", entry)["id"]

    def release(self, name):
        """Lets a held chunked answer send its last chunk."""
        self._admin("POST", "release", {"name": name})

    def unscript(self):
        """Drops every queued scripted answer."""
        self._admin("DELETE", "script")

    def pending(self):
        """The scripted answers not yet used."""
        return self._admin("GET", "pending")

    def requests(self):
        """Every request so far: dicts of method, path (with query), headers,
        body (text), json (parsed or None) and time (seconds since the epoch)."""
        return self._admin("GET", "requests")

    def clear(self):
        """Empties the request log."""
        self._admin("POST", "clear")

    def state(self):
        """The account state as the default routes see it."""
        return self._admin("GET", "state")

    def update_state(self, **members):
        """Replaces top-level members of the account state."""
        return self._admin("PATCH", "state", members)

    def set_state(self, state):
        """Replaces the whole account state."""
        return self._admin("PUT", "state", state)

    def reseed(self, seed):
        """Starts the account state over from a seed."""
        return self._admin("POST", "reseed", {"seed": seed})


if __name__ == "__main__":
    # Run as the module support.sandbox, so that route modules share its names.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from support import sandbox as _module

    _module.serve()
