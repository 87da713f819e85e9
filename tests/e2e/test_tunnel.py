"""The user-space tunnel against a real WireGuard peer: wireguard-go, sshd and
echo/sink/source services in a hub namespace; the tunnel (Up, WaitReady,
Forward, driven by tunnel_driver) runs in a client namespace of the same run."""

import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from support.hub import Hub, gen_keypair
from support.tunneldrv import Driver, closed_within, echo_roundtrip

MiB = 1 << 20


class ForwardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ztuntest-")
        cls.ssh_key = os.path.join(cls.tmp, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", cls.ssh_key], check=True)
        cls.priv, cls.pub = gen_keypair()
        with open(cls.ssh_key + ".pub") as f:
            cls.hub = Hub(cls.pub, authorized_key=f.read())
        try:
            cls.hub.__enter__()
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise
        h = cls.hub
        cls.ssh_target = "%s:%d" % (h.hub_address, h.ssh_port)
        cls.echo = "%s:%d" % (h.hub_address, h.echo_port)

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def driver(self, **kw):
        d = Driver(self.hub, self.priv, **kw)
        self.addCleanup(d.close)
        return d

    def test_ssh_through_the_forward_after_a_handshake(self):
        d = self.driver(wait_ready=self.ssh_target, forward=self.ssh_target)
        self.assertEqual(d.until("ready"), "ready")
        self.assertGreater(self.hub.latest_handshake(), 0)
        port = d.forward_port()
        known = os.path.join(self.tmp, "known_hosts")
        with open(known, "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (port, self.hub.ssh_host_public_key))
        r = subprocess.run(self.hub.client_cmd([
            "ssh", "-i", self.ssh_key, "-p", str(port), "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + known,
            "root@127.0.0.1", "echo", "through-the-tunnel"]), capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"through-the-tunnel\n")

    def test_wait_ready_failures(self):
        closed = "%s:%d" % (self.hub.hub_address, 2222)
        _, stranger = gen_keypair()
        cases = [
            # target, hub key, wait, expected text, (min, max) seconds
            (closed, None, 2,
             "error: no answer from %s within 2s: dial tcp %s: connection refused" % (closed, closed), (1.9, 5.0)),
            # A hub that does not know the key never completes a handshake:
            # that, not the last dial's time-out, is the cause.
            (self.ssh_target, stranger, 2,
             "error: no answer from %s within 2s: no WireGuard handshake with the hub at %s completed "
             "(is UDP to it blocked?)" % (self.ssh_target, self.hub.endpoint), (2.9, 6.0)),
        ]
        syns = self.hub.count_syns(2222)
        for target, key, wait, want, (lo, hi) in cases:
            with self.subTest(target=target, wrong_key=key is not None):
                d = self.driver(wait_ready=target, wait_seconds=wait, hub_key=key)
                self.assertEqual(d.until("up"), "up")
                t0 = time.monotonic()
                self.assertEqual(d.until("ready"), want)
                took = time.monotonic() - t0
                self.assertGreaterEqual(took, lo)
                self.assertLess(took, hi)
                self.assertEqual(d.proc.wait(10), 2)
        # A refused try comes back at once: about one try every 500 ms.
        self.assertGreaterEqual(syns(), 3)
        self.assertLessEqual(syns(), 6)

    def test_interrupt_ends_the_wait_at_once(self):
        _, stranger = gen_keypair()
        d = self.driver(wait_ready=self.ssh_target, wait_seconds=30, hub_key=stranger)
        self.assertEqual(d.until("up"), "up")
        time.sleep(0.7)  # inside a try that gets no answer
        t0 = time.monotonic()
        d.interrupt()
        self.assertEqual(d.until("ready"), "error: context canceled")
        self.assertEqual(d.proc.wait(10), 2)
        self.assertLess(time.monotonic() - t0, 1.0)

    def test_64_mib_each_way(self):
        d = self.driver(wait_ready=self.ssh_target, forward=self.echo)
        d.forward_port()
        s = d.connect()
        with s:
            sent, got, n = echo_roundtrip(s, 64 * MiB)
        self.assertEqual(n, 64 * MiB)
        self.assertEqual(sent, got)

    def test_eight_connections_and_closing_one(self):
        d = self.driver(wait_ready=self.ssh_target, forward=self.echo)
        d.forward_port()
        before = len(self.hub.events("echo"))
        socks = [d.connect() for _ in range(8)]
        for s in socks:
            s.sendall(b"hi")
            self.assertEqual(s.recv(2), b"hi")
        opened = {e["id"] for e in self.hub.events("echo")[before:] if e["event"] == "open"}
        self.assertEqual(len(opened), 8, "each local connection has its own through the tunnel")
        # Close one while the seven others move data.
        results = [None] * 8

        def run(i):
            results[i] = echo_roundtrip(socks[i], 4 * MiB)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(1, 8)]
        for t in threads:
            t.start()
        socks[0].close()
        deadline = time.monotonic() + 3
        while len(self.hub.open_connections("echo") & opened) > 7 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.hub.open_connections("echo") & opened), 7,
                         "the closed one ended at the hub too")
        for t in threads:
            t.join(120)
        for i in range(1, 8):
            sent, got, n = results[i]
            self.assertEqual((n, got), (4 * MiB, sent), "connection %d" % i)
        for s in socks[1:]:
            s.close()

    def test_closing_the_local_side_closes_the_remote_at_once(self):
        d = self.driver(wait_ready=self.ssh_target, forward="%s:%d" % (self.hub.hub_address, self.hub.source_port))
        d.forward_port()
        s = d.connect()
        s.sendall((1 << 40).to_bytes(8, "big"))  # far more than will ever be read
        got = 0
        while got < MiB:
            got += len(s.recv(65536))
        s.close()
        deadline = time.monotonic() + 3
        while self.hub.open_connections("source") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.hub.open_connections("source"), set())

    def test_listener_close_keeps_relays_tunnel_close_ends_them(self):
        d = self.driver(wait_ready=self.ssh_target, forward=self.echo)
        port = d.forward_port()
        before = len(self.hub.events("echo"))
        a, b = d.connect(), d.connect()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        for s in (a, b):
            s.sendall(b"x")
            self.assertEqual(s.recv(1), b"x")
        self.assertEqual(d.command("close-listener"), "listener closed")
        with self.assertRaises(ConnectionRefusedError):
            self.hub.connect_client("127.0.0.1", port, timeout=5)
        for s in (a, b):
            sent, got, n = echo_roundtrip(s, MiB)
            self.assertEqual((n, got), (MiB, sent))
        ours = {e["id"] for e in self.hub.events("echo")[before:] if e["event"] == "open"}
        self.assertEqual(len(ours & self.hub.open_connections("echo")), 2)
        self.assertEqual(d.command("close-tunnel"), "tunnel closed")
        self.assertTrue(closed_within(a, 3))
        self.assertTrue(closed_within(b, 3))
        deadline = time.monotonic() + 3
        while ours & self.hub.open_connections("echo") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(ours & self.hub.open_connections("echo"), set(), "the hub's ends were reset")


if __name__ == "__main__":
    unittest.main()
