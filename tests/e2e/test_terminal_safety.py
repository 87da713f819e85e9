"""What a hostile control plane can make zorvan print, and what a user's key
and base URL can make it send.

Control-plane text reaches a person's terminal only with its control
characters, line separators and bidirectional controls shown as U+FFFD: no
escape sequence in a name, a detail or an error can clear the screen, set
the title or write the clipboard, and no line can read differently from what
it holds. A key
holding a line break never reaches the wire, and a base URL without a host
sends nothing."""

import json
import os
import re
import unittest

from support.cli import CLI, SandboxCase
from support.routes.seed import RUNNING_ID

# Screen clear, title change, clipboard write, a C1 CSI, the line and
# paragraph separators, a right-to-left override and an isolate.
HOSTILE = ("\x1b[2J\x1b]0;owned\x07\x1b]52;c;cHduZWQ=\x07\u009b31m\x7f\r"
           "\u2028\u2029\u202egnp.exe\u2067x\u2069")
SNAP = "5a9c0e11-2b3c-4d5e-8f60-718293a4b5c6"
KEY_ID = "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5"
# Any C0 byte but line feed and tab, DEL, a C1 character, U+2028-U+202E or
# U+2066-U+2069 in UTF-8.
UNSAFE = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\xa8-\xae]|\xe2\x81[\xa6-\xa9]")

CONNECT = {
    "instance_id": RUNNING_ID, "state": "running", "ready": True,
    "tunnel": {"renter_address": "10.77.0.2" + HOSTILE, "server_public_key": HOSTILE,
               "endpoint": HOSTILE, "allowed_ips": HOSTILE, "keepalive_seconds": 25},
    # A host with a control character is refused outright (ConnectHostTest in
    # test_hardening); here it is clean so that the rest is shown.
    "ssh": {"host": "10.77.0.1", "port": 22, "user": "ubuntu"},
}
OFFER = {"name": HOSTILE, "region_code": HOSTILE, "price_per_hour": HOSTILE}
LAUNCHED = {"instance": {"id": RUNNING_ID + HOSTILE, "state": "starting"}, "chosen": OFFER}
REQUEST = {"image": "img" + HOSTILE, "gpu_count": 1}

# (name, words, scripted answers as (method, path, status, json)).
CASES = [
    ("whoami", ["whoami"],
     [("GET", "/v1/me", 200, {"account_id": HOSTILE, "name": HOSTILE, "balance": HOSTILE})]),
    ("login", ["login", "--key", "zorvan_hostile_1"],
     [("GET", "/v1/me", 200, {"account_id": "a", "name": HOSTILE, "balance": HOSTILE})]),
    ("stop", ["stop", RUNNING_ID],
     [("POST", f"/v1/me/instances/{RUNNING_ID}/stop", 200, {"id": RUNNING_ID, "state": HOSTILE})]),
    ("connect", ["connect", RUNNING_ID],
     [("GET", f"/v1/me/instances/{RUNNING_ID}/connect", 200, CONNECT)]),
    ("launch", ["launch"], [("POST", "/v1/me/instances", 200, LAUNCHED)]),
    ("launch --like", ["launch", "--like", RUNNING_ID],
     [("GET", f"/v1/me/instances/{RUNNING_ID}/launch-again", 200,
       {"instance_id": RUNNING_ID, "request": REQUEST, "not_repeated": [HOSTILE]}),
      ("POST", "/v1/me/instances", 200, LAUNCHED)]),
    ("launch --preset", ["launch", "--preset", "p1"],
     [("GET", "/v1/me/launch-presets", 200, [{"id": "p1", "name": "p1" + HOSTILE, "request": REQUEST}]),
      ("POST", "/v1/me/instances", 200, LAUNCHED)]),
    ("resume", ["resume", RUNNING_ID],
     [("GET", "/v1/me/snapshots", 200,
       [{"id": SNAP, "instance_id": RUNNING_ID, "state": "ready", "created_at": HOSTILE}]),
      ("POST", "/v1/me/instances", 200, LAUNCHED)]),
    ("scheduled", ["scheduled"],
     [("GET", "/v1/me/scheduled-launches", 200,
       [{"id": HOSTILE, "start_at": "2026-10-08T09:00:00Z", "state": HOSTILE, "request": REQUEST}])]),
    ("presets", ["presets"],
     [("GET", "/v1/me/launch-presets", 200, [{"id": "p1", "name": HOSTILE, "request": REQUEST}])]),
    ("ssh-keys", ["ssh-keys"],
     [("GET", "/v1/me/ssh-keys", 200,
       [{"id": KEY_ID, "name": HOSTILE, "fingerprint": HOSTILE, "key_type": HOSTILE}])]),
    ("ssh-keys rm", ["ssh-keys", "rm", "laptop"],
     [("GET", "/v1/me/ssh-keys", 200, [{"id": KEY_ID, "name": "laptop"}]),
      ("DELETE", f"/v1/me/ssh-keys/{KEY_ID}", 200, {"id": KEY_ID, "name": HOSTILE})]),
    ("ls", ["ls"],
     [("GET", "/v1/me/instances", 200, [{"id": HOSTILE, "name": HOSTILE, "state": HOSTILE}])]),
    ("error detail", ["whoami"], [("GET", "/v1/me", 409, {"detail": "busy" + HOSTILE})]),
    ("error scope", ["ls"], [("GET", "/v1/me/instances", 403, {"detail": "rentals:read" + HOSTILE})]),
    ("not ready", ["connect", RUNNING_ID],
     [("GET", f"/v1/me/instances/{RUNNING_ID}/connect", 200,
       {"instance_id": RUNNING_ID, "state": HOSTILE, "ready": False, "detail": HOSTILE})]),
]


