"""Tunnels and renter keys in the real window, called from a page at the
site the way the console calls them.

Most tests run a copied zorvan-desktop with a scripted stand-in for `zorvan`
beside it (support/fake_zorvan.py), which records what it got and when its
input ended; what the desktop holds open is read from /proc. The last class
runs the built desktop beside the real `zorvan`, the last of them inside
the client namespace of a real WireGuard hub.
"""

import json
import os
import subprocess
import time
import unittest

from support import desktop_harness as h
from support.cli import zorvan_bin
from support.fake_zorvan import FakeZorvan, held_pipes
from support.hubrental import desktop_on_hub

SITE_PAGE = "https://zorvan.example/app"
PAGE = "<!doctype html><html><head><title>console</title></head><body>console</body></html>"
NO_PLAN = "fake: no plan"
LONG_KEY = '"' + "k" * ((1 << 20) - 2) + '"'  # a JSON value of 1 MiB


def ready_line(port=40022, user="ubuntu", **extra):
    answer = {"ready": True, "ssh": {"host": "127.0.0.1", "port": port, "user": user}}
    answer.update(extra)
    return json.dumps(answer) + "\n"


def plan(*steps, **members):
    """A connect description that carries the stand-in's plan."""
    return dict(members, fake=[list(s) for s in steps])


class Page:
    """Calls from the page; `start` leaves the call running in the page."""

    def __init__(self, desktop):
        self.d = desktop

    def call(self, command, args=None):
        return self.d.invoke(command, args or {})

    def start(self, name, command, args):
        self.d.js("window.__calls = window.__calls || {};"
                  f"window.__calls[{json.dumps(name)}] = window.__ZORVAN_IPC__.invoke("
                  f"{json.dumps(command)}, {json.dumps(args)}).then("
                  "v => [true, v], e => [false, e]); return null;")

    def result(self, name, timeout=60):
        ok, value = self.d.js(f"return await window.__calls[{json.dumps(name)}];",
                              timeout=timeout)
        return ok, value

    def open(self, instance_id, connect):
        return self.call("tunnel_open", {"instanceId": instance_id, "connect": connect})

    def close(self, instance_id):
        return self.call("tunnel_close", {"instanceId": instance_id})


