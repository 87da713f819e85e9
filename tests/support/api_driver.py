"""Runs tests/support/api_driver.cc (built as ZORVAN_BIN_DIR/api_driver): one
control-plane request through api::Client per run.

    from support.api_driver import Driver
    d = Driver(self, sb.url)                 # key: the seeded key; key=None: none
    rc, out, err = d.run("Stop", instance_id)
    proc = d.start("Launch", request_json)   # in the background, for signals
"""

from __future__ import annotations

import os
import subprocess

from support.routes.seed import DEFAULT_KEY

_DROP_PREFIXES = ("ZORVAN_", "XDG_")
# Requests to the sandbox go straight to it whatever proxy the caller has.
_PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
               "no_proxy", "NO_PROXY")


def driver_bin():
    folder = os.environ.get("ZORVAN_BIN_DIR")
    if not folder:
        raise RuntimeError("ZORVAN_BIN_DIR is not set: run the end-to-end tests through ctest")
    path = os.path.join(folder, "api_driver")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"{path} is not built")
    return path


class Driver:
    def __init__(self, test, url, key=DEFAULT_KEY, **env):
        self.test = test
        self.url = url
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(_DROP_PREFIXES) and k not in _PROXY_VARS}
        self.env["ZORVAN_API"] = url
        if key is not None:
            self.env["ZORVAN_API_KEY"] = key
        self.env.update(env)

    def command(self, *args):
        return [driver_bin(), *[str(a) for a in args]]

    def run(self, *args, timeout=60, prefix=()):
        """(returncode, stdout bytes, stderr text)."""
        p = subprocess.run([*prefix, *self.command(*args)], env=self.env, capture_output=True,
                           timeout=timeout)
        return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")

    def start(self, *args, stdout=subprocess.PIPE):
        proc = subprocess.Popen(self.command(*args), env=self.env, stdout=stdout,
                                stderr=subprocess.PIPE)
        self.test.addCleanup(_reap, proc)
        return proc


def _reap(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    for f in (proc.stdout, proc.stderr):
        if f:
            f.close()


def error_text(err):
    """The text after "error: " on the driver's first error line."""
    first = err.splitlines()[0] if err else ""
    return first[len("error: "):] if first.startswith("error: ") else first
