"""Runs zorvan-desktop in a real window under its own Xvfb and drives it.

The desktop is built with test hooks; when ZORVAN_DESKTOP_TEST_CONTROL names a
Unix socket, it connects there and takes requests (load a page at an address,
run script in the page, set what the page sees as online) and reports events
(navigations it caught before they reached the network, finished loads).
Nothing leaves the machine: the hooks send every web request to a loopback
proxy (or to a closed loopback port).
"""

import json
import os
import queue
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest


def require(program):
    """The path of `program`; a missing one fails in CI and skips elsewhere."""
    path = shutil.which(program)
    if path:
        return path
    msg = f"{program} is not installed (scripts/bootstrap installs it)"
    if os.environ.get("CI") == "true":
        raise AssertionError(msg)
    raise unittest.SkipTest(msg)


def desktop_binary():
    bin_dir = os.environ.get("ZORVAN_BIN_DIR")
    if not bin_dir:
        raise AssertionError("ZORVAN_BIN_DIR is not set (run through ctest)")
    path = os.path.join(bin_dir, "zorvan-desktop")
    if not os.path.exists(path):
        raise AssertionError(f"{path} is not built")
    return path


class Xvfb:
    """An X server on a display number that Xvfb picks itself."""

    def __init__(self, width=1600, height=1000):
        xvfb = require("Xvfb")
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            [xvfb, "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        data = b""
        deadline = time.monotonic() + 20
        with os.fdopen(r, "rb") as f:
            while not data.endswith(b"\n") and time.monotonic() < deadline:
                chunk = f.read1(64) if hasattr(f, "read1") else f.read(1)
                if not chunk:
                    break
                data += chunk
        if not data.strip():
            self.proc.kill()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + data.decode().strip()

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def announce_wm_hints(display, hints=("_NET_WM_ICON",)):
    """Tells clients on `display` that a window manager supports `hints`.

    Xvfb runs no window manager, and GTK writes a property such as
    _NET_WM_ICON only when the window manager says it reads it. This sets
    _NET_SUPPORTED and _NET_SUPPORTING_WM_CHECK on the root window (the root
    window serving as its own check window) through libX11, which GTK's own
    packages already bring.
    """
    import ctypes
    import ctypes.util
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                    ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                    ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise AssertionError(f"cannot open display {display}")
    root = x11.XDefaultRootWindow(dpy)
    atom = lambda name: x11.XInternAtom(dpy, name.encode(), 0)
    xa_atom, xa_window, replace = 4, 33, 0
    check = (ctypes.c_ulong * 1)(root)
    x11.XChangeProperty(dpy, root, atom("_NET_SUPPORTING_WM_CHECK"), xa_window, 32, replace,
                        check, 1)
    supported = (ctypes.c_ulong * len(hints))(*[atom(h) for h in hints])
    x11.XChangeProperty(dpy, root, atom("_NET_SUPPORTED"), xa_atom, 32, replace, supported,
                        len(hints))
    x11.XCloseDisplay(dpy)


def base_env(home, display=None):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("XDG_", "DISPLAY", "WAYLAND", "ZORVAN_DESKTOP_TEST"))}
    env["HOME"] = home
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    env["GDK_BACKEND"] = "x11"
    env["NO_AT_BRIDGE"] = "1"
    if display:
        env["DISPLAY"] = display
    return env


