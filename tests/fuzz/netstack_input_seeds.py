#!/usr/bin/env python3
"""Writes the seed corpus of the netstack_input fuzz target
(tests/fuzz/corpus/netstack_input): one file per situation a far end can put
the connection in, in the input format that netstack_input_fuzz.cc describes.

    tests/fuzz/netstack_input_seeds.py [DIR]
"""
import os
import struct
import sys

# What seq and ack count from.
FIRST, RCV_NXT, EDGE, ZERO = 0, 1, 2, 3  # seq: the far end's first byte, rcv_nxt, the window's edge
OURS, SND_UNA, SND_NXT = 0, 1, 2  # ack: our first byte, snd_una, snd_nxt (3: zero)
FIN, SYN, RST, PSH, ACK, URG = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20

MSS = bytes([2, 4, 0x05, 0xB4])
FULL = MSS + bytes([1, 3, 3, 7, 4, 2, 1, 1])  # MSS, window scale, SACK permitted


def header(v6=False, irs=0x01000000, window=0xFFFF, options=FULL):
    return bytes([1 if v6 else 0]) + struct.pack(">IH", irs, window) + bytes([len(options)]) + options


def seg(flags=ACK, seq=0, ack=0, seq_from=RCV_NXT, ack_from=SND_UNA, window=0xFFFF, options=b"",
        payload=0, bad_checksum=False, sack_from_first=False):
    f1 = ack_from | (4 if bad_checksum else 0) | (8 if sack_from_first else 0)
    return (bytes([0, flags | seq_from << 6, f1]) +
            struct.pack(">IIH", seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, window) +
            bytes([len(options)]) + options + struct.pack(">H", payload))


def data(seq, n, **kw):
    return seg(ACK | PSH, seq=seq, seq_from=FIRST, payload=n, **kw)


def sack(*blocks):
    body = b"".join(struct.pack(">II", l, r) for l, r in blocks)
    return bytes([1, 1, 5, 2 + len(body)]) + body


def raw(packet, mend=True):
    return bytes([3 | (8 if mend else 0)]) + struct.pack(">H", len(packet)) + packet


def write(n):
    return bytes([4]) + struct.pack(">H", n)


READ = bytes([5])
CLOSE = bytes([7])


def timers(ticks=1):
    return bytes([6 | (ticks - 1) << 3])


def ip4(proto, body, flags_frag=0x4000):
    # Addresses, length and checksums are mended by the harness.
    return struct.pack(">BBHHHBBH4s4s", 0x45, 0, 0, 1, flags_frag, 64, proto, 0, bytes(4), bytes(4)) + body


def ip6(next_header, body, hop_limit=64):
    return struct.pack(">IHBB16s16s", 0x60000000, 0, next_header, hop_limit, bytes(16), bytes(16)) + body


