"""Hostile or broken input from the control plane and on the `tunnel` mode's
standard input: refused at once, before any key is read or any engine runs,
with bounded memory."""

import json
import os
import subprocess
import threading
import time
import unittest

from support.cli import CLI, SandboxCase, zorvan_bin
from support.routes.seed import RUNNING_ID

CONNECT = "/v1/me/instances/%s/connect" % RUNNING_ID
TUNNEL = {"renter_address": "10.77.0.2", "server_public_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
          "endpoint": "127.0.0.1:51820", "allowed_ips": "10.77.0.1/32", "keepalive_seconds": 0}
SSH = {"host": "10.77.0.1", "port": 22, "user": "root"}

# (tunnel changes, ssh changes, the error text)
BAD_ANSWERS = [
    ({}, {"port": 0}, "the connect answer's SSH port 0 is not a port (1\u201365535)"),
    ({}, {"port": 65536}, "the connect answer's SSH port 65536 is not a port (1\u201365535)"),
    ({}, {"port": -1}, "the connect answer's SSH port -1 is not a port (1\u201365535)"),
    ({"endpoint": "127.0.0.1:51820\nallowed_ip=0.0.0.0/0"}, {},
     "the connect answer's endpoint holds a control character"),
    ({"allowed_ips": "10.77.0.1/32\nallowed_ip=0.0.0.0/0"}, {},
     "the connect answer's allowed_ips holds a control character"),
    ({"server_public_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"}, {},
     "the connect answer's server_public_key holds a control character"),
    ({"endpoint": "127.0.0.1:51820\x1b[2J"}, {}, "the connect answer's endpoint holds a control character"),
    # The host is the target of the readiness wait: a line feed in it would
    # otherwise cost the whole wait.
    ({}, {"host": "10.77.0.1\n"}, "the connect answer's host holds a control character"),
    ({}, {"host": "10.77.0.1\u0085"}, "the connect answer's host holds a control character"),
]
HOST_TEXT = "the connect answer's host holds a control character"


def answer(tunnel_changes, ssh_changes):
    return {"instance_id": RUNNING_ID, "state": "running", "ready": True,
            "tunnel": dict(TUNNEL, **tunnel_changes), "ssh": dict(SSH, **ssh_changes)}


class ConnectAnswerTest(SandboxCase):
    """`ssh` and the `tunnel` mode refuse what would otherwise wait out the
    readiness limit or reach the engine's configuration text. No key file
    exists: a check that came after the key read would fail on the key."""

    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb)

    def test_ssh_refuses_at_once(self):
        for tunnel_changes, ssh_changes, text in BAD_ANSWERS:
            with self.subTest(text=text, tunnel=tunnel_changes, ssh=ssh_changes):
                self.sb.script("GET", CONNECT, json=answer(tunnel_changes, ssh_changes))
                started = time.monotonic()
                rc, out, err = self.cli.run(["ssh", RUNNING_ID])
                self.assertLess(time.monotonic() - started, 15)  # the readiness wait is 30 s
                self.assertEqual((rc, out, err.decode()), (1, b"", "error: " + text + "\n"))
        self.assertFalse(os.path.exists(self.cli.config_dir), "no key was read or made")

    def test_tunnel_mode_refuses_at_once(self):
        for tunnel_changes, ssh_changes, text in BAD_ANSWERS:
            with self.subTest(text=text, tunnel=tunnel_changes, ssh=ssh_changes):
                started = time.monotonic()
                rc, out, err = self.cli.run(["tunnel"], input=json.dumps(answer(tunnel_changes, ssh_changes)))
                self.assertLess(time.monotonic() - started, 15)  # the readiness wait is 30 s
                line = json.dumps({"ready": False, "error": text}, separators=(",", ":"), ensure_ascii=False)
                self.assertEqual((rc, out.decode(), err.decode()), (1, line + "\n", "error: " + text + "\n"))
        self.assertFalse(os.path.exists(self.cli.config_dir), "no key was read or made")


class ConnectHostTest(SandboxCase):
    """`connect` shows the host as part of an ssh command line: one holding a
    control character is refused like in `ssh` and the `tunnel` mode."""

    def test_connect_refuses_a_host_with_a_control_character(self):
        cli = CLI(self, sandbox=self.sb)
        for host in ("10.77.0.1\nerror: forged", "10.77.0.1\t", "\x1b[2J10.77.0.1"):
            with self.subTest(host=host):
                self.sb.script("GET", CONNECT, json=answer({}, {"host": host}))
                started = time.monotonic()
                rc, out, err = cli.run(["connect", RUNNING_ID])
                self.assertLess(time.monotonic() - started, 15)
                self.assertEqual((rc, out, err.decode()), (1, b"", "error: " + HOST_TEXT + "\n"))
        # A clean host still shows.
        self.sb.script("GET", CONNECT, json=answer({}, {}))
        rc, out, err = cli.run(["connect", RUNNING_ID])
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b"ssh -p 22 root@10.77.0.1\n", out)


def run_tunnel_mode(cli, feed):
    """Runs `zorvan tunnel` while `feed(pipe)` writes its standard input in a
    thread; gives (exit status, stdout, stderr, seconds, peak memory in KiB)."""
    started = time.monotonic()
    p = subprocess.Popen([zorvan_bin(), "tunnel"], env=cli.env, cwd=cli.home,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    cli.procs.append(p)
    writer = threading.Thread(target=feed, args=(p.stdin,), daemon=True)
    writer.start()
    out = p.stdout.read()
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.monotonic() - started
    writer.join(timeout=10)
    return p.returncode, out, err, elapsed, usage.ru_maxrss


def write_and_close(data):
    def feed(pipe):
        try:
            pipe.write(data)
            pipe.close()
        except BrokenPipeError:
            pass
    return feed


class TunnelInputLimitTest(unittest.TestCase):
    def test_endless_input_is_refused_after_one_mebibyte(self):
        cli = CLI(self)
        text = "stdin must start with the /connect response as JSON: more than 1 MiB before the value ended"
        # A baseline: the smallest failing input, for the program's own memory.
        rc, out, _, _, small_rss = run_tunnel_mode(cli, write_and_close(b"null"))
        self.assertEqual(rc, 1, out)

        cases = [
            ("2 MiB of one unfinished object", write_and_close(b'{"ready": true, "x": "' + b"a" * (2 << 20))),
            ("2 MiB of white space", write_and_close(b" " * (2 << 20))),
        ]

        def endless(pipe):
            # 256 MiB offered in pieces, until the program stops reading.
            chunk = b"[" * (1 << 20)
            try:
                for _ in range(256):
                    pipe.write(chunk)
            except BrokenPipeError:
                pass
            finally:
                try:
                    pipe.close()
                except BrokenPipeError:
                    pass

        cases.append(("input that goes on and on", endless))
        for name, feed in cases:
            with self.subTest(name):
                rc, out, err, elapsed, rss = run_tunnel_mode(cli, feed)
                line = json.dumps({"ready": False, "error": text}, separators=(",", ":")) + "\n"
                self.assertEqual((rc, out.decode(), err.decode()), (1, line, "error: " + text + "\n"))
                self.assertLess(elapsed, 10)
                # The value is held at most once, with room to grow: a few MiB
                # above the program's own, never the input's size.
                self.assertLess(rss - small_rss, 16 * 1024, (rss, small_rss))


if __name__ == "__main__":
    unittest.main()
