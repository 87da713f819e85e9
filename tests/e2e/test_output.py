"""Standard output that cannot take the results: a reader that went away
ends a command quietly with status 1; any other failed write (a full disk)
is the command's error, whichever way the command writes."""

import os
import subprocess
import unittest

from support.cli import CLI, DEFAULT_KEY, SandboxCase, zorvan_bin
from support.routes.seed import RUNNING_ID

LEDGER = "/v1/me/ledger.csv"
FULL = b"error: write: No space left on device\n"
READY = {"instance_id": RUNNING_ID, "state": "running", "ready": True,
         "tunnel": {"renter_address": "10.77.0.2", "server_public_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                    "endpoint": "127.0.0.1:51820", "allowed_ips": "10.77.0.1/32", "keepalive_seconds": 25},
         "ssh": {"host": "10.77.0.1", "port": 22, "user": "root"}}

# Commands that write through stdio, the column writer, raw writes and the
# ledger's stream; watch, which would otherwise poll on for nobody.
COMMANDS = [["whoami"], ["help"], ["connect", RUNNING_ID], ["version"], ["ls"],
            ["ledger", "--month", "2026-09"], ["watch", "--no-notify"]]


class OutputFailureTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb)
        self.sb.script("GET", f"/v1/me/instances/{RUNNING_ID}/connect", json=READY, times=-1)

    def run_into(self, words, stdout, env=None, stderr=subprocess.PIPE):
        p = subprocess.run([zorvan_bin(), *words], env=self.cli.env_with(env), cwd=self.cli.home,
                           stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, timeout=30)
        return p.returncode, p.stderr

    def test_a_full_disk_is_the_error_of_every_command(self):
        for words in COMMANDS:
            with self.subTest(words=words), open("/dev/full", "wb") as full:
                self.assertEqual(self.run_into(words, full), (1, FULL))

    def test_version_does_not_check_for_a_release_after_a_failed_write(self):
        # With the release check on, a failed version line still fails the
        # command and no check goes out.
        self.sb.script("GET", "/cli/latest", body=b"99.0.0", times=-1)
        with open("/dev/full", "wb") as full:
            self.assertEqual(self.run_into(["version"], full, env={"ZORVAN_NO_UPDATE_CHECK": None}), (1, FULL))
        self.assertEqual([r["path"] for r in self.sb.requests() if r["path"].startswith("/cli")], [])

    def test_a_closed_pipe_ends_quietly(self):
        for words in COMMANDS:
            with self.subTest(words=words):
                r, w = os.pipe()
                os.close(r)  # no reader: every write fails with a broken pipe
                try:
                    self.assertEqual(self.run_into(words, w), (1, b""))
                finally:
                    os.close(w)

    def test_a_reader_that_stops_early_ends_the_ledger_quietly(self):
        # `zorvan ledger | head -n 1`: the reader takes a line and goes.
        body = b"date,instance_id,name,amount\r\n" + b"2026-09-01,abc,name,1.00\r\n" * 200000
        self.sb.script("GET", LEDGER, body=body, headers={"Content-Type": "text/csv"})
        p = self.cli.start(["ledger", "--month", "2026-09"])
        self.assertEqual(p.stdout.readline(), b"date,instance_id,name,amount\r\n")
        p.stdout.close()
        err = p.stderr.read()
        self.assertEqual((p.wait(timeout=30), err), (1, b""))

    def test_a_closed_standard_error_is_ignored(self):
        # The prompt goes to a standard error nobody reads; the key is still
        # saved and the result still printed.
        cli = CLI(self, sandbox=self.sb, key=None)
        r, w = os.pipe()
        os.close(r)
        try:
            p = subprocess.run([zorvan_bin(), "login"], env=cli.env, cwd=cli.home, input=DEFAULT_KEY.encode() + b"\n",
                               stdout=subprocess.PIPE, stderr=w, timeout=30)
        finally:
            os.close(w)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stdout.startswith(b"Signed in as "), p.stdout)


if __name__ == "__main__":
    unittest.main()
