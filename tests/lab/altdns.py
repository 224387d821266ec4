#!/usr/bin/python3
"""A tiny authoritative DNS responder whose answers alternate.

Usage: altdns.py LISTEN_ADDR PORT NAME V4_A V4_B V6_A V6_B

dnsmasq forwards queries for NAME here. Every A query is answered with the
next of V4_A, V4_B in turn, every AAAA query with the next of V6_A, V6_B;
each record type keeps its own counter. TTL is 0 and dnsmasq runs without a
cache, so any two successive lookups of one family see different addresses.
Other types get an empty answer, other names NXDOMAIN.
"""
import ipaddress
import socket
import struct
import sys

TYPE_A, TYPE_AAAA = 1, 28


def parse_question(msg):
    """Returns (id, flags, qname_lower, qtype, qclass, end_offset) or None."""
    if len(msg) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", msg[:6])
    if qdcount != 1:
        return None
    labels, off = [], 12
    while True:
        if off >= len(msg):
            return None
        n = msg[off]
        off += 1
        if n == 0:
            break
        if n & 0xC0:
            return None
        labels.append(msg[off:off + n].decode("ascii", "replace"))
        off += n
    if off + 4 > len(msg):
        return None
    qtype, qclass = struct.unpack("!HH", msg[off:off + 4])
    return qid, flags, ".".join(labels).lower(), qtype, qclass, off + 4


def main():
    listen, port, name = sys.argv[1], int(sys.argv[2]), sys.argv[3].lower().rstrip(".")
    answers = {
        TYPE_A: [ipaddress.IPv4Address(a).packed for a in sys.argv[4:6]],
        TYPE_AAAA: [ipaddress.IPv6Address(a).packed for a in sys.argv[6:8]],
    }
    counters = {TYPE_A: 0, TYPE_AAAA: 0}
    family = socket.AF_INET6 if ":" in listen else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((listen, port))
    sys.stderr.write("alternating responder for %s on %s#%d\n" % (name, listen, port))
    sys.stderr.flush()
    while True:
        msg, peer = sock.recvfrom(4096)
        q = parse_question(msg)
        if q is None:
            continue
        qid, flags, qname, qtype, qclass, end = q
        rd = flags & 0x0100
        question = msg[12:end]
        if qname != name:
            rcode, records = 3, []  # NXDOMAIN
        elif qtype in answers:
            pick = answers[qtype][counters[qtype] % 2]
            counters[qtype] += 1
            rr = struct.pack("!HHHIH", 0xC00C, qtype, 1, 0, len(pick)) + pick
            rcode, records = 0, [rr]
            sys.stderr.write("%s %s -> %s\n" % (qname, "A" if qtype == TYPE_A else "AAAA",
                                                 ipaddress.ip_address(pick)))
            sys.stderr.flush()
        else:
            rcode, records = 0, []
        # QR, AA, RD copied, RA.
        out_flags = 0x8000 | 0x0400 | rd | 0x0080 | rcode
        header = struct.pack("!HHHHHH", qid, out_flags, 1, len(records), 0, 0)
        sock.sendto(header + question + b"".join(records), peer)


if __name__ == "__main__":
    main()