SEEDS = {
    "handshake-v4": header(),
    "handshake-v6": header(v6=True),
    "handshake-plain": header(options=MSS),
    "handshake-mss-1": header(options=bytes([2, 4, 0, 1])) + write(3000) + timers(4),
    "handshake-wrapping-seq": header(irs=0xFFFFFF00) + data(0, 200) + data(200, 200) + READ,
    "in-order": header() + data(0, 1000) + data(1000, 1000) + data(2000, 1000) + READ,
    "hole-then-fill": header() + data(1000, 1000) + data(2000, 1000) + data(0, 1000) + READ,
    "hole-then-fill-v6": header(v6=True) + data(1000, 1000) + data(3000, 500) + data(0, 1000) +
                         data(2000, 1000) + READ,
    "one-byte-flood": header() + b"".join(data(i, 1) for i in range(2, 110)) + data(0, 2) + READ,
    "overlapping-held": header() + data(500, 1000) + data(300, 400) + data(1200, 900) + data(0, 600) + READ,
    "beyond-window": header() + seg(ACK, seq=-100, seq_from=EDGE, payload=300) +
                     seg(ACK, seq=1000, seq_from=EDGE, payload=10) + data(0, 10) + READ,
    "old-segment-again": header() + data(0, 1000) + READ + data(0, 1000) + data(500, 100),
    "keepalive-probe": header() + data(0, 10) + seg(ACK, seq=-1) + seg(ACK, seq=-1, payload=1),
    "zero-window-probe": header() + write(4000) + seg(ACK, ack=0, ack_from=SND_NXT, window=0) + timers(8) +
                         seg(ACK, ack_from=SND_UNA, window=0xFFFF),
    "write-then-ack": header() + write(8000) + seg(ACK, ack_from=SND_NXT) + write(16000) + timers(2) +
                      seg(ACK, ack=-1460, ack_from=SND_NXT),
    "sack-recovery": header() + write(16000) +
                     b"".join(seg(ACK, ack=1, ack_from=OURS, options=sack((1461, 1461 * n)),
                                  sack_from_first=True) for n in range(2, 6)) +
                     timers(1) + seg(ACK, ack_from=SND_NXT),
    "sack-recovery-v6": header(v6=True) + write(16000) +
                        b"".join(seg(ACK, ack=1, ack_from=OURS, options=sack((1461, 2921), (4381, 1461 * n)),
                                     sack_from_first=True) for n in range(4, 8)),
    "sack-forged": header() + write(4000) + seg(ACK, ack_from=SND_UNA, options=sack((0, 0xFFFFFFF0), (5, 3))),
    "ack-beyond-sent": header() + write(2000) + seg(ACK, ack=100000, ack_from=SND_NXT) +
                       seg(ACK, ack=1, ack_from=SND_NXT, payload=100) + timers(2),
    "ack-far-below": header() + write(2000) + seg(ACK, ack=-300000, ack_from=SND_UNA, payload=10),
    "ack-absolute": header() + seg(ACK, ack=0x7FFFFFFF, ack_from=3, payload=10),
    "rst-exact": header() + data(0, 100) + seg(RST | ACK),
    "rst-in-window": header() + seg(RST, seq=100) + seg(ACK, payload=10),
    "syn-in-window": header() + seg(SYN | ACK, seq=10, payload=20) + seg(SYN, seq=0, payload=0),
    "fin-then-read": header() + data(0, 100) + seg(FIN | ACK, seq=100, seq_from=FIRST, payload=0) + READ + READ,
    "fin-half-the-space-back": header() + data(2, 69) + seg(FIN, seq=-(1 << 31), seq_from=FIRST),
    "fin-beyond-hole": header() + seg(FIN | ACK, seq=500, seq_from=FIRST, payload=50) + data(0, 500) + READ + READ,
    "close-then-data": header() + data(0, 100) + READ + CLOSE + data(100, 200) + seg(FIN | ACK, seq=300,
                       seq_from=FIRST) + timers(32),
    "close-unread": header() + data(0, 100) + data(400, 10) + CLOSE + seg(ACK, ack_from=SND_NXT) + timers(4),
    "close-time-wait": header() + CLOSE + seg(ACK, ack_from=SND_NXT) + seg(FIN | ACK, ack_from=SND_NXT) +
                       seg(FIN | ACK, seq=-1, ack_from=SND_NXT) + timers(32),
    "persist-then-all-acked": header(irs=0x010000FF, window=0xFF00, options=b"") + write(1287) +
                              seg(ACK | PSH, seq=3073, seq_from=FIRST, window=0, payload=4518) + timers(21) +
                              seg(ACK, ack_from=SND_NXT, window=2048, payload=1023) + timers(8),
    "resend-timeout": header() + write(6000) + timers(32) + timers(32) + timers(32) + seg(ACK, ack_from=SND_NXT),
    "options-end-on-kind": header() + seg(ACK, options=bytes([1] * 7 + [2])) +
                           seg(ACK, options=bytes([1] * 7 + [3])) + seg(ACK, options=bytes([1] * 3 + [5])),
    "options-bad-lengths": header() + seg(ACK, options=bytes([2, 0, 5, 0xB4, 3, 1, 7, 5, 255])) +
                           seg(ACK, options=bytes([5, 1] + [0] * 6), payload=10),
    "bad-checksum": header() + seg(ACK | PSH, payload=100, bad_checksum=True) + data(0, 10) + READ,
    "urgent": header() + seg(URG | ACK | PSH, payload=100) + READ,
    "ipv4-fragment": header() + raw(ip4(6, bytes(40), flags_frag=0x2000)) + raw(ip4(6, bytes(24), flags_frag=0x0005)),
    "ipv4-icmp-echo": header() + raw(ip4(1, bytes([8, 0, 0, 0, 0, 1, 0, 1]) + b"ping")),
    "ipv4-udp": header() + raw(ip4(17, struct.pack(">HHHH", 53, 53, 12, 0) + b"abcd")),
    "ipv4-options-header": header() + raw(bytes([0x46, 0, 0, 0, 0, 1, 0x40, 0, 64, 6, 0, 0]) + bytes(12) +
                                          bytes(20)),
    "ipv4-unmended": header() + raw(ip4(6, bytes(20)), mend=False) + raw(bytes([0x45, 0, 0, 1]), mend=False),
    "ipv6-icmp-echo": header(v6=True) + raw(ip6(58, bytes([128, 0, 0, 0, 0, 1, 0, 1]) + b"ping")),
    "ipv6-router-advertisement": header(v6=True) + raw(ip6(58, bytes([134, 0, 0, 0, 64, 0, 0x07, 0x08]) + bytes(8) +
                                                          bytes([3, 4, 64, 0xC0]) + bytes(12) +
                                                          bytes([0x20, 1, 0xD, 0xB8]) + bytes(12), hop_limit=255)),
    "ipv6-mld-query": header(v6=True) + raw(ip6(0, bytes([58, 0, 5, 2, 0, 0, 1, 0]) +
                                               bytes([130, 0, 0, 0, 0, 10, 0, 0]) + bytes(16), hop_limit=1)),
    "ipv6-fragment": header(v6=True) + raw(ip6(44, bytes([6, 0, 0, 1, 0, 0, 0, 7]) + bytes(24))),
    "ipv6-hop-by-hop-empty": header(v6=True) + raw(ip6(0, b"")),
    "ipv6-hop-by-hop-tcp": header(v6=True) + raw(ip6(0, bytes([6, 0, 1, 4, 0, 0, 0, 0]) + bytes(20))),
    "ipv6-udp": header(v6=True) + raw(ip6(17, struct.pack(">HHHH", 53, 53, 12, 0) + b"abcd")),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "netstack_input")
    os.makedirs(out, exist_ok=True)
    for name, blob in SEEDS.items():
        assert len(blob) <= 2048, name
        with open(os.path.join(out, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()
