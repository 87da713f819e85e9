"""Signing in: the settings file, `login` (flag, prompt, no echo on a
terminal), `whoami`, and which key and control plane a command uses."""

import json
import os
import pty
import select
import signal
import stat
import subprocess
import termios
import time
import unittest

from support.cli import CLI, DEFAULT_KEY, SandboxCase, wait_for, zorvan_bin

NOT_SIGNED_IN = "error: not signed in \u2014 run `zorvan login`\n".encode()
BAD_FORM = b"error: that does not look like a Zorvan API key (they start with `zorvan_`)\n"
PROMPT = b"Paste an API key from https://zorvan.example/app/settings/keys: "
REFUSED = ("not signed in, or the API key is invalid \u2014 run `zorvan login`").encode()
SIGNED_IN = b"Signed in as Mira Okafor (balance 42.17 USD)\nKey saved to %s\n"


def layout(key, base_url=None):
    """The settings file's bytes for a key (and a base URL)."""
    text = "{\n  \"api_key\": " + json.dumps(key)
    if base_url:
        text += ",\n  \"base_url\": " + json.dumps(base_url)
    return (text + "\n}\n").encode()


class SignInTest(SandboxCase):
    def setUp(self):
        super().setUp()
        # No key in the environment: login and the file decide.
        self.cli = CLI(self, sandbox=self.sb, key=None)
        self.path = os.path.join(self.cli.config_dir, "config.json")

    def read_config(self):
        with open(self.path, "rb") as f:
            return f.read()

    def write_config(self, data):
        os.makedirs(self.cli.config_dir, mode=0o700, exist_ok=True)
        with open(self.path, "wb") as f:
            f.write(data)

    def test_whoami_without_key(self):
        for words in (["whoami"], ["ls"], ["stop", "x"], ["defaults"]):
            with self.subTest(words=words):
                rc, out, err = self.cli.run(words)
                self.assertEqual((rc, out, err), (1, b"", NOT_SIGNED_IN))
        self.assertEqual(self.sb.requests(), [])

    def test_login_refuses_key_of_wrong_form(self):
        for key in ("nope", "zorvan", " zorvan_abc", "Zorvan_abc", ""):
            with self.subTest(key=key):
                # An empty --key value prompts; the prompt then reads the key.
                rc, out, err = self.cli.run(["login", "--key", key], input=key + "\n" if not key else None)
                if key:
                    self.assertEqual((rc, out, err), (1, b"", BAD_FORM))
                else:
                    self.assertEqual((rc, out, err), (1, b"", PROMPT + b"error: no key entered\n"))
        self.assertEqual(self.sb.requests(), [])
        self.assertFalse(os.path.exists(self.cli.config_dir))

    def test_login_saves_then_checks(self):
        # ZORVAN_API_KEY plays no part in login's check.
        rc, out, err = self.cli.run(["login", "--key", "zorvan_old", "--key", DEFAULT_KEY],
                                    env={"ZORVAN_API_KEY": "zorvan_env_ignored"})
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, SIGNED_IN % self.path.encode())
        self.assertEqual(stat.S_IMODE(os.stat(self.cli.config_dir).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        self.assertEqual(self.read_config(), layout(DEFAULT_KEY))
        self.assertFalse(os.path.exists(self.path + ".tmp"))
        log = self.sb.requests()
        self.assertEqual([(r["method"], r["path"]) for r in log], [("GET", "/v1/me")])
        self.assertEqual(log[0]["headers"]["Authorization"], "Bearer " + DEFAULT_KEY)

        rc, out, err = self.cli.run(["whoami", "extra", "words"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, b"Mira Okafor\naccount acct_5c1e9a0d7b\nbalance 42.17 USD\n")

    def test_refused_key_stays_saved(self):
        rc, out, err = self.cli.run(["login", "--key", "zorvan_"])  # the bare prefix has the right form
        self.assertEqual((rc, out), (1, b""))
        self.assertEqual(err, b"error: saved, but the key did not work: " + REFUSED + b"\n")
        self.assertEqual(self.read_config(), layout("zorvan_"))
        rc, out, err = self.cli.run(["whoami"])
        self.assertEqual((rc, out, err), (1, b"", b"error: " + REFUSED + b"\n"))

    def test_login_keeps_base_url_and_drops_other_members(self):
        self.write_config(json.dumps({"api_key": "zorvan_x", "base_url": self.sb.url + "/",
                                      "theme": "dark"}).encode())
        # Without ZORVAN_API the saved URL is where the key is checked.
        rc, out, err = self.cli.run(["login", "--key", DEFAULT_KEY], env={"ZORVAN_API": None})
        self.assertEqual((rc, err), (0, b""), err)
        self.assertEqual(self.read_config(), layout(DEFAULT_KEY, self.sb.url + "/"))
        self.assertEqual(len(self.sb.requests()), 1)

        self.write_config(b'{"api_key": "zorvan_x", "base_url": ""}')
        rc, out, err = self.cli.run(["login", "--key", DEFAULT_KEY])
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.read_config(), layout(DEFAULT_KEY))

    def test_environment_goes_before_the_file(self):
        dead = "http://127.0.0.1:9"  # nothing listens there
        self.write_config(layout(DEFAULT_KEY, dead))
        cases = [
            # (environment changes, succeeds)
            ({"ZORVAN_API": self.sb.url + "///"}, True),
            ({"ZORVAN_API": self.sb.url, "ZORVAN_API_KEY": ""}, True),
            ({"ZORVAN_API": self.sb.url, "ZORVAN_API_KEY": "zorvan_wrong"}, False),
            ({"ZORVAN_API": ""}, False),  # empty: the saved, dead URL
        ]
        for env, ok in cases:
            with self.subTest(env=env):
                self.sb.clear()
                rc, out, err = self.cli.run(["whoami"], env=env)
                self.assertEqual(rc, 0 if ok else 1, err)
                if env.get("ZORVAN_API"):
                    want = env.get("ZORVAN_API_KEY") or DEFAULT_KEY
                    self.assertEqual([r["headers"]["Authorization"] for r in self.sb.requests()], ["Bearer " + want])
                    self.assertEqual(self.sb.requests()[0]["path"], "/v1/me")
                else:
                    self.assertEqual(self.sb.requests(), [])
                    self.assertIn(dead.encode(), err)

        # With only ZORVAN_API_KEY and no file at all, commands work.
        os.remove(self.path)
        rc, out, err = self.cli.run(["whoami"], env={"ZORVAN_API_KEY": DEFAULT_KEY})
        self.assertEqual(rc, 0, err)

    def test_configuration_folder(self):
        for home in ("", None):
            with self.subTest(home=home):
                for words in (["whoami"], ["login", "--key", DEFAULT_KEY]):
                    rc, out, err = self.cli.run(words, env={"HOME": home, "ZORVAN_API_KEY": DEFAULT_KEY})
                    self.assertEqual((rc, out, err),
                                     (1, b"", b"error: cannot locate a config directory: $HOME is not defined\n"))
        self.assertEqual(self.sb.requests(), [])
        # An absolute XDG_CONFIG_HOME moves the folder; a relative one is ignored.
        xdg = os.path.join(self.cli.home, "xdg")
        rc, out, err = self.cli.run(["login", "--key", DEFAULT_KEY], env={"XDG_CONFIG_HOME": xdg})
        self.assertEqual(rc, 0, err)
        self.assertIn(b"Key saved to " + os.path.join(xdg, "zorvan", "config.json").encode() + b"\n", out)
        self.assertFalse(os.path.exists(self.path))
        rc, out, err = self.cli.run(["login", "--key", DEFAULT_KEY], env={"XDG_CONFIG_HOME": "rel"})
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.read_config(), layout(DEFAULT_KEY))

    def test_settings_file_that_is_not_json(self):
        for bad in (b"", b"{not json", b'{"api_key": 5}'):
            with self.subTest(bad=bad):
                self.write_config(bad)
                rc, out, err = self.cli.run(["whoami"], env={"ZORVAN_API_KEY": DEFAULT_KEY})
                self.assertEqual(rc, 1)
                self.assertTrue(err.startswith(b"error: " + self.path.encode() + b" is not valid JSON: "), err)
                rc, out, err = self.cli.run(["login", "--key", DEFAULT_KEY])
                self.assertEqual(rc, 1)
                self.assertTrue(err.startswith(b"error: " + self.path.encode() + b" is not valid JSON: "), err)
                self.assertEqual(self.read_config(), bad)
        self.assertEqual(self.sb.requests(), [])

    def test_prompt_reads_one_word(self):
        cases = [
            (b"  %s \t\n" % DEFAULT_KEY.encode(), True),
            (DEFAULT_KEY.encode(), True),  # the end of input ends the line
            (DEFAULT_KEY.encode() + b"\r\n", True),
            (b"\n", False),
            (b"", False),
            (b"   \n", False),
            (DEFAULT_KEY.encode() + b" second\n", False),
        ]
        for typed, ok in cases:
            with self.subTest(typed=typed):
                rc, out, err = self.cli.run(["login", "--key"], input=typed)
                if ok:
                    self.assertEqual((rc, err), (0, PROMPT), err)
                    self.assertEqual(self.read_config(), layout(DEFAULT_KEY))
                else:
                    self.assertEqual((rc, out, err), (1, b"", PROMPT + b"error: no key entered\n"))

    def test_prompt_does_not_echo_on_a_terminal(self):
        master, slave = pty.openpty()
        p = subprocess.Popen([zorvan_bin(), "login"], stdin=slave, stdout=subprocess.PIPE,
                             stderr=slave, env=self.cli.env, cwd=self.cli.home, start_new_session=True)
        os.close(slave)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        seen = b""

        def read_until(pred, timeout=20):
            nonlocal seen
            deadline = time.monotonic() + timeout
            while not pred() and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.2)
                if ready:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:
                        return
                    if not chunk:
                        return
                    seen += chunk

        read_until(lambda: PROMPT in seen)
        self.assertIn(PROMPT, seen)
        # Echo is off by the time the prompt shows.
        self.assertFalse(termios.tcgetattr(master)[3] & termios.ECHO)
        os.write(master, DEFAULT_KEY.encode() + b"\n")
        out = p.stdout.read()
        self.assertEqual(p.wait(timeout=20), 0)
        read_until(lambda: False, timeout=0.5)
        os.close(master)
        self.assertEqual(out, SIGNED_IN % self.path.encode())
        self.assertNotIn(DEFAULT_KEY.encode(), seen)
        self.assertNotIn(b"sbx", seen)
        self.assertEqual(self.read_config(), layout(DEFAULT_KEY))

    def test_terminal_echo_is_restored(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        p = subprocess.Popen([zorvan_bin(), "login"], stdin=slave, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.cli.env, cwd=self.cli.home)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        os.write(master, b"\n")  # an empty line: no key entered
        _, err = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 1)
        self.assertTrue(err.endswith(b"error: no key entered\n"), err)
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO)
        os.close(slave)

    def test_a_signal_at_the_prompt_cancels_login(self):
        # Standard input stays open and silent: only the signal can end it.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                p = self.cli.start(["login"])
                self.assertEqual(p.stderr.read(len(PROMPT)), PROMPT)
                started = time.monotonic()
                p.send_signal(sig)
                rc = p.wait(timeout=20)
                # At once: a generous bound for a loaded machine.
                self.assertLess(time.monotonic() - started, 3)
                self.assertEqual((rc, p.stdout.read(), p.stderr.read()), (1, b"", b"error: login cancelled\n"))
                p.stdin.close()
        self.assertFalse(os.path.exists(self.cli.config_dir))
        self.assertEqual(self.sb.requests(), [])

    def test_a_signal_at_the_terminal_prompt_restores_echo_first(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                master, slave = pty.openpty()
                p = subprocess.Popen([zorvan_bin(), "login"], stdin=slave, stdout=subprocess.PIPE,
                                     stderr=slave, env=self.cli.env, cwd=self.cli.home, start_new_session=True)
                self.addCleanup(lambda p=p: p.poll() is None and p.kill())
                seen = b""

                def read_until(want, timeout=20):
                    nonlocal seen
                    deadline = time.monotonic() + timeout
                    while want not in seen and time.monotonic() < deadline:
                        if select.select([master], [], [], 0.2)[0]:
                            try:
                                seen += os.read(master, 4096)
                            except OSError:
                                return

                read_until(PROMPT)
                self.assertFalse(termios.tcgetattr(master)[3] & termios.ECHO)
                started = time.monotonic()
                p.send_signal(sig)
                read_until(b"error: login cancelled")
                # Echo is back by the time the error line shows.
                self.assertTrue(termios.tcgetattr(master)[3] & termios.ECHO)
                self.assertEqual(p.wait(timeout=20), 1)
                self.assertLess(time.monotonic() - started, 3)
                os.close(slave)
                os.close(master)
                self.assertEqual(p.stdout.read(), b"")
                self.assertTrue(seen.endswith(PROMPT + b"\r\nerror: login cancelled\r\n"), seen)
        self.assertFalse(os.path.exists(self.cli.config_dir))

    def test_a_signal_during_the_check_keeps_the_key(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                self.sb.unscript()
                self.sb.clear()
                self.sb.script("GET", "/v1/me", json={"name": "late"}, delay=60)
                p = self.cli.start(["login", "--key", DEFAULT_KEY])
                self.assertTrue(wait_for(lambda: self.sb.requests(), timeout=20))
                started = time.monotonic()
                p.send_signal(sig)
                rc = p.wait(timeout=20)
                self.assertLess(time.monotonic() - started, 3)
                self.assertEqual((rc, p.stdout.read(), p.stderr.read()),
                                 (1, b"", b"error: saved, but the key was not checked: login cancelled\n"))
                self.assertEqual(self.read_config(), layout(DEFAULT_KEY))

    def test_kill_around_the_rename_leaves_old_or_new(self):
        rc, _, err = self.cli.run(["login", "--key", DEFAULT_KEY + "_a"], env={"ZORVAN_API": self.sb.url})
        self.assertEqual(self.read_config(), layout(DEFAULT_KEY + "_a"))
        for where, want in (("before-rename", DEFAULT_KEY + "_a"), ("after-rename", DEFAULT_KEY + "_b")):
            with self.subTest(where=where):
                p = self.cli.start(["login", "--key", DEFAULT_KEY + "_b"], env={"ZORVAN_TEST_SAVE_PAUSE": where})
                line = p.stderr.readline()
                self.assertEqual(line, b"zorvan-test: paused %s\n" % where.encode())
                p.send_signal(signal.SIGKILL)
                p.wait(timeout=20)
                self.assertEqual(self.read_config(), layout(want))
                # The next save works despite what the kill left behind.
                rc, out, err = self.cli.run(["login", "--key", DEFAULT_KEY])
                self.assertEqual((rc, err), (0, b""), err)
                self.assertEqual(self.read_config(), layout(DEFAULT_KEY))
                self.assertFalse(os.path.exists(self.path + ".tmp"))
                self.cli.run(["login", "--key", DEFAULT_KEY + "_a"])


if __name__ == "__main__":
    unittest.main()
