"""`workflows`, `run` and `runs`: the workflow list, starting a run with or
without a cap, and listing, showing, approving, stopping and resuming runs,
against the sandbox's workflow routes."""

import unittest

from support.cli import CLI, SandboxCase
from support.routes import workflows as wf

RUNS = "/v1/me/workflow-runs"
WORKFLOWS = "/v1/me/workflows"
RUNS_USAGE = b"error: usage: zorvan runs [<run> [approve | stop | again]]\n"
# The id the sandbox gives the first run it starts after a reseed.
NEW_RUN = "0a000001-1b2c-4d3e-8f40-000000000001"


class WorkflowsTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb, TZ="Europe/Berlin")

    def run_ok(self, *words):
        rc, out, err = self.cli.run(list(words))
        self.assertEqual((rc, err), (0, b""), err.decode())
        return out.decode()

    def test_workflows(self):
        self.assertEqual(self.run_ok("workflows"),
                         "NAME           STEPS  LAST RUN                  COST\n"
                         "nightly build  3      waiting for approval      $1.23\n"
                         "eval sweep     2      failed at Sweep, shard 2  $7.50\n"
                         "\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3       1      never run                 -\n")
        self.assertEqual(self.calls(), [("GET", WORKFLOWS)])

        self.sb.update_state(workflows=[])
        self.assertEqual(self.run_ok("workflows"), "No workflows yet. Draw one in the console, under Draftery.\n")

    def test_words_checked_before_any_request(self):
        # No key and no request: the words alone decide.
        cli = CLI(self, sandbox=self.sb, key=None)
        cases = [
            (["workflows", "all"], "usage: zorvan workflows"),
            (["run"], "usage: zorvan run <workflow> [--cap USD|off]"),
            (["run", "--cap", "5"], "usage: zorvan run <workflow> [--cap USD|off]"),
            (["run", "nightly", "--cap"], "--cap takes dollars, e.g. --cap 25, or off"),
            (["run", "nightly", "--cap", "0"], '"0" is not a cap in dollars, e.g. 25 or off'),
            (["run", "nightly", "--cap", "100001"], '"100001" is not a cap in dollars, e.g. 25 or off'),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                rc, out, err = cli.run(words)
                self.assertEqual((rc, out, err.decode()), (1, b"", f"error: {message}\n"))
        self.assertEqual(self.calls(), [])
        # The words are fine: now the missing key is the error.
        rc, out, err = cli.run(["workflows"])
        self.assertEqual((rc, out, err.decode()), (1, b"", "error: not signed in \u2014 run `zorvan login`\n"))

    def test_run_without_cap(self):
        self.assertEqual(self.run_ok("run", "nightly", "build", "--cap", "off"),
                         "Run 0a000001 started. Follow it: zorvan runs 0a000001\n"
                         "STEP              HOLDS       STATE        COST\n"
                         "Prepare the data  l4          running      $0.00\n"
                         "gate              a person    not started  -\n"
                         "Train             4 \u00d7 (h100)  not started  $0.00\n"
                         "$0.00 in all, no cap.\n")
        reqs = self.sb.requests()
        self.assertEqual([(r["method"], r["path"]) for r in reqs],
                         [("GET", WORKFLOWS), ("POST", f"{WORKFLOWS}/{wf.NIGHTLY_ID}/runs")])
        self.assertEqual(reqs[1]["body"], "{}")
        self.assertIsNone(reqs[1]["headers"].get("Idempotency-Key"))

    def test_run_picks_a_name_in_another_case(self):
        # Greek capitals in the account, typed in lower case with a final sigma.
        self.assertEqual(self.run_ok("run", "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2"),
                         "Run 0a000001 started. Follow it: zorvan runs 0a000001\n"
                         "STEP    HOLDS       STATE                 COST\n"
                         "voyage  2 \u00d7 (h100)  running, 0 of 2 done  $0.00\n"
                         "$0.00 in all, stops at $10.00.\n")
        post = self.sb.requests()[1]
        self.assertEqual((post["path"], post["json"]), (f"{WORKFLOWS}/{wf.GREEK_ID}/runs", {"spend_cap": "10"}))

    def test_run_caps(self):
        cases = [
            (["nightly build"], {"spend_cap": "10"}),
            (["nightly", "build", "--cap", "$25.50"], {"spend_cap": "25.50"}),
            (["--cap", "5", "NIGHTLY", "--cap", "7", "Build"], {"spend_cap": "7"}),
            (["Nightly", "Build", "--cap", "none"], {}),
        ]
        for words, body in cases:
            with self.subTest(words=words):
                self.sb.clear()
                self.run_ok("run", *words)
                self.assertEqual(self.sb.requests()[-1]["json"], body)

    def test_run_picking(self):
        # Two ids begin with a1, in either case.
        for ref in ("a1", "A1"):
            with self.subTest(ref=ref):
                self.sb.clear()
                rc, out, err = self.cli.run(["run", ref])
                self.assertEqual((rc, out, err.decode()),
                                 (1, b"", f'error: "{ref}" matches 2 workflows; use more of the id\n'))
                self.assertEqual(self.calls(), [("GET", WORKFLOWS)])
        rc, out, err = self.cli.run(["run", "zz"])
        self.assertEqual((rc, out, err), (1, b"", b'error: no workflow "zz": see zorvan workflows\n'))

        # A prefix long enough picks by id; a workflow named like the prefix
        # wins over every id, although it stands last.
        self.run_ok("run", "A1F")
        self.assertEqual(self.calls()[-1], ("POST", f"{WORKFLOWS}/{wf.EVAL_ID}/runs"))
        named = {"id": "f0000000-0000-4000-8000-000000000000", "name": "a1", "steps": 0}
        self.sb.update_state(workflows=self.sb.state()["workflows"] + [named])
        self.run_ok("run", "A1")
        self.assertEqual(self.calls()[-1], ("POST", f"{WORKFLOWS}/{named['id']}/runs"))

    def test_runs(self):
        self.assertEqual(self.run_ok("runs"),
                         "ID        WORKFLOW       STARTED           STATE                     COST\n"
                         "5e1a9f03  nightly build  Wed 16 Dec 08:30  waiting for approval      $1.23\n"
                         "5e7b2c18  eval sweep     Tue 15 Dec 22:05  failed at Sweep, shard 2  $7.50\n"
                         "9c3d4e5f  nightly build  Mon 14 Dec 03:00  done                      $4.20\n")
        self.sb.update_state(runs=[])
        self.assertEqual(self.run_ok("runs"), "No runs yet. Start one with: zorvan run <workflow>\n")

    def test_runs_shows_one_run(self):
        self.assertEqual(self.run_ok("runs", "5E7"),
                         "STEP    HOLDS       STATE                  COST\n"
                         "Sweep   3 \u00d7 (a100)  failed: out of memory  $7.50\n"
                         "Report  l4          stopped                $0.00\n"
                         "$7.50 in all, no cap.\n")
        self.assertEqual(self.calls(), [("GET", RUNS), ("GET", f"{RUNS}/{wf.FAILED_RUN}")])

    def test_approve(self):
        self.assertEqual(self.run_ok("runs", "5e1", "approve"),
                         "Approved gate. The steps after it start now.\n"
                         "STEP              HOLDS       STATE                 COST\n"
                         "Prepare the data  l4          done                  $1.23\n"
                         "gate              a person    approved              -\n"
                         "Train             4 \u00d7 (h100)  running, 0 of 4 done  $0.00\n"
                         "$1.23 in all, stops at $10.00.\n")
        self.assertEqual(self.calls(), [("GET", RUNS), ("GET", f"{RUNS}/{wf.WAITING_RUN}"),
                                        ("POST", f"{RUNS}/{wf.WAITING_RUN}/steps/gate/approve")])
        self.assertEqual(self.sb.requests()[-1]["body"], "{}")

        # Nothing waits any more: no approve request.
        self.sb.clear()
        rc, out, err = self.cli.run(["runs", "5e1", "approve"])
        self.assertEqual((rc, out), (1, b""))
        self.assertEqual(err, b"error: run 5e1a9f03 is not waiting for approval\n")
        self.assertEqual(self.calls(), [("GET", RUNS), ("GET", f"{RUNS}/{wf.WAITING_RUN}")])

    def test_approve_refused_prints_nothing(self):
        self.sb.script("POST", f"{RUNS}/{wf.WAITING_RUN}/steps/gate/approve", status=409,
                       json={"detail": "approvals are closed"})
        rc, out, err = self.cli.run(["runs", "5e1", "approve"])
        self.assertEqual((rc, out, err), (1, b"", b"error: approvals are closed\n"))

    def test_stop_then_again(self):
        self.assertEqual(self.run_ok("runs", "5e1", "stop"), "Stopped run 5e1a9f03. Its rentals are stopping.\n")
        self.assertEqual(self.calls(), [("GET", RUNS), ("POST", f"{RUNS}/{wf.WAITING_RUN}/cancel")])
        self.assertEqual(self.sb.requests()[-1]["body"], "{}")

        self.sb.clear()
        self.assertEqual(self.run_ok("runs", "5e1", "again"),
                         "Run 0a000001 started from where 5e1a9f03 stopped. Follow it: zorvan runs 0a000001\n"
                         "STEP              HOLDS       STATE                                       COST\n"
                         "Prepare the data  l4          reused from the earlier run                 $1.23\n"
                         "gate              a person    waiting for you: zorvan runs <run> approve  -\n"
                         "Train             4 \u00d7 (h100)  not started                                 $0.00\n"
                         "$0.00 in all, stops at $10.00.\n")
        self.assertEqual(self.calls(), [("GET", RUNS), ("POST", f"{RUNS}/{wf.WAITING_RUN}/resume")])

        # The new run is in the list and waits for its gate again.
        self.sb.clear()
        self.assertIn("Approved gate.", self.run_ok("runs", NEW_RUN[:4], "approve"))
        self.assertEqual(self.calls()[-1], ("POST", f"{RUNS}/{NEW_RUN}/steps/gate/approve"))

    def test_again_after_a_failure(self):
        self.assertEqual(self.run_ok("runs", "5e7", "again"),
                         "Run 0a000001 started from where 5e7b2c18 stopped. Follow it: zorvan runs 0a000001\n"
                         "STEP    HOLDS       STATE                 COST\n"
                         "Sweep   3 \u00d7 (a100)  running, 0 of 3 done  $0.00\n"
                         "Report  l4          not started           $0.00\n"
                         "$0.00 in all, no cap.\n")

    def test_runs_words(self):
        cases = [
            (["5e"], b'error: "5e" matches 2 runs; use more of the id\n'),
            (["zz", "restart"], b'error: no run "zz": see zorvan runs\n'),
            (["5e1", "restart"], RUNS_USAGE),
            (["5e1", "approve", "now"], RUNS_USAGE),
            (["5e1", "Stop"], RUNS_USAGE),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                self.sb.clear()
                rc, out, err = self.cli.run(["runs", *words])
                self.assertEqual((rc, out, err), (1, b"", message))
                # The list comes first, whatever the words.
                self.assertEqual(self.calls(), [("GET", RUNS)])

        self.sb.update_state(runs=[])
        rc, out, err = self.cli.run(["runs", "5e1"])
        self.assertEqual((rc, out, err), (1, b"", b'error: no run "5e1": see zorvan runs\n'))

    def test_control_characters_are_not_passed_to_the_terminal(self):
        runs = self.sb.state()["runs"]
        runs[0]["steps"][1]["name"] = "gate\x1b[2J"
        runs[0]["workflow_name"] = "night\x07ly"
        self.sb.update_state(runs=runs)
        out = self.run_ok("runs", "5e1", "approve")
        self.assertTrue(out.startswith("Approved gate\ufffd[2J. The steps after it start now.\n"), out)
        self.assertNotIn("\x1b", out)
        self.assertIn("night\ufffdly", self.run_ok("runs"))


if __name__ == "__main__":
    unittest.main()
