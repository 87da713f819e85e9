"""A hostile far end for connections through the tunnel.

    far = FarEnd(hub, family=6)                  # one per hub and address family
    v = far.victim(driver)                       # a live connection: client <-> tunnel <-> hub kernel
    v.cut()                                      # the hub kernel's socket no longer sees or sends anything
    v.send(v.rcv_nxt + 1, payload=b"x")          # a raw segment "from the rental"
    v.resume(data)                               # the kernel's socket back in the connection

The machine at the far end of a tunnel can send the tunnel any packet from
the rental's address. This module plays that machine from the hub's
namespace: segments are written with a raw socket (IPv4 with IP_HDRINCL,
IPv6 with IPPROTO_RAW) into the hub's WireGuard interface, so wireguard-go
seals them and the tunnel process takes them as coming from the rental.
Everything the tunnel sends back is read from the same interface with a
packet socket. A victim connection ends, on the hub's side, in a socket of
this module (in the hub's namespace); its sequence numbers are read from
that socket in repair mode, and `cut()` hides it behind nft rules (nothing
in, nothing out but this module's marked packets), so the kernel neither
answers nor resets what is injected. `resume(data)` lifts the rules and has
the kernel send the bytes that were injected, in order: whatever the tunnel
kept is a duplicate it acknowledges, whatever it dropped arrives now, and the
kernel's socket is in step with the connection again.

`answer_syn()` gives a connection whose far end is this module alone (no
socket behind it): it answers the tunnel's SYN with the options given,
acknowledges what the tunnel sends and sends data of its own.

Also here: the tunnel process's peak memory and CPU time from /proc, and
`EchoWatch`, a second connection's echo timed throughout in a process of
its own (so the floods sent from this process never delay it).
"""

import errno
import os
import socket
import struct
import subprocess
import sys
import threading
import time

from support import netns
from support.netns import sh

FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10
ETH_P_ALL = 0x0003
SOL_PACKET = 263
PACKET_IGNORE_OUTGOING = 23
SO_MARK = 36
TCP_REPAIR, TCP_REPAIR_QUEUE, TCP_QUEUE_SEQ = 19, 20, 21
TCP_RECV_QUEUE, TCP_SEND_QUEUE = 1, 2
TCP_REPAIR_OFF_NO_WP = -1
MARK = 0x7a57  # the mark of this module's packets: the cut lets them through
FIRST_PORT = 4100