class Desktop:
    """A running zorvan-desktop under test control."""

    def __init__(self, display, home=None, online=False, extra_env=None, wrapper=None):
        """`wrapper`: words that run the desktop (the program's path follows them)."""
        self.display = display
        self.tmp = tempfile.mkdtemp(prefix="zorvan-desktop-")
        self.home = home or os.path.join(self.tmp, "home")
        os.makedirs(self.home, exist_ok=True)
        sock_path = os.path.join(self.tmp, "control.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(sock_path)
        self.listener.listen(1)
        env = base_env(self.home, display)
        env["ZORVAN_DESKTOP_TEST_CONTROL"] = sock_path
        env["ZORVAN_DESKTOP_TEST_ONLINE"] = "1" if online else "0"
        env.update(extra_env or {})
        self.stderr_path = os.path.join(self.tmp, "stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([*(wrapper or []), desktop_binary()], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.listener.settimeout(60)
        try:
            self.conn, _ = self.listener.accept()
        except socket.timeout:
            self.close()
            raise AssertionError("zorvan-desktop did not connect: " + self.stderr_text())
        self.replies = {}
        self.events = queue.Queue()
        self.seen = []
        self.cv = threading.Condition()
        self.next_id = 1
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_event(lambda e: e["event"] == "ready")

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = self.conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cv:
                    self.replies["eof"] = True
                    self.cv.notify_all()
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                msg = json.loads(line)
                with self.cv:
                    if "event" in msg:
                        self.seen.append(msg)
                    else:
                        self.replies[msg["id"]] = msg
                    self.cv.notify_all()

    def stderr_text(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def request(self, op, timeout=30, **kw):
        return self.answer(self.send(op, **kw), op, timeout)

    def send(self, op, **kw):
        """Sends a request without waiting; its id, for answer()."""
        with self.cv:
            rid = self.next_id
            self.next_id += 1
        self.conn.sendall((json.dumps(dict(kw, op=op, id=rid)) + "\n").encode())
        return rid

    def answered(self, rid):
        with self.cv:
            return rid in self.replies

    def answer(self, rid, op="request", timeout=30):
        """The value of the answer to request `rid`, waiting for it."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while rid not in self.replies:
                if "eof" in self.replies:
                    raise AssertionError("zorvan-desktop went away: " + self.stderr_text())
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no answer to {op}")
                self.cv.wait(left)
            reply = self.replies.pop(rid)
        if not reply["ok"]:
            raise AssertionError(f"{op} failed: {reply.get('error')}")
        return reply.get("value")

    def wait_event(self, pred, timeout=30, since=0):
        """The first event (from index `since` on) that satisfies pred."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for e in self.seen[since:]:
                    if pred(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("event not seen; events: " + json.dumps(self.seen[-10:]))
                self.cv.wait(left)

    def mark(self):
        with self.cv:
            return len(self.seen)

    def _load(self, address, op, **kw):
        """Sends a load request; the event of the page at `address` finishing."""
        since = self.mark()
        self.request(op, **kw)
        return self.wait_event(lambda e: e["event"] == "load" and e["state"] == "finished"
                               and e["uri"] == address, since=since)

    def load_html(self, html, base):
        return self._load(base, "load_html", html=html, base=base)

    def load_uri(self, uri):
        return self._load(uri, "load_uri", uri=uri)

    def js(self, body, timeout=30):
        """Runs an async function body in the top frame's page world."""
        return self.request("js", body=body, timeout=timeout)

    def invoke(self, command, args=None):
        """Calls a command through the page's bridge; (ok, value)."""
        body = ("return await window.__ZORVAN_IPC__.invoke(%s, %s).then("
                "v => ({ok: true, value: v}), e => ({ok: false, value: e}));"
                % (json.dumps(command), json.dumps(args if args is not None else {})))
        r = self.js(body)
        return r["ok"], r["value"]

    def native(self, command, args=None, timeout=60):
        """Calls a native command's handler directly, past the access checker
        (a hook of test builds); (ok, value) of its answer."""
        r = self.request("native", command=command, args=args if args is not None else {},
                         timeout=timeout)
        return r["ok"], r["value"]

    def close_window(self):
        """Closes the window the way its close button does; awaits no answer."""
        self.conn.sendall(b'{"op":"close","id":0}\n')

    def close(self):
        if getattr(self, "proc", None) and self.proc.poll() is None:
            try:
                self.close_window()
                self.proc.wait(15)
            except Exception:
                pass
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        for c in ("conn", "listener"):
            try:
                getattr(self, c).close()
            except Exception:
                pass
        self.stderr.close()
        report = sanitizer_report(self.stderr_text())
        shutil.rmtree(self.tmp, ignore_errors=True)
        if report:
            raise AssertionError("zorvan-desktop's sanitizers reported:\n" + report)


# What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer print
# when they find something; a sanitizer build of the desktop that printed one
# of these failed its test, whatever the test saw through the window.
_SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def sanitizer_report(text):
    """The lines of `text` from the first sanitizer report on, or ""."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if any(m in line for m in _SANITIZER_MARKS):
            return "\n".join(lines[i:i + 40])
    return ""


def start_desktop(**kw):
    """An Xvfb and a Desktop (given `kw`) on it: (xvfb, desktop). The X
    server is stopped again when the desktop does not start."""
    x = Xvfb()
    try:
        return x, Desktop(x.display, **kw)
    except BaseException:
        x.close()
        raise


def run_plain(env, timeout=60):
    """Runs zorvan-desktop without test control; (exit status, stderr)."""
    p = subprocess.run([desktop_binary()], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stderr.decode(errors="replace")


def xprop(display, xid, *props):
    require("xprop")
    return subprocess.run(["xprop", "-display", display, "-id", str(xid), *props],
                          capture_output=True, text=True, check=True).stdout


def xwininfo(display, xid):
    require("xwininfo")
    out = subprocess.run(["xwininfo", "-display", display, "-id", str(xid)],
                         capture_output=True, text=True, check=True).stdout
    info = {}
    for line in out.splitlines():
        if ":" in line:
            k, v = line.split(":", 1)
            info[k.strip()] = v.strip()
    return info


def top_level_windows(display):
    """Ids of the mapped top-level windows on the display."""
    require("xwininfo")
    out = subprocess.run(["xwininfo", "-display", display, "-root", "-children"],
                         capture_output=True, text=True, check=True).stdout
    ids = []
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("0x") and "has no name" not in line:
            ids.append(line.split()[0])
    return ids


def screenshot(display, path):
    require("import")
    subprocess.run(["import", "-display", display, "-window", "root", path],
                   check=True, capture_output=True)
