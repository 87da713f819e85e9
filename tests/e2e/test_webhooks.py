"""`webhooks`: the list with the health of each webhook, the deliveries of
one, and the refusal to add, remove or test one with an API key."""

import copy
import os
import unittest

from support.cli import CLI, SandboxCase
from support.routes import webhooks as seeded

WEBHOOKS = "/v1/me/webhooks"
USAGE = b"error: usage: zorvan webhooks [deliveries <id>]\n"
KEYS_PAGE = "https://zorvan.example/app/settings/keys"


class WebhooksTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb, TZ="Europe/Berlin")

    def test_list(self):
        rc, out, err = self.cli.run(["webhooks"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "ID        URL                               EVENTS                                     LAST SEND\n"
                         "9f3c2b1a  https://hooks.example.com/zorvan  rental.started,rental.stopped,spend.limit  "
                         "ok Thu 8 Oct 09:00\n"
                         "9f8e7d6c  https://ci.example.org/hook       run.finished                               "
                         "failing: connection refused\n"
                         "2b4d6f80  http://old.example.net/in                                                    off\n")
        self.assertEqual(self.calls(), [("GET", WEBHOOKS)])

    def test_empty_list(self):
        self.sb.update_state(webhooks=[])
        self.assertEqual(self.cli.run(["webhooks"]), (0, f"No webhooks. Add one at {KEYS_PAGE}\n".encode(), b""))

    def test_control_characters_in_a_url(self):
        hooks = copy.deepcopy(seeded.WEBHOOKS[:1])
        hooks[0]["url"] = "https://x.example/\x1b]0;owned\x07"
        self.sb.update_state(webhooks=hooks, deliveries={})
        rc, out, err = self.cli.run(["webhooks"])
        self.assertIn("https://x.example/\ufffd]0;owned\ufffd  ", out.decode())
        rc, out, err = self.cli.run(["webhooks", "deliveries", ""])
        self.assertEqual(out.decode(), "Nothing sent to https://x.example/\ufffd]0;owned\ufffd yet.\n")

    def test_deliveries(self):
        rc, out, err = self.cli.run(["webhooks", "deliveries", "9F3C"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "WHEN             EVENT           TRIES  RESULT\n"
                         "Thu 8 Oct 09:00  rental.stopped  1      delivered (204)\n"
                         "Thu 8 Oct 01:10  spend.limit     2      retrying Thu 8 Oct 09:15: timeout\n"
                         "Wed 7 Oct 09:00  rental.started  0      queued\n"
                         "Tue 6 Oct 09:00  rental.started  8      gave up: answered 500\n")
        self.assertEqual(self.calls(), [("GET", WEBHOOKS), ("GET", f"{WEBHOOKS}/{seeded.HOOK_OK}/deliveries")])

        rc, out, err = self.cli.run(["webhooks", "deliveries", "9f8"])
        self.assertEqual((rc, out, err), (0, b"Nothing sent to https://ci.example.org/hook yet.\n", b""))

    def test_deliveries_refused(self):
        cases = [
            (["deliveries", "9f"], b'error: "9f" matches 2 webhooks; use more of the id\n'),
            (["deliveries", ""], b'error: "" matches 3 webhooks; use more of the id\n'),
            (["deliveries", "zz"], b'error: no webhook "zz": see zorvan webhooks\n'),
            (["deliveries"], USAGE),
            (["deliveries", "9f3", "x"], USAGE),
            (["Add", "https://x.example"], USAGE),
            (["list"], USAGE),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                self.sb.clear()
                self.assertEqual(self.cli.run(["webhooks", *words]), (1, b"", message))
                # The list is always fetched first, and nothing more.
                self.assertEqual(self.calls(), [("GET", WEBHOOKS)])

    def test_changes_are_refused_without_a_request(self):
        cli = CLI(self, sandbox=self.sb, key=None)
        os.makedirs(cli.config_dir)
        with open(os.path.join(cli.config_dir, "config.json"), "w") as f:
            f.write("{not json")
        for word in ("add", "rm", "test"):
            with self.subTest(word=word):
                rc, out, err = cli.run(["webhooks", word, "https://x.example/hook"])
                self.assertEqual((rc, out, err.decode()),
                                 (1, b"", f"error: an API key cannot {word} a webhook, because a webhook sends "
                                          f"your account's activity elsewhere: do it signed in, at {KEYS_PAGE}\n"))
        self.assertEqual(self.calls(), [])
        # Any other form reads the settings first, and fails on them.
        rc, out, err = cli.run(["webhooks"])
        self.assertEqual(rc, 1)
        self.assertIn(b"is not valid JSON", err)

    def test_control_plane_errors_pass_through(self):
        self.sb.script("GET", f"{WEBHOOKS}/{seeded.HOOK_OK}/deliveries", status=403, json={"detail": "webhooks:read"})
        self.assertEqual(self.cli.run(["webhooks", "deliveries", "9f3"]),
                         (1, b"", b"error: this API key lacks the required scope (webhooks:read)\n"))


if __name__ == "__main__":
    unittest.main()