def _fold(s):
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def _sum16(b):
    if len(b) & 1:
        b += b"\0"
    return sum(struct.unpack("!%dH" % (len(b) // 2), b))


def seq_add(a, n):
    return (a + n) & 0xFFFFFFFF


def seq_diff(a, b):
    """a - b in sequence space, as a signed number."""
    d = (a - b) & 0xFFFFFFFF
    return d - (1 << 32) if d & 0x80000000 else d


class Segment:
    """One TCP segment the tunnel sent."""
    __slots__ = ("t", "seq", "ack", "flags", "wnd", "opts", "payload")

    def __init__(self, t, seq, ack, flags, wnd, opts, payload):
        self.t, self.seq, self.ack, self.flags, self.wnd, self.opts, self.payload = \
            t, seq, ack, flags, wnd, opts, payload

    def option(self, kind):
        """The body of option kind, or None."""
        o = self.opts
        i = 0
        while i < len(o):
            k = o[i]
            if k == 0:
                break
            if k == 1:
                i += 1
                continue
            if i + 1 >= len(o) or o[i + 1] < 2:
                break
            n = o[i + 1]
            if k == kind:
                return o[i + 2:i + n]
            i += n
        return None


class Watch:
    """What the tunnel sent on one connection (tunnel port, hub port), kept as
    counts and the latest values; a hook may see every segment."""

    def __init__(self):
        self.cv = threading.Condition()
        self.syn = None
        self.segments = 0
        self.pure_acks = []  # arrival times of segments with no data and no SYN/FIN/RST
        self.data = []       # (time, seq, length) of segments with data
        self.last = None
        self.rst = False
        self.fin = False
        self.max_wnd = 0
        self.hook = None
        self.keep_pure_acks = False

    def see(self, s):
        with self.cv:
            self.segments += 1
            self.last = s
            if s.flags & SYN:
                self.syn = s
            if s.flags & RST:
                self.rst = True
            if s.flags & FIN:
                self.fin = True
            if not s.flags & SYN:
                self.max_wnd = max(self.max_wnd, s.wnd)
            if s.payload:
                self.data.append((s.t, s.seq, len(s.payload)))
            elif self.keep_pure_acks and not s.flags & (SYN | FIN | RST):
                self.pure_acks.append(s.t)
            self.cv.notify_all()
        if self.hook:
            self.hook(s)

    def wait(self, cond, timeout, what):
        with self.cv:
            if not self.cv.wait_for(cond, timeout):
                raise TimeoutError("waited %.0fs for %s" % (timeout, what))

    def quiet_for(self, seconds, timeout=60):
        """Waits until the tunnel has sent nothing on this connection for seconds."""
        deadline = time.monotonic() + timeout
        while True:
            with self.cv:
                idle = time.monotonic() - (self.last.t if self.last else 0)
            if idle >= seconds:
                return
            if time.monotonic() > deadline:
                raise TimeoutError("the tunnel never went quiet")
            time.sleep(min(seconds - idle, 0.05) + 0.001)


class FarEnd:
    """The hostile far end of one hub for one address family (4 or 6)."""

    def __init__(self, hub, family):
        self.hub, self.family = hub, family
        self.af = socket.AF_INET if family == 4 else socket.AF_INET6
        self.hub_addr = hub.hub_address if family == 4 else hub.hub_address6
        self.client_addr = hub.client_address if family == 4 else hub.client_address6
        self._hub_raw = socket.inet_pton(self.af, self.hub_addr)
        self._client_raw = socket.inet_pton(self.af, self.client_addr)
        self._watches = {}  # (tunnel port, hub port) -> Watch
        self._listening = {}  # hub port -> callback(Segment carrying a SYN)
        self._lock = threading.Lock()
        self._next_port = FIRST_PORT + (0 if family == 4 else 500)
        self._table = "zhostile%d" % family
        self._rules = {}  # name -> rule text
        # A short plain queue on the interface: a flood that fills it is told so
        # (ENOBUFS) and waits, so none of it is lost on the hub, and the hub's
        # own replies (the echo's) wait behind a few hundred packets at most.
        sh("ip", "netns", "exec", hub.hub_ns, "tc", "qdisc", "replace", "dev", hub.wg_if, "root", "pfifo",
           "limit", "256")

        def make():
            if family == 4:
                out = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
                out.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
            else:
                out = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
            out.setsockopt(socket.SOL_SOCKET, SO_MARK, MARK)
            out.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
            cap = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
            cap.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
            cap.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
            cap.bind((hub.wg_if, ETH_P_ALL))
            return out, cap

        self._out, self._cap = netns.run_in_netns(hub.hub_ns, make)
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._nft("add table inet %s" % self._table)
        self._nft("add chain inet %s in { type filter hook input priority -20; policy accept; }" % self._table)
        self._nft("add chain inet %s out { type filter hook output priority -20; policy accept; }" % self._table)

    def close(self):
        if self._closed:
            return
        self._closed = True
        sh("ip", "netns", "exec", self.hub.hub_ns, "nft", "delete", "table", "inet", self._table, check=False)
        self._cap.close()
        self._out.close()

    def _nft(self, rule):
        sh("ip", "netns", "exec", self.hub.hub_ns, "nft", rule)

    # ---- what the tunnel sends

    def _read(self):
        cap = self._cap
        tcp6 = 6
        while not self._closed:
            try:
                pkt = cap.recv(65536)
            except OSError:
                return
            t = time.monotonic()
            if not pkt:
                continue
            v = pkt[0] >> 4
            if v == 4 and self.family == 4 and pkt[9] == tcp6:
                ihl = (pkt[0] & 0x0F) * 4
                if pkt[12:16] != self._client_raw or pkt[16:20] != self._hub_raw:
                    continue
                end = min(len(pkt), struct.unpack_from("!H", pkt, 2)[0])
                tcp = pkt[ihl:end]
            elif v == 6 and self.family == 6 and pkt[6] == tcp6:
                if pkt[8:24] != self._client_raw or pkt[24:40] != self._hub_raw:
                    continue
                tcp = pkt[40:40 + struct.unpack_from("!H", pkt, 4)[0]]
            else:
                continue
            if len(tcp) < 20:
                continue
            sport, dport, seq, ack, off, flags, wnd = struct.unpack_from("!HHIIBBH", tcp)
            hl = (off >> 4) * 4
            s = Segment(t, seq, ack, flags, wnd, tcp[20:hl], tcp[hl:])
            w = self._watches.get((sport, dport))
            if w is None and flags & SYN and not flags & ACK and dport in self._listening:
                w = self._listening.pop(dport)(sport)
            if w is not None:
                w.see(s)

    # ---- what the far end sends

    def packet(self, sport, dport, seq, ack, flags, window, payload=b"", options=b""):
        """A whole IP packet (checksums included) from the hub's address to the client's."""
        if len(options) % 4:
            options += b"\x01" * (4 - len(options) % 4)
        hl = 20 + len(options)
        tcp = bytearray(struct.pack("!HHIIBBHHH", sport, dport, seq, ack, (hl // 4) << 4, flags,
                                    window, 0, 0) + options + payload)
        n = len(tcp)
        pseudo = self._hub_raw + self._client_raw + (struct.pack("!HH", 6, n) if self.family == 4
                                                     else struct.pack("!IxxxB", n, 6))
        struct.pack_into("!H", tcp, 16, ~_fold(_sum16(pseudo) + _sum16(bytes(tcp))) & 0xFFFF)
        if self.family == 4:
            # The kernel fills in the identification and the header's checksum.
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + n, 0, 0x4000, 64, 6, 0, self._hub_raw,
                             self._client_raw)
        else:
            ip = struct.pack("!IHBB16s16s", 6 << 28, n, 6, 64, self._hub_raw, self._client_raw)
        return ip + bytes(tcp)

    def fragments(self, pkt, first):
        """pkt (from packet()) cut into two fragments, the first carrying first
        bytes (a multiple of 8) of what follows the IP header."""
        if self.family == 4:
            head, body = bytearray(pkt[:20]), pkt[20:]
            out = []
            for off, part, more in ((0, body[:first], 0x2000), (first, body[first:], 0)):
                struct.pack_into("!HHH", head, 2, 20 + len(part), 0x5a5a, more | off // 8)
                out.append(bytes(head) + part)
            return out
        head, body = bytearray(pkt[:40]), pkt[40:]
        head[6] = 44
        out = []
        for off, part, more in ((0, body[:first], 1), (first, body[first:], 0)):
            struct.pack_into("!H", head, 4, 8 + len(part))
            out.append(bytes(head) + struct.pack("!BBHI", 6, 0, off | more, 0x5a5a5a5a) + part)
        return out

    def with_destination_options(self, pkt):
        """An IPv6 pkt (from packet()) with an empty destination options header before its TCP header."""
        head = bytearray(pkt[:40])
        head[6] = 60
        struct.pack_into("!H", head, 4, len(pkt) - 40 + 8)
        return bytes(head) + bytes([6, 0, 1, 4, 0, 0, 0, 0]) + pkt[40:]

    def write(self, pkt):
        """Writes one packet into the hub's WireGuard interface, waiting while its queue is full."""
        dst = (self.client_addr, 0)
        while True:
            try:
                self._out.sendto(pkt, dst)
                return
            except OSError as e:
                if e.errno not in (errno.ENOBUFS, errno.EAGAIN):
                    raise
                time.sleep(0.0005)

    def wait_drained(self, timeout=60):
        """Waits until the tunnel process has read every datagram that came for
        it (the receive queues of the client namespace's UDP sockets, its
        own, empty at three looks in a row): a flood has been taken in whole,
        and what is sent next does not find a full queue."""
        deadline = time.monotonic() + timeout
        empty = 0
        while empty < 3:
            if time.monotonic() > deadline:
                raise TimeoutError("the tunnel never took in what was sent")
            out = sh("ip", "netns", "exec", self.hub.client_ns, "ss", "-Hnu")
            empty = empty + 1 if all(line.split()[1] == "0" for line in out.splitlines() if line.strip()) else 0
            time.sleep(0.05)

    # ---- connections

    def _port(self):
        with self._lock:
            p = self._next_port
            self._next_port += 1
        return p

    def _forward(self, driver, port):
        host = self.hub_addr if self.family == 4 else "[%s]" % self.hub_addr
        line = driver.command("forward %s:%d" % (host, port))
        if not line.startswith("port "):
            raise RuntimeError("forward failed: %s" % line)
        return int(line.split()[1])

    def victim(self, driver, sack=True):
        """A live connection from the tunnel (through a new forward of driver)
        to a socket of this module in the hub's namespace, with selective
        acknowledgements negotiated or not. Some bytes have gone each way."""
        hport = self._port()
        srv = netns.run_in_netns(self.hub.hub_ns,
                                 lambda: socket.create_server((self.hub_addr, hport), family=self.af))
        local = self._forward(driver, hport)
        ns = self.hub.hub_ns
        sysctl = "net.ipv4.tcp_sack"
        if not sack:
            sh("ip", "netns", "exec", ns, "sysctl", "-qw", sysctl + "=0")
        try:
            client = self.hub.connect_client("127.0.0.1", local, timeout=30)
            srv.settimeout(30)
            kernel, peer = srv.accept()
        finally:
            if not sack:
                sh("ip", "netns", "exec", ns, "sysctl", "-qw", sysctl + "=1")
            srv.close()
        v = Victim(self, driver, client, kernel, peer[1], hport)
        v.settle()
        return v

    def answer_syn(self, driver, mss, window=65535, wscale=7, sack=True):
        """A connection from the tunnel (through a new forward of driver) whose
        far end is this module: the SYN is answered with the MSS, window and
        options given. Returns a SelfVictim once the connection is up."""
        hport = self._port()
        # Nothing listens on the port: the kernel must not reset the SYN.
        self._add_rule("syn%d" % hport, "in", "tcp dport %d drop" % hport)
        got = {}
        ready = threading.Event()

        def on_syn(tport):
            w = Watch()
            with self._lock:
                self._watches[(tport, hport)] = w
            got["tport"], got["watch"] = tport, w
            ready.set()
            return w

        self._listening[hport] = on_syn
        local = self._forward(driver, hport)
        client_box = {}
        t = threading.Thread(target=lambda: client_box.setdefault(
            "s", self.hub.connect_client("127.0.0.1", local, timeout=30)))
        t.start()
        if not ready.wait(30):
            raise TimeoutError("no SYN from the tunnel")
        v = SelfVictim(self, driver, got["tport"], hport, got["watch"])
        v.handshake(mss, window, wscale, sack)
        t.join(30)
        if "s" not in client_box:
            raise TimeoutError("the forward's connection did not open")
        v.client = client_box["s"]
        return v

    def _watch(self, tport, hport):
        w = Watch()
        with self._lock:
            self._watches[(tport, hport)] = w
        return w

    def _add_rule(self, name, chain, text):
        out = sh("ip", "netns", "exec", self.hub.hub_ns, "nft", "--echo", "--handle",
                 "add rule inet %s %s meta nfproto ipv%d %s" % (self._table, chain, self.family, text))
        handle = out.rsplit("# handle", 1)[1].split()[0]
        self._rules.setdefault(name, []).append((chain, handle))

    def _del_rules(self, name):
        for chain, handle in self._rules.pop(name, []):
            self._nft("delete rule inet %s %s handle %s" % (self._table, chain, handle))


class _Conn:
    """What a victim and a connection of this module share: the four ports and
    addresses, and segments sent on the connection."""

    def __init__(self, far, driver, tport, hport, watch):
        self.far, self.driver, self.tport, self.hport, self.watch = far, driver, tport, hport, watch
        self.family = far.family
        self.rcv_nxt = 0       # the next byte the tunnel expects from the far end
        self.snd_nxt = 0       # the next byte the tunnel will send
        self.hub_wscale = 0    # how the tunnel scales the far end's window field
        self.tunnel_wscale = 0

    def send(self, seq, flags=ACK, payload=b"", ack=None, window=0xFFFF, options=b""):
        """Injects one segment into the connection (ack: by default the tunnel's snd_nxt)."""
        self.far.write(self.far.packet(self.hport, self.tport, seq & 0xFFFFFFFF,
                                       (self.snd_nxt if ack is None else ack) & 0xFFFFFFFF,
                                       flags, window, payload, options))

    def flood(self, segments, ack=None, window=0xFFFF):
        """Injects one ACK segment per (seq, payload) from the iterable, as fast as
        the interface takes them; returns how many."""
        ack = (self.snd_nxt if ack is None else ack) & 0xFFFFFFFF
        far = self.far
        ipl = 20 if self.family == 4 else 40
        # Each segment is the template with its own lengths, sequence number,
        # checksum and payload; the checksum is the template's sum plus theirs.
        tmpl = far.packet(self.hport, self.tport, 0, ack, ACK, window)
        base = _sum16(far._hub_raw + far._client_raw) + 6 + _sum16(tmpl[ipl:ipl + 16] + tmpl[ipl + 18:])
        ports, middle, urgent = tmpl[ipl:ipl + 4], tmpl[ipl + 8:ipl + 16], tmpl[ipl + 18:ipl + 20]
        heads = {}
        write = far.write
        n = 0
        for seq, payload in segments:
            seq &= 0xFFFFFFFF
            size = len(payload)
            head = heads.get(size)
            if head is None:
                if self.family == 4:
                    head = tmpl[:2] + struct.pack("!H", 40 + size) + tmpl[4:20] + ports
                else:
                    head = tmpl[:4] + struct.pack("!H", 20 + size) + tmpl[6:40] + ports
                heads[size] = head
            c = base + 20 + size + (seq >> 16) + (seq & 0xFFFF) + \
                (payload[0] << 8 if size == 1 else _sum16(payload))
            c = (c & 0xFFFF) + (c >> 16)
            c = (c & 0xFFFF) + (c >> 16)
            write(b"".join((head, seq.to_bytes(4, "big"), middle, (~c & 0xFFFF).to_bytes(2, "big"), urgent,
                            payload)))
            n += 1
        return n

    def tunnel_window(self):
        """The window the tunnel announced last, in bytes."""
        return self.watch.last.wnd << self.tunnel_wscale


class Victim(_Conn):
    """A live connection from the tunnel to a kernel socket in the hub's
    namespace; see the module's text. client is the test's end (the forward's
    local socket), kernel the hub's."""

    def __init__(self, far, driver, client, kernel, tport, hport):
        super().__init__(far, driver, tport, hport, far._watch(tport, hport))
        self.client, self.kernel = client, kernel

    def settle(self):
        """Moves a few bytes each way, then reads the sequence numbers from the
        kernel's socket and waits for the tunnel to acknowledge them."""
        self.kernel.sendall(b"hello from the hub\n")
        _recv_exact(self.client, 19)
        self.client.sendall(b"hello from the client\n")
        _recv_exact(self.kernel, 22)
        self.read_sequence()
        self.watch.wait(lambda: self.watch.last is not None and self.watch.last.ack == self.rcv_nxt, 10,
                        "the tunnel's acknowledgement")

    def read_sequence(self):
        """rcv_nxt and snd_nxt from the kernel's socket in repair mode; the windows' scales from TCP_INFO."""
        k = self.kernel
        k.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR, 1)
        try:
            k.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE)
            self.rcv_nxt = struct.unpack("I", k.getsockopt(socket.IPPROTO_TCP, TCP_QUEUE_SEQ, 4))[0]
            k.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE)
            self.snd_nxt = struct.unpack("I", k.getsockopt(socket.IPPROTO_TCP, TCP_QUEUE_SEQ, 4))[0]
        finally:
            k.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_OFF_NO_WP)
        info = k.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
        self.tunnel_wscale, self.hub_wscale = info[6] & 0x0F, info[6] >> 4
        self.sack = bool(info[5] & 2)  # TCPI_OPT_SACK

    def cut(self):
        """Hides the kernel's socket: nothing of the connection reaches it, and
        nothing it sends leaves (this module's packets, marked, still do)."""
        f = self.far
        f._add_rule("cut%d" % self.hport, "in", "tcp sport %d tcp dport %d drop" % (self.tport, self.hport))
        f._add_rule("cut%d" % self.hport, "out", "tcp sport %d tcp dport %d meta mark != 0x%x drop"
                    % (self.hport, self.tport, MARK))

    def resume(self, injected=b""):
        """Ends the cut and has the kernel send the bytes injected so far from its
        own next sequence number, so it is in step with the connection again."""
        self.far._del_rules("cut%d" % self.hport)
        if injected:
            self.kernel.sendall(injected)

    def close(self):
        self.client.close()
        self.kernel.close()


