"""`statement`: one month of the account on one page; the month it shows
by default on the days where stepping a month back rolls over."""

import unittest

from e2e import money_kit as kit
from support.cli import CLI, SandboxCase

STATEMENT = "/v1/me/statement"
NOTE = "\nHolds are left out: each nets to zero. A statement, not a VAT invoice.\n"
USAGE = b"error: usage: zorvan statement [--month 2026-09]\n"


class StatementTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb)

    def test_month(self):
        rc, out, err = self.cli.run(["statement", "--month", "2026-11"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "Statement 2026-11\n"
                         "\n"
                         "  Balance at the start   $30.00\n"
                         "               Top-ups  +$50.00\n"
                         "               Compute  -$20.25\n"
                         "           Adjustments   -$2.00\n"
                         "    Balance at the end   $57.75\n"
                         "\n"
                         "By rental\n"
                         "  train-llm  $19.75\n"
                         "  b81c4d27   $0.50\n" + NOTE)
        self.assertEqual(self.calls(), [("GET", f"{STATEMENT}?month=2026-11")])

    def test_month_without_rentals_and_the_answers_month(self):
        rc, out, err = self.cli.run(["statement", "--month", "2026-09"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "Statement 2026-09\n"
                         "\n"
                         "  Balance at the start  $42.17\n"
                         "    Balance at the end  $42.17\n" + NOTE)

        # The heading names the month the control plane answered with.
        self.sb.script("GET", STATEMENT, json={
            "month": "2026-08", "opening_balance": "-1.5", "closing_balance": "x",
            "by_kind": {"payout": "-9223372036854.775808", "provider_share": "9223372036854.775807",
                        "storage_charge": "0.999", "refund": "n/a", "fee": "3"},
            "by_rental": [{"instance_id": "abc", "amount": "?"}]})
        rc, out, err = self.cli.run(["statement", "--month", "2026-09"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "Statement 2026-08\n"
                         "\n"
                         "  Balance at the start              -$1.50\n"
                         "          Disk storage              +$0.99\n"
                         "                Earned  +$9223372036854.77\n"
                         "              Paid out  -$9223372036854.77\n"
                         "    Balance at the end               $0.00\n"
                         "\n"
                         "By rental\n"
                         "  abc  $0.00\n" + NOTE)

    def test_default_month(self):
        cases = [
            (kit.utc(2027, 1, 15, 12, 0), "UTC", "2026-12"),
            (kit.utc(2027, 3, 31, 12, 0), "UTC", "2027-03"),
            (kit.utc(2027, 3, 29, 12, 0), "UTC", "2027-03"),
            (kit.utc(2027, 3, 28, 12, 0), "UTC", "2027-02"),
            (kit.utc(2028, 2, 29, 12, 0), "UTC", "2028-01"),
            # Just after midnight UTC on the 1st, still the 30th locally.
            (kit.utc(2026, 10, 1, 0, 5), "XST2", "2026-09"),
            # Still the 30th in UTC, already the 1st locally.
            (kit.utc(2026, 9, 30, 23, 30), "XST-3", "2026-08"),
        ]
        for when, tz, month in cases:
            with self.subTest(when=when, tz=tz):
                self.sb.clear()
                cli = CLI(self, sandbox=self.sb, TZ=tz, **kit.clock_at(when))
                rc, out, err = cli.run(["statement"])
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(self.calls(), [("GET", f"{STATEMENT}?month={month}")])
                self.assertTrue(out.startswith(f"Statement {month}\n\n".encode()), out)

    def test_failure_prints_nothing(self):
        self.sb.script("GET", STATEMENT, status=500, json={"detail": "statements are being rebuilt"})
        self.assertEqual(self.cli.run(["statement", "--month", "2026-09"]),
                         (1, b"", b"error: statements are being rebuilt\n"))

    def test_bad_words_before_anything(self):
        signed_out = CLI(self, sandbox=self.sb, key=None)
        cases = [
            (["--month", "2026-9"], b'error: "2026-9" is not a month: use 2026-09\n'),
            (["--month", "2026-13"], b'error: "2026-13" is not a month: use 2026-09\n'),
            (["--month", "2026-00"], b'error: "2026-00" is not a month: use 2026-09\n'),
            (["--month", "2026-09\n"], b'error: "2026-09\\n" is not a month: use 2026-09\n'),
            (["--month"], USAGE),
            (["2026-09"], USAGE),
            (["--month", "2026-09", "--month", "2026-10"], USAGE),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                self.assertEqual(signed_out.run(["statement", *words]), (1, b"", message))
        self.assertEqual(self.sb.requests(), [])


if __name__ == "__main__":
    unittest.main()
