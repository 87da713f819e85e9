"""Terminals in the real window: a page at the site opens a tunnel (the fake
`zorvan` of tests/support/fake_zorvan.py, beside a copy of zorvan-desktop,
answers it), then terminals on it. The `ssh` they run is the fake in
tests/support/fake_ssh.cc, first on PATH: it reports how it was started,
turns echo off and answers what is typed, so every byte the page sends and
receives can be checked. The last class runs the real ssh through a real
tunnel to a WireGuard hub's sshd."""

import glob
import json
import os
import shutil
import tempfile
import time
import unittest
import zlib

from support import desktop_harness as h
from support.fake_zorvan import FakeZorvan
from support.hubrental import desktop_on_hub

SITE_PAGE = "https://zorvan.example/console/terminal"
NO_TUNNEL = "there is no tunnel open to this rental"
CLOSED = "this terminal is closed"
NOT_ACCEPTED = "the terminal did not accept input: Input/output error"

PAGE = """<!doctype html><html><head><title>terminals</title></head><body>
<pre id="out" style="font-size: 16px"></pre><script>
window.T = {};
const CRC = new Int32Array(256);
for (let n = 0; n < 256; n++) {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  CRC[n] = c;
}
window.openTerm = (key, id, cols, rows, slow, show) => {
  // Output as text (one character per byte), its length and CRC-32.
  const t = {text: '', log: [], sizes: [], exit: undefined, n: 0, crc: -1, show};
  T[key] = t;
  const ch = new window.__ZORVAN_IPC__.Channel((m) => {
    if (slow && t.log.length === 1) {
      const until = Date.now() + slow;
      while (Date.now() < until) {}
    }
    if (m instanceof Uint8Array) {
      t.log.push('b');
      t.sizes.push(m.length);
      t.n += m.length;
      let c = t.crc;
      for (let i = 0; i < m.length; i++) c = CRC[(c ^ m[i]) & 0xff] ^ (c >>> 8);
      t.crc = c;
      let s = '';
      for (let i = 0; i < m.length; i += 4096)
        s += String.fromCharCode.apply(null, m.subarray(i, i + 4096));
      t.text += s;
      if (t.show) {
        // What a person sees, less the terminal's control sequences.
        document.getElementById('out').textContent = t.text
            .replace(/\\x1b\\][^\\x07]*\\x07|\\x1b\\[[0-9;?]*[A-Za-z]|\\r/g, '');
      }
    } else {
      t.log.push('j');
      t.exit = m;
    }
  });
  return window.__ZORVAN_IPC__.invoke('terminal_open',
      {instanceId: id, cols, rows, onEvent: ch}).then(v => [true, v], e => [false, e]);
};
</script></body></html>"""


def fake_ssh_binary():
    path = os.path.join(os.environ["ZORVAN_BIN_DIR"], "fake_ssh")
    if not os.path.exists(path):
        raise AssertionError(f"{path} is not built")
    return path


