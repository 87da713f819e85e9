"""The tunnel against a hostile far end: the machine at the far end injects
raw segments into a live connection through the tunnel (support.hostile),
over IPv4 and IPv6. Throughout, a second connection's echo must answer in
time and the tunnel process's peak memory stay bounded; the attacked
connection must survive, its data byte-exact afterwards.

The sanitizer build runs the same attacks with smaller floods and looks for
no report and the echo in time (its allocator's quarantine makes memory
figures meaningless there)."""

import os
import select
import socket
import statistics
import sys
import time
import unittest

from support import hostile
from support.hostile import ACK, PSH, RST, SYN
from support.hub import Hub, gen_keypair
from support.tunneldrv import Driver, closed_within

MiB = 1 << 20


def _sanitized():
    cache = os.path.join(os.environ.get("ZORVAN_BUILD_DIR", ""), "CMakeCache.txt")
    try:
        with open(cache) as f:
            return "-fsanitize=address" in f.read()
    except OSError:
        return False


def _readable(sock):
    return bool(select.select([sock], [], [], 0)[0])


SANITIZED = _sanitized()
# Seconds: the other connection's longest round trip, and the first byte
# after a fill. On a quiet machine both take well under a second through
# every attack (the figures are written to standard error); the bounds leave
# room for a machine busy with other builds, and still catch the stalls of
# seconds to minutes that quadratic holding or delivery makes.
ECHO_WITHIN = 3.0 if SANITIZED else 2.0
FIRST_BYTE_WITHIN = 3.0 if SANITIZED else 2.0
PEAK_KIB = 64 * 1024                         # the tunnel process's VmHWM (not under the sanitizers)


