"""A rental that really answers: the sandbox's running rentals are reached
through a network-namespace hub (hub.py) that trusts one test's keys.

    cli = CLI(self, sandbox=sb)
    hr = HubRental(self.addCleanup, sb, cli)   # makes the keys, starts the hub
    rc, out, err = hr.run(["ssh", RUNNING_ID, "--", "echo", "hi"])

zorvan runs inside the hub's client namespace (its only way to the hub's
WireGuard endpoint); the sandbox, which listens on the host's loopback, is
reached there through a relay on the namespace's own loopback. Everything is
closed when the test ends.
"""

import json
import os
import socket
import subprocess
import threading
import unittest
import urllib.parse

from support import netns
from support.cli import CLI, zorvan_bin
from support.hub import Hub
from support.sandbox import Sandbox


class Relay:
    """A TCP listener on 127.0.0.1 inside namespace `ns` that relays every
    connection to (host, port) as seen from this process's namespace."""

    def __init__(self, ns, host, port):
        def listen():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            s.listen(64)
            return s

        self.ln = netns.run_in_netns(ns, listen)
        self.port = self.ln.getsockname()[1]
        self.target = (host, port)
        self.closed = False
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                a, _ = self.ln.accept()
            except OSError:
                return
            try:
                b = socket.create_connection(self.target, timeout=10)
            except OSError:
                a.close()
                continue
            b.settimeout(None)
            self.conns += [a, b]
            for src, dst in ((a, b), (b, a)):
                threading.Thread(target=self._pump, args=(src, dst), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.closed = True
        self.ln.close()
        for s in self.conns:
            s.close()


class HubRental:
    def __init__(self, add_cleanup, sb, cli, ssh_user="root", ssh_port=None):
        self.cli = cli
        rc, out, err = cli.run(["keys", "--json"])
        if rc != 0:
            raise RuntimeError("zorvan keys failed: " + err.decode(errors="replace"))
        keys = json.loads(out)
        self.hub = Hub(client_public_key=keys["wg_public_key"], authorized_key=keys["ssh_public_key"])
        self.hub.__enter__()
        add_cleanup(self.hub.close)
        url = urllib.parse.urlsplit(sb.url)
        self.relay = Relay(self.hub.client_ns, url.hostname, url.port)
        add_cleanup(self.relay.close)
        self.api = "http://127.0.0.1:%d" % self.relay.port
        self.description = {
            "tunnel": {
                "renter_address": self.hub.client_address + "/32",
                "server_public_key": self.hub.public_key,
                "endpoint": self.hub.endpoint,
                "allowed_ips": self.hub.hub_address + "/32",
                "keepalive_seconds": 0,
            },
            "ssh": {"host": self.hub.hub_address, "port": ssh_port or self.hub.ssh_port, "user": ssh_user},
        }
        sb.update_state(hub=self.description)

    def connect_answer(self, instance_id):
        """A ready connect description of instance_id that points at the hub."""
        return dict({"instance_id": instance_id, "state": "running", "ready": True}, **self.description)

    def env(self, changes=None):
        return self.cli.env_with({"ZORVAN_API": self.api, **(changes or {})})

    def argv(self, args):
        return self.hub.client_cmd([zorvan_bin(), *args])

    def run(self, args, input=None, env=None, timeout=60):
        """zorvan in the client namespace: (returncode, stdout bytes, stderr bytes)."""
        if isinstance(input, str):
            input = input.encode()
        p = subprocess.run(self.argv(args), input=input, env=self.env(env), cwd=self.cli.home,
                           stdin=None if input is not None else subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        return p.returncode, p.stdout, p.stderr

    def start(self, args, env=None, **kw):
        """zorvan started in the client namespace with piped streams; killed when the test ends."""
        kw.setdefault("stdin", subprocess.PIPE)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(self.argv(args), env=self.env(env), cwd=self.cli.home, **kw)
        self.cli.procs.append(p)
        return p

    def in_client(self, args, **kw):
        """Any other program run in the client namespace (the real ssh, for one)."""
        return subprocess.run(self.hub.client_cmd(args), **kw)


class HubCase(unittest.TestCase):
    """Tests that share, for the whole class, one sandbox (`sb`), one zorvan
    (`cli`) and one hub rental (`hr`) that trusts that zorvan's keys."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sb = Sandbox(seed="default").start()
        cls.addClassCleanup(cls.sb.stop)
        cls.cli = CLI(sandbox=cls.sb)
        cls.addClassCleanup(cls.cli.close)
        cls.hr = HubRental(cls.addClassCleanup, cls.sb, cls.cli)


def desktop_on_hub(case, page, site_page, instance="i-hub"):
    """A sandbox, a hub rental that trusts the keys of a fresh HOME, and the
    built desktop in the hub's client namespace under Xvfb, showing `page`
    as if at `site_page`, with a tunnel opened to the rental. Everything is
    torn down at the end of `case`. Returns (desktop, rental, tunnel_open's
    (ok, answer))."""
    from support import desktop_harness as h

    sb = Sandbox(seed="default").start()
    case.addCleanup(sb.stop)
    cli = CLI(case, sandbox=sb)
    hr = HubRental(case.addCleanup, sb, cli)
    x = h.Xvfb()
    case.addCleanup(x.close)
    d = h.Desktop(x.display, home=cli.home, wrapper=hr.hub.client_cmd([]))
    case.addCleanup(d.close)
    d.load_html(page, site_page)
    opened = d.invoke("tunnel_open", {"instanceId": instance, "connect": hr.connect_answer(instance)})
    return d, hr, opened