class SelfVictim(_Conn):
    """A connection whose far end is this module: it acknowledges, in order,
    what the tunnel sends (received keeps it) and sends data of its own."""

    def __init__(self, far, driver, tport, hport, watch):
        super().__init__(far, driver, tport, hport, watch)
        self.client = None
        self.received = bytearray()
        self.window = 0xFFFF
        self._isn = int.from_bytes(os.urandom(4), "big")
        self.watch.hook = self._on_segment

    def handshake(self, mss, window, wscale, sack):
        self.watch.wait(lambda: self.watch.syn is not None, 10, "the SYN")
        syn = self.watch.syn
        self.snd_nxt = seq_add(syn.seq, 1)  # what we acknowledge: the tunnel's next byte
        ws = syn.option(3)
        self.tunnel_wscale = ws[0] if ws and wscale is not None else 0
        self.hub_wscale = wscale or 0
        self.window = window
        opts = struct.pack("!BBH", 2, 4, mss)
        if sack:
            opts += b"\x01\x01\x04\x02"
        if wscale is not None:
            opts += b"\x01" + struct.pack("!BBB", 3, 3, wscale)
        self.rcv_nxt = seq_add(self._isn, 1)
        self.send(self._isn, SYN | ACK, window=window, options=opts)
        self.watch.wait(lambda: self.watch.last is not None and not self.watch.last.flags & SYN, 10,
                        "the tunnel's ACK of our SYN")

    def _on_segment(self, s):
        if s.flags & SYN:
            return
        if s.payload or s.flags & FIN:
            d = seq_diff(s.seq, self.snd_nxt)
            if d <= 0 and d + len(s.payload) > 0:
                self.received += s.payload[-d:]
                self.snd_nxt = seq_add(self.snd_nxt, len(s.payload) + d)
            if s.flags & FIN and seq_diff(seq_add(s.seq, len(s.payload)), self.snd_nxt) == 0:
                self.snd_nxt = seq_add(self.snd_nxt, 1)
            self.send(self.rcv_nxt, window=self.window)

    def send_data(self, data, mss=1200, timeout=30):
        """Sends data in order, resending from the tunnel's acknowledgement until all of it is acknowledged."""
        start = self.rcv_nxt
        end = seq_add(start, len(data))
        deadline = time.monotonic() + timeout
        acked = lambda: self.watch.last is not None and seq_diff(self.watch.last.ack, end) >= 0
        while not acked():
            if time.monotonic() > deadline:
                raise TimeoutError("the tunnel did not take our data")
            at = max(0, seq_diff(self.watch.last.ack, start))
            for off in range(at, len(data), mss):
                self.send(seq_add(start, off), ACK | PSH, data[off:off + mss], window=self.window)
            with self.watch.cv:
                self.watch.cv.wait_for(acked, 1)
        self.rcv_nxt = end


