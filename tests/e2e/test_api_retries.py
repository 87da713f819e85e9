"""The launch requests' retries (503, 503, 200 with one idempotency key about
1 s and 3 s apart; 500 once) and interrupts that end a call at once."""

import json
import signal
import time
import unittest

from support.api_driver import Driver, error_text
from support.cli import SandboxCase, wait_for

REQUEST = json.dumps({"image": "img", "gpu_count": 1, "connect_methods": ["ssh"], "wg_user_public_key": "k="})
RESULT = {"instance": {"id": "i-1", "state": "requested"}, "chosen": {"name": "o"}, "replayed": True}
SCHEDULED = {"id": "s-1", "state": "pending", "start_at": "2026-10-08T09:00:00Z", "request": {}}


class RetryTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.d = Driver(self, self.sb.url)

    def keys_and_gaps(self):
        reqs = self.sb.requests()
        keys = [{k.lower(): v for k, v in r["headers"].items()}.get("idempotency-key") for r in reqs]
        gaps = [b["time"] - a["time"] for a, b in zip(reqs, reqs[1:])]
        return reqs, keys, gaps

    def test_retried_statuses(self):
        # (driver method and arguments, path, answers in turn, attempts, ok, error text)
        launch = ("Launch", REQUEST)
        schedule = ("ScheduleLaunch", "2026-10-08T09:00:00Z", REQUEST)
        cases = [
            (launch, "/v1/me/instances", [(503, {"detail": "busy"}), (503, None), (200, RESULT)], 3, True, None),
            (launch, "/v1/me/instances", [(500, {"detail": "boom"}), (200, RESULT)], 1, False, "boom"),
            (launch, "/v1/me/instances", [(503, None), (502, None), (504, {"detail": "third"}), (200, RESULT)], 3,
             False, "third"),
            (launch, "/v1/me/instances", [(409, {"detail": "conflict"})], 1, False, "conflict"),
            (schedule, "/v1/me/scheduled-launches", [(502, None), (200, SCHEDULED)], 2, True, None),
        ]
        for args, path, answers, attempts, ok, text in cases:
            with self.subTest(args=args[0], answers=[a[0] for a in answers]):
                self.sb.unscript()
                self.sb.clear()
                for status, body in answers:
                    if body is None:
                        self.sb.script("POST", path, status=status, body=b"<html>gateway</html>")
                    else:
                        self.sb.script("POST", path, status=status, json=body)
                rc, out, err = self.d.run(*args)
                reqs, keys, gaps = self.keys_and_gaps()
                self.assertEqual(len(reqs), attempts)
                self.assertEqual(rc, 0 if ok else 1, err)
                if not ok:
                    self.assertEqual(error_text(err), text)
                self.assertRegex(keys[0], r"^cli-[0-9a-f]{32}$")
                self.assertEqual(len(set(keys)), 1, keys)
                # The attempts are byte-for-byte the same request.
                self.assertEqual(len({r["body"] for r in reqs}), 1)
                if attempts >= 2:
                    self.assertGreaterEqual(gaps[0], 0.95)
                    self.assertLess(gaps[0], 2.0)
                if attempts >= 3:
                    self.assertGreaterEqual(gaps[1], 2.95)
                    self.assertLess(gaps[1], 4.5)

    def test_unreachable_first_attempt_is_retried_with_the_same_key(self):
        self.sb.script("POST", "/v1/me/instances", drop=True)
        self.sb.script("POST", "/v1/me/instances", json=RESULT)
        rc, out, err = self.d.run("LaunchAttempt", "cli-0123456789abcdef0123456789abcdef", REQUEST)
        self.assertEqual(rc, 0, err)
        self.assertTrue(json.loads(out)["replayed"])
        reqs, keys, gaps = self.keys_and_gaps()
        self.assertEqual(keys, ["cli-0123456789abcdef0123456789abcdef"] * 2)

    def test_other_requests_are_made_once(self):
        for status, body in [(503, {"detail": "busy"}), (200, None)]:
            with self.subTest(status=status):
                self.sb.unscript()
                self.sb.clear()
                if body is None:
                    self.sb.script("POST", f"/v1/me/instances/i-1/stop", drop=True)
                else:
                    self.sb.script("POST", f"/v1/me/instances/i-1/stop", status=status, json=body)
                self.sb.script("POST", f"/v1/me/instances/i-1/stop", json={"id": "i-1"})
                rc, out, err = self.d.run("Stop", "i-1")
                self.assertEqual(rc, 1)
                self.assertEqual(len(self.sb.requests()), 1)
                if body is None:
                    self.assertTrue(error_text(err).startswith(f"cannot reach {self.sb.url}: "), err)
                    self.assertIn("reach: yes", err)

    def interrupt(self, proc, sig):
        """Sends `sig` to the driver: (seconds until it ended, its standard error)."""
        sent = time.monotonic()
        proc.send_signal(sig)
        proc.wait(timeout=10)
        return time.monotonic() - sent, proc.stderr.read().decode()

    def test_interrupt_during_the_retry_wait(self):
        self.sb.script("POST", "/v1/me/instances", status=503, json={"detail": "busy"}, times=-1)
        proc = self.d.start("Launch", REQUEST)
        self.assertTrue(wait_for(lambda: len(self.sb.requests()) == 1))
        time.sleep(0.2)
        took, err = self.interrupt(proc, signal.SIGINT)
        self.assertLess(took, 1.0)
        self.assertEqual(proc.returncode, 1)
        # The last attempt's failure, not the cancellation.
        self.assertEqual(error_text(err), "busy")
        self.assertNotIn("canceled", err)
        time.sleep(1.2)
        self.assertEqual(len(self.sb.requests()), 1)

    def test_interrupt_during_a_request(self):
        # An answer that would come only after 20 s: the interrupt ends the
        # request at once, with the context's cancellation as the cause.
        self.sb.script("GET", "/v1/me", delay=20, json={"name": "late"})
        proc = self.d.start("Me")
        self.assertTrue(wait_for(lambda: len(self.sb.requests()) == 1))
        took, err = self.interrupt(proc, signal.SIGTERM)
        self.assertLess(took, 1.0)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(error_text(err), f"cannot reach {self.sb.url}: context canceled")
        self.assertIn("reach: yes", err)
        self.assertIn("canceled: yes", err)


if __name__ == "__main__":
    unittest.main()