def wait_until(predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(what)
        time.sleep(0.05)


class FakeDesktopCase(unittest.TestCase):
    """One copied desktop beside the stand-in for the class, with the page
    at the site loaded."""

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeZorvan()
        cls.x = h.Xvfb()
        try:
            cls.d = cls.fake.start_desktop(cls.x.display)
            cls.d.load_html(PAGE, SITE_PAGE)
        except Exception:
            cls.x.close()
            cls.fake.close()
            raise
        cls.page = Page(cls.d)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        cls.x.close()
        cls.fake.close()


class FakeTunnelTest(FakeDesktopCase):
    def held(self):
        return held_pipes(self.d.proc.pid)

    def next_run(self):
        return self.fake.count() + 1

    def assert_stored(self, n, instance_id):
        """Child n's input is held open by the desktop until its tunnel is closed."""
        pipe = self.fake.run(n)["stdin_pipe"]
        self.assertIn(pipe, self.held())
        self.assertFalse(self.fake.saw_eof(n))
        self.assertEqual(self.page.close(instance_id), (True, None))
        self.fake.eof(n)
        self.assertNotIn(pipe, self.held())

    def test_connect_description_reaches_the_child_as_one_sorted_compact_line(self):
        n = self.next_run()
        connect = plan(["out", '{"ready":false,"error":"stopped here"}\n'], ["exit", 1],
                       zeta={"b": [1, {"y": None, "x": "é \u2028 \"q\""}], "a": True},
                       alpha=-7, state="running")
        self.assertEqual(self.page.open("i-sorted", connect), (False, "stopped here"))
        run = self.fake.run(n)
        self.assertEqual(run["args"], ["tunnel"])
        self.assertEqual(run["stdin"], json.dumps(connect, sort_keys=True, ensure_ascii=False,
                                                  separators=(",", ":")) + "\n")
        # Nothing of ours but its three standard streams.
        self.assertEqual(run["fds"], [0, 1, 2])
        # null is passed on as it came.
        self.assertEqual(self.page.open("i-null", None), (False, NO_PLAN))
        self.assertEqual(self.fake.run(n + 1)["stdin"], "null\n")

    def test_ready_answer_is_stored_until_closed(self):
        n = self.next_run()
        line = ready_line(port=2222, host_note="kept")
        ok, answer = self.page.open("i-ready", plan(["err", "warming up\n"], ["out", line]))
        self.assertTrue(ok, answer)
        self.assertEqual(answer, json.loads(line))  # whole, host included
        self.assert_stored(n, "i-ready")
        # Closing what is not there answers null as well.
        self.assertEqual(self.page.close("i-ready"), (True, None))

    def test_failures_reject_with_the_childs_reason(self):
        refused = {"host": "127.0.0.1", "port": 0, "user": "u"}
        rows = [
            (plan(["out", 'ERROR: zorvan: 2026/12/16 18:00:00 handshake\n'], ["out", ready_line()]),
             "the tunnel printed something that is not JSON: "),
            (plan(["out", json.dumps({"ready": True, "ssh": refused}) + "\n"]),
             "the tunnel reported a forward this app will not use: "
             + json.dumps(refused, sort_keys=True, separators=(",", ":"))),
            (plan(["err", "error: no WireGuard key at /k\n"], ["exit", 1]),
             "no WireGuard key at /k"),
            (plan(["exit", 1]), "the tunnel exited without saying why"),
            (plan(["err_bytes", "error: killed \xf0\x9f\x98\n"], ["kill", 9]), "killed \ufffd"),
        ]
        for connect, want in rows:
            with self.subTest(want=want):
                n = self.next_run()
                ok, value = self.page.open("i-fail", connect)
                self.assertFalse(ok)
                if want.endswith(": "):
                    self.assertTrue(value.startswith(want), value)
                else:
                    self.assertEqual(value, want)
                # Nothing stored: the child's input is not held.
                pipe = self.fake.run(n)["stdin_pipe"]
                wait_until(lambda: pipe not in self.held(), "the failed child's input stays open")

    def test_child_that_ends_by_itself_is_forgotten(self):
        n = self.next_run()
        ok, _ = self.page.open("i-ends", plan(["out", ready_line()], ["wait", "end-ends"],
                                              ["exit", 0]))
        self.assertTrue(ok)
        pipe = self.fake.run(n)["stdin_pipe"]
        self.assertIn(pipe, self.held())
        self.fake.release("end-ends")
        wait_until(lambda: pipe not in self.held(), "the ended tunnel is still stored")

    def test_replacing_open_ends_the_stored_child_first(self):
        a = self.next_run()
        self.assertTrue(self.page.open("i-rep", plan(["out", ready_line()]))[0])
        a_pipe = self.fake.run(a)["stdin_pipe"]
        # B succeeds: A's input was closed before B started, and A ends
        # while B still waits to answer.
        self.page.start("b", "tunnel_open",
                        {"instanceId": "i-rep", "connect": plan(["wait", "go-rep-b"],
                                                               ["out", ready_line()])})
        b_run = self.fake.run(a + 1)
        self.assertNotIn(a_pipe, b_run["parent_pipes"])
        self.fake.eof(a)
        self.fake.release("go-rep-b")
        self.assertTrue(self.page.result("b")[0])
        # C fails: B ends all the same, and nothing stays stored.
        self.page.start("c", "tunnel_open",
                        {"instanceId": "i-rep", "connect": plan(
                            ["wait", "go-rep-c"], ["out", '{"ready":false,"error":"c failed"}\n'],
                            ["exit", 1])})
        c_run = self.fake.run(a + 2)
        self.assertNotIn(b_run["stdin_pipe"], c_run["parent_pipes"])
        self.fake.eof(a + 1)
        self.fake.release("go-rep-c")
        self.assertEqual(self.page.result("c"), (False, "c failed"))
        wait_until(lambda: not {b_run["stdin_pipe"], c_run["stdin_pipe"]} & self.held(),
                   "a replaced or failed child's input stays open")

    def test_close_during_a_waiting_open_leaves_its_tunnel_stored(self):
        n = self.next_run()
        self.page.start("w", "tunnel_open",
                        {"instanceId": "i-wait", "connect": plan(["wait", "go-wait"],
                                                                ["out", ready_line()])})
        self.fake.run(n)
        self.assertEqual(self.page.close("i-wait"), (True, None))
        self.fake.release("go-wait")
        self.assertTrue(self.page.result("w")[0])
        self.assert_stored(n, "i-wait")

    def test_of_two_overlapping_opens_the_later_success_stays(self):
        first = self.next_run()
        self.page.start("a", "tunnel_open",
                        {"instanceId": "i-over", "connect": plan(["wait", "go-over-a"],
                                                                ["out", ready_line(port=1001)])})
        self.fake.run(first)
        self.page.start("b", "tunnel_open",
                        {"instanceId": "i-over", "connect": plan(["wait", "go-over-b"],
                                                                ["out", ready_line(port=1002)])})
        b_pid = self.fake.run(first + 1)["pid"]
        # The second started succeeds first; the first started succeeds later
        # and replaces it.
        self.fake.release("go-over-b")
        self.assertEqual(self.page.result("b")[1]["ssh"]["port"], 1002)
        self.fake.release("go-over-a")
        self.assertEqual(self.page.result("a")[1]["ssh"]["port"], 1001)
        self.fake.eof(first + 1)
        # The replaced child has ended and its waiter has run: it leaves the
        # newer tunnel of the same id alone.
        wait_until(lambda: not os.path.exists(f"/proc/{b_pid}"), "the replaced child lives on")
        time.sleep(0.5)
        self.assert_stored(first, "i-over")

    def test_open_tunnels_never_hold_up_later_calls(self):
        # Each stored tunnel has a waiter for as long as it lives; more of
        # them than the machine has cores must not stop later calls.
        first = self.next_run()
        ids = [f"i-many-{k}" for k in range(12)]
        for k, instance_id in enumerate(ids):
            with self.subTest(tunnel=k):
                ok, value = self.page.open(instance_id, plan(["out", ready_line(port=3000 + k)]))
                self.assertTrue(ok, value)
        self.fake.keys_plan([["out", '{"wg_public_key":"k"}\n'], ["exit", 0]])
        self.assertEqual(self.page.call("renter_keys"), (True, {"wg_public_key": "k"}))
        for k, instance_id in enumerate(ids):
            self.assertEqual(self.page.close(instance_id), (True, None))
            self.fake.eof(first + k)

    def test_renter_keys(self):
        keys = {"wg_public_key": "d2c=", "ssh_public_key": None, "ssh_error": "none <&>"}
        rows = [
            ([["out", json.dumps(keys) + "\n"], ["err", "a warning\n"], ["exit", 0]],
             (True, keys)),
            ([["out", "[1, 2]"], ["exit", 0]], (True, [1, 2])),
            ([["exit", 0]], (False, "zorvan keys printed something that is not JSON: ")),
            ([["out", "note\n" + json.dumps(keys) + "\n"], ["exit", 0]],
             (False, "zorvan keys printed something that is not JSON: ")),
            ([["exit", 1]], (False, "zorvan keys failed and said nothing")),
            ([["err", "error: the key store is locked\n"], ["kill", 9]],
             (False, "the key store is locked")),
            ([["out", json.dumps(keys) + "\n"], ["err", "error: half done\n"], ["exit", 2]],
             (False, "half done")),
            # Standard output is read up to 1 MiB: a value of exactly that
            # size is taken, one byte more is not.
            ([["out", LONG_KEY], ["exit", 0]], (True, LONG_KEY[1:-1])),
            ([["out", LONG_KEY + "\n"], ["exit", 0]],
             (False, "zorvan keys printed something that is not JSON: more than 1 MiB")),
        ]
        for steps, (want_ok, want) in rows:
            with self.subTest(steps=str(steps)[:200]):
                n = self.next_run()
                self.fake.keys_plan(steps)
                ok, value = self.page.call("renter_keys")
                self.assertEqual(ok, want_ok, value)
                if isinstance(want, str) and want.endswith(": "):
                    self.assertTrue(value.startswith(want), value)
                    self.assertIn("end of input" if steps == [["exit", 0]] else "line",
                                  value)
                else:
                    self.assertEqual(value, want)
                run = self.fake.run(n)
                self.assertEqual(run["args"], ["keys", "--json"])
                self.assertEqual(run["fds"], [0, 1, 2])

    def test_missing_program_fails_the_call_not_the_start(self):
        hidden = self.fake.program + ".hidden"
        os.rename(self.fake.program, hidden)
        try:
            ok, value = self.page.open("i-missing", plan())
            self.assertFalse(ok)
            self.assertTrue(value.startswith("could not start the tunnel: "), value)
            self.assertIn("No such file or directory", value)
            ok, value = self.page.call("renter_keys")
            self.assertFalse(ok)
            self.assertTrue(value.startswith("could not run zorvan keys: "), value)
            self.assertIn("No such file or directory", value)
        finally:
            os.rename(hidden, self.fake.program)


class RealZorvanTest(unittest.TestCase):
    """The built desktop beside the built `zorvan`."""

    def test_renter_keys_and_a_not_ready_tunnel(self):
        x = h.Xvfb()
        self.addCleanup(x.close)
        d = h.Desktop(x.display)
        self.addCleanup(d.close)
        env = h.base_env(d.home)
        # The first run creates the keys; the desktop's child then reads them.
        subprocess.run([zorvan_bin(), "keys", "--json"], env=env, check=True,
                       capture_output=True, timeout=60)
        cli = subprocess.run([zorvan_bin(), "keys", "--json"], env=env, check=True,
                             capture_output=True, timeout=60)
        d.load_html(PAGE, SITE_PAGE)
        self.assertEqual(d.invoke("renter_keys"), (True, json.loads(cli.stdout)))
        # null passed on: the child answers that the rental is not ready.
        self.assertEqual(d.invoke("tunnel_open", {"instanceId": "i", "connect": None}),
                         (False, "not ready (state: )"))


class RealHubTunnelTest(unittest.TestCase):
    """The built desktop and `zorvan` in the client namespace of a hub (real
    wireguard-go and sshd) that trusts the keys of the desktop's HOME."""

    def test_tunnel_reaches_the_rentals_ssh_until_closed(self):
        d, hr, (ok, answer) = desktop_on_hub(self, PAGE, SITE_PAGE)
        self.assertTrue(ok, answer)
        self.assertIs(answer["ready"], True)
        self.assertEqual((answer["ssh"]["host"], answer["ssh"]["user"]), ("127.0.0.1", "root"))
        port = answer["ssh"]["port"]
        # The loopback port relays to the rental's sshd through the tunnel.
        with hr.hub.connect_client("127.0.0.1", port, timeout=20) as s:
            s.settimeout(20)
            self.assertTrue(s.recv(64).startswith(b"SSH-2.0-"))
        self.assertEqual(d.invoke("tunnel_close", {"instanceId": "i-hub"}), (True, None))

        def refused():
            try:
                hr.hub.connect_client("127.0.0.1", port, timeout=5).close()
                return False
            except OSError:
                return True
        wait_until(refused, "the closed tunnel still listens")


if __name__ == "__main__":
    unittest.main()
