"""`zorvan connect`, and the ways `zorvan ssh` refuses a rental before any
tunnel exists, against the sandbox."""

import json
import os
import time
import unittest

from support.cli import CLI, SandboxCase
from support.routes.seed import RUNNING_ID, STARTING_ID

CONNECT = "/v1/me/instances/%s/connect" % RUNNING_ID
KEY = "Wm9ydmFuU2FuZGJveEh1YlB1YmxpY0tleTMyYnl0ZXM="
TUNNEL = {"renter_address": "10.77.0.2", "server_public_key": KEY, "endpoint": "198.51.100.7:51820",
          "allowed_ips": "10.77.0.1/32", "keepalive_seconds": 25}
SSH = {"host": "10.77.0.1", "port": 2222, "user": "ubuntu"}
NOTE = ("\nNote: your own private key is never sent to Zorvan, so it is not shown\n"
        "here \u2014 use the one you generated when you launched this rental.\n")


def answer(ready=True, state="running", **parts):
    return dict({"instance_id": RUNNING_ID, "state": state, "ready": ready}, **parts)


def peer_block(address="10.77.0.2/32", keepalive="25s"):
    return ("Instance 3f2a9c1e is ready.\n\nWireGuard peer:\n"
            "  Address     %s\n  PublicKey   %s\n  Endpoint    198.51.100.7:51820\n"
            "  AllowedIPs  10.77.0.1/32\n  Keepalive   %s\n") % (address, KEY, keepalive)


class ConnectTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb)

    def test_peer_block(self):
        hint = "\nOnce the tunnel is up:\n  ssh -p 2222 ubuntu@10.77.0.1\n"
        cases = [
            (answer(tunnel=TUNNEL, ssh=SSH), peer_block() + hint + NOTE),
            (answer(tunnel=dict(TUNNEL, renter_address="10.77.0.2/32"), ssh=SSH), peer_block() + hint + NOTE),
            (answer(tunnel=dict(TUNNEL, keepalive_seconds=0)), peer_block(keepalive="0s") + NOTE),
            (answer(tunnel={k: v for k, v in TUNNEL.items() if k != "keepalive_seconds"}, ssh=None),
             peer_block(keepalive="0s") + NOTE),
            (answer(tunnel=dict(TUNNEL, renter_address="10.77.0.2/24"), extra={"x": 1}),
             peer_block(address="10.77.0.2/24/32") + NOTE),
        ]
        for given, want in cases:
            with self.subTest(answer=given):
                self.sb.script("GET", CONNECT, json=given)
                rc, out, err = self.cli.run(["connect", "train-llm", "ignored"])
                self.assertEqual((rc, out.decode(), err), (0, want, b""))
        # Every request asked for the rental that the name resolved to.
        paths = [r["path"] for r in self.sb.requests() if r["path"].endswith("/connect")]
        self.assertEqual(paths, [CONNECT] * len(cases))
        self.assertFalse(os.path.exists(self.cli.config_dir), "connect reads or makes no key")

    def test_the_default_route_describes_a_running_rental(self):
        rc, out, err = self.cli.run(["connect", RUNNING_ID[:6]])
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.decode().startswith("Instance 3f2a9c1e is ready.\n"), out)
        self.assertIn("  ssh -p 22 root@10.77.0.1\n", out.decode())

    def test_refusals_of_both_commands(self):
        long_user = "u" * 33
        cases = [
            # (connect answer, connect's error, ssh's error)
            (answer(ready=False, state="starting"), "not ready (state: starting)", None),
            (answer(ready=False, state="failed", detail="no capacity"), "no capacity (state: failed)", None),
            (answer(ready=False, state="failed", detail=""), " (state: failed)", None),
            (answer(ssh=SSH), "the /connect response has no tunnel", None),
            (answer(tunnel=TUNNEL), None, "this rental has no SSH endpoint"),
            (answer(tunnel=TUNNEL, ssh=dict(SSH, user="-oProxyCommand=x")),
             'the SSH user "-oProxyCommand=x" is not a safe user name', None),
            (answer(tunnel=TUNNEL, ssh=dict(SSH, user=long_user)),
             'the SSH user "%s" is not a safe user name' % long_user, None),
            (answer(tunnel=TUNNEL, ssh=dict(SSH, user="a b")), 'the SSH user "a b" is not a safe user name', None),
        ]
        for given, connect_error, ssh_error in cases:
            with self.subTest(answer=given):
                for words, text in ((["connect", RUNNING_ID], connect_error),
                                    (["ssh", RUNNING_ID, "--", "true"], ssh_error or connect_error)):
                    if text is None:
                        continue
                    self.sb.script("GET", CONNECT, json=given)
                    rc, out, err = self.cli.run(words)
                    self.assertEqual((rc, out, err), (1, b"", b"error: " + text.encode() + b"\n"), words)
        self.assertFalse(os.path.exists(self.cli.config_dir), "no key was read or made")

    def test_ssh_values_that_could_become_options_or_shell_text(self):
        # (SSH part changes, connect's error or None when it prints the
        # part, the error of `ssh` and the tunnel mode or None when every
        # check passes). The checks run in one order: user, port, host.
        not_safe = 'the SSH user %s is not a safe user name'
        not_host = "the connect answer's SSH host %s is not a host name or address"
        not_port = "the connect answer's SSH port %d is not a port (1\u201365535)"
        name = ("the connect answer's SSH host \"rental-7.example\" is not an address "
                "(host names are not resolved through the tunnel)")
        cases = [
            ({"user": "-oProxyCommand=touch x"}, not_safe % '"-oProxyCommand=touch x"', ...),
            ({"user": "a b"}, not_safe % '"a b"', ...),
            ({"user": "x;id"}, not_safe % '"x;id"', ...),
            ({"user": "$(id)"}, not_safe % '"$(id)"', ...),
            ({"user": ""}, not_safe % '""', ...),
            ({"port": 0}, not_port % 0, ...),
            ({"port": 70000}, not_port % 70000, ...),
            ({"port": -22}, not_port % -22, ...),
            ({"host": "-oProxyCommand=x"}, not_host % '"-oProxyCommand=x"', ...),
            ({"host": "10.77.0.1 -v"}, not_host % '"10.77.0.1 -v"', ...),
            ({"host": "10.77.0.1;curl x|sh"}, not_host % '"10.77.0.1;curl x|sh"', ...),
            ({"host": "$(id)"}, not_host % '"$(id)"', ...),
            ({"host": "'10.77.0.1'"}, not_host % '"\'10.77.0.1\'"', ...),
            ({"host": ""}, not_host % '""', ...),
            ({"host": "10.77.0.1\n-v"}, "the connect answer's host holds a control character", ...),
            # The first check that fails is the one reported.
            ({"user": "-x", "port": 0, "host": ""}, not_safe % '"-x"', ...),
            ({"port": 0, "host": ""}, not_port % 0, ...),
            # A name: the user's own resolver may know it, the tunnel does not.
            ({"host": "rental-7.example"}, None, name),
            ({"host": "fd00::1"}, None, None),
        ]
        wg_key = os.path.join(self.cli.config_dir, "wg.key")
        no_key = ("no WireGuard key at %s \u2014 that key is created by `zorvan launch` and never leaves this "
                  "machine, so rentals started elsewhere cannot be reached from here: open %s: no such file or "
                  "directory" % (wg_key, wg_key))
        for changes, connect_error, tunnel_error in cases:
            given = answer(tunnel=TUNNEL, ssh=dict(SSH, **changes))
            if tunnel_error is ...:
                tunnel_error = connect_error
            with self.subTest(ssh=given["ssh"]):
                self.sb.script("GET", CONNECT, json=given)
                rc, out, err = self.cli.run(["connect", RUNNING_ID])
                if connect_error is None:
                    hint = "  ssh -p %d %s@%s\n" % (given["ssh"]["port"], given["ssh"]["user"], given["ssh"]["host"])
                    self.assertEqual((rc, err), (0, b""))
                    self.assertIn(hint, out.decode())
                else:
                    self.assertEqual((rc, out, err), (1, b"", b"error: " + connect_error.encode() + b"\n"))
                # Past every check, `ssh` and the tunnel mode go on to read the key.
                want = tunnel_error or no_key
                self.sb.script("GET", CONNECT, json=given)
                started = time.monotonic()
                rc, out, err = self.cli.run(["ssh", RUNNING_ID, "--", "true"])
                ssh_took = time.monotonic() - started
                self.assertEqual((rc, out, err), (1, b"", b"error: " + want.encode() + b"\n"))
                started = time.monotonic()
                rc, out, err = self.cli.run(["tunnel"], input=json.dumps(given))
                tunnel_took = time.monotonic() - started
                line = json.dumps({"ready": False, "error": want}, separators=(",", ":"), ensure_ascii=False)
                self.assertEqual((rc, out, err), (1, (line + "\n").encode(), b"error: " + want.encode() + b"\n"))
                # Refused at once, not after the readiness wait (30 s).
                self.assertLess(max(ssh_took, tunnel_took), 10)
        self.assertFalse(os.path.exists(self.cli.config_dir), "no key was read or made")

    def test_ssh_without_a_wireguard_key(self):
        self.sb.script("GET", CONNECT, json=answer(tunnel=TUNNEL, ssh=SSH))
        rc, out, err = self.cli.run(["ssh", "train-llm"])
        key = os.path.join(self.cli.config_dir, "wg.key")
        self.assertEqual((rc, out), (1, b""))
        self.assertEqual(err.decode(), "error: no WireGuard key at %s \u2014 that key is created by `zorvan launch` "
                         "and never leaves this machine, so rentals started elsewhere cannot be reached from here: "
                         "open %s: no such file or directory\n" % (key, key))
        self.assertFalse(os.path.exists(key))

    def test_usage_and_reference_errors(self):
        cases = [
            (["connect"], "usage: zorvan connect <instance>"),
            (["ssh"], "usage: zorvan ssh <instance> [-- ssh args]"),
        ]
        for words, text in cases:
            rc, out, err = self.cli.run(words)
            self.assertEqual((rc, out, err), (1, b"", b"error: " + text.encode() + b"\n"))
        self.assertEqual(self.sb.requests(), [])
        # A rental the control plane does not describe: its error passes through.
        self.sb.script("GET", "/v1/me/instances/%s/connect" % STARTING_ID, status=404, json={"detail": "gone"})
        rc, out, err = self.cli.run(["ssh", STARTING_ID])
        self.assertEqual((rc, out), (1, b""))
        self.assertTrue(err.startswith(b"error: ") and b"gone" in err, err)


if __name__ == "__main__":
    unittest.main()