def _recv_exact(sock, n, timeout=30):
    sock.settimeout(timeout)
    buf = bytearray()
    while len(buf) < n:
        b = sock.recv(n - len(buf))
        if not b:
            raise ConnectionError("connection ended after %d of %d bytes" % (len(buf), n))
        buf += b
    return bytes(buf)


def recv_exact(sock, n, timeout=30):
    return _recv_exact(sock, n, timeout)


# ---- the tunnel process, from /proc

def peak_kib(pid):
    """The process's peak resident size (VmHWM) in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM for %d" % pid)


def cpu_seconds(pid):
    """User and system CPU time the process has used, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---- the health check

class EchoWatch:
    """Round trips of a few bytes on a connection to the hub's echo service,
    one after another, timed in a process of its own inside the client's
    namespace. stop() gives the longest round trip in seconds (a round trip
    still waiting counts with the time it has waited)."""

    def __init__(self, hub, port):
        self.proc = subprocess.Popen(hub.client_cmd([sys.executable, os.path.abspath(__file__), "echo-watch",
                                                     str(port)]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("the echo watch did not start: %r" % line)

    def report(self):
        """The longest round trip (s) and the number of round trips since the
        last report; the watch goes on."""
        self.proc.stdin.write(b"report\n")
        self.proc.stdin.flush()
        worst, count = self.proc.stdout.readline().split()
        return float(worst), int(count)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def _echo_watch(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    state = {"worst": 0.0, "count": 0, "started": None}
    lock = threading.Lock()

    def loop():
        msg = b"0123456789abcdef"
        while True:
            t0 = time.monotonic()
            with lock:
                state["started"] = t0
            s.sendall(msg)
            got = b""
            while len(got) < len(msg):
                b = s.recv(len(msg) - len(got))
                if not b:
                    return
                got += b
            assert got == msg, got
            with lock:
                state["worst"] = max(state["worst"], time.monotonic() - t0)
                state["count"] += 1
                state["started"] = None
            time.sleep(0.02)

    threading.Thread(target=loop, daemon=True).start()
    print("ready", flush=True)
    for line in sys.stdin:
        with lock:
            worst = state["worst"]
            if state["started"] is not None:
                worst = max(worst, time.monotonic() - state["started"])
            print("%.3f %d" % (worst, state["count"]), flush=True)
            state["worst"], state["count"] = 0.0, 0


if __name__ == "__main__" and sys.argv[1:2] == ["echo-watch"]:
    _echo_watch(int(sys.argv[2]))