def wait(probe, timeout=60, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = probe()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def open_term(d, key, instance, cols=80, rows=24, slow=0, show=False):
    return d.js("return await openTerm(%s, %s, %d, %d, %d, %s);"
                % (json.dumps(key), json.dumps(instance), cols, rows, slow, json.dumps(show)))


def wait_text(d, key, marker, timeout=60):
    probe = "return T[%s].text.includes(%s);" % (json.dumps(key), json.dumps(marker))
    wait(lambda: d.js(probe), timeout, f"{marker!r} in terminal {key}")


def wait_exit(d, key, timeout=60):
    probe = "return T[%s].exit === undefined ? null : {exit: T[%s].exit};" % (
        json.dumps(key), json.dumps(key))
    return wait(lambda: d.js(probe), timeout, f"exit of {key}")["exit"]


class TerminalsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zorvan-terminals-")
        bin_dir = os.path.join(cls.tmp, "bin")
        cls.reports = os.path.join(cls.tmp, "reports")
        cls.home = os.path.join(cls.tmp, "home")
        for d in (bin_dir, cls.reports, cls.home):
            os.makedirs(d)
        os.symlink(fake_ssh_binary(), os.path.join(bin_dir, "ssh"))
        env = {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "FAKE_SSH_DIR": cls.reports}
        cls.fake = FakeZorvan()
        cls.x = h.Xvfb()
        try:
            cls.d = cls.fake.start_desktop(cls.x.display, home=cls.home, extra_env=env)
        except Exception:
            cls.x.close()
            cls.fake.close()
            raise
        cls.d.load_html(PAGE, SITE_PAGE)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        cls.x.close()
        cls.fake.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # --- helpers -------------------------------------------------------

    def call(self, command, args):
        return tuple(self.d.invoke(command, args))

    def open_tunnel(self, instance, **ssh):
        forward = {"host": "127.0.0.1", "port": 2222, "user": "renter"}
        forward.update(ssh)
        answer = json.dumps({"ready": True, "ssh": forward}) + "\n"
        ok, value = self.call("tunnel_open", {"instanceId": instance,
                                              "connect": {"fake": [["out", answer]]}})
        self.assertTrue(ok, value)

    def open_term(self, key, instance, cols=80, rows=24, slow=0):
        """Opens a terminal; (ok, value) and, when it started, its report."""
        before = set(glob.glob(os.path.join(self.reports, "*.json")))
        ok, value = open_term(self.d, key, instance, cols, rows, slow)
        if not ok:
            return ok, value, None
        report = self.wait(lambda: set(glob.glob(os.path.join(self.reports, "*.json"))) - before)
        path = report.pop()
        with open(path) as f:
            info = json.load(f)
        info["pid"] = int(os.path.basename(path).split(".")[0])
        return ok, value, info

    def wait(self, probe, timeout=60, what="condition"):
        return wait(probe, timeout, what)

    def text(self, key):
        return self.d.js("return T[%s].text;" % json.dumps(key))

    def wait_text(self, key, marker, timeout=60):
        wait_text(self.d, key, marker, timeout)

    def wait_exit(self, key, timeout=60):
        return wait_exit(self.d, key, timeout)

    def output_digest(self, key):
        """The length and CRC-32 of what the terminal's channel brought."""
        return tuple(self.d.js("return [T[%s].n, (T[%s].crc ^ -1) >>> 0];"
                               % (json.dumps(key), json.dumps(key))))

    def write(self, instance, data):
        return self.call("terminal_write", {"instanceId": instance, "data": data})

    def fake_file(self, pid, suffix):
        try:
            with open(os.path.join(self.reports, f"{pid}{suffix}"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    # --- tests ---------------------------------------------------------

    def test_ssh_starts_in_its_own_terminal(self):
        self.open_tunnel("i-start", identity="/keys/id_ed25519", identities_only=True)
        ok, value, info = self.open_term("start", "i-start", cols=1, rows=0)
        self.assertEqual((ok, value), (True, None))
        self.assertEqual(info["args"], [
            "-p", "2222", "-i", "/keys/id_ed25519", "-o", "IdentitiesOnly=yes",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no",
            "-o", "LogLevel=ERROR", "-a", "-x", "-o", "ClearAllForwardings=yes",
            "renter@127.0.0.1"])
        self.assertEqual(info["term"], "xterm-256color")
        self.assertEqual(info["cwd"], self.home)
        self.assertTrue(info["session_leader"])
        self.assertTrue(info["owns_terminal"])
        self.assertTrue(info["stdio_is_terminal"])
        self.assertEqual((info["rows"], info["cols"]), (2, 2))
        self.assertEqual(info["blocked"], [])
        self.assertEqual(info["not_default"], [])
        self.assertEqual(info["fds"], [0, 1, 2])
        self.wait_text("start", "ready\n")

        # Typed text arrives as sent (the fake echoes nothing itself).
        self.assertEqual(self.write("i-start", "hello w\u00f6rld\r"), (True, None))
        self.wait_text("start", "got:HELLO W\u00c3\u00b6RLD\n")
        self.assertNotIn("hello", self.text("start"))
        self.assertEqual(self.write("i-start", ""), (True, None))

        for cols, rows, seen in [(132, 40, "40x132"), (0, 1, "2x2"), (80, 24, "24x80")]:
            self.assertEqual(self.call("terminal_resize", {"instanceId": "i-start",
                                                           "cols": cols, "rows": rows}),
                             (True, None))
            self.assertEqual(self.write("i-start", "size\r"), (True, None))
            self.wait_text("start", f"size {seen}\n")

    def test_exit_status_reaches_the_page_last(self):
        for command, notice in [("exit 0", {"exit": 0}), ("exit 255", {"exit": 255}),
                                ("term", {"exit": 1})]:
            with self.subTest(command=command):
                instance = "i-exit-" + command.replace(" ", "-")
                self.open_tunnel(instance)
                ok, _, info = self.open_term(command, instance)
                self.assertTrue(ok)
                self.wait_text(command, "ready\n")
                self.assertEqual(self.write(instance, command + "\r"), (True, None))
                self.assertEqual(self.wait_exit(command), notice)
                log = self.d.js("return T[%s].log;" % json.dumps(command))
                self.assertEqual(log.count("j"), 1)
                self.assertEqual(log[-1], "j")
                # ssh is gone: writing fails at once, closing still succeeds.
                self.assertEqual(self.write(instance, "more\r"), (False, NOT_ACCEPTED))
                self.assertEqual(self.call("terminal_close", {"instanceId": instance}),
                                 (True, None))
                self.assertEqual(self.write(instance, "x"), (False, CLOSED))
                self.assertEqual(self.fake_file(info["pid"], ".events"), b"")

    def test_output_arrives_whole_and_in_order(self):
        self.open_tunnel("i-flood")
        ok, _, info = self.open_term("flood", "i-flood")
        self.assertTrue(ok)
        self.wait_text("flood", "ready\n")
        self.assertEqual(self.write("i-flood", "flood 3000000\rexit 5\r"), (True, None))
        self.assertEqual(self.wait_exit("flood", timeout=120), {"exit": 5})
        wrote = self.fake_file(info["pid"], ".out")
        self.assertGreater(len(wrote), 3000000)
        self.assertEqual(self.output_digest("flood"), (len(wrote), zlib.crc32(wrote)))
        sizes = self.d.js("return T.flood.sizes;")
        self.assertTrue(all(1 <= n <= 8192 for n in sizes), max(sizes))
        self.assertEqual(self.d.js("return T.flood.log.indexOf('j');"), len(sizes))

    def test_a_page_that_falls_behind_holds_ssh_back(self):
        # The page's second message (the first after "ready") keeps it busy
        # for a few seconds; in that
        # time ssh gets only as far as the channel's queue and the terminal
        # let it, and afterwards everything still arrives.
        self.open_tunnel("i-slow")
        ok, _, info = self.open_term("slow", "i-slow", slow=4000)
        self.assertTrue(ok)
        self.wait_text("slow", "ready\n")
        total = 20000000
        self.assertEqual(self.write("i-slow", f"flood {total}\r"), (True, None))
        time.sleep(3)
        self.assertLess(len(self.fake_file(info["pid"], ".out")), 4000000)
        self.wait_text("slow", "flood done\n", timeout=240)
        wrote = self.fake_file(info["pid"], ".out")
        self.assertEqual(self.output_digest("slow"), (len(wrote), zlib.crc32(wrote)))

    def test_replacing_a_terminal_hangs_up_the_old_ssh_once(self):
        self.open_tunnel("i-replace")
        _, _, old = self.open_term("old", "i-replace")
        self.wait_text("old", "ready\n")
        ok, value, new = self.open_term("new", "i-replace")
        self.assertEqual((ok, value), (True, None))
        # The old terminal's channel still gets its notice.
        self.assertEqual(self.wait_exit("old"), {"exit": 129})
        self.wait_text("new", "ready\n")
        self.assertEqual(self.write("i-replace", "ping\r"), (True, None))
        self.wait_text("new", "got:PING\n")
        self.assertNotIn("PING", self.text("old"))
        time.sleep(1)
        self.assertEqual(self.fake_file(old["pid"], ".events"), b"hup\n")
        self.assertEqual(self.fake_file(new["pid"], ".events"), b"")
        # Closing it hangs the new one up.
        self.assertEqual(self.call("terminal_close", {"instanceId": "i-replace"}), (True, None))
        self.assertEqual(self.wait_exit("new"), {"exit": 129})
        self.assertEqual(self.fake_file(new["pid"], ".events"), b"hup\n")

    def test_without_a_tunnel(self):
        self.open_tunnel("i-keep")
        self.open_term("keep", "i-keep")
        self.wait_text("keep", "ready\n")
        self.assertEqual(self.call("tunnel_close", {"instanceId": "i-keep"}), (True, None))
        # No tunnel: refused, and the running terminal goes on.
        ok, value, _ = self.open_term("refused", "i-keep")
        self.assertEqual((ok, value), (False, NO_TUNNEL))
        self.assertEqual(self.write("i-keep", "still\r"), (True, None))
        self.wait_text("keep", "got:STILL\n")
        # Nothing open under an id.
        self.assertEqual(self.write("i-none", "x"), (False, CLOSED))
        self.assertEqual(self.call("terminal_resize", {"instanceId": "i-none", "cols": 80,
                                                       "rows": 24}), (True, None))
        self.assertEqual(self.call("terminal_close", {"instanceId": "i-none"}), (True, None))
        self.assertEqual(self.call("terminal_close", {"instanceId": "i-keep"}), (True, None))

    def test_a_stalled_terminal_never_freezes_the_window(self):
        self.open_tunnel("i-stall")
        _, _, info = self.open_term("stall", "i-stall")
        self.wait_text("stall", "ready\n")
        self.assertEqual(self.write("i-stall", "stall 4\r"), (True, None))
        # Far more than the terminal takes while nobody reads it.
        size = 1 << 20
        started = self.d.js("""
            window.order = [];
            const big = 'x'.repeat(%d) + '\\r';
            const call = (data, name) => window.__ZORVAN_IPC__.invoke('terminal_write',
                {instanceId: 'i-stall', data}).then(v => order.push([name, v]),
                                                   e => order.push([name, 'failed: ' + e]));
            call(big, 'big');
            call('after\\r', 'after');
            return await window.__ZORVAN_IPC__.invoke('plugin:app|name', {});""" % size)
        # The window answered another call while the write waited.
        self.assertEqual(started, "Zorvan")
        self.assertEqual(self.d.js("return order;"), [])
        self.wait(lambda: len(self.d.js("return order;")) == 2, what="both writes")
        self.assertEqual(self.d.js("return order;"), [["big", None], ["after", None]])
        self.wait_text("stall", "got:AFTER\n")
        out = self.text("stall")
        self.assertIn("got:" + "X" * size + "\n", out)
        self.assertLess(out.index("got:X"), out.index("got:AFTER"))
        took = int(out.split("took ", 1)[1].split("\n", 1)[0])
        self.assertGreater(took, 0)
        self.assertLess(took, size)


class RealHubTerminalTest(unittest.TestCase):
    """The built desktop and `zorvan` in the client namespace of a hub (real
    wireguard-go and sshd) that trusts the keys of the desktop's HOME; the
    terminal runs the system ssh through the desktop's tunnel."""

    def test_remote_shell_in_the_page(self):
        d, hr, (ok, answer) = desktop_on_hub(self, PAGE, SITE_PAGE)
        self.assertTrue(ok, answer)
        self.assertEqual(open_term(d, "hub", "i-hub", 100, 30, show=True), [True, None])
        self.assertEqual(d.invoke("terminal_write", {"instanceId": "i-hub",
                                                     "data": "echo $((6*7))\r"}), (True, None))
        # The shell echoes the line it got, then prints the result.
        wait_text(d, "hub", "\r42\r\n")
        self.assertIn("echo $((6*7))", d.js("return T.hub.text;"))
        self.assertIn("\n42\n", d.js("return document.getElementById('out').textContent;"))
        out = os.path.join(os.environ["ZORVAN_BUILD_DIR"], "test-output")
        os.makedirs(out, exist_ok=True)
        h.screenshot(d.display, os.path.join(out, "desktop-terminal.png"))

        self.assertEqual(d.invoke("terminal_write", {"instanceId": "i-hub", "data": "exit 7\r"}),
                         (True, None))
        self.assertEqual(wait_exit(d, "hub"), {"exit": 7})
        self.assertEqual(d.js("return T.hub.log.slice(-1);"), ["j"])
        self.assertEqual(d.invoke("terminal_close", {"instanceId": "i-hub"}), (True, None))
        self.assertEqual(d.invoke("tunnel_close", {"instanceId": "i-hub"}), (True, None))


if __name__ == "__main__":
    unittest.main()
