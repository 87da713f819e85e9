"""`zorvan tunnel`, the desktop application's tunnels: one connect description
on standard input, one answer line on standard output."""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from support.cli import CLI, wait_blocks_sigint
from support.hubrental import HubCase

PREFIX = "stdin must start with the /connect response as JSON: "
TUNNEL = {"renter_address": "10.77.0.2", "server_public_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
          "endpoint": "127.0.0.1:51820", "allowed_ips": "10.77.0.1/32", "keepalive_seconds": 0}


def ready(ssh=None, **extra):
    d = {"instance_id": "i-1", "state": "running", "ready": True, "tunnel": TUNNEL,
         "ssh": ssh or {"host": "10.77.0.1", "port": 22, "user": "root"}}
    d.update(extra)
    return json.dumps(d)


def failure_line(text):
    return (json.dumps({"ready": False, "error": text}, separators=(",", ":"), ensure_ascii=False) + "\n").encode()


class TunnelInputTest(unittest.TestCase):
    """Failures before any tunnel exists: no network needed."""

    def test_failures(self):
        cli = CLI(self)
        wg_key = os.path.join(cli.config_dir, "wg.key")
        cases = [
            # (standard input, the error text, or its beginning when it ends in "...")
            ("", PREFIX + "EOF"),
            ("   \n", PREFIX + "EOF"),
            ('{"ready": true', PREFIX + "unexpected EOF"),
            ("hello", PREFIX + "..."),
            ('{"ready": "yes"}', PREFIX + "..."),
            ("null", "not ready (state: )"),
            ('{"ready": false, "state": "starting", "extra": [1, {"x": "}"}]}', "not ready (state: starting)"),
            ('{"ready": false, "state": "failed", "detail": ""}', " (state: failed)"),
            ('{"ready": false, "state": "failed", "detail": "no capacity"}', "no capacity (state: failed)"),
            ('{"ready": true, "state": "running"}', "the /connect response has no tunnel"),
            ('{"ready": true, "tunnel": %s}' % json.dumps(TUNNEL), "this rental has no SSH endpoint"),
            (ready({"host": "10.77.0.1", "port": 22, "user": "-oProxyCommand=x"}),
             'the SSH user "-oProxyCommand=x" is not a safe user name'),
            (ready({"host": "10.77.0.1", "port": 22, "user": "root\nx"}), 'the SSH user "root\\nx" is not a safe user name'),
            (ready({"host": "10.77.0.1", "port": 22, "user": "u" * 33}),
             'the SSH user "%s" is not a safe user name' % ("u" * 33)),
            (ready({"host": "10.77.0.1", "port": 22, "user": ""}), 'the SSH user "" is not a safe user name'),
            (ready(), "no WireGuard key at %s \u2014 that key is created by `zorvan launch` and never leaves this "
                      "machine, so rentals started elsewhere cannot be reached from here: open %s: no such file or "
                      "directory" % (wg_key, wg_key)),
        ]
        for given, text in cases:
            with self.subTest(input=given):
                rc, out, err = cli.run(["tunnel", "ignored", "words"], input=given)
                self.assertEqual(rc, 1)
                lines = out.decode().split("\n")
                self.assertEqual(len(lines), 2, out)
                answer = json.loads(lines[0])
                if text.endswith("..."):
                    self.assertTrue(answer["error"].startswith(text[:-3]), answer)
                    text = answer["error"]
                self.assertEqual(out, failure_line(text))
                self.assertEqual(err, b"error: " + text.encode() + b"\n")
        # No failure above read or made a key.
        self.assertFalse(os.path.exists(cli.config_dir))


