"""Helpers for end-to-end tests that run the built `zorvan`.

    from support.cli import CLI
    from support.sandbox import Sandbox

    class T(unittest.TestCase):
        def test_ls(self):
            with Sandbox() as sb:
                cli = CLI(self, sandbox=sb)          # temp HOME, key, ZORVAN_API
                rc, out, err = cli.run(["ls"])

Each CLI gets a HOME of its own (removed when the test ends), an environment
without the caller's XDG_* and ZORVAN_* variables, ZORVAN_API pointing at the
sandbox and ZORVAN_API_KEY set to the seeded key (key=None leaves it unset).
The release check of `version` is switched off unless a test sets it up.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from support.routes.seed import DEFAULT_KEY
from support.sandbox import Sandbox

__all__ = ["CLI", "DEFAULT_KEY", "SandboxCase", "zorvan_bin", "run", "wait_for"]

_DROP_PREFIXES = ("ZORVAN_", "XDG_")


def zorvan_bin():
    """The path of the built program (ZORVAN_BIN, set by CTest)."""
    path = os.environ.get("ZORVAN_BIN")
    if not path:
        raise RuntimeError("ZORVAN_BIN is not set: run the end-to-end tests through ctest")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"ZORVAN_BIN {path} is not an executable")
    return path


def base_env(home, api=None, key=None, **extra):
    """An environment for zorvan: the caller's, minus XDG_* and ZORVAN_*."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(_DROP_PREFIXES)}
    env["HOME"] = home
    env["ZORVAN_NO_UPDATE_CHECK"] = "1"
    if api is not None:
        env["ZORVAN_API"] = api
        # The release check, if a test turns it on, asks the sandbox too.
        env["ZORVAN_CLI_BASE"] = api.rstrip("/") + "/cli"
    if key is not None:
        env["ZORVAN_API_KEY"] = key
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run(args, env, input=None, timeout=30, cwd=None):
    """Runs zorvan with `args`; returns (returncode, stdout bytes, stderr bytes)."""
    if isinstance(input, str):
        input = input.encode()
    p = subprocess.run([zorvan_bin(), *args], input=input, env=env, cwd=cwd,
                       stdin=None if input is not None else subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


class CLI:
    """zorvan for one test: its own HOME, its environment, run and start."""

    def __init__(self, test=None, sandbox=None, key=DEFAULT_KEY, api=None, **extra_env):
        self.home = tempfile.mkdtemp(prefix="zorvan-home-")
        if api is None and sandbox is not None:
            api = sandbox.url
        self.env = base_env(self.home, api=api, key=key, **extra_env)
        self.procs = []
        if test is not None:
            test.addCleanup(self.close)

    @property
    def config_dir(self):
        """Where zorvan keeps its settings and key files under this HOME."""
        return os.path.join(self.home, ".config", "zorvan")

    def run(self, args, input=None, env=None, timeout=30, cwd=None):
        """(returncode, stdout bytes, stderr bytes); `env` adds to or, with
        None values, removes from this CLI's environment."""
        return run(args, self.env_with(env), input=input, timeout=timeout, cwd=cwd or self.home)

    def start(self, args, env=None, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
              stderr=subprocess.PIPE, cwd=None):
        """Starts zorvan in the background; stopped (if still running) when
        the test ends."""
        p = subprocess.Popen([zorvan_bin(), *args], env=self.env_with(env), stdin=stdin,
                             stdout=stdout, stderr=stderr, cwd=cwd or self.home)
        self.procs.append(p)
        return p

    def env_with(self, changes):
        """This CLI's environment with changes applied (None removes a variable)."""
        env = dict(self.env)
        for k, v in (changes or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
            try:
                p.communicate(timeout=10)
            except (subprocess.TimeoutExpired, ValueError):
                pass
        self.procs.clear()
        shutil.rmtree(self.home, ignore_errors=True)


def wait_blocks_sigint(proc, timeout=20):
    """Waits until `proc` blocks SIGINT (its signal context is in place);
    False if it ended first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    if line.startswith("SigBlk:") and int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)):
                        return True
        except OSError:
            pass
        time.sleep(0.02)
    return False


def wait_for(predicate, timeout=10.0):
    """Polls `predicate` until it holds (True) or `timeout` seconds pass (False)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return False


class SandboxCase(unittest.TestCase):
    """Tests that share one sandbox control plane, `self.sb`, started once for
    the class and stopped when the class ends. Every test begins with no
    scripted answers, the account as seeded and an empty request log."""

    seed = "default"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sb = Sandbox(seed=cls.seed).start()
        cls.addClassCleanup(cls.sb.stop)

    def setUp(self):
        super().setUp()
        self.sb.unscript()
        self.sb.reseed(self.seed)
        self.sb.clear()

    def calls(self):
        """(method, path) of each request the sandbox has logged, in order."""
        return [(r["method"], r["path"]) for r in self.sb.requests()]
