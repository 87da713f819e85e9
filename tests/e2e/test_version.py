"""`version` and `--version`: the version line, then the release check
against the sandbox's download route (/cli/latest)."""

import os
import subprocess
import tempfile
import time
import unittest

from support.cli import CLI, SandboxCase, wait_for

LATEST = "/cli/latest"
CHECK_ON = {"ZORVAN_NO_UPDATE_CHECK": ""}


def notice(latest):
    return (f"\nzorvan {latest} is out. What changed: https://zorvan.example/changelog\n"
            "Update: brew upgrade --cask zorvan, or curl -fsSL https://zorvan.example/install | sh\n")


class VersionTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb)
        rc, out, err = self.cli.run(["version"])
        self.assertEqual((rc, err), (0, b""))
        self.line = out
        self.version = out.decode().strip()
        self.major, self.minor, self.patch = (int(n) for n in self.version.split("."))

    def check(self, body=None, status=200, env=None, words=("version",)):
        """Runs the command with the check on against a scripted release file."""
        self.sb.clear()
        self.sb.unscript()
        if body is not None:
            self.sb.script("GET", LATEST, status=status, body=body)
        return self.cli.run(list(words), env={**CHECK_ON, **(env or {})})

    def test_newer_release(self):
        m, n, p = self.major, self.minor, self.patch
        cases = [
            (f"{m}.{n}.{p + 1}\n", f"{m}.{n}.{p + 1}"),
            (f"  v{m}.{n + 1}.0 \r\n", f"v{m}.{n + 1}.0"),
            (f"{m}.{n:02d}.{p + 10}", f"{m}.{n:02d}.{p + 10}"),   # numbers, not text
            (f"0{m + 1}.0.0", f"0{m + 1}.0.0"),
            (f"+{m}.{n + 1}.0", f"+{m}.{n + 1}.0"),
        ]
        for body, latest in cases:
            for words in (["version"], ["--version", "extra", "words"]):
                with self.subTest(body=body, words=words):
                    rc, out, err = self.check(body, words=words)
                    self.assertEqual((rc, out, err.decode()), (0, self.line, notice(latest)))
                    self.assertEqual(self.calls(), [("GET", LATEST)])
                    # The download site gets no key.
                    self.assertNotIn("Authorization", self.sb.requests()[0]["headers"])

    def test_no_notice(self):
        m, n, p = self.major, self.minor, self.patch
        bodies = [
            self.version,                               # the same
            f"{m}.{n}.{p - 1}" if p else f"{m}.{n - 1}.9" if n else f"{m - 1}.9.9",  # older
            f"{m}.{n + 1}.0-rc1",                       # a pre-release
            f"V{m}.{n + 1}.0",
            f"{m}.{n + 1}",
            f"{m}.{n + 1}.0.1",
            f"{m}.{n + 1}.-1",
            "",
            "<html>not found</html>",
            f"{m}.{n + 1}.0\n" + "x" * 100,             # the first 64 bytes are no version
        ]
        for body in bodies:
            with self.subTest(body=body):
                self.assertEqual(self.check(body), (0, self.line, b""))
                self.assertEqual(self.calls(), [("GET", LATEST)])
        # A newer version in an answer that is not a 200.
        for status in (404, 201, 500):
            with self.subTest(status=status):
                self.assertEqual(self.check(f"{m + 1}.0.0", status=status), (0, self.line, b""))

    def test_only_the_first_64_bytes_are_read(self):
        newer = f"{self.major + 1}.0.0"
        self.assertEqual(self.check(newer + " " * (64 - len(newer)) + "garbage after the limit"),
                         (0, self.line, notice(newer).encode()))

    def test_switched_off(self):
        for value in ("1", "0", "false"):
            with self.subTest(value=value):
                self.sb.clear()
                self.sb.script("GET", LATEST, body=f"{self.major + 1}.0.0")
                rc, out, err = self.cli.run(["version"], env={"ZORVAN_NO_UPDATE_CHECK": value})
                self.assertEqual((rc, out, err), (0, self.line, b""))
                self.assertEqual(self.calls(), [])
        # Unset, the check runs.
        rc, out, err = self.cli.run(["version"], env={"ZORVAN_NO_UPDATE_CHECK": None})
        self.assertEqual(self.calls(), [("GET", LATEST)])

    def test_base_address(self):
        newer = f"{self.major + 1}.0.0"
        rc, out, err = self.check(newer, env={"ZORVAN_CLI_BASE": self.sb.url + "/cli///"})
        self.assertEqual((rc, err.decode()), (0, notice(newer)))
        self.assertEqual(self.calls(), [("GET", LATEST)])

        # Only http and https are fetched: not a release file on disk, nor FTP.
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "latest"), "w") as f:
                f.write(newer + "\n")
            port = self.sb.url.rsplit(":", 1)[1]
            for base in (f"file://{folder}", f"ftp://127.0.0.1:{port}/cli", "not an address"):
                with self.subTest(base=base):
                    self.assertEqual(self.check(newer, env={"ZORVAN_CLI_BASE": base}), (0, self.line, b""))
                    self.assertEqual(self.calls(), [])

    def test_slow_site(self):
        self.sb.script("GET", LATEST, body=f"{self.major + 1}.0.0", delay=8)
        start = time.monotonic()
        p = self.cli.start(["version"], env=CHECK_ON, stdin=subprocess.DEVNULL)
        # The version line comes before the site answers.
        self.assertEqual(p.stdout.readline(), self.line)
        self.assertIsNone(p.poll())
        self.assertTrue(wait_for(lambda: self.calls() == [("GET", LATEST)]))
        out, err = p.communicate(timeout=20)
        elapsed = time.monotonic() - start
        self.assertEqual((p.returncode, out, err), (0, b"", b""))
        # It gives up after 3 seconds, long before the answer at 8.
        self.assertGreater(elapsed, 2.8)
        self.assertLess(elapsed, 6.5)


if __name__ == "__main__":
    unittest.main()
