"""`alert` and `alerts`: setting a price alert, the list with where each
stands, and removing one by a prefix of its id."""

import re
import unittest

from support.cli import CLI, SandboxCase
from support.routes import alerts as seeded

ALERTS = "/v1/me/price-alerts"
WATCH = b"zorvan watch tells you when that changes.\n"

TABLE = (
    b"ALERT     CARD  UNDER  REGION   NOW\n"
    b"5a1e7c20  h100  $1.80  any      2 from $1.65/hr\n"
    b"5a9f0b31  a100  $0.50  us-east  none under it\n"
    b"c07d4e88  l40s  $0.99  eu-west  none under it\n"
)


class AlertsTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb)

    def test_list(self):
        for words in (["alerts"], ["alerts", "list"], ["alerts", "RM", "x"]):
            with self.subTest(words=words):
                self.assertEqual(self.cli.run(words), (0, TABLE, b""))

    def test_empty_list(self):
        self.sb.update_state(price_alerts=[])
        self.assertEqual(self.cli.run(["alerts"]),
                         (0, b"No price alerts. Set one with: zorvan alert h100 2\n", b""))

    def test_set(self):
        rc, out, err = self.cli.run(["alert", "h100", "$1.8", "--region", "eu-west"])
        self.assertEqual((rc, err), (0, b""))
        posted = [r for r in self.sb.requests() if r["method"] == "POST"]
        self.assertEqual([r["body"] for r in posted],
                         ['{"gpu_model_code":"h100","max_price_per_hour":"1.8","region_code":"eu-west"}'])
        new = self.sb.state()["price_alerts"][-1]
        self.assertEqual(out.decode(),
                         f"Alert {new['id'][:8]} set: h100 under $1.80/hr in eu-west.\n"
                         "Matching now: 1, from $1.65/hr.\n" + WATCH.decode())
        # The new alert is listed at once.
        rc, out, _ = self.cli.run(["alerts"])
        self.assertIn(f"{new['id'][:8]}  h100  $1.80  eu-west  1 from $1.65/hr\n", out.decode())

    def test_confirmation_follows_the_answer(self):
        answer = {"id": "77aa0000-0000-4000-8000-000000000001", "gpu_model_code": "H100\x1b[2J",
                  "region_code": None, "max_price_per_hour": "1.999", "matching": 3, "cheapest": None}
        self.sb.script("POST", ALERTS, status=201, json=answer)
        rc, out, err = self.cli.run(["alert", "h100", "2", "--region", "eu-west"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "Alert 77aa0000 set: H100\ufffd[2J under $1.99/hr, any region.\n"
                         "Nothing is under it right now.\n" + WATCH.decode())
        # A cheapest price that is no amount still counts as a match, at $0.00.
        self.sb.script("POST", ALERTS, status=201, json=dict(answer, region_code="us", cheapest="n/a"))
        rc, out, err = self.cli.run(["alert", "h100", "2"])
        self.assertEqual(out.decode().splitlines()[1], "Matching now: 3, from $0.00/hr.")

    def test_bad_words_before_any_request_or_key(self):
        cli = CLI(self, sandbox=self.sb, key=None)
        not_price = " is not a price per hour in dollars, e.g. 2 or 1.80"
        usage = "usage: zorvan alert <card> <dollars> [--region CODE], e.g. zorvan alert h100 2"
        cases = [
            (["h100", "2", "--region"], "--region needs a code, e.g. us-east"),
            (["h100"], usage),
            (["h100", "2", "3"], usage),
            (["h100", "off"], '"off"' + not_price),
            (["h100", ".5"], '".5"' + not_price),
            (["h100", "200000"], '"200000"' + not_price),
            (["h100", "1000.01"], "a price alert can be at most $1000 an hour"),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                rc, out, err = cli.run(["alert", *words])
                self.assertEqual((rc, out, err.decode()), (1, b"", f"error: {message}\n"))
        self.assertEqual(self.calls(), [])
        # With good words the missing key is what fails.
        rc, out, err = cli.run(["alert", "h100", "1000"])
        self.assertEqual((rc, err), (1, "error: not signed in \u2014 run `zorvan login`\n".encode()))

    def test_remove(self):
        rc, out, err = self.cli.run(["alerts", "rm", "c07"])
        self.assertEqual((rc, out, err), (0, b"Removed alert c07d4e88.\n", b""))
        victim = seeded.ALERTS[2]["id"]
        self.assertEqual(self.calls(), [("GET", ALERTS), ("DELETE", f"{ALERTS}/{victim}")])
        self.assertEqual(self.sb.requests()[1]["body"], "null")
        self.assertNotIn(victim, [a["id"] for a in self.sb.state()["price_alerts"]])

    def test_remove_refused(self):
        cases = [
            ("", b'error: no price alert matching "": zorvan alerts shows yours\n'),
            ("5A1", b'error: no price alert matching "5A1": zorvan alerts shows yours\n'),
            ("5a", b'error: "5a" matches 2 alerts; use more characters\n'),
        ]
        for ref, message in cases:
            with self.subTest(ref=ref):
                self.sb.clear()
                self.assertEqual(self.cli.run(["alerts", "rm", ref]), (1, b"", message))
                self.assertEqual(self.calls(), [("GET", ALERTS)])
        self.sb.clear()
        self.assertEqual(self.cli.run(["alerts", "rm"]), (1, b"", b"error: usage: zorvan alerts rm <id>\n"))
        self.assertEqual(self.calls(), [])
        # The sign-in comes first: no key reports that, not the usage.
        rc, out, err = CLI(self, sandbox=self.sb, key=None).run(["alerts", "rm"])
        self.assertEqual((rc, err), (1, "error: not signed in \u2014 run `zorvan login`\n".encode()))

    def test_control_plane_errors_pass_through(self):
        self.sb.script("GET", ALERTS, status=500, json={"detail": "alerts are down"})
        self.assertEqual(self.cli.run(["alerts", "rm", "c07"]), (1, b"", b"error: alerts are down\n"))
        self.assertEqual([m for m, _ in self.calls()], ["GET"])
        self.assertEqual(len(self.sb.state()["price_alerts"]), 3)


if __name__ == "__main__":
    unittest.main()
