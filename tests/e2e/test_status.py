"""`status`: the public status page, asked without a key."""

import json
import os
import unittest

from support.cli import DEFAULT_KEY, CLI, SandboxCase

BIG = 9223372036854775000  # a day's count near 2^63


def day(checks, ok, expected=0):
    return {"date": "2026-12-01", "checks": checks, "ok": ok, "expected": expected}


class StatusTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb)

    def headers(self):
        return [{k.lower() for k in r["headers"]} for r in self.sb.requests()]

    def test_page_without_a_key(self):
        # A saved key and ZORVAN_API_KEY are both there; neither is sent.
        os.makedirs(self.cli.config_dir)
        with open(os.path.join(self.cli.config_dir, "config.json"), "w") as f:
            json.dump({"api_key": DEFAULT_KEY}, f)
        rc, out, err = self.cli.run(["status"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "PART         NOW              LAST 30 DAYS\n"
                         "api gateway  up               99.8% of checks passed\n"
                         "launches     down             33.3% of checks passed\n"
                         "settlement   no recent check  95.8% of expected passes ran\n"
                         "tunnels      not measured     not measured yet\n")
        self.assertEqual(self.calls(), [("GET", "/status")])
        self.assertNotIn("authorization", self.headers()[0])

    def test_signed_out_with_a_trailing_slash(self):
        cli = CLI(self, key=None, api=self.sb.url + "//")
        rc, out, err = cli.run(["status"])
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(out.startswith(b"PART "), out)
        self.assertEqual(self.calls(), [("GET", "/status")])
        self.assertNotIn("authorization", self.headers()[0])

    def test_window_and_limits(self):
        forty = [day(10, 0)] * 10 + [day(10, 10)] * 30
        self.sb.update_state(status={"window_days": 7, "collecting_since": "2026-10-01T00:00:00Z", "components": [
            {"key": "api", "label": "API", "current": {"ok": True, "fresh": True}, "days": forty},
            {"key": "web", "label": "Ünïcode WEB", "current": None, "days": [day(3, 2)] * 10},
            {"key": "settlement", "label": "Settlement", "current": None, "days": [day(5, 5, 4)]},
            {"key": "settlement", "label": "Settlement 2", "current": None, "days": [day(5, 5, 0)]},
            {"key": "big", "label": "Big", "current": None, "days": [day(BIG, BIG), day(BIG, BIG)]},
            {"key": "settlement", "label": "Big settlement", "current": None,
             "days": [day(BIG, 0, BIG), day(BIG, 0, BIG), day(1, 0, BIG)]},
            {"key": "ctl", "label": "Ctl\x1b[31m", "current": None, "days": [day(0, 0)]},
        ]})
        rc, out, err = self.cli.run(["status"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "PART            NOW           LAST 30 DAYS\n"
                         "api             up            100.0% of checks passed\n"
                         "ünïcode web     not measured  66.6% of checks passed\n"
                         "settlement      not measured  100.0% of expected passes ran\n"
                         "settlement 2    not measured  not measured yet\n"
                         "big             not measured  100.0% of checks passed\n"
                         "big settlement  not measured  66.6% of expected passes ran\n"
                         "ctl\ufffd[31m        not measured  not measured yet\n")

    def test_not_measuring_yet(self):
        status = dict(self.sb.state()["status"])
        del status["collecting_since"]
        self.sb.update_state(status=status)
        self.assertEqual(self.cli.run(["status"]), (0, b"Zorvan is not measuring its status yet.\n", b""))
        status["collecting_since"] = None
        self.sb.update_state(status=status)
        self.assertEqual(self.cli.run(["status"]), (0, b"Zorvan is not measuring its status yet.\n", b""))

    def test_failures(self):
        self.sb.script("GET", "/status", status=503, json={"detail": "status page is resting"})
        self.assertEqual(self.cli.run(["status"]), (1, b"", b"error: status page is resting\n"))

        # A broken settings file fails the command although no key is needed.
        os.makedirs(self.cli.config_dir)
        path = os.path.join(self.cli.config_dir, "config.json")
        with open(path, "w") as f:
            f.write("{not json")
        rc, out, err = self.cli.run(["status"])
        self.assertEqual((rc, out), (1, b""))
        self.assertTrue(err.startswith(f"error: {path} is not valid JSON: ".encode()), err)

    def test_words_refused_before_anything(self):
        for words in (["now"], ["--json"], [""]):
            with self.subTest(words=words):
                self.assertEqual(self.cli.run(["status", *words]), (1, b"", b"error: usage: zorvan status\n"))
        self.assertEqual(self.sb.requests(), [])


if __name__ == "__main__":
    unittest.main()
