"""`spend`: this month's spending by rental, tag and person, and the last 14
days, against the sandbox's account (spend worked out from its rentals).
The wall clock is fixed, so the month asked for is known."""

import unittest
import urllib.parse

from e2e import money_kit as kit
from support.cli import CLI, SandboxCase
from support.routes.seed import ENDED_ID, FAILED_ID, RUNNING_ID

NOW = kit.utc(2026, 12, 16, 12, 0)
DECEMBER = "2026-12-01T00:00:00Z"
BIG = "9000000000000"  # 9e12 dollars: 9e18 micro-dollars, near the 64-bit limit


def since(path):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)["since"]


class SpendTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb, TZ="UTC", **kit.clock_at(NOW))

    def spend(self, *words):
        return self.cli.run(["spend", *words])

    def test_by_rental(self):
        want = ("RENTAL      THIS MONTH\n"
                "train-llm   $12.45\n"
                "b81c4d27    $0.00\n"
                "eval-sweep  -$0.50\n"
                "Total       $11.95\n").encode()
        for words in ([], ["--by", "rental"]):
            with self.subTest(words=words):
                self.sb.clear()
                self.assertEqual(self.spend(*words), (0, want, b""))
                self.assertEqual([p for _, p in self.calls()],
                                 ["/v1/me/spend/by-rental?limit=500&since=2026-12-01T00%3A00%3A00Z",
                                  "/v1/me/instances"])

    def test_by_rental_without_names_or_spend(self):
        # The names are only a nicety: without them every rental shows its
        # short id and the total stays.
        self.sb.script("GET", "/v1/me/instances", status=500, json={"detail": "down"})
        rc, out, err = self.spend()
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "RENTAL    THIS MONTH\n"
                         f"{RUNNING_ID[:8]}  $12.45\n"
                         f"{ENDED_ID[:8]}  $0.00\n"
                         f"{FAILED_ID[:8]}  -$0.50\n"
                         "Total     $11.95\n")

        self.sb.update_state(spend=[])
        self.sb.clear()
        self.assertEqual(self.spend(), (0, b"Nothing spent this month.\n", b""))
        self.assertEqual(len(self.calls()), 1)

    def test_by_tag(self):
        rc, out, err = self.spend("--by", "tag")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "TAG       THIS MONTH  BUDGET\n"
                         "research  $11.95      $20.00  59%\n"
                         "eval      -$0.50      -\n"
                         "Untagged  $0.00       \n"
                         "$11.95 in all. A rental with two tags counts under both.\n")
        self.assertEqual(self.calls(), [("GET", f"/v1/me/spend/by-tag?since={urllib.parse.quote(DECEMBER)}"),
                                        ("GET", "/v1/me/tag-budgets")])

    def test_by_tag_budgets_and_edges(self):
        self.sb.script("GET", "/v1/me/spend/by-tag", json={
            "tags": [{"tag": "ft", "amount": "150"}, {"tag": "free", "amount": "3"},
                     {"tag": "big", "amount": BIG}, {"tag": "odd", "amount": "n/a"}],
            "total": "lots", "untagged": "0"})
        self.sb.script("GET", "/v1/me/tag-budgets", json=[
            {"tag": "ft", "monthly_limit": "999"}, {"tag": "ft", "monthly_limit": "100"},
            {"tag": "free", "monthly_limit": "0"}, {"tag": "big", "monthly_limit": "100"}])
        rc, out, err = self.spend("--by", "tag")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "TAG       THIS MONTH         BUDGET\n"
                         "ft        $150.00            $100.00  150%\n"
                         "free      $3.00              $0.00\n"
                         "big       $9000000000000.00  $100.00  9000000000000%\n"
                         "odd       $0.00              -\n"
                         "Untagged  $0.00              \n"
                         "lots in all. A rental with two tags counts under both.\n")

    def test_by_tag_without_tags_or_budgets(self):
        self.sb.script("GET", "/v1/me/tag-budgets", status=500, json={"detail": "down"})
        rc, out, err = self.spend("--by", "tag")
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b"research  $11.95      -\n", out)

        self.sb.update_state(spend=[])
        self.sb.clear()
        self.assertEqual(self.spend("--by", "tag"), (0, b"No tagged spend this month. $0.00 in all.\n", b""))
        self.assertEqual(len(self.calls()), 1)

    def test_by_person(self):
        rc, out, err = self.spend("--by", "person")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "PERSON           ROLE    THIS MONTH  RENTALS\n"
                         "you              owner   $12.45      1\n"
                         "teo@example.com  member  -$0.50      1\n"
                         "Nobody recorded          $0.00       \n"
                         "$11.95 in all.\n")
        self.assertEqual(self.calls(), [("GET", f"/v1/me/spend/by-member?since={urllib.parse.quote(DECEMBER)}")])

    def test_by_person_edges(self):
        self.sb.script("GET", "/v1/me/spend/by-member", json={
            "members": [{"user_id": "5e6f7a8b-0000-4000-8000-000000000001", "email": None, "role": None,
                         "amount": "1.5", "rentals": 2, "is_you": False},
                        {"user_id": "u2", "email": "", "role": "", "amount": "odd", "rentals": 0,
                         "is_you": False}],
            "total": "1.5", "unattributed": "0"})
        rc, out, err = self.spend("--by", "person")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "PERSON    ROLE  THIS MONTH  RENTALS\n"
                         "5e6f7a8b  -     $1.50       2\n"
                         "u2              odd         0\n"
                         "$1.50 in all.\n")

        self.sb.script("GET", "/v1/me/spend/by-member", json={"members": [], "total": "0", "unattributed": "2"})
        self.assertEqual(self.spend("--by", "person"),
                         (0, b"Nobody's rentals were charged this month. $0.00 in all.\n", b""))

    def test_by_person_needs_an_owner_or_admin(self):
        self.sb.update_state(key_role="member")
        self.assertEqual(self.spend("--by", "person"),
                         (1, b"", b"error: spend by person is for owners and admins; "
                                  b"this key was made by someone who is neither\n"))
        # Any other refusal comes through as the control plane gave it.
        self.sb.script("GET", "/v1/me/spend/by-member", status=500, json={"detail": "ledger is busy"})
        self.assertEqual(self.spend("--by", "person"), (1, b"", b"error: ledger is busy\n"))

    def test_daily(self):
        rc, out, err = self.spend("--daily")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "DAY (UTC)   SPENT   RUNNING\n"
                         "Thu 3 Dec   $0.00   -\n"
                         "Fri 4 Dec   $0.00   -\n"
                         "Sat 5 Dec   $1.20   29m\n"
                         "Sun 6 Dec   $0.00   -\n"
                         "Mon 7 Dec   $4.98   2h 00m\n"
                         "Tue 8 Dec   $0.00   -\n"
                         "Wed 9 Dec   $0.00   -\n"
                         "Thu 10 Dec  $2.49   1h 00m\n"
                         "Fri 11 Dec  $0.00   -\n"
                         "Sat 12 Dec  $0.00   -\n"
                         "Sun 13 Dec  $0.00   -\n"
                         "Mon 14 Dec  -$0.50  5m\n"
                         "Tue 15 Dec  $0.00   1m\n"
                         "Wed 16 Dec  $9.97   4h 01m\n"
                         "14 days     $18.14  \n")
        self.assertEqual(self.calls(), [("GET", "/v1/me/spend/daily?days=14")])

    def test_daily_odd_days(self):
        self.sb.script("GET", "/v1/me/spend/daily", json={"days": [
            {"date": "2026-09-08", "spent": "1", "seconds": 30},
            {"date": "2026-9-8", "spent": "?", "seconds": 9223372036854775807},
            {"date": "2026-02-30", "spent": BIG, "seconds": -60}], "total": "x"})
        rc, out, err = self.spend("--daily")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "DAY (UTC)   SPENT              RUNNING\n"
                         "Tue 8 Sep   $1.00              1m\n"
                         "2026-9-8    ?                  2562047788015215h 30m\n"
                         "2026-02-30  $9000000000000.00  -\n"
                         "14 days     x                  \n")

    def test_amounts_near_the_limit(self):
        # Two rentals of 9e12 dollars add up past 64-bit micro-dollars; the
        # total is still exact. An amount beyond the range is no amount.
        self.sb.update_state(spend=[{"instance_id": RUNNING_ID, "amount": BIG},
                                    {"instance_id": FAILED_ID, "amount": BIG},
                                    {"instance_id": ENDED_ID, "amount": "9300000000000"}])
        rc, out, err = self.spend()
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "RENTAL      THIS MONTH\n"
                         "train-llm   $9000000000000.00\n"
                         "eval-sweep  $9000000000000.00\n"
                         "b81c4d27    $0.00\n"
                         "Total       $18000000000000.00\n")

    def test_month_is_the_utc_month(self):
        # 23:30 on 31 August two hours west of UTC is 01:30 on 1 September UTC.
        west = CLI(self, sandbox=self.sb, TZ="XST2", **kit.clock_at(kit.utc(2026, 9, 1, 1, 30)))
        for words, path in ((["--by", "tag"], "/v1/me/spend/by-tag"),
                            ([], "/v1/me/spend/by-rental"),
                            (["--by", "person"], "/v1/me/spend/by-member")):
            with self.subTest(words=words):
                self.sb.clear()
                rc, out, err = west.run(["spend", *words])
                self.assertEqual((rc, err), (0, b""))
                first = self.sb.requests()[0]["path"]
                self.assertTrue(first.startswith(path + "?"), first)
                self.assertEqual(since(first), ["2026-09-01T00:00:00Z"])

    def test_bad_words_before_anything(self):
        signed_out = CLI(self, sandbox=self.sb, key=None)
        usage = b"error: usage: zorvan spend [--by rental|tag|person] [--daily]\n"
        cases = [
            (["--by", "Tag"], b'error: --by takes rental, tag or person, not "Tag"\n'),
            (["--by", "--daily"], b'error: --by takes rental, tag or person, not "--daily"\n'),
            (["--by"], usage),
            (["--daily", "--by", "tag"], usage),
            (["--by", "tag", "--daily"], usage),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                self.assertEqual(signed_out.run(["spend", *words]), (1, b"", message))
        self.assertEqual(self.sb.requests(), [])
        self.assertEqual(signed_out.run(["spend"]), (1, b"", "error: not signed in \u2014 run `zorvan login`\n".encode()))


if __name__ == "__main__":
    unittest.main()
