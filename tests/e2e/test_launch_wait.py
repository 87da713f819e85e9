"""`launch --ssh`: the wait for the new rental, up to the moment it is ready.
The wait's poll interval and limit are shortened through the test build's
hooks; the interrupt case keeps the real five-second poll."""

import signal
import time
import unittest

from e2e import launch_kit as kit
from support.cli import CLI, SandboxCase, wait_for

RENTAL = "5eed5eed-1111-4222-8333-944445555666"
CONNECT = f"/v1/me/instances/{RENTAL}/connect"
FAST = {"ZORVAN_TEST_READY_POLL_MS": "50", "ZORVAN_TEST_READY_LIMIT_MS": "600"}
WAITING = "Waiting for it to finish provisioning...\n"
WAIT_ERRORS = ("it did not become reachable within five minutes", "context canceled")


def state(name, ready=False, **extra):
    return dict({"instance_id": RENTAL, "state": name, "ready": ready}, **extra)


class LaunchWaitTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb, TZ=kit.TZ)
        self.cli.run(["launch"])  # makes the keys, so no note below
        self.sb.clear()
        self.sb.script("POST", "/v1/me/instances", json={
            "instance": {"id": RENTAL, "state": "requested"}, "chosen": kit.OFFER, "replayed": False})

    def connects(self):
        return kit.gets(self.sb, CONNECT)

    def test_ends_of_the_wait(self):
        cases = [
            # (connect answers, error text or None for a ready rental, connect requests)
            ([state("failed", detail="no capacity")], "no capacity", 1),
            ([state("starting"), state("ended")], "ended", 2),
            ([state("interrupted", detail="")], "", 1),
            ([state("Failed"), state("failed", detail="host lost")], "host lost", 2),
            ([state("failed", ready=True)], None, 1),
            ([state("starting"), state("running"), state("running", ready=True)], None, 3),
        ]
        for answers, message, count in cases:
            with self.subTest(answers=answers):
                self.sb.unscript()
                self.sb.clear()
                self.sb.script("POST", "/v1/me/instances", json={
                    "instance": {"id": RENTAL, "state": "requested"}, "chosen": kit.OFFER, "replayed": False})
                for a in answers:
                    self.sb.script("GET", CONNECT, json=a)
                rc, out, err = self.cli.run(["launch", "--ssh"], env=FAST)
                self.assertEqual(rc, 1 if message is not None else rc)
                self.assertTrue(out.decode().startswith("Rented 5eed5eed on "), out)
                self.assertTrue(err.decode().startswith(WAITING), err)
                if message is not None:
                    self.assertEqual(err.decode(), WAITING + f"error: {message}\n")
                    self.assertEqual(len(self.connects()), count)
                else:
                    # Ready: the wait is over and the shell takes the rental from here.
                    self.assertGreaterEqual(len(self.connects()), count)
                    for text in WAIT_ERRORS:
                        self.assertNotIn(text, err.decode())
                    self.assertEqual([p for p in self.sb.pending() if p["path"] == CONNECT], [])

    def test_limit(self):
        self.sb.script("GET", CONNECT, json=state("starting"), times=-1)
        rc, _, err = self.cli.run(["launch", "--ssh"], env=FAST)
        self.assertEqual(rc, 1)
        self.assertEqual(err.decode(), WAITING + "error: it did not become reachable within five minutes\n")
        self.assertGreaterEqual(len(self.connects()), 3)

    def test_failed_connect_request_ends_it_at_once(self):
        self.sb.script("GET", CONNECT, status=500, json={"detail": "connect broke"})
        rc, _, err = self.cli.run(["launch", "--ssh"], env=FAST)
        self.assertEqual(rc, 1)
        self.assertTrue(err.decode().startswith(WAITING + "error: "), err)
        self.assertIn("connect broke", err.decode())
        self.assertEqual(len(self.connects()), 1)

    def test_interrupt(self):
        self.sb.script("GET", CONNECT, json=state("starting"), times=-1)
        p = self.cli.start(["launch", "--ssh"])
        self.assertTrue(wait_for(lambda: len(self.connects()) >= 1), "no connect request")
        time.sleep(0.3)  # now inside the five-second pause
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
        took = time.monotonic() - sent
        self.assertEqual(p.returncode, 1)
        self.assertLess(took, 2.0)
        self.assertEqual(err.decode(), WAITING + "error: context canceled\n")
        self.assertEqual(len(self.connects()), 1)
        # The rental stays: nothing stopped it.
        self.assertEqual([r for r in self.sb.requests() if r["method"] in ("DELETE", "PATCH")], [])
        self.assertFalse(any(r["path"].endswith("/stop") for r in self.sb.requests()))


if __name__ == "__main__":
    unittest.main()
