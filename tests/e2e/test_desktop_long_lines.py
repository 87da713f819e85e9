"""A child of the desktop that prints a line without end: the desktop reads
all of it while its own memory stays where it was.

The desktop (a copy beside the scripted stand-in for `zorvan`, as in
test_desktop_tunnels) runs a page at the site that opens tunnels; the
stand-in writes 300 MB with no line end on its standard output. Memory is
the peak resident size (VmHWM) of the zorvan-desktop process itself, reset
to its current size just before; the web process is another process and is
not counted. Kept apart from the tunnel tests because the sanitizer build
holds freed memory back on purpose, so its peak says nothing there.
"""

import os
import time
import unittest

from e2e import test_desktop_tunnels as tunnels
from support.fake_zorvan import FakeZorvan, held_pipes

LINE = 300 * 1000 * 1000  # bytes, no line end
SLACK = 16 << 20          # what the desktop's peak may rise above idle


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} for {pid}")


class LongLineTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeZorvan()
        self.addCleanup(self.fake.close)
        from support import desktop_harness as h
        self.x = h.Xvfb()
        self.addCleanup(self.x.close)
        self.d = self.fake.start_desktop(self.x.display)
        self.addCleanup(self.d.close)
        self.d.load_html(tunnels.PAGE, tunnels.SITE_PAGE)
        self.page = tunnels.Page(self.d)
        self.pid = self.d.proc.pid

    def watch_peak(self, done, what, timeout=120):
        """Waits for done(), failing as soon as the desktop's peak passes the
        bound (so a desktop that keeps the line fails early, not after it)."""
        deadline = time.monotonic() + timeout
        while not done():
            peak = status_kib(self.pid, "VmHWM") * 1024
            self.assertLessEqual(peak - self.idle, SLACK,
                                 f"{what}: the desktop's peak rose by {(peak - self.idle) >> 20} MiB")
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}: not done within {timeout} s")
            time.sleep(0.05)

    def test_a_300_mb_line_is_read_through_without_keeping_it(self):
        # Warm up every path once (a child, its reader, an answer), then take
        # the idle size with the peak reset to it.
        n = self.fake.count() + 1
        self.assertTrue(self.page.open("i-warm", tunnels.plan(["out", tunnels.ready_line()]))[0])
        self.assertEqual(self.page.close("i-warm"), (True, None))
        self.fake.eof(n)
        time.sleep(0.5)
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the present resident size
        self.idle = status_kib(self.pid, "VmRSS") * 1024
        started = time.monotonic()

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
        print(f"{LINE} bytes read in {time.monotonic() - started:.1f} s; the desktop's peak "
              f"rose by {(status_kib(self.pid, 'VmHWM') * 1024 - self.idle) / 2**20:.1f} MiB")


if __name__ == "__main__":
    unittest.main()