class HostileBase:
    """The attacks; one hub, one tunnel and one echo watch per address family."""
    family = None

    @classmethod
    def setUpClass(cls):
        cls.priv, cls.pub = gen_keypair()
        cls.hub = Hub(cls.pub)
        cls.hub.__enter__()
        try:
            h = cls.hub
            if cls.family == 4:
                address, allowed, host = h.client_address, h.hub_address + "/32", h.hub_address
            else:
                address, allowed, host = h.client_address6, h.hub_address6 + "/128", "[%s]" % h.hub_address6
            echo = "%s:%d" % (host, h.echo_port)
            cls.driver = Driver(h, cls.priv, address=address, allowed_ips=allowed, wait_ready=echo, forward=echo)
            cls.driver.forward_port()
            cls.far = hostile.FarEnd(h, cls.family)
            cls.echo = hostile.EchoWatch(h, cls.driver.port)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for name in ("echo", "far", "driver"):
            part = cls.__dict__.get(name)
            if part is not None:
                part.close()
        cls.hub.close()

    def setUp(self):
        self.pid = self.driver.proc.pid
        self.cpu0 = hostile.cpu_seconds(self.pid)
        self.echo.report()

    def healthy(self, what):
        """The tunnel process lives, reported nothing, kept its memory bounded,
        and the other connection's echo answered in time since the last check."""
        self.assertIsNone(self.driver.proc.poll(), "the tunnel process ended: " + self.driver.stderr()[-4000:])
        err = self.driver.stderr()
        self.assertNotIn("Sanitizer", err, err[-4000:])
        self.assertNotIn("runtime error", err, err[-4000:])
        worst, count = self.echo.report()
        peak = hostile.peak_kib(self.pid)
        sys.stderr.write("  [%s, IPv%d] echo worst %.3fs over %d round trips; peak %d KiB; cpu %.2fs\n"
                         % (what, self.family, worst, count, peak, hostile.cpu_seconds(self.pid) - self.cpu0))
        self.assertLessEqual(worst, ECHO_WITHIN, "the other connection's echo stalled during " + what)
        if not SANITIZED:
            self.assertLessEqual(peak, PEAK_KIB, "the tunnel process's peak memory after " + what)

    def exchange(self, v, n=256 << 10):
        """n random bytes each way on the victim's connection, byte-exact."""
        down, up = os.urandom(n), os.urandom(n)
        v.kernel.sendall(down)
        self.assertEqual(hostile.recv_exact(v.client, n), down)
        v.client.sendall(up)
        self.assertEqual(hostile.recv_exact(v.kernel, n), up)
        v.read_sequence()

    def victim(self, **kw):
        v = self.far.victim(self.driver, **kw)
        self.addCleanup(v.close)
        return v

    # ---- the far end's own data, through the tunnel

    def inject_and_resume(self, v, data):
        """data injected at rcv_nxt reaches the client; then the kernel's socket
        takes over where it ended, and data goes both ways."""
        v.send(v.rcv_nxt, ACK | PSH, data)
        self.assertEqual(hostile.recv_exact(v.client, len(data)), data)
        v.resume(data)
        self.exchange(v)

    def test_injected_data_reaches_the_client(self):
        v = self.victim()
        v.cut()
        self.inject_and_resume(v, b"from the far end, not from the hub's socket")
        self.healthy("injected data")

    # ---- the attacks

    def test_last_option_byte_is_an_option_kind(self):
        v = self.victim()
        # A 48-byte TCP header with nothing after it: 27 no-operations, then a
        # kind whose length byte would lie past the end of the packet.
        for kind in (2, 3, 4, 5, 8, 30):
            with self.subTest(kind=kind):
                v.send(v.rcv_nxt, ACK, options=b"\x01" * 27 + bytes([kind]))
                time.sleep(0.05)
                self.healthy("an option kind in the last byte (%d)" % kind)
        self.exchange(v)

    def test_resets_and_syns_inside_the_window(self):
        # A reset or SYN that is not exactly at rcv_nxt only draws an
        # acknowledgement; an exact reset ends the connection.
        v = self.victim()
        for what, flags, offset in (("a reset inside the window", RST, 1),
                                    ("a reset far inside the window", RST, 4096),
                                    ("a SYN at rcv_nxt", SYN, 0),
                                    ("a SYN inside the window", SYN, 100)):
            with self.subTest(what):
                v.send(v.rcv_nxt + offset, flags)
                time.sleep(0.05)
                self.exchange(v, 4096)
        self.healthy("resets and SYNs inside the window")
        v.send(v.rcv_nxt, RST)
        self.assertTrue(closed_within(v.client, 10), "the connection after an exact reset")

    def test_probes_and_resends_of_acknowledged_data_are_answered(self):
        # What a legitimate peer relies on: a keepalive probe (one byte below
        # rcv_nxt, empty or carrying that byte) and a resend of data we
        # acknowledged already (our acknowledgement lost) each get an
        # acknowledgement of rcv_nxt.
        v = self.victim()
        v.watch.keep_pure_acks = True
        v.cut()
        for what, offset, payload in (("a keepalive probe", -1, b""),
                                      ("a keepalive probe with its byte", -1, b"\0"),
                                      ("a resend of acknowledged data", -100, os.urandom(100))):
            with self.subTest(what):
                before = len(v.watch.pure_acks)
                v.send(v.rcv_nxt + offset, ACK, payload)
                v.watch.wait(lambda: len(v.watch.pure_acks) > before and v.watch.last.ack == v.rcv_nxt, 5,
                             "the acknowledgement of " + what)
                time.sleep(0.05)
        v.resume()
        self.exchange(v)
        self.healthy("probes and resends")

    def test_fragments_and_extension_headers_never_reach_the_stack(self):
        # Data the far end sends in fragments, or behind an IPv6 extension
        # header, is dropped whole: the same bytes of sequence space, sent
        # afterwards in an ordinary segment, are what the client reads.
        v = self.victim()
        v.cut()
        far = self.far
        hidden = os.urandom(200)
        pkt = far.packet(v.hport, v.tport, v.rcv_nxt, v.snd_nxt, ACK | PSH, 0xFFFF, hidden)
        cases = [("fragments", far.fragments(pkt, 16)), ("fragments cut inside the payload", far.fragments(pkt, 96))]
        if self.family == 6:
            cases.append(("a destination options header", [far.with_destination_options(pkt)]))
        for what, packets in cases:
            with self.subTest(what):
                for p in packets:
                    far.write(p)
                time.sleep(0.1)
                seen = v.client.recv(len(hidden), socket.MSG_DONTWAIT) if _readable(v.client) else b""
                self.assertEqual(seen, b"", "what the client read after " + what)
        self.inject_and_resume(v, os.urandom(200))
        self.healthy("fragments and extension headers")

    def test_acks_of_data_never_sent(self):
        v = self.victim()
        v.watch.keep_pure_acks = True
        v.cut()
        # Data in flight that the far end never acknowledges ...
        sent = os.urandom(4096)
        v.client.sendall(sent)
        v.watch.wait(lambda: sum(n for _, _, n in v.watch.data) >= len(sent), 10, "the data sent")
        end = v.snd_nxt + len(sent)
        # ... and acknowledgements beyond it, or too far below it, with windows
        # that would close or open the send window.
        bogus = [end + 1, end + 1460, end + MiB, end + (1 << 30), v.snd_nxt - (1 << 30)]
        before = len(v.watch.pure_acks)
        t0 = time.monotonic()
        rounds = 0
        while time.monotonic() - t0 < 1.5:
            for ack in bogus:
                for window in (0, 0xFFFF):
                    v.send(v.rcv_nxt, ACK, ack=ack, window=window)
            rounds += 1
            time.sleep(0.002)
        span = time.monotonic() - t0 + 0.2
        time.sleep(0.2)
        replies = len(v.watch.pure_acks) - before
        self.healthy("%d acknowledgements of data never sent" % (rounds * len(bogus) * 2))
        # At most one acknowledgement in reply per 10 ms.
        self.assertLessEqual(replies, span / 0.010 + 2, "replies to %d bogus acknowledgements in %.1fs"
                             % (rounds * len(bogus) * 2, span))
        # The connection lives on: what was in flight arrives when the hub's
        # socket is back, and data goes both ways.
        v.resume()
        self.assertEqual(hostile.recv_exact(v.kernel, len(sent), timeout=60), sent)
        self.exchange(v)

    def flood_then_fill(self, v, n, beyond_the_window=False):
        """n one-byte segments beyond a one-byte hole at rcv_nxt (after three
        segments far beyond the window, as if one of 8 MiB had been announced),
        then the byte that fills the hole: the first byte must reach the client
        in time. Then the kernel's socket sends it all again from the start,
        filling whatever the tunnel did not keep, and all of it must reach the
        client, byte-exact."""
        data = os.urandom(n + 1)
        v.cut()
        if beyond_the_window:
            for k in range(3):
                v.send(v.rcv_nxt + 8 * MiB + k * 1000, ACK, os.urandom(1000))
        v.flood((v.rcv_nxt + i, data[i:i + 1]) for i in range(1, n + 1))
        self.far.wait_drained()
        v.watch.quiet_for(0.3)
        self.healthy("%d one-byte segments beyond a hole%s"
                     % (n, ", after three beyond the window" if beyond_the_window else ""))
        t0 = time.monotonic()
        v.send(v.rcv_nxt, ACK, data[:1])
        try:
            first = hostile.recv_exact(v.client, 1, timeout=FIRST_BYTE_WITHIN + 10)
        except OSError as e:
            last = v.watch.last
            self.fail("no byte after the fill (%s); the tunnel last acknowledged rcv_nxt%+d, %.1fs ago"
                      % (e, hostile.seq_diff(last.ack, v.rcv_nxt), time.monotonic() - last.t))
        took = time.monotonic() - t0
        self.assertEqual(first, data[:1])
        sys.stderr.write("  [the fill, IPv%d] first byte after %.3fs\n" % (self.family, took))
        self.assertLessEqual(took, FIRST_BYTE_WITHIN, "the first byte after the fill")
        if beyond_the_window:
            # Segments dropped as outside the window never open it.
            self.assertLess(v.watch.max_wnd << v.tunnel_wscale, 8 * MiB, "the largest window announced")
        v.resume(data)
        self.assertEqual(hostile.recv_exact(v.client, n, timeout=60), data[1:])
        self.healthy("the fill")
        self.exchange(v)

    def test_one_byte_segments_held_beyond_a_hole_then_the_fill(self):
        v = self.victim()
        # As many as the window announced holds.
        self.flood_then_fill(v, min(v.tunnel_window() - 1, 4096 if SANITIZED else 1 << 20))

    def flood_beyond_the_window(self, sack):
        v = self.victim(sack=sack)
        self.assertEqual(v.sack, sack)
        self.flood_then_fill(v, 8192 if SANITIZED else 1 << 18, beyond_the_window=True)

    def test_one_byte_flood_after_segments_beyond_the_window(self):
        self.flood_beyond_the_window(sack=False)

    def test_one_byte_flood_after_segments_beyond_the_window_with_sack(self):
        self.flood_beyond_the_window(sack=True)

    def test_syn_ack_announcing_a_tiny_mss(self):
        # The far end answers the SYN itself, announcing a tiny MSS: the tunnel
        # still sends segments of at least the size every host of the family
        # takes, and the data arrives whole both ways.
        floor = 536 if self.family == 4 else 1220
        n = (64 if SANITIZED else 256) << 10
        for mss in (1, 100):
            with self.subTest(mss=mss):
                v = self.far.answer_syn(self.driver, mss=mss)
                self.addCleanup(v.client.close)
                up = os.urandom(n)
                v.client.sendall(up)
                v.watch.wait(lambda: len(v.received) >= n, 60, "the data through a connection of MSS %d" % mss)
                self.healthy("a connection announced with MSS %d" % mss)
                self.assertEqual(bytes(v.received), up)
                # Full segments of the floor's size, but where a write of the
                # relay ended (how many such depends on the machine's speed).
                sizes = [size for _, _, size in v.watch.data]
                self.assertGreaterEqual(statistics.median(sizes), floor, "the segments' median size")
                down = os.urandom(64 << 10)
                v.send_data(down)
                self.assertEqual(hostile.recv_exact(v.client, len(down)), down)
        self.healthy("data both ways")


class HostileIPv4Test(HostileBase, unittest.TestCase):
    family = 4


class HostileIPv6Test(HostileBase, unittest.TestCase):
    family = 6


if __name__ == "__main__":
    unittest.main()
