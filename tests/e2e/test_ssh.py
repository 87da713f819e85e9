"""`zorvan ssh` and `zorvan launch --ssh` against the sandbox, through a real
tunnel to a network-namespace hub, with the system's own ssh."""

import os
import select
import signal
import stat
import subprocess
import time
import unittest

from support.hubrental import HubCase
from support.routes.seed import RUNNING_ID

CONNECTING = b"Connecting to " + RUNNING_ID[:8].encode() + b"...\n"


class SSHTest(HubCase):
    def setUp(self):
        self.sb.unscript()
        self.sb.reseed("default")
        self.sb.update_state(hub=self.hr.description)

    def ssh_wrapper(self, line):
        """Puts an `ssh` ahead of the real one on the search path that runs
        the shell `line` and then becomes the real ssh; gives that PATH."""
        bindir = os.path.join(self.cli.home, "bin")
        os.makedirs(bindir, exist_ok=True)
        wrapper = os.path.join(bindir, "ssh")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\n%s\nexec /usr/bin/ssh "$@"\n' % line)
        os.chmod(wrapper, stat.S_IRWXU)
        return bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin")

    def test_remote_commands_and_their_status(self):
        cases = [
            # (words after the rental, exit status, stdout, standard error)
            (["--", "echo", "hi"], 0, b"hi\n", CONNECTING),
            (["--", "exit", "3"], 1, b"", CONNECTING + b"error: exit status 3\n"),
            (["echo", "no", "dashes"], 0, b"no dashes\n", CONNECTING),
        ]
        for words, code, out_want, err_want in cases:
            with self.subTest(words=words):
                rc, out, err = self.hr.run(["ssh", "train-llm", *words])
                self.assertEqual((rc, out, err), (code, out_want, err_want))

    def test_the_argument_list_reaches_the_real_ssh(self):
        # A wrapper ahead of the real ssh on the search path notes its words.
        argv_file = os.path.join(self.cli.home, "argv")
        path = self.ssh_wrapper('printf "%%s\\n" "$@" > %s' % argv_file)
        rc, out, err = self.hr.run(["ssh", RUNNING_ID, "--", "echo", "through", "--"], env={"PATH": path})
        self.assertEqual((rc, out, err), (0, b"through --\n", CONNECTING))
        with open(argv_file) as f:
            words = f.read().split("\n")[:-1]
        self.assertEqual(words[0], "-p")
        self.assertTrue(1 <= int(words[1]) <= 65535, words)
        self.assertEqual(words[2:], [
            "-i", os.path.join(self.cli.config_dir, "ssh_ed25519"),
            "-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR",
            "-a", "-x", "-o", "ClearAllForwardings=yes", "root@127.0.0.1", "--", "echo", "through", "--"])

    def test_the_api_key_stays_out_of_the_ssh_childs_environment(self):
        # A wrapper ahead of the real ssh keeps its own environment, as the
        # kernel shows it, and becomes ssh.
        environ_file = os.path.join(self.cli.home, "environ")
        path = self.ssh_wrapper("cat /proc/$$/environ > %s" % environ_file)
        self.assertIn("ZORVAN_API_KEY", self.hr.env())
        rc, out, err = self.hr.run(["ssh", RUNNING_ID, "--", "echo", "ok"], env={"PATH": path})
        self.assertEqual((rc, out, err), (0, b"ok\n", CONNECTING))
        with open(environ_file, "rb") as f:
            names = [v.split(b"=", 1)[0] for v in f.read().split(b"\0") if v]
        self.assertIn(b"HOME", names)
        self.assertIn(b"ZORVAN_API", names)
        self.assertNotIn(b"ZORVAN_API_KEY", names)

    def test_no_ssh_on_the_search_path(self):
        rc, out, err = self.hr.run(["ssh", RUNNING_ID], env={"PATH": "/usr/sbin"})
        self.assertEqual((rc, out), (1, b""))
        self.assertTrue(err.startswith(CONNECTING + b"error: "), err)
        self.assertIn(b"ssh", err[len(CONNECTING):])

    def test_sigterm_ends_ssh_and_the_tunnel(self):
        p = self.hr.start(["ssh", RUNNING_ID, "--", "echo", "up;", "sleep", "60"], stdin=subprocess.DEVNULL)
        self.assertEqual(p.stdout.readline(), b"up\n")
        sent = time.monotonic()
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=20)
        self.assertLess(time.monotonic() - sent, 10)
        self.assertEqual((p.returncode, out, err), (1, b"", CONNECTING + b"error: signal: killed\n"))

    def test_no_handshake_when_the_hubs_wireguard_port_is_closed(self):
        # Nothing listens on the hub's next UDP port: no handshake ever comes back.
        host, port = self.hr.hub.endpoint.rsplit(":", 1)
        closed = "%s:%d" % (host, int(port) + 1)
        tunnel = dict(self.hr.description["tunnel"], endpoint=closed)
        self.sb.update_state(hub=dict(self.hr.description, tunnel=tunnel))
        target = "%s:%d" % (self.hr.description["ssh"]["host"], self.hr.description["ssh"]["port"])
        rc, out, err = self.hr.run(["ssh", RUNNING_ID, "--", "true"], env={"ZORVAN_TEST_TUNNEL_WAIT_MS": "2000"})
        self.assertEqual((rc, out), (1, b""))
        self.assertEqual(err.decode(), CONNECTING.decode() + (
            "error: the tunnel came up but the rental did not answer: no answer from %s within 2s: "
            "no WireGuard handshake with the hub at %s completed (is UDP to it blocked?)\n" % (target, closed)))

    def test_an_interactive_shell_on_a_terminal(self):
        # The shell gets a terminal of its own: ssh runs on ours directly.
        leader, follower = os.openpty()
        p = self.hr.start(["ssh", RUNNING_ID], stdin=follower, stdout=follower, stderr=follower)
        os.close(follower)
        seen = b""

        def read_until(marker):
            nonlocal seen
            deadline = time.monotonic() + 30
            while marker not in seen:
                self.assertLess(time.monotonic(), deadline, seen)
                r, _, _ = select.select([leader], [], [], 1)
                if r:
                    try:
                        seen += os.read(leader, 4096)
                    except OSError:
                        break

        read_until(CONNECTING.replace(b"\n", b"\r\n"))
        os.write(leader, b"tty >/dev/null && echo on-a-$((6*7))-tty\n")
        read_until(b"on-a-42-tty")
        os.write(leader, b"exit\n")
        self.assertEqual(p.wait(timeout=20), 0, seen)
        os.close(leader)


if __name__ == "__main__":
    unittest.main()
