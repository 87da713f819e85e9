"""`ledger`: a month of the ledger as CSV, copied to standard output as it
arrives; what reaches standard output when the answer fails or breaks off."""

import os
import subprocess
import tempfile
import unittest

from e2e import money_kit as kit
from support.cli import CLI, SandboxCase, wait_for

LEDGER = "/v1/me/ledger.csv"
MIB = 1 << 20


class LedgerTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb)

    def test_query_and_body(self):
        rc, out, err = self.cli.run(["ledger", "--earn", "--entries", "--month", "2026-09"])
        self.assertEqual((rc, out, err), (0, b"date,host_id,kind,amount\r\n", b""))
        self.assertEqual(self.calls(), [("GET", f"{LEDGER}?detail=entries&month=2026-09&side=earn")])

        self.sb.clear()
        rc, out, err = self.cli.run(["ledger", "--month", "2026-09", "--month", "2026-10"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "date,instance_id,name,amount\r\n"
                         "2026-10-01,3f2a9c1e-7b4d-4e8a-9c61-0d5e2f8a7b10,train-llm,12.4517\r\n"
                         "2026-10-01,b81c4d27-5e3f-4a19-8d02-6c7e9f1a2b34,,0.0042\r\n"
                         "2026-10-01,e4d09a6b-2c18-47f5-a3b9-8e1d5c6f7a02,eval-sweep,-0.50\r\n")
        self.assertEqual(self.calls(), [("GET", f"{LEDGER}?detail=daily&month=2026-10&side=spend")])

    def test_default_is_the_current_utc_month(self):
        # 23:30 on 31 August two hours west of UTC: September already.
        cli = CLI(self, sandbox=self.sb, TZ="XST2", **kit.clock_at(kit.utc(2026, 9, 1, 1, 30)))
        rc, out, err = cli.run(["ledger"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(self.calls(), [("GET", f"{LEDGER}?detail=daily&month=2026-09&side=spend")])

    def test_large_ledger_streams(self):
        # Ten pieces of 1 MiB; the last waits until the test has seen the
        # first nine on zorvan's standard output.
        pieces = [os.urandom(MIB) for _ in range(10)]
        self.sb.script("GET", LEDGER, chunks=pieces, hold="tail", headers={"Content-Type": "text/csv"})
        with tempfile.TemporaryDirectory() as tmp:
            got, want = os.path.join(tmp, "got.csv"), os.path.join(tmp, "want.csv")
            with open(want, "wb") as f:
                f.write(b"".join(pieces))
            with open(got, "wb") as out:
                p = self.cli.start(["ledger", "--month", "2026-09"], stdout=out)
                streamed = wait_for(lambda: os.path.getsize(got) >= 9 * MIB, timeout=60)
                self.sb.release("tail")
                _, err = p.communicate(timeout=60)
            self.assertTrue(streamed, f"only {os.path.getsize(got)} bytes before the last piece was sent")
            self.assertEqual((p.returncode, err), (0, b""))
            self.assertEqual(subprocess.run(["cmp", got, want]).returncode, 0)

    def test_refusal_reads_only_the_first_64_kib(self):
        # A JSON detail, more than 64 KiB of white space, then a byte that
        # would make the body invalid JSON if it were read.
        body = b'{"detail": "ledger export needs the billing scope"}' + b" " * (70 << 10) + b"x"
        self.sb.script("GET", LEDGER, status=403, body=body, headers={"Content-Type": "application/json"})
        self.assertEqual(self.cli.run(["ledger", "--month", "2026-09"]),
                         (1, b"", b"error: this API key lacks the required scope "
                                  b"(ledger export needs the billing scope)\n"))

    def test_cut_connection_keeps_what_arrived(self):
        self.sb.script("GET", LEDGER, chunks=[b"date,amount\r\n", b"2026-09-01,1.00\r\n2026-09-0"], break_off=True)
        rc, out, err = self.cli.run(["ledger", "--month", "2026-09"])
        self.assertEqual((rc, out), (1, b"date,amount\r\n2026-09-01,1.00\r\n2026-09-0"))
        self.assertTrue(err.startswith(b"error: ") and err.endswith(b"\n") and err.count(b"\n") == 1, err)

    def test_unreachable_and_signed_out_print_nothing(self):
        self.sb.script("GET", LEDGER, drop=True)
        rc, out, err = self.cli.run(["ledger", "--month", "2026-09"])
        self.assertEqual((rc, out), (1, b""))
        self.assertTrue(err.startswith(f"error: cannot reach {self.sb.url}: ".encode()), err)

        signed_out = CLI(self, sandbox=self.sb, key=None)
        self.assertEqual(signed_out.run(["ledger"]),
                         (1, b"", "error: not signed in \u2014 run `zorvan login`\n".encode()))

    def test_bad_words_before_anything(self):
        signed_out = CLI(self, sandbox=self.sb, key=None)
        cases = [
            (["--bogus"], b'error: ledger does not take "--bogus"\n'),
            (["--EARN"], b'error: ledger does not take "--EARN"\n'),
            (["--month=2026-09"], b'error: ledger does not take "--month=2026-09"\n'),
            (["2026-09"], b'error: ledger does not take "2026-09"\n'),
            (["--month"], b"error: --month needs a month, e.g. 2026-09\n"),
            (["--month", "--earn"], b'error: "--earn" is not a month: use 2026-09\n'),
            (["--month", "2026-9"], b'error: "2026-9" is not a month: use 2026-09\n'),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                self.assertEqual(signed_out.run(["ledger", *words]), (1, b"", message))
        self.assertEqual(self.sb.requests(), [])


if __name__ == "__main__":
    unittest.main()
