"""A child of the desktop that prints without end: the desktop reads all of
it while its own memory stays where it was, also from the streams whose
text it collects (a tunnel's standard error, `zorvan keys`' output).

The desktop (a copy beside the scripted stand-in for `zorvan`, as in
test_desktop_tunnels) runs a page at the site that opens tunnels; the
stand-in writes 300 MB with no line end. Memory is
the peak resident size (VmHWM) of the zorvan-desktop process itself, reset
to its current size just before; the web process is another process and is
not counted. Kept apart from the tunnel tests because the sanitizer build
holds freed memory back on purpose, so its peak says nothing there.
"""

import json
import os
import time
import unittest

from e2e import test_desktop_tunnels as tunnels
from support.fake_zorvan import held_pipes

LINE = 300 * 1000 * 1000  # bytes, no line end
SLACK = 16 << 20          # what the desktop's peak may rise above idle
HALF = 512 << 10          # what is kept of each end of a collected output


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} for {pid}")


def failing_tunnel(fill):
    """A tunnel child that prints `fill` bytes between two lines on its
    standard error and exits 1; and the reason the desktop reports for it."""
    first, last = "error: begins\n", "\nends\n"
    steps = [["err", first], ["err_fill", fill], ["err", last], ["exit", 1]]
    left_out = len(first) + fill + len(last) - 2 * HALF
    reason = ("begins\n" + "x" * (HALF - len(first)) +
              f"\n[\u2026 {left_out} bytes left out \u2026]\n" + "x" * (HALF - len(last)) + "\nends")
    return tunnels.plan(*steps), reason


class LongLineTest(tunnels.FakeDesktopCase):
    warm = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pid = cls.d.proc.pid

    def setUp(self):
        # Warm up every path once (a child, its reader, an answer, the keys,
        # and a reason as long as a reason can be: handing the page 1 MiB of
        # text costs the window's script engine memory of its own), then take
        # the idle size with the peak reset to it.
        if not LongLineTest.warm:
            self.warm_up()
            LongLineTest.warm = True
        time.sleep(0.5)
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the present resident size
        self.idle = status_kib(self.pid, "VmRSS") * 1024
        self.started = time.monotonic()

    def warm_up(self):
        n = self.fake.count() + 1
        self.assertTrue(self.page.open("i-warm", tunnels.plan(["out", tunnels.ready_line()]))[0])
        self.assertEqual(self.page.close("i-warm"), (True, None))
        self.fake.eof(n)
        self.fake.keys_plan([["out", "{}"], ["exit", 0]])
        self.assertEqual(self.page.call("renter_keys"), (True, {}))
        connect, reason = failing_tunnel(2 * HALF + 1)
        self.assertEqual(self.page.open("i-warm", connect), (False, reason))

    def assert_peak(self, what):
        peak = status_kib(self.pid, "VmHWM") * 1024
        self.assertLessEqual(peak - self.idle, SLACK,
                             f"{what}: the desktop's peak rose by {(peak - self.idle) >> 20} MiB")

    def watch_peak(self, done, what, timeout=120):
        """Waits for done(), failing as soon as the desktop's peak passes the
        bound (so a desktop that keeps the output fails early, not after it),
        and once more when it is done."""
        deadline = time.monotonic() + timeout
        while not done():
            self.assert_peak(what)
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}: not done within {timeout} s")
            time.sleep(0.05)
        self.assert_peak(what)
        print(f"{what}: read in {time.monotonic() - self.started:.1f} s; the desktop's peak "
              f"rose by {(status_kib(self.pid, 'VmHWM') * 1024 - self.idle) / 2**20:.1f} MiB")

    def call_watched(self, name, command, args, what):
        """Makes a call from the page and waits for its result under the bound."""
        self.page.start(name, command, args)
        self.d.js(f"window.__done = window.__done || {{}};"
                  f"window.__calls[{json.dumps(name)}].then(() => "
                  f"window.__done[{json.dumps(name)}] = true); return null;")
        self.watch_peak(lambda: self.d.js(f"return !!(window.__done || {{}})[{json.dumps(name)}];"),
                        what)
        return self.page.result(name)

    def test_a_300_mb_line_is_read_through_without_keeping_it(self):
        # After a ready answer the line goes to the tunnel's waiter, which
        # reads on until the child ends: the tunnel is forgotten (its input
        # no longer held) only once both outputs have reached their end, so
        # every byte went through the desktop.
        n = self.fake.count() + 1
        ok, answer = self.page.open("i-long", tunnels.plan(
            ["out", tunnels.ready_line()], ["out_fill", LINE], ["exit", 0]))
        self.assertTrue(ok, answer)
        pipe = self.fake.run(n)["stdin_pipe"]
        self.watch_peak(lambda: pipe not in held_pipes(self.pid), "answer, then the line")

    def test_a_tunnels_300_mb_of_errors_keep_their_two_ends(self):
        connect, reason = failing_tunnel(LINE)
        ok, value = self.call_watched("long-err", "tunnel_open",
                                      {"instanceId": "i-err", "connect": connect},
                                      "a tunnel's standard error")
        self.assertFalse(ok)
        self.assertTrue(value == reason, (len(value), value[HALF - 20:HALF + 60]))

    def test_keys_printing_300_mb_on_both_outputs_fail_as_not_json(self):
        self.fake.keys_plan([["out_fill", LINE], ["err_fill", LINE], ["exit", 0]])
        self.assertEqual(self.call_watched("long-keys", "renter_keys", {}, "zorvan keys' output"),
                         (False, "zorvan keys printed something that is not JSON: more than 1 MiB"))


if __name__ == "__main__":
    unittest.main()