class HostileTextTest(SandboxCase):
    def test_no_control_character_reaches_the_terminal(self):
        for name, words, answers in CASES:
            with self.subTest(name):
                self.sb.unscript()
                self.sb.clear()
                for method, path, status, body in answers:
                    self.sb.script(method, path, status=status, json=body)
                cli = CLI(self, sandbox=self.sb)
                rc, out, err = cli.run(words)
                # The scripted answers were all used: the text was read.
                self.assertEqual(self.sb.pending(), [], (out, err))
                self.assertIn("\ufffd".encode(), out + err, (out, err))
                for stream in (out, err):
                    self.assertIsNone(UNSAFE.search(stream), stream)

    def test_machine_facing_error_keeps_the_text(self):
        # The tunnel mode answers the desktop on standard output with the
        # detail as it came; only what a person reads is guarded.
        cli = CLI(self, sandbox=self.sb)
        answer = {"instance_id": RUNNING_ID, "state": "starting", "ready": False, "detail": "wait\x1b[2J"}
        rc, out, err = cli.run(["tunnel"], input=json.dumps(answer).encode())
        self.assertEqual(rc, 1)
        self.assertIn(b"\\u001b[2J", out)


# A detail that tries to print a second, forged error line of its own, by a
# line feed or by a line separator, and to show a file name reversed; its
# Hebrew word is plain text and is shown as it came.
FORGED = ("quota reached\nerror: your key was revoked\tpaste it again\x1b[2J"
          "\u2028error: \u05e9\u05dc\u05d5\u05dd\u2029see \u202egnp.exe\u202c \u2066x\u2069")
FORGED_SHOWN = ("quota reached\ufffderror: your key was revoked\ufffdpaste it again\ufffd[2J"
                "\ufffderror: \u05e9\u05dc\u05d5\u05dd\ufffdsee \ufffdgnp.exe\ufffd \ufffdx\ufffd")

# (words, method, path) of commands whose failure carries a control plane's detail.
DETAIL_CASES = [
    (["ls"], "GET", "/v1/me/instances"),
    (["whoami"], "GET", "/v1/me"),
    (["spend"], "GET", "/v1/me/spend/by-rental"),
    (["budgets"], "GET", "/v1/me/tag-budgets"),
    (["machines"], "GET", "/v1/me/hosts"),
    (["status"], "GET", "/status"),
    (["stop", RUNNING_ID], "POST", f"/v1/me/instances/{RUNNING_ID}/stop"),
]


