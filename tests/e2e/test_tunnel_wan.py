"""The tunnel across a wide-area path: the WAN emulator (tests/support/wan)
between the tunnel and the hub, with a 60 ms round trip, 0.5 % loss each way
and a 1 Gbit/s bottleneck; 64 MiB pass byte-exact each way through the
forward. Before that, the emulator itself over loopback: it delays, loses
about what it is asked to, drops the tail of a burst its queue cannot hold,
and keeps two clients apart."""

import socket
import struct
import time
import unittest

from support.hub import Hub, gen_keypair
from support.tunneldrv import Driver, recv_exact, sink, source
from support.wan import Wan

MiB = 1 << 20
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)


class EmulatorTest(unittest.TestCase):
    """The relay between sockets of this process on 127.0.0.1; the far end
    echoes what it gets, prefixed with the sender's port."""

    def setUp(self):
        self.far = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.far.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 * MiB)
        self.far.bind(("127.0.0.1", 0))
        self.addCleanup(self.far.close)
        self.far.settimeout(5)

    def relay(self, **path):
        w = Wan("127.0.0.1:0", "127.0.0.1:%d" % self.far.getsockname()[1], **path)
        self.addCleanup(w.close)
        return w

    def client(self, wan):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        host, port = wan.endpoint.rsplit(":", 1)
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 * MiB)
        s.connect((host, int(port)))
        s.settimeout(5)
        return s

    def echo(self, count):
        """Answers count datagrams; returns the source ports seen."""
        ports = set()
        for _ in range(count):
            data, addr = self.far.recvfrom(2048)
            ports.add(addr[1])
            self.far.sendto(struct.pack(">H", addr[1]) + data, addr)
        return ports

    def test_round_trip_and_two_clients_kept_apart(self):
        wan = self.relay(rtt_ms=80)
        a, b = self.client(wan), self.client(wan)
        times, ports = [], {a: set(), b: set()}
        for i in range(6):
            for s, tag in ((a, b"a"), (b, b"b")):
                t0 = time.monotonic()
                s.send(tag + b"%d" % i)
                self.echo(1)
                answer = s.recv(2048)
                times.append(time.monotonic() - t0)
                # Each answer back to its sender, which the far end saw at an
                # address of its own.
                self.assertEqual(answer[2:], tag + b"%d" % i)
                ports[s].add(struct.unpack(">H", answer[:2])[0])
        self.assertEqual(len(ports[a]), 1)
        self.assertEqual(len(ports[b]), 1)
        self.assertNotEqual(ports[a], ports[b])
        self.assertGreaterEqual(min(times), 0.079)
        self.assertLess(min(times), 0.5)
        st = wan.stats()
        self.assertEqual((st["up_fwd"], st["down_fwd"], st["clients"]), (12, 12, 2))

    def test_loss_drawn_per_direction(self):
        wan = self.relay(loss_pct=20)
        s = self.client(wan)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        n = 2000
        for i in range(n):
            s.send(struct.pack(">I", i))
        self.far.settimeout(1)
        got = 0
        try:
            while True:
                data, addr = self.far.recvfrom(2048)
                got += 1
                self.far.sendto(data, addr)
        except socket.timeout:
            pass
        back = 0
        s.settimeout(1)
        try:
            while True:
                s.recv(2048)
                back += 1
        except socket.timeout:
            pass
        st = wan.stats()
        self.assertEqual(st["up_in"], n)
        self.assertEqual(st["up_fwd"], got)
        self.assertEqual(st["up_lost"], n - got)
        self.assertTrue(0.16 * n < n - got < 0.24 * n, got)
        self.assertEqual(st["down_lost"], got - back)
        self.assertTrue(0.16 * got < got - back < 0.24 * got, back)
        self.assertEqual(st["up_sock_drops"] + st["down_sock_drops"] + st["up_queue_drops"], 0)

    def test_a_full_queue_drops_the_tail(self):
        # 8 Mbit/s: 1 MB/s; a 20000-byte queue holds 19 datagrams of 1000 (+28).
        wan = self.relay(rate_mbit=8, queue_bytes=20000)
        s = self.client(wan)
        n = 200
        for i in range(n):
            s.send(struct.pack(">I", i) + bytes(996))
        self.far.settimeout(1)
        seqs = []
        try:
            while True:
                seqs.append(struct.unpack(">I", self.far.recv(2048)[:4])[0])
        except socket.timeout:
            pass
        st = wan.stats()
        self.assertEqual(st["up_queue_drops"], n - len(seqs))
        # The head of the burst passes in order; what the queue could not take
        # is dropped (the queue drains a little while the burst is sent).
        self.assertEqual(seqs[:19], list(range(19)))
        self.assertEqual(seqs, sorted(seqs))
        self.assertLess(len(seqs), 60)
        self.assertGreaterEqual(st["up_max_backlog"], 20000 - 1028)


class TunnelAcrossWanTest(unittest.TestCase):
    SIZE = 64 * MiB

    @classmethod
    def setUpClass(cls):
        cls.priv, pub = gen_keypair()
        cls.hub = Hub(pub)
        cls.hub.__enter__()
        try:
            cls.wan = cls.hub.start_wan(rtt_ms=60, loss_pct=0.5, rate_mbit=1000, seed=27)
        except BaseException:
            cls.hub.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()

    def through(self, port):
        h = self.hub
        d = Driver(h, self.priv, endpoint=self.wan.endpoint, forward="%s:%d" % (h.hub_address, port))
        self.addCleanup(d.close)
        d.forward_port()
        return d

    def test_round_trip_is_the_path_s(self):
        d = self.through(self.hub.echo_port)
        with d.connect() as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            times = []
            for _ in range(10):
                t0 = time.monotonic()
                s.sendall(b"x")
                self.assertEqual(recv_exact(s, 1), b"x")
                times.append(time.monotonic() - t0)
        self.assertGreaterEqual(min(times), 0.059)

    def test_64_mib_each_way_byte_exact_across_loss(self):
        before = self.wan.stats()
        for name, port, fn in (("download", self.hub.source_port, source), ("upload", self.hub.sink_port, sink)):
            with self.subTest(name):
                d = self.through(port)
                with d.connect(timeout=120) as s:
                    t0 = time.monotonic()
                    ours, theirs = fn(s, self.SIZE)
                    took = time.monotonic() - t0
                self.assertEqual(ours, theirs)
                print("%s of %d MiB across 60 ms and 0.5 %% loss: %.1f s (%.1f MB/s)"
                      % (name, self.SIZE // MiB, took, self.SIZE / took / 1e6), flush=True)
        st = self.wan.stats()
        # The path really lost datagrams both ways, and the relay itself none.
        self.assertGreater(st["up_lost"] - before["up_lost"], 0)
        self.assertGreater(st["down_lost"] - before["down_lost"], 0)
        self.assertEqual(st["up_sock_drops"] + st["down_sock_drops"], 0)


if __name__ == "__main__":
    unittest.main()
