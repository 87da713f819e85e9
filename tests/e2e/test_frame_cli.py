"""The command frame of the built program: help words, unknown words, how a
word reaches its command, and exit statuses."""

import os
import re
import signal
import time
import unittest

from support.cli import CLI, SandboxCase, wait_blocks_sigint

HERE = os.path.dirname(os.path.abspath(__file__))

# The golden usage text is written for the default endpoints; a build with
# other endpoints shows its own in those two places.
DEFAULT_SITE = "zorvan.example"
DEFAULT_API = "https://api.zorvan.example"


def built_endpoints():
    path = os.path.join(os.environ["ZORVAN_BUILD_DIR"], "generated", "zorvan", "endpoints.h")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    values = dict(re.findall(r'inline constexpr const char (\w+)\[\] = "([^"]*)";', text))
    return values["kSiteHost"], values["kDefaultAPI"]


def golden_usage():
    with open(os.path.join(HERE, "golden", "usage.txt"), "rb") as f:
        text = f.read()
    site, api = built_endpoints()
    text = text.replace(f"from {DEFAULT_SITE}/app/settings/keys".encode(),
                        f"from {site}/app/settings/keys".encode())
    return text.replace(f"(default {DEFAULT_API})".encode(), f"(default {api})".encode())


# Every command word of the table, with the words (if any) that keep it from
# waiting on anything: each must end with status 0 or 1 and, on 1, with one
# "error: " line last on standard error.
COMMAND_WORDS = [
    "ls", "list", "stop", "rename", "note", "tag", "stop-at", "idle-stop", "cap",
    "resume", "defaults", "scheduled", "presets", "login", "whoami", "connect", "ssh",
    "ssh-keys", "alert", "alerts", "budgets", "statement", "ledger", "spend", "status",
    "timeline", "machines", "pause", "workflows", "run", "runs", "webhooks", "version",
    "--version", "keys", "tunnel",
]


class FrameTest(SandboxCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.usage = golden_usage()

    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb)

    def test_help_words_print_the_usage_text(self):
        for args in ([], ["help"], ["-h"], ["--help"], ["help", "ls", "--bogus"], ["--help", "LS"]):
            with self.subTest(args=args):
                rc, out, err = self.cli.run(args)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(out, self.usage)
        self.assertEqual(self.sb.requests(), [], "help makes no request")

    def test_unknown_words(self):
        cases = [
            ("LS", b'"LS"'),
            ("Help", b'"Help"'),
            ("Keys", b'"Keys"'),
            ("", b'""'),
            ("-help", b'"-help"'),
            ("ls\n", b'"ls\\n"'),
            ("\x1b[2J", b'"\\x1b[2J"'),
            ("caf\u00e9", '"caf\u00e9"'.encode()),
            ("say \"hi\"", b'"say \\"hi\\""'),
        ]
        for word, quoted in cases:
            with self.subTest(word=word):
                rc, out, err = self.cli.run([word, "ls"])
                self.assertEqual(rc, 1)
                self.assertEqual(out, b"")
                self.assertEqual(err, b"error: unknown command " + quoted + b"\n\n" + self.usage + b"\n")
        self.assertTrue(err.endswith(b"\n\n"), "it ends with an empty line")

    def test_words_reach_their_commands(self):
        # Words after these commands are ignored, help words included; the
        # other names of ls and version are the same commands.
        pairs = [
            (["ls", "--help"], ["ls"]),
            (["ls", "help", "-h"], ["ls"]),
            (["list"], ["ls"]),
            (["whoami", "--help"], ["whoami"]),
            (["--version"], ["version"]),
            (["version", "--help"], ["version"]),
        ]
        for args, same_as in pairs:
            with self.subTest(args=args):
                got = self.cli.run(args)
                want = self.cli.run(same_as)
                self.assertEqual(got, want)
                self.assertNotEqual(got[1], self.usage)
                self.assertNotIn(b"unknown command", got[2])

    def test_ls_asks_the_control_plane_for_the_rentals(self):
        rc, out, err = self.cli.run(["ls", "--help"])
        paths = [r["path"] for r in self.sb.requests()]
        if err.endswith(b"is not available in this build yet\n"):
            self.assertEqual((rc, out, paths), (1, b"", []))
        else:
            self.assertEqual(rc, 0, err)
            self.assertIn("/v1/me/instances", paths)

    def test_exit_statuses_are_zero_or_one(self):
        for word in COMMAND_WORDS:
            with self.subTest(word=word):
                rc, out, err = self.cli.run([word], input=b"", timeout=60)
                self.assertIn(rc, (0, 1), err)
                if rc == 1:
                    self.assertIn(b"error: ", err)
                    self.assertTrue(err.endswith(b"\n"), err)

    def test_failure_goes_to_standard_error_only(self):
        rc, out, err = self.cli.run(["whoami"], env={"ZORVAN_API_KEY": None})
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"")
        self.assertTrue(err.startswith(b"error: "), err)
        self.assertEqual(err.count(b"\n"), 1, err)

    def test_interrupt_while_watching_ends_with_status_zero(self):
        p = self.cli.start(["watch", "--no-notify"])
        # An interrupt before the program has taken over the signals would
        # end it the default way; wait until it blocks SIGINT, then a moment.
        if wait_blocks_sigint(p):
            time.sleep(0.3)
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
        if err.endswith(b"`zorvan watch` is not available in this build yet\n"):
            self.assertEqual(p.returncode, 1)
        else:
            self.assertEqual(p.returncode, 0, err)


if __name__ == "__main__":
    unittest.main()