class ForgedErrorLineTest(SandboxCase):
    def test_a_detail_stays_on_its_one_error_line(self):
        for words, method, path in DETAIL_CASES:
            for status in (400, 403, 404):
                with self.subTest(words=words, status=status):
                    self.sb.unscript()
                    self.sb.script(method, path, status=status, json={"detail": FORGED})
                    rc, out, err = CLI(self, sandbox=self.sb).run(words)
                    self.assertEqual(self.sb.pending(), [], err)
                    text = err.decode()
                    shown = FORGED_SHOWN + (")" if status == 403 else "")
                    # Exactly one line, the error line, with the detail on it.
                    self.assertEqual((rc, text.count("\n")), (1, 1), text)
                    self.assertTrue(text.startswith("error: ") and text.endswith(shown + "\n"), text)
                    self.assertNotIn("\t", text)

    def test_a_not_ready_detail_stays_on_its_one_line(self):
        answer = {"instance_id": RUNNING_ID, "state": "start\ning", "ready": False, "detail": FORGED}
        for words in (["connect", RUNNING_ID], ["ssh", RUNNING_ID]):
            with self.subTest(words=words):
                self.sb.script("GET", f"/v1/me/instances/{RUNNING_ID}/connect", json=answer)
                rc, out, err = CLI(self, sandbox=self.sb).run(words)
                self.assertEqual((rc, err.decode()),
                                 (1, "error: " + FORGED_SHOWN + " (state: start\ufffding)\n"))

    def test_the_programs_own_lines_are_kept(self):
        # The usage text after an unknown command is this program's own and
        # keeps its lines; only outside text is held to one line.
        rc, out, err = CLI(self, sandbox=self.sb).run(["frobnicate"])
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith(b'error: unknown command "frobnicate"\n\n'), err)
        self.assertGreater(err.count(b"\n"), 10)


class KeyAndBaseURLTest(SandboxCase):
    def test_key_with_a_line_break_is_refused_before_any_request(self):
        refused = b"error: the API key holds a control character; copy it again without the line break\n"
        for key in ("zorvan_abc\r\nX-Injected: yes", "zorvan_abc\r", "zorvan_\tabc", "zorvan_abc\u0085"):
            with self.subTest(key=key):
                self.sb.clear()
                cli = CLI(self, sandbox=self.sb, key=None)
                rc, out, err = cli.run(["login", "--key", key])
                self.assertEqual((rc, out, err), (1, b"", refused))
                self.assertFalse(os.path.exists(os.path.join(cli.config_dir, "config.json")))
                cli = CLI(self, sandbox=self.sb, ZORVAN_API_KEY=key)
                self.assertEqual(cli.run(["ls"]), (1, b"", refused))
                self.assertEqual(self.sb.requests(), [])

    def test_base_url_without_a_host_sends_nothing(self):
        for url in ("http://", "http:///v1", "https://:443", "ftp://example.test", "example.test", "http//x"):
            with self.subTest(url=url):
                self.sb.clear()
                cli = CLI(self, sandbox=self.sb, ZORVAN_API=url)
                want = ("error: ZORVAN_API " + json.dumps(url) +
                        " is not an http or https address with a host\n").encode()
                for words in (["ls"], ["status"], ["login", "--key", "zorvan_ok"]):
                    self.assertEqual(cli.run(words), (1, b"", want), words)
                self.assertEqual(self.sb.requests(), [])

    def test_base_url_in_the_settings_file_is_checked_too(self):
        cli = CLI(self, sandbox=self.sb, ZORVAN_API=None)
        os.makedirs(cli.config_dir, mode=0o700, exist_ok=True)
        path = os.path.join(cli.config_dir, "config.json")
        with open(path, "w") as f:
            json.dump({"api_key": "zorvan_x", "base_url": "http://"}, f)
        rc, out, err = cli.run(["whoami"])
        self.assertEqual((rc, out), (1, b""))
        self.assertEqual(err, ('error: base_url "http://" in ' + path +
                               " is not an http or https address with a host\n").encode())
        # A good ZORVAN_API goes before the file, so its base_url is not used.
        cli2 = CLI(self, sandbox=self.sb)
        os.makedirs(cli2.config_dir, mode=0o700, exist_ok=True)
        with open(os.path.join(cli2.config_dir, "config.json"), "w") as f:
            json.dump({"api_key": "zorvan_x", "base_url": "http://"}, f)
        self.assertEqual(cli2.run(["whoami"])[0], 0)


if __name__ == "__main__":
    unittest.main()