class TunnelTest(HubCase):
    """Through a real tunnel to a network-namespace hub."""

    def description(self, **ssh):
        return json.dumps(dict(self.hr.connect_answer("i-hub"), ssh=dict(self.hr.description["ssh"], **ssh)))

    def ssh_args(self, fwd):
        # The argument list that `zorvan ssh` gives the system ssh.
        args = ["-p", str(fwd["port"])]
        if "identity" in fwd:
            args += ["-i", fwd["identity"]]
            if fwd.get("identities_only"):
                args += ["-o", "IdentitiesOnly=yes"]
        return args + ["-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no",
                       "-o", "LogLevel=ERROR", "-a", "-x", "-o", "ClearAllForwardings=yes", fwd["user"] + "@127.0.0.1"]

    def test_serves_until_input_ends(self):
        own = os.path.join(self.cli.home, "own")
        os.makedirs(own, exist_ok=True)
        shutil.copy(os.path.join(self.cli.config_dir, "ssh_ed25519"), os.path.join(own, "id"))
        shutil.copy(os.path.join(self.cli.config_dir, "ssh_ed25519.pub"), os.path.join(own, "id.pub"))
        cases = [
            # (environment, what follows the description in the first write, the identity fields)
            ({}, "\n", {"identity": os.path.join(self.cli.config_dir, "ssh_ed25519")}),
            ({"ZORVAN_SSH_PUBKEY": "own/id.pub"}, ' {"second": "value"}\n', {"identity": "own/id", "identities_only": True}),
        ]
        for env, after, identity in cases:
            with self.subTest(env=env):
                p = self.hr.start(["tunnel"], env=env)
                p.stdin.write((self.description() + after).encode())
                p.stdin.flush()
                answer = json.loads(p.stdout.readline())
                port = answer.get("ssh", {}).get("port")
                self.assertIsInstance(port, int, answer)
                self.assertEqual(answer, {"ready": True, "ssh": dict(
                    {"host": "127.0.0.1", "port": port, "user": "root"}, **identity)})
                for word in ("one", "two"):  # the forward serves more than one connection
                    r = self.hr.in_client(["ssh", *self.ssh_args(answer["ssh"]), "echo", word],
                                          capture_output=True, timeout=30, cwd=self.cli.home)
                    self.assertEqual((r.returncode, r.stdout), (0, word.encode() + b"\n"), r.stderr)
                p.stdin.write(b"anything at all {\n")
                p.stdin.flush()
                closed = time.monotonic()
                p.stdin.close()
                self.assertEqual(p.wait(timeout=10), 0)
                self.assertLess(time.monotonic() - closed, 5)
                self.assertEqual((p.stdout.read(), p.stderr.read()), (b"", b""))
                # The forward is gone with the tunnel.
                r = self.hr.in_client(["ssh", *self.ssh_args(answer["ssh"]), "-o", "ConnectTimeout=5", "true"],
                                      capture_output=True, timeout=30, cwd=self.cli.home)
                self.assertNotEqual(r.returncode, 0)

    def test_an_ipv6_host_is_reached_through_the_forward(self):
        # The hub's echo service on its IPv6 tunnel address, through a tunnel
        # whose own address is IPv6.
        hub = self.hr.hub
        given = self.hr.connect_answer("i-hub")
        given["tunnel"] = dict(given["tunnel"], renter_address=hub.client_address6,
                               allowed_ips=hub.hub_address6 + "/128")
        given["ssh"] = dict(given["ssh"], host=hub.hub_address6, port=hub.echo_port)
        p = self.hr.start(["tunnel"])
        p.stdin.write(json.dumps(given).encode())
        p.stdin.flush()
        answer = json.loads(p.stdout.readline())
        self.assertTrue(answer["ready"], answer)
        with hub.connect_client("127.0.0.1", answer["ssh"]["port"]) as s:
            s.sendall(b"over ipv6")
            got = b""
            while len(got) < 9:
                chunk = s.recv(9 - len(got))
                if not chunk:
                    break
                got += chunk
        self.assertEqual(got, b"over ipv6")
        p.stdin.close()
        self.assertEqual(p.wait(timeout=10), 0)
        self.assertEqual((p.stdout.read(), p.stderr.read()), (b"", b""))

    def test_an_interrupt_ends_the_readiness_wait(self):
        p = self.hr.start(["tunnel"])
        p.stdin.write(self.description(port=2222).encode())  # nothing listens there
        p.stdin.flush()
        # An interrupt before the program has taken over the signals would end
        # it the default way; once it has, it is reading or already waiting.
        self.assertTrue(wait_blocks_sigint(p), "the tunnel ended before taking over SIGINT")
        time.sleep(1.5)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
        self.assertLess(time.monotonic() - sent, 3)
        text = "the tunnel came up but the rental did not answer: context canceled"
        self.assertEqual((p.returncode, out, err), (1, failure_line(text), b"error: " + text.encode() + b"\n"))

    def test_a_description_without_a_final_line_feed_is_answered(self):
        # The object is complete at its closing brace: no line feed or end of
        # input is awaited before the answer.
        p = self.hr.start(["tunnel"])
        p.stdin.write(self.description().encode())
        p.stdin.flush()
        self.assertTrue(json.loads(p.stdout.readline())["ready"])
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 0)
        self.assertEqual((p.stdout.read(), p.stderr.read()), (b"", b""))


if __name__ == "__main__":
    unittest.main()
