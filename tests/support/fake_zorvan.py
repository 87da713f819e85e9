#!/usr/bin/env python3
"""A scripted stand-in for the command-line program, for desktop tests.

`FakeZorvan` copies the built zorvan-desktop into a folder of its own and
puts this file beside it as `zorvan`, so the desktop starts it for its
`tunnel` and `keys --json` children. Run that way, the file records each
start in ZORVAN_FAKE_DIR (arguments, what arrived on standard input, its
open descriptors, the pipes its parent held when it started) and then plays
a plan:

- `tunnel`: the plan is the member "fake" of the connect description that
  the desktop hands over on standard input (the desktop passes the
  description on unread); without one the child answers not ready.
- `keys`: the plan is the file keys.json in ZORVAN_FAKE_DIR.

A plan is a list of steps: ["out", text] and ["err", text] write text as it
is, ["err_bytes", text] writes each character as one byte; ["out_fill", n]
and ["err_fill", n] write n bytes of "x" and no line end; ["wait", name]
waits for the file `name` in ZORVAN_FAKE_DIR
(FakeZorvan.release makes it); ["exit", code]; ["kill", signal number].
After the last step the child reads standard input to its end, records
that moment and exits with status 0.
"""

import json
import os
import shutil
import signal
import stat
import sys
import tempfile
import time

STATE_ENV = "ZORVAN_FAKE_DIR"


def _write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.rename(tmp, path)


def _open_fds():
    fds = []
    for fd in range(256):
        try:
            os.fstat(fd)
        except OSError:
            continue
        fds.append(fd)
    return fds


def held_pipes(pid):
    """The pipes (their "pipe:[inode]" names) that process `pid` holds open."""
    held = set()
    base = f"/proc/{pid}/fd"
    try:
        names = os.listdir(base)
    except OSError:
        return held
    for name in names:
        try:
            target = os.readlink(os.path.join(base, name))
        except OSError:
            continue
        if target.startswith("pipe:"):
            held.add(target)
    return held


def _play(state, steps):
    for op, arg in steps:
        if op == "out":
            sys.stdout.write(arg)
            sys.stdout.flush()
        elif op == "err":
            sys.stderr.write(arg)
            sys.stderr.flush()
        elif op == "err_bytes":  # each character of arg is one byte
            sys.stderr.buffer.write(arg.encode("latin-1"))
            sys.stderr.flush()
        elif op in ("out_fill", "err_fill"):
            stream = sys.stdout if op == "out_fill" else sys.stderr
            left = arg
            chunk = b"x" * (1 << 20)
            while left > 0:
                stream.buffer.write(chunk[:left])
                left -= len(chunk)
            stream.flush()
        elif op == "wait":
            deadline = time.monotonic() + 120
            while not os.path.exists(os.path.join(state, arg)):
                if time.monotonic() > deadline:
                    sys.exit(99)
                time.sleep(0.02)
        elif op == "exit":
            sys.exit(arg)
        elif op == "kill":
            os.kill(os.getpid(), arg)
            time.sleep(10)
        else:
            raise SystemExit(f"fake zorvan: unknown step {op!r}")


def main():
    state = os.environ[STATE_ENV]
    record = {"args": sys.argv[1:], "pid": os.getpid(), "start": time.monotonic(),
              "fds": _open_fds(), "stdin_pipe": os.readlink("/proc/self/fd/0"),
              "parent_pipes": sorted(held_pipes(os.getppid()))}
    n = 1
    while True:
        try:
            os.close(os.open(os.path.join(state, f"run-{n}"), os.O_CREAT | os.O_EXCL, 0o600))
            break
        except FileExistsError:
            n += 1
    steps = []
    if sys.argv[1:2] == ["tunnel"]:
        line = sys.stdin.buffer.readline()
        record["stdin"] = line.decode("utf-8", "replace")
        try:
            connect = json.loads(line)
        except ValueError:
            connect = None
        if isinstance(connect, dict) and "fake" in connect:
            steps = connect["fake"]
        else:
            steps = [["out", '{"ready":false,"error":"fake: no plan"}\n'],
                     ["err", "error: fake: no plan\n"], ["exit", 1]]
    elif sys.argv[1:2] == ["keys"]:
        with open(os.path.join(state, "keys.json")) as f:
            steps = json.load(f)
    _write_json(os.path.join(state, f"run-{n}.json"), record)
    _play(state, steps)
    while sys.stdin.buffer.read(65536):
        pass
    _write_json(os.path.join(state, f"run-{n}.eof"), {"time": time.monotonic()})
    sys.exit(0)


class FakeZorvan:
    """A copied zorvan-desktop with this stand-in beside it as `zorvan`."""

    def __init__(self):
        from support import desktop_harness as h
        self.tmp = tempfile.mkdtemp(prefix="zorvan-fake-")
        self.bin_dir = os.path.join(self.tmp, "bin")
        self.state = os.path.join(self.tmp, "state")
        os.makedirs(self.bin_dir)
        os.makedirs(self.state)
        self.desktop = os.path.join(self.bin_dir, "zorvan-desktop")
        shutil.copy2(h.desktop_binary(), self.desktop)
        self.program = os.path.join(self.bin_dir, "zorvan")
        shutil.copy2(os.path.abspath(__file__), self.program)
        os.chmod(self.program, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH |
                 stat.S_IXOTH)

    def env(self):
        """The environment the desktop needs so that its children find the state."""
        return {STATE_ENV: self.state}

    def start_desktop(self, display, **kw):
        """A harness Desktop running the copy beside the stand-in."""
        from unittest import mock
        from support import desktop_harness as h
        extra = dict(kw.pop("extra_env", None) or {}, **self.env())
        with mock.patch.dict(os.environ, {"ZORVAN_BIN_DIR": self.bin_dir}):
            return h.Desktop(display, extra_env=extra, **kw)

    def keys_plan(self, steps):
        _write_json(os.path.join(self.state, "keys.json"), steps)

    def release(self, name):
        open(os.path.join(self.state, name), "w").close()

    def _wait(self, path, timeout):
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise AssertionError(f"{os.path.basename(path)} did not appear")
            time.sleep(0.02)
        with open(path) as f:
            return json.load(f)

    def count(self):
        return len([n for n in os.listdir(self.state) if n.startswith("run-") and
                    n.endswith(".json")])

    def run(self, n, timeout=60):
        """The record of the n-th start (from 1), waiting for it."""
        return self._wait(os.path.join(self.state, f"run-{n}.json"), timeout)

    def eof(self, n, timeout=60):
        """When the n-th child saw the end of its input, waiting for it."""
        return self._wait(os.path.join(self.state, f"run-{n}.eof"), timeout)["time"]

    def saw_eof(self, n):
        return os.path.exists(os.path.join(self.state, f"run-{n}.eof"))

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
