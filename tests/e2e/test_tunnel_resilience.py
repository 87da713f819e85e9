"""The user-space tunnel keeps its data whole across rekeys, packet loss on
the hub's link and a restart of the hub's wireguard-go."""

import time
import unittest

from support.hub import Hub, gen_keypair
from support.tunneldrv import Driver, echo_roundtrip, sink

MiB = 1 << 20


class ResilienceTest(unittest.TestCase):
    """Each case has a hub of its own, since it changes the hub."""

    def setUp(self):
        self.priv, self.pub = gen_keypair()
        self.hub = Hub(self.pub)
        self.hub.__enter__()
        self.addCleanup(self.hub.close)

    def driver(self, target_port, **kw):
        d = Driver(self.hub, self.priv, wait_ready="%s:22" % self.hub.hub_address,
                   forward="%s:%d" % (self.hub.hub_address, target_port), **kw)
        self.addCleanup(d.close)
        d.forward_port()
        return d

    def test_keeps_working_when_the_link_refuses_segmentation(self):
        # Full-sized datagrams no longer fit the link: the kernel refuses to
        # segment a batch of them, so each must leave on its own (and be
        # fragmented on the way).
        self.hub.set_link_mtu(1400)
        frags = self.hub.client_counter("IpFragCreates")
        d = self.driver(self.hub.echo_port)
        s = d.connect()
        self.addCleanup(s.close)
        sent, got, n = echo_roundtrip(s, 16 * MiB)
        self.assertEqual((n, got), (16 * MiB, sent))
        self.assertGreater(self.hub.client_counter("IpFragCreates"), frags)

    def test_keeps_working_across_rekeys(self):
        d = self.driver(self.hub.sink_port, extra=["--rekey-after-ms", "1500"])
        s = d.connect()
        self.addCleanup(s.close)
        seen = {self.hub.latest_handshake()}
        deadline = time.monotonic() + 60
        moved = 0
        while len(seen) < 3 and time.monotonic() < deadline:
            ours, theirs = sink(s, 4 * MiB)
            self.assertEqual(ours, theirs)
            moved += 4 * MiB
            seen.add(self.hub.latest_handshake())
        self.assertGreaterEqual(len(seen), 3, "the hub saw new handshakes during the transfer")
        self.assertGreater(moved, 0)

    def test_keeps_working_with_packet_loss(self):
        d = self.driver(self.hub.echo_port)
        self.hub.set_loss(5)
        # lwIP recovers from loss slowly (no selective acknowledgements, a
        # 500 ms timer): a modest amount keeps the test short.
        s = d.connect(timeout=120)
        self.addCleanup(s.close)
        sent, got, n = echo_roundtrip(s, MiB // 4)
        self.assertEqual((n, got), (MiB // 4, sent))
        self.assertGreater(self.hub.dropped_packets(), 0)

    def test_keeps_working_after_the_hub_restarts(self):
        d = self.driver(self.hub.echo_port, extra=["--quick-recovery"])
        s = d.connect()
        self.addCleanup(s.close)
        sent, got, n = echo_roundtrip(s, 4 * MiB)
        self.assertEqual(got, sent)
        first = self.hub.latest_handshake()
        self.hub.restart_wireguard()
        # The hub forgot the session: a fresh wireguard-go counts from zero,
        # whether or not the engine's next handshake already came in (it may,
        # on a busy machine, before this look).
        received, _ = self.hub.wg.transfer().get(self.hub.client_public_key, (0, 0))
        self.assertLess(received, MiB)
        # The same connection goes on once the engine has made a new session.
        sent, got, n = echo_roundtrip(s, 4 * MiB)
        self.assertEqual((n, got), (4 * MiB, sent))
        self.assertGreaterEqual(self.hub.latest_handshake(), first)
        # And new connections work too.
        with d.connect() as s2:
            sent, got, n = echo_roundtrip(s2, MiB)
            self.assertEqual(got, sent)


if __name__ == "__main__":
    unittest.main()
