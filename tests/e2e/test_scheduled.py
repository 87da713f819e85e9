"""`scheduled`: the table of scheduled launches in local time, and cancelling
a waiting one by a prefix of its id."""

import datetime
import re
import unittest

from e2e import launch_kit as kit
from support.cli import CLI, SandboxCase

SCHEDULED = "/v1/me/scheduled-launches"
USAGE = b"error: usage: zorvan scheduled [cancel <id>]\n"

WEEK = [
    {"id": "abc12345-0000-4000-8000-000000000001", "start_at": "2026-10-08T07:00:00Z", "state": "pending",
     "request": {"gpu_count": 1, "gpu_model_code": "h100", "image": "zorvan/instance-base:latest"}, "attempts": 0},
    {"id": "abd99999-0000-4000-8000-000000000002", "start_at": "2026-10-07T22:30:00Z", "state": "pending",
     "wait_until": "2026-10-10T07:00:00Z", "request": {"name": "nightly", "gpu_count": 2}, "attempts": 3},
    {"id": "fff00000-0000-4000-8000-000000000003", "start_at": "2026-10-01T07:00:00Z", "state": "launched",
     "instance_id": "3f2a9c1e-7b4d-4e8a-9c61-0d5e2f8a7b10", "request": {"gpu_count": "4"}, "attempts": 1},
    {"id": "abe00000-0000-4000-8000-000000000004", "start_at": "soon", "state": "failed",
     "failure": "no card under 2.00", "request": {}, "attempts": 5},
    {"id": "ab000000-0000-4000-8000-000000000005", "start_at": "2026-10-02T07:00:00Z", "state": "cancelled",
     "request": {"gpu_model_code": "a100"}, "attempts": 0},
]


class ScheduledTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.sb.update_state(scheduled=WEEK)
        self.sb.clear()
        self.cli = CLI(self, sandbox=self.sb, TZ=kit.TZ)

    def test_table(self):
        rc, out, err = self.cli.run(["scheduled"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "ID        START            STATE                                         LAUNCHES\n"
                         "abc12345  Thu 8 Oct 09:00  pending                                       1 \u00d7 H100, "
                         "zorvan/instance-base:latest\n"
                         "abd99999  Thu 8 Oct 00:30  waiting for the price until Sat 10 Oct 09:00  nightly\n"
                         "fff00000  Thu 1 Oct 09:00  started 3f2a9c1e                              0 \u00d7 any card, \n"
                         "abe00000  soon             did not start: no card under 2.00             0 \u00d7 any card, \n"
                         "ab000000  Fri 2 Oct 09:00  cancelled                                     0 \u00d7 A100, \n")

    def test_nothing_scheduled(self):
        self.sb.update_state(scheduled=[])
        rc, out, err = self.cli.run(["scheduled"])
        self.assertEqual((rc, out, err),
                         (0, b"Nothing scheduled. Start one later with: zorvan launch --at 2026-10-08T09:00\n", b""))

    def test_cancel(self):
        rc, out, err = self.cli.run(["scheduled", "cancel", "ABC"])
        self.assertEqual((rc, out, err), (0, b"Cancelled abc12345. It will not start.\n", b""))
        self.assertEqual(self.calls(), [("GET", SCHEDULED), ("DELETE", f"{SCHEDULED}/{WEEK[0]['id']}")])
        self.assertEqual(self.sb.state()["scheduled"][0]["state"], "cancelled")

    def test_cancel_refused(self):
        cases = [
            ("ab", b'error: "ab" matches 2 waiting launches; use more of the id\n'),
            ("fff", b'error: no waiting launch "fff": see zorvan scheduled\n'),
            ("abe", b'error: no waiting launch "abe": see zorvan scheduled\n'),
        ]
        for word, message in cases:
            with self.subTest(word=word):
                self.sb.clear()
                rc, out, err = self.cli.run(["scheduled", "cancel", word])
                self.assertEqual((rc, out, err), (1, b"", message))
                self.assertEqual([r["method"] for r in self.sb.requests()], ["GET"])

        # A cancellation the control plane refuses: its text, nothing printed.
        self.sb.script("DELETE", f"{SCHEDULED}/{WEEK[1]['id']}", status=409, json={"detail": "already starting"})
        rc, out, err = self.cli.run(["scheduled", "cancel", "abd"])
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(b"already starting", err)

    def test_words_it_does_not_take(self):
        for words in (["list"], ["cancel"], ["cancel", "abc", "abd"]):
            with self.subTest(words=words):
                self.sb.clear()
                rc, out, err = self.cli.run(["scheduled", *words])
                self.assertEqual((rc, out, err), (1, b"", USAGE))
                self.assertEqual(self.calls(), [("GET", SCHEDULED)])

    def test_launch_then_list_and_cancel(self):
        self.sb.update_state(scheduled=[])
        start = (datetime.datetime.now(kit.EAST) + datetime.timedelta(days=3)).replace(second=0, microsecond=0)
        rc, out, err = self.cli.run(["launch", "--at", start.strftime("%Y-%m-%dT%H:%M"), "--name", "later"])
        self.assertEqual(rc, 0, err)
        sid = self.sb.state()["scheduled"][0]["id"]
        rc, out, err = self.cli.run(["scheduled"])
        self.assertEqual(re.split(" {2,}", out.decode().splitlines()[1]),
                         [sid[:8], kit.shown(start), "pending", "later"])
        rc, out, err = self.cli.run(["scheduled", "cancel", sid[:4]])
        self.assertEqual((rc, out.decode()), (0, f"Cancelled {sid[:8]}. It will not start.\n"))


if __name__ == "__main__":
    unittest.main()
