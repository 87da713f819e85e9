"""The rental list and stopping a rental by id, name or id prefix."""

import copy
import unittest

from support.cli import CLI, SandboxCase
from support.routes import seed

TABLE = (
    b"INSTANCE  NAME        STATE     IMAGE                                           USD/HR  COST\n"
    b"3f2a9c1e  train-llm   running   zorvan/instance-base:latest                     2.49    $12.45\n"
    b"b81c4d27  -           ended     pytorch/pytorch:2.3.0-cuda12.1-cudnn8-runtime   0.39    <$0.01\n"
    b"e4d09a6b  eval-sweep  failed    nvcr.io/nvidia/cuda:12.4.1-runtime-ubuntu22.04  1.10    -$0.50\n"
    b"71c5e8f2  -           starting                                                  -       -\n"
)

STOPPED = (
    "%s is stopping. The provider picks this up on its next heartbeat, so `zorvan ls`\n"
    "may still show it running for a few seconds. Billing stopped at this request.\n"
)


class RentalsTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb)

    def test_list_table(self):
        for word in ("ls", "list"):
            with self.subTest(word=word):
                self.sb.clear()
                rc, out, err = self.cli.run([word, "--help"])
                self.assertEqual((rc, err), (0, b""), err)
                self.assertEqual(out, TABLE)
                self.assertEqual(self.calls(), [("GET", "/v1/me/instances"),
                                                ("GET", "/v1/me/spend/by-rental?limit=500")])

    def test_list_costs(self):
        # Zero, under a cent, exactly a cent, a later entry replacing an
        # earlier one, and amounts that are no amount.
        self.sb.script("GET", "/v1/me/spend/by-rental", json={"rentals": [
            {"instance_id": seed.RUNNING_ID, "amount": "0"},
            {"instance_id": seed.ENDED_ID, "amount": "0.000001"},
            {"instance_id": seed.FAILED_ID, "amount": "5"},
            {"instance_id": seed.FAILED_ID, "amount": "0.01"},
            {"instance_id": seed.STARTING_ID, "amount": "$3"},
        ]})
        rc, out, err = self.cli.run(["ls"])
        self.assertEqual(rc, 0, err)
        costs = [line.split()[-1] for line in out.splitlines()[1:]]
        self.assertEqual(costs, [b"$0.00", b"<$0.01", b"$0.01", b"-"])

    def test_list_without_costs_when_spend_fails(self):
        for answer in ({"status": 500, "json": {"detail": "spend is down"}},
                       {"status": 200, "body": b"not json"},
                       {"status": 200, "json": {"rentals": [{"instance_id": seed.RUNNING_ID, "amount": 12}]}}):
            with self.subTest(answer=answer):
                self.sb.script("GET", "/v1/me/spend/by-rental", **answer)
                rc, out, err = self.cli.run(["ls"])
                self.assertEqual((rc, err), (0, b""), err)
                lines = out.splitlines()
                self.assertEqual(len(lines), 5)
                self.assertEqual([line.split()[-1] for line in lines[1:]], [b"-"] * 4)
                self.assertEqual(lines[1].split()[:5], [b"3f2a9c1e", b"train-llm", b"running",
                                                        b"zorvan/instance-base:latest", b"2.49"])

    def test_list_empty_hint_makes_no_spend_request(self):
        self.sb.reseed("empty")
        rc, out, err = self.cli.run(["ls"])
        self.assertEqual((rc, out, err), (0, b"No rentals yet. Launch one at https://zorvan.example/app/launch\n", b""))
        self.assertEqual(self.calls(), [("GET", "/v1/me/instances")])

    def test_list_failure_prints_no_table(self):
        self.sb.script("GET", "/v1/me/instances", status=503, json={"detail": "maintenance"})
        rc, out, err = self.cli.run(["ls"])
        self.assertEqual((rc, out, err), (1, b"", b"error: maintenance\n"))

    def test_list_cells_cannot_break_columns(self):
        inst = copy.deepcopy(seed.INSTANCES[0])
        inst["name"] = "evil\tname\x1b[2J"
        self.sb.update_state(instances=[inst], spend=[])
        rc, out, err = self.cli.run(["ls"])
        self.assertEqual(rc, 0, err)
        row = out.splitlines()[1].decode()
        self.assertNotIn("\x1b", row)
        self.assertNotIn("\t", row)
        self.assertIn("evil\ufffdname\ufffd[2J", row)

    def test_stop_by_full_id_makes_no_lookup(self):
        rc, out, err = self.cli.run(["stop", seed.RUNNING_ID, "ignored"])
        self.assertEqual((rc, err), (0, b""), err)
        self.assertEqual(out, (STOPPED % "3f2a9c1e").encode())
        self.assertEqual(self.calls(), [("POST", "/v1/me/instances/%s/stop" % seed.RUNNING_ID)])
        self.assertEqual(self.sb.requests()[0]["body"], "{}")

    def test_stop_by_name_and_prefix(self):
        for ref, rid in (("train-llm", seed.RUNNING_ID), ("71c5", seed.STARTING_ID), ("3", seed.RUNNING_ID)):
            with self.subTest(ref=ref):
                self.sb.reseed("default")
                self.sb.clear()
                rc, out, err = self.cli.run(["stop", ref])
                self.assertEqual((rc, err), (0, b""), err)
                self.assertEqual(out, (STOPPED % rid[:8]).encode())
                self.assertEqual(self.calls(), [("GET", "/v1/me/instances"),
                                                ("POST", "/v1/me/instances/%s/stop" % rid)])

    def test_stop_prints_the_state_answered(self):
        self.sb.script("POST", "/v1/me/instances/%s/stop" % seed.RUNNING_ID,
                       json=dict(seed.INSTANCES[0], state="ended"))
        rc, out, err = self.cli.run(["stop", seed.RUNNING_ID])
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith(b"3f2a9c1e is ended. The provider"), out)

    def test_references_that_fail(self):
        twins = copy.deepcopy(seed.INSTANCES)
        twins[0]["name"] = "twin"
        twins[2]["name"] = "twin"
        twins[3]["name"] = "b81c"  # named like another rental's id prefix
        twins[1]["name"] = None  # else "" would name it
        cases = [
            ("twin", '2 rentals are called "twin"; use the id `zorvan ls` shows', None),
            ("", '"" matches 4 rentals; use more characters', None),
            ("zzz", 'no rental matching "zzz" \u2014 `zorvan ls` shows yours', None),
            ("3F2A", 'no rental matching "3F2A" \u2014 `zorvan ls` shows yours', None),
            ("b81c", None, seed.STARTING_ID),  # the name wins
        ]
        for ref, want_err, rid in cases:
            with self.subTest(ref=ref):
                self.sb.update_state(instances=copy.deepcopy(twins))
                self.sb.clear()
                rc, out, err = self.cli.run(["stop", ref])
                if want_err:
                    self.assertEqual((rc, out, err), (1, b"", ("error: %s\n" % want_err).encode()))
                    self.assertEqual(self.calls(), [("GET", "/v1/me/instances")])
                else:
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(self.calls()[-1], ("POST", "/v1/me/instances/%s/stop" % rid))

    def test_stop_upper_case_full_id_is_used_as_typed(self):
        rc, out, err = self.cli.run(["stop", seed.RUNNING_ID.upper()])
        self.assertEqual(rc, 1)
        self.assertEqual(self.calls(), [("POST", "/v1/me/instances/%s/stop" % seed.RUNNING_ID.upper())])

    def test_stop_usage_comes_first(self):
        cli = CLI(self, sandbox=self.sb, key=None)
        rc, out, err = cli.run(["stop"])
        self.assertEqual((rc, out, err), (1, b"", b"error: usage: zorvan stop <instance>\n"))
        self.assertEqual(self.sb.requests(), [])


if __name__ == "__main__":
    unittest.main()
